// Argument decoding: see args.hpp.
#include "app/args.hpp"

namespace kalvreth::args {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  // Each view is copied into a std::string first, so that operator+ can join the parts.
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

}  // namespace kalvreth::args
