// Decoding of command arguments from the call's JSON object, with the command
// surface's error texts: "invalid args `key` for command `name`: detail".
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/result.hpp"

namespace kalvreth::args {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// Looks the key up and decodes it with `decode` (one of json_read's readers or
// any function Json -> Result<T>); a missing key or a decoding error becomes
// the invalid-args text.
template <class Decode>
auto get(const Json& args, std::string_view command, const std::string& key, Decode decode) -> decltype(decode(args)) {
  if (!args.is_object() || !args.contains(key)) {
    return Error{invalid_args(command, key, "command " + std::string(command) + " missing required key " + key)};
  }
  auto r = decode(args.at(key));
  if (!r.ok()) return Error{invalid_args(command, key, r.error())};
  return r;
}

}  // namespace kalvreth::args
