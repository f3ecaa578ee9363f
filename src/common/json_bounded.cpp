// Bounded JSON reading: see json_bounded.hpp. The reader's SAX events build
// the value directly; an object with many keys remembers where they are, so a
// new key costs one hash lookup instead of a walk through the keys before it.
#include "common/json_bounded.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalvreth {
namespace {

// The i-th member in order (ordered_map's own operator[] takes a key).
template <class Members>
auto& member_at(Members& members, std::size_t i) {
  return *(members.begin() + static_cast<std::ptrdiff_t>(i));
}

class BoundedBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit BoundedBuilder(const JsonLimits& limits) : limits_(limits) {}

  bool null() override { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) override { return place(Json(value)) != nullptr; }
  bool number_integer(number_integer_t value) override { return place(Json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return place(Json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return place(Json(value)) != nullptr; }
  bool string(string_t& value) override { return place(Json(std::move(value))) != nullptr; }
  // Only binary formats have binary values; JSON text never does.
  bool binary(binary_t& value) override { return place(Json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Open& top = open_.back();
    auto& members = top.container->get_ref<Json::object_t&>();
    const std::size_t at = find_member(top, members, name);
    if (at == members.size()) {
      if (!top.key_index.empty()) top.key_index.emplace(name, at);
      // Appended without ordered_map's own search: the key is new.
      members.emplace_back(std::move(name), nullptr);
    }
    top.next_member = &member_at(members, at).second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  Result<Json> take() && {
    if (!error_.empty()) return Error{std::move(error_)};
    return std::move(root_);
  }

 private:
  struct Open {
    Json* container;
    // Objects only: the place of each key among the members (once there are
    // many), and where the value after the last key goes.
    std::unordered_map<std::string, std::size_t> key_index;
    Json* next_member = nullptr;
  };

  // Small objects are searched; from kIndexFrom keys on, an index is kept.
  static constexpr std::size_t kIndexFrom = 8;

  // The place of `name` among the members, or members.size() when absent.
  static std::size_t find_member(Open& top, const Json::object_t& members, const std::string& name) {
    if (top.key_index.empty() && members.size() >= kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) top.key_index.emplace(member_at(members, i).first, i);
    }
    if (!top.key_index.empty()) {
      const auto it = top.key_index.find(name);
      return it == top.key_index.end() ? members.size() : it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (member_at(members, i).first == name) return i;
    }
    return members.size();
  }

  // Puts a value where the text has it; nothing (and the error set) when the
  // count of values is spent.
  Json* place(Json value) {
    if (++values_ > limits_.max_values) {
      error_ = "more than " + std::to_string(limits_.max_values) + " values";
      return nullptr;
    }
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    if (top.container->is_array()) {
      auto& elements = top.container->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *top.next_member = std::move(value);
    return top.next_member;
  }

  // The containers above the new one are not touched until it is closed, so
  // the pointers kept in open_ stay valid.
  bool open(Json container) {
    if (open_.size() >= limits_.max_depth) {
      error_ = "nested deeper than " + std::to_string(limits_.max_depth) + " levels";
      return false;
    }
    Json* placed = place(std::move(container));
    if (placed == nullptr) return false;
    open_.push_back(Open{placed, {}, nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const JsonLimits limits_;
  Json root_;
  std::vector<Open> open_;
  std::size_t values_ = 0;
  std::string error_;
};

}  // namespace

Result<Json> parse_json_bounded(std::string_view text, const JsonLimits& limits) {
  BoundedBuilder builder(limits);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  Result<Json> result = std::move(builder).take();
  // Every failure sets the builder's error; this catches a reader that stops
  // without saying why.
  if (!parsed && result.ok()) return Error{"the JSON reader stopped without a reason"};
  return result;
}

}  // namespace kalvreth
