// How many bytes this process has read, from the kernel's own count: tests
// that must show a file was (or was not) read again use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kalvreth::testing {

// Bytes this process has passed through read calls so far (page cache or
// not).
inline std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Bytes read while `f` runs.
template <class F>
std::uint64_t bytes_read_by(F&& f) {
  const std::uint64_t before = bytes_read_so_far();
  f();
  return bytes_read_so_far() - before;
}

}  // namespace kalvreth::testing
