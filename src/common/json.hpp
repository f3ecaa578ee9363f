// The one JSON type of the system: objects keep their keys in insertion order,
// so records serialise with their fields in declared order.
#pragma once

#include <nlohmann/json.hpp>

namespace kalvreth {
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
inline std::string to_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
// Pretty text with a two-space indent and no trailing line break.
inline std::string to_pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}
}  // namespace kalvreth
