// Random-input loops over the parsers that read what a peer or a file hands
// the node: each runs a fixed seed for a few thousand rounds in the normal
// test run (well under a second), and longer when asked:
//   KALVRETH_FUZZ_ROUNDS=N   rounds of every loop instead of its default
//   KALVRETH_FUZZ_SEED=S     another seed (the default keeps runs repeatable)
// Inputs that once broke a reader stay in each test's table of hard cases.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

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

// One to four random edits of `text`: a character of `alphabet` in place of
// another, a few characters cut, one of `alphabet` put in, a run of up to 24
// "[" or "{" put in (deep nesting), or any byte in place of another.
inline void mutate(std::string& text, std::string_view alphabet, std::mt19937& gen) {
  const int edits = 1 + static_cast<int>(gen() % 4);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = gen() % text.size();
    switch (gen() % 5) {
      case 0:
        text[at] = alphabet[gen() % alphabet.size()];
        break;
      case 1:
        text.erase(at, 1 + gen() % 8);
        break;
      case 2:
        text.insert(at, 1, alphabet[gen() % alphabet.size()]);
        break;
      case 3:
        text.insert(at, std::string(1 + gen() % 24, "[{"[gen() % 2]));
        break;
      default:
        text[at] = static_cast<char>(gen());
        break;
    }
  }
}

}  // namespace kalvreth::testing
