// Times one inventory-style scan of a folder (file hash and every block hash),
// for comparison with b3sum on the same files (bench/scan_vs_b3sum.sh).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "services/file_scanner.hpp"

namespace fs = kalvreth::file_scanner;

int main(int argc, char** argv) {
  // Wrong usage exits with 2 and a failed scan with 1, so a calling script can tell them apart.
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: scan_bench <folder>\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto files = fs::scan_directory(argv[1], fs::HashMode::WithBlocks);
  // The time is taken before the totals are summed and printed, so only the scan is measured.
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().c_str());
    return 1;
  }
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
  for (const auto& f : *files) {
    bytes += f.size;
    // A file without a block list adds its size but no blocks.
    blocks += f.blocks ? f.blocks->size() : 0;
  }
  // MB are decimal: 3,000,000,000 bytes in 1.5 s print as 2000 MB/s. A zero duration prints 0
  // instead of dividing by it.
  std::printf("scan_directory: %.3f s, %zu files, %llu bytes, %llu blocks, %.0f MB/s\n", elapsed, files->size(),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(blocks),
              elapsed > 0 ? static_cast<double>(bytes) / elapsed / 1e6 : 0.0);
  return 0;
}
