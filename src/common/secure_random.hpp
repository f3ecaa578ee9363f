// Random bytes from the system's secure source (getrandom on Linux,
// BCryptGenRandom on Windows), for secrets such as the web API's token.
#pragma once

#include <cstddef>

#include "common/result.hpp"

namespace kalvreth {

// Fills `buffer` completely. Error: the system's text.
Status fill_secure_random(void* buffer, std::size_t size);

}  // namespace kalvreth
