// The streaming reader of LIST and INFO replies: see reply_reader.hpp. It sits
// on the JSON library's event (SAX) interface, whose own parser state is one
// bit per open array or object, so neither depth nor width of a reply costs
// more than the records it yields. It stops at the first thing that decides
// the outcome: the seventeenth level, a syntax error, the first record that
// does not fit or too many values that no record uses. The library's lexer
// keeps every bracket, comma, blank and literal of a run without a string or
// number in one buffer, so "[{},{},...]", or "[[],[],...]" under a key no
// reader uses, read to its end would cost more than the reply itself.
#include "services/p2p/reply_reader.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"

namespace kalvreth::p2p::reply_reader {
namespace {

using file_scanner::ModFile;

// The six keys of a record, in the order the reader checks them, and any
// other key.
enum class Field : std::uint8_t { name = 0, size, hash, state, owners, blocks, other };
constexpr std::array<const char*, 6> kFieldNames = {"name", "size", "hash", "state", "owners", "blocks"};

Field field_of(const std::string& key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (key == kFieldNames[i]) return static_cast<Field>(i);
  }
  return Field::other;
}

// One record while its keys arrive. A key given twice counts with its last
// value, as in a parsed document.
struct Draft {
  ModFile record;
  std::array<bool, 6> present{};
  std::array<std::optional<std::string>, 6> error{};
};

std::string field_text(Field f) {
  return std::string("\"") + kFieldNames[static_cast<std::size_t>(f)] + "\"";
}

std::string string_type_error(Field f, const char* found) {
  return "invalid ModFile: field " + field_text(f) + " must be a string, found " + found;
}

std::string size_error(const std::string& found) {
  return "invalid ModFile: field \"size\" must be a non-negative integer that fits in 64 bits, found " + found;
}

std::string list_error(Field f, const std::string& what) {
  return "invalid ModFile: field " + field_text(f) + " must be null or a list of strings, found " + what;
}

class Reader final : public nlohmann::json_sax<Json> {
 public:
  Result<std::vector<ModFile>> result() && {
    if (too_deep_) return Error{"[P2P] Reply nested deeper than " + std::to_string(MAX_DEPTH) + " levels"};
    if (too_many_unused_) {
      return Error{"[P2P] Reply holds more than " + std::to_string(MAX_UNUSED_VALUES) + " values that no record uses"};
    }
    if (syntax_error_) return Error{std::move(*syntax_error_)};
    if (shape_error_) return Error{std::move(*shape_error_)};
    return std::move(records_);
  }

  bool null() override {
    return scalar("null", [this] { set_null(); });
  }
  bool boolean(bool) override {
    return scalar("boolean", [] {});
  }
  bool number_integer(number_integer_t value) override {
    // Only a minus sign makes a signed integer, and "-0" is still a size.
    return scalar("number", [this, value] {
      if (value >= 0) {
        set_size(static_cast<std::uint64_t>(value));
      } else {
        set_size_error(Json(value).dump());
      }
    });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar("number", [this, value] { set_size(value); });
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar("number", [this, value] { set_size_error(Json(value).dump()); });
  }
  bool string(string_t& value) override {
    return scalar("string", [this, &value] { set_string(value); });
  }
  bool binary(binary_t&) override {
    return scalar("binary", [] {});
  }

  bool key(string_t& key) override {
    if (skipping() || depth_ != 2) return true;
    field_ = field_of(key);
    if (field_ == Field::other) return true;
    const auto i = static_cast<std::size_t>(field_);
    draft_.present[i] = true;
    draft_.error[i].reset();
    if (field_ == Field::owners) draft_.record.owners.reset();
    if (field_ == Field::blocks) draft_.record.blocks.reset();
    return true;
  }

