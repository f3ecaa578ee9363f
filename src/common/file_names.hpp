// File names that every system this program runs on stores alike. A name a
// peer sends is used only when it passes here, so that nodes on Linux and on
// Windows accept and refuse the same names.
#pragma once

#include <cstddef>
#include <string_view>

namespace kalvreth::file_names {

// The longest name in UTF-16 code units: NTFS and ext4 stop at 255, and the
// part file of a download adds ".part".
inline constexpr std::size_t MAX_NAME_UNITS = 250;

// One path component (no separators expected) that is not empty, ".", "..",
// valid UTF-8, at most MAX_NAME_UNITS long, without control characters or
// any of < > : " / \ | ? *, not ending in a dot or a space, and not a
// Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$,
// in any case, with or without an extension).
bool is_portable_name(std::string_view name);

}  // namespace kalvreth::file_names
