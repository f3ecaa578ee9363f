// Random-input loops over the parsers that read what a peer or a file hands
// the node: each runs a fixed seed for a few thousand rounds in the normal
// test run (well under a second), and longer when asked:
//   KALVRETH_FUZZ_ROUNDS=N   rounds of every loop instead of its default
//   KALVRETH_FUZZ_SEED=S     another seed (the default keeps runs repeatable)
// Inputs that once broke a reader stay in each test's table of hard cases.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kalvreth::testing {

inline std::size_t fuzz_rounds(std::size_t normal) {
  if (const char* text = std::getenv("KALVRETH_FUZZ_ROUNDS")) {
    const unsigned long long n = std::strtoull(text, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return normal;
}

inline std::uint32_t fuzz_seed(std::uint32_t normal) {
  if (const char* text = std::getenv("KALVRETH_FUZZ_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return normal;
}

}  // namespace kalvreth::testing
