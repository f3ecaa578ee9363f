// Typed JSON reading: see json_read.hpp.
#include "common/json_read.hpp"

#include <limits>

namespace kalvreth::json_read {
namespace {

// Shared by as_u16, as_u32 and as_u64, which differ only in T and in the type name quoted by the
// error. Parsed integers are stored as unsigned when not negative and as signed otherwise, so both
// kinds are tried. For u16, 70000 gives "invalid value"; 5.0 gives "invalid type", since a float
// is refused even when whole.
template <class T>
Result<T> as_unsigned(const Json& v, const char* type_name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return Error{"invalid value: integer `" + std::to_string(n) + "`, expected " + type_name};
  }
  // Also true for unsigned values, so the unsigned test has to come first: a number above the
  // int64 range would turn negative here.
  if (v.is_number_integer()) {
    // Values built in code are signed even when they are not negative.
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 as uint64_t is the largest u64 and would pass
    // the limit.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return Error{"invalid value: integer `" + std::to_string(n) + "`, expected " + type_name};
  }
  return Error{"invalid type: " + describe(v) + ", expected " + type_name};
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      // dump() gives the short form, `1.5`, where std::to_string would give 1.500000.
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string: {
      std::string s = v.get<std::string>();
      // The cut counts bytes and may split a character; to_compact replaces the broken rest
      // instead of throwing.
      if (s.size() > 64) s = s.substr(0, 64) + "...";
      return "string " + to_compact(Json(s));
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return Error{"invalid type: " + describe(v) + ", expected a string"};
}

// Stops at the first item that is not a string, and the error does not give its position. An empty
// array gives an empty list.
Result<std::vector<std::string>> as_string_list(const Json& v) {
  if (!v.is_array()) return Error{"invalid type: " + describe(v) + ", expected a sequence"};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = as_string(item);
    if (!s.ok()) return std::move(s).take_error();
    out.push_back(std::move(s).value());
  }
  return out;
}

Result<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return Error{"invalid type: " + describe(v) + ", expected a boolean"};
}

Result<std::uint16_t> as_u16(const Json& v) {
  return as_unsigned<std::uint16_t>(v, "u16");
}
Result<std::uint32_t> as_u32(const Json& v) {
  return as_unsigned<std::uint32_t>(v, "u32");
}
Result<std::uint64_t> as_u64(const Json& v) {
  return as_unsigned<std::uint64_t>(v, "u64");
}

std::string missing_field(const std::string& key) {
  return "missing field `" + key + "`";
}

Result<std::string> string_field(const Json& obj, const std::string& key) {
  // Something that is not an object counts as a missing field too. A key holding null is present,
  // so it gets as_string's type error instead.
  if (!obj.is_object() || !obj.contains(key)) return Error{missing_field(key)};
  return as_string(obj.at(key));
}

}  // namespace kalvreth::json_read
