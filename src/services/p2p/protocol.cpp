// The inventory protocol's wire format: see protocol.hpp.
#include "services/p2p/protocol.hpp"

#include <limits>

#include "common/file_names.hpp"
#include "common/text.hpp"
#include "services/config_manager.hpp"

namespace kalvreth::p2p::protocol {

// Builds the "|"-separated requests of the inventory protocol and turns received fields back into
// usable values. No function here keeps state: split_request cuts a request into fields, and the
// other readers each judge one field by itself. Bad input gives a neutral result (0, nullopt or an
// empty string) for the caller to check.
std::vector<std::string> split_request(std::string_view bytes) {
  const std::string text = kalvreth::text::utf8_lossy(bytes);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    if (bar == std::string::npos) {
      // After a trailing "|", start equals text.size(); substr accepts that position and gives an
      // empty last field, so "LIST|" splits into "LIST" and "".
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

std::string list_request(std::string_view game) {
  return "LIST|" + std::string(game);
}

std::string info_request(std::string_view game, std::string_view name) {
  return "INFO|" + std::string(game) + "|" + std::string(name);
}

std::string data_request(std::string_view game, std::string_view name, std::uint64_t index) {
  return "DATA|" + std::string(game) + "|" + std::string(name) + "|" + std::to_string(index);
}

std::uint64_t read_block_index(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit 5 still fits (the maximum itself), while 6 lowers the limit
    // to 1844674407370955160 and gives 0.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> final_component(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  if (!file_names::is_portable_name(last)) return std::nullopt;
  return std::string(last);
}

bool is_game_key(std::string_view game) {
  return game == "ATS" || game == "ETS2";
}

// An empty result does not tell an unknown game from a path left empty in the configuration.
std::string mod_folder(const config_manager::Config& config, std::string_view game) {
  if (game == "ATS") return config.ats_path;
  if (game == "ETS2") return config.ets2_path;
  return {};
}

}  // namespace kalvreth::p2p::protocol
