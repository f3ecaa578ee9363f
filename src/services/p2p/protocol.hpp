// The inventory protocol's wire format, shared by the server and the client:
// requests are "|"-separated text fields, file names are reduced to their
// final component, block indexes are read leniently. Both sides of every
// node must agree on these rules byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvreth::config_manager {
struct Config;
}

namespace kalvreth::p2p::protocol {

// The server takes a request from one read of at most this many bytes.
inline constexpr std::size_t MAX_REQUEST_BYTES = 1024;

// The fields of a request as received: invalid UTF-8 replaced by U+FFFD, split
// at every "|", nothing trimmed. Empty input gives one empty field.
std::vector<std::string> split_request(std::string_view bytes);

std::string list_request(std::string_view game);
std::string info_request(std::string_view game, std::string_view name);
std::string data_request(std::string_view game, std::string_view name, std::uint64_t index);

// An unsigned 64-bit decimal with at most one leading "+"; anything else
// (empty, a sign alone, "-", a non-digit, a value over 64 bits) reads as 0.
std::uint64_t read_block_index(std::string_view field);

// The final component of a file name, with "/" and "\" both separators on
// every system so that peers on either agree. Refused (nullopt): no final
// component, ".", "..", and names that could still leave the mod folder or
// mean something else to one of the file systems (a NUL byte, a ":" drive or
// stream prefix, a Windows device name, a trailing dot or space, characters
// Windows forbids, more than file_names::MAX_NAME_UNITS): the rules of
// file_names::is_portable_name.
std::optional<std::string> final_component(std::string_view name);

bool is_game_key(std::string_view game);
// The game's mod folder from the configuration: ats_path for "ATS",
// ets2_path for "ETS2", empty for anything else.
std::string mod_folder(const config_manager::Config& config, std::string_view game);

}  // namespace kalvreth::p2p::protocol
