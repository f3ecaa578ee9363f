// Small text helpers shared by the services: trimming, ASCII case, UTF-8
// repair, time stamps and lower-case hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kalvreth::text {

// Removes leading and trailing Unicode white space (ASCII and the common
// multi-byte spaces), as a peer-id comparison expects.
std::string trim(std::string_view s);

// Changes ASCII a-z only.
std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Local wall-clock time as "%H:%M:%S".
std::string local_time_hms();

std::string hex_lower(std::span<const std::uint8_t> bytes);

bool ends_with_icase(std::string_view s, std::string_view suffix);

// A byte count for people: "512 B", then one decimal in binary units
// ("1.5 KiB", "14.6 GiB", up to EiB).
std::string human_size(std::uint64_t bytes);

}  // namespace kalvreth::text
