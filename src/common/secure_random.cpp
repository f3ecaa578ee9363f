// The system's secure random source: see secure_random.hpp.
#include "common/secure_random.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it expects.
#include <bcrypt.h>

#include <algorithm>
#include <string>
#else
#include <sys/random.h>

#include <cerrno>
#include <system_error>
#endif

namespace kalvreth {

// Asks the system for random bytes in a loop, moving p forward and size down until nothing is
// left. A size of zero succeeds without a call, and after an error the front of the buffer may
// already be overwritten.
Status fill_secure_random(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
#ifdef _WIN32
  while (size > 0) {
    // ULONG has 32 bits, so a larger size must be split; 3 MiB takes three calls.
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1U << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return Error{"BCryptGenRandom failed (status " + std::to_string(static_cast<long>(status)) + ")"};
    p += chunk;
    size -= chunk;
  }
#else
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      // A signal came before any byte was written, so the same request is repeated.
      if (errno == EINTR) continue;
      return Error{std::error_code(errno, std::system_category()).message()};
    }
    // getrandom may return fewer bytes than asked for.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
#endif
  return ok_status();
}

}  // namespace kalvreth