  bool start_object(std::size_t) override { return open("object", true); }
  bool start_array(std::size_t) override { return open("array", false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error_ = e.what();
    return false;
  }

 private:
  bool skipping() const { return shape_error_.has_value() || skip_from_ != 0; }

  // A value that is not a container, at the current depth.
  // Counts a value that no record takes (under a key no reader uses, in a
  // field of the wrong type, or skipped); false once there are too many.
  bool count_unused(bool used) {
    if (used || ++unused_ <= MAX_UNUSED_VALUES) return true;
    too_many_unused_ = true;
    return false;
  }

  template <class SetField>
  bool scalar(const char* type, SetField set_field) {
    const bool in_list = depth_ >= 3 && (field_ == Field::owners || field_ == Field::blocks);
    const bool used =
        !skipping() && ((depth_ == 2 && field_ != Field::other) || (in_list && std::string_view(type) == "string" &&
                                                                    !draft_.error[static_cast<std::size_t>(field_)]));
    if (!count_unused(used)) return false;
    if (skipping()) return true;
    switch (depth_) {
      case 0:
        fail_shape(std::string("invalid ModFile list: expected an array, found ") + type);
        break;
      case 1:
        fail_item(std::string("invalid ModFile: expected an object, found ") + type);
        ++items_;
        break;
      case 2:
        if (field_ != Field::other) {
          if (std::string_view(type) == "string" || std::string_view(type) == "null" ||
              std::string_view(type) == "number") {
            set_field();
          } else {
            wrong_type(type);
          }
        }
        break;
      default:  // an item of a list field
        if (std::string_view(type) == "string") {
          set_field();
        } else {
          list_item_error(type);
        }
        break;
    }
    return !shape_error_.has_value();
  }

  bool open(const char* type, bool object) {
    const std::size_t parent = depth_++;
    if (depth_ > MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    const bool used = !skipping() && ((parent == 0 && !object) || (parent == 1 && object) ||
                                      (parent == 2 && !object && (field_ == Field::owners || field_ == Field::blocks)));
    if (!count_unused(used)) return false;
    if (skipping()) return true;
    switch (parent) {
      case 0:
        if (object) {
          fail_shape("invalid ModFile list: expected an array, found object");
          skip_from_ = depth_;
        }
        break;
      case 1:
        if (object) {
          draft_ = Draft{};
          field_ = Field::other;
        } else {
          fail_item("invalid ModFile: expected an object, found array");
          ++items_;
          skip_from_ = depth_;
        }
        break;
      case 2:
        if (!object && (field_ == Field::owners || field_ == Field::blocks)) {
          list_of(field_).emplace();
        } else {
          if (field_ != Field::other) wrong_type(type);
          skip_from_ = depth_;
        }
        break;
      default:
        list_item_error(type);
        skip_from_ = depth_;
        break;
    }
    return !shape_error_.has_value();
  }

  bool close() {
    const std::size_t closing = depth_--;
    if (skip_from_ != 0) {
      if (closing == skip_from_) skip_from_ = 0;
      return true;
    }
    if (shape_error_) return true;
    if (closing == 2) {
      finish_record();
      ++items_;
    }
    return !shape_error_.has_value();
  }

  void fail_shape(std::string message) {
    if (!shape_error_) shape_error_ = std::move(message);
  }
  void fail_item(const std::string& message) { fail_shape("item " + std::to_string(items_) + ": " + message); }

  std::optional<std::vector<std::string>>& list_of(Field f) {
    return f == Field::owners ? draft_.record.owners : draft_.record.blocks;
  }

  void set_field_error(std::string message) {
    auto& error = draft_.error[static_cast<std::size_t>(field_)];
    if (!error) error = std::move(message);
  }

  // A value of a type the current key does not take.
  void wrong_type(const char* type) {
    switch (field_) {
      case Field::size:
        set_size_error(type);
        break;
      case Field::owners:
      case Field::blocks:
        set_field_error(list_error(field_, type));
        list_of(field_).reset();
        break;
      default:
        set_field_error(string_type_error(field_, type));
        break;
    }
  }

  void list_item_error(const char* type) {
    set_field_error(list_error(field_, std::string("an item of type ") + type));
  }

  void set_null() {
    // null means absent for the two lists and is the wrong type elsewhere.
    if (field_ == Field::owners || field_ == Field::blocks) {
      if (depth_ == 2) {
        list_of(field_).reset();
      } else {
        list_item_error("null");
      }
      return;
    }
    wrong_type("null");
  }

  void set_size(std::uint64_t value) {
    if (field_ == Field::size) {
      draft_.record.size = value;
    } else {
      wrong_type("number");
    }
  }
  void set_size_error(const std::string& found) {
    if (field_ == Field::size) {
      set_field_error(size_error(found));
    } else {
      wrong_type("number");
    }
  }

  void set_string(std::string& value) {
    switch (field_) {
      case Field::name:
        draft_.record.name = value;
        break;
      case Field::hash:
        draft_.record.hash = value;
        break;
      case Field::state:
        draft_.record.state = value;
        break;
      case Field::owners:
      case Field::blocks:
        if (depth_ == 2) {
          wrong_type("string");
        } else if (!draft_.error[static_cast<std::size_t>(field_)]) {
          list_of(field_)->push_back(value);
        }
        break;
      case Field::size:
        set_size_error("string");
        break;
      case Field::other:
        break;
    }
  }

  // The checks of the whole-document reader, in its order.
  void finish_record() {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      const auto f = static_cast<Field>(i);
      const bool required = f != Field::owners && f != Field::blocks;
      if (required && !draft_.present[i]) {
        fail_item(std::string("invalid ModFile: missing field \"") + kFieldNames[i] + "\"");
        return;
      }
      if (draft_.error[i]) {
        fail_item(*draft_.error[i]);
        return;
      }
    }
    records_.push_back(std::move(draft_.record));
  }

  std::size_t depth_ = 0;
  std::size_t skip_from_ = 0;  // depth of the container being skipped, 0: none
  std::size_t items_ = 0;      // items of the list seen so far
  std::size_t unused_ = 0;     // values no record takes
  Field field_ = Field::other;
  Draft draft_;
  std::vector<ModFile> records_;
  bool too_deep_ = false;
  bool too_many_unused_ = false;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> shape_error_;
};

}  // namespace

Result<std::vector<ModFile>> read_mod_files(std::string_view reply) {
  // Repaired only when needed: a valid reply is read where it lies.
  std::string repaired;
  if (!text::is_valid_utf8(reply)) {
    repaired = text::utf8_lossy(reply);
    reply = repaired;
  }
  Reader reader;
  try {
    (void)Json::sax_parse(reply.data(), reply.data() + reply.size(), &reader);
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
  return std::move(reader).result();
}

}  // namespace kalvreth::p2p::reply_reader
