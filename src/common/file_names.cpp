// Names every supported file system stores alike: see file_names.hpp.
#include "common/file_names.hpp"

#include <array>
#include <string>

#include "common/text.hpp"

namespace kalvreth::file_names {
namespace {

// UTF-16 code units of valid UTF-8 text: one per character, two for those
// outside the basic plane (four-byte sequences).
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if (b >= 0xF0) ++units;           // a surrogate pair
  }
  return units;
}

// The device names Windows keeps in every folder. The digits of COM and LPT
// include the superscripts 1, 2 and 3, which Windows treats the same way.
bool is_device_name(std::string_view name) {
  // The device part ends at the first dot, and spaces before it do not count.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = text::to_upper_ascii(stem);
  static constexpr std::array<std::string_view, 6> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const auto device : fixed)
    if (upper == device) return true;
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool is_portable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!text::is_valid_utf8(name) || utf16_units(name) > MAX_NAME_UNITS) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_device_name(name);
}

}  // namespace kalvreth::file_names
