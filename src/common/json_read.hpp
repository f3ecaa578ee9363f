// Typed reading of JSON values with messages that say what was found and what
// was expected ("invalid type: integer `5`, expected a string").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace kalvreth::json_read {

// What a JSON value is, in the words of the messages ("string \"x\"",
// "integer `5`", "sequence", "map", ...).
std::string describe(const Json& v);

Result<std::string> as_string(const Json& v);
Result<std::vector<std::string>> as_string_list(const Json& v);
Result<bool> as_bool(const Json& v);
Result<std::uint16_t> as_u16(const Json& v);
Result<std::uint32_t> as_u32(const Json& v);
Result<std::uint64_t> as_u64(const Json& v);

// "missing field `key`"
std::string missing_field(const std::string& key);
// The string at obj[key], or a missing-field / type error.
Result<std::string> string_field(const Json& obj, const std::string& key);

}  // namespace kalvreth::json_read
