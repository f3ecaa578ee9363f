// How much the hash cache saves: a rescan of an unchanged folder of 300 mod
// files, and an INFO-style lookup of one large file, each answered from the
// cache, against a full hash of the same files in the same run. Also counts
// what the process read during the cached rescan (/proc/self/io).
//
// usage: hash_cache_bench [--dir PARENT] [FOLDER_TOTAL [BIG_FILE]]
//   sizes in bytes or with K, M or G (powers of 1024); defaults 10G and 4G.
// The files are written under PARENT (default: the temporary folder) and
// removed afterwards. The page cache is not dropped (that needs root): the
// files just written are mostly still in memory, so the full hash in this run
// is a lower bound of a real cold full hash, which can only raise the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "services/app.hpp"
#include "services/file_scanner.hpp"
#include "services/hash_cache.hpp"

using namespace kalvreth;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using file_scanner::HashMode;

namespace {

constexpr int FILE_COUNT = 300;

std::uint64_t parse_size(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  std::uint64_t unit = 1;
  if (end && (*end == 'K' || *end == 'k')) unit = 1ull << 10;
  if (end && (*end == 'M' || *end == 'm')) unit = 1ull << 20;
  if (end && (*end == 'G' || *end == 'g')) unit = 1ull << 30;
  return static_cast<std::uint64_t>(v * static_cast<double>(unit));
}

struct IoCounters {
  std::uint64_t rchar = 0;       // bytes through read calls, page cache or not
  std::uint64_t read_bytes = 0;  // bytes fetched from the storage device
};

IoCounters io_now() {
  std::ifstream io("/proc/self/io");
  IoCounters c;
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") c.rchar = value;
    if (key == "read_bytes:") c.read_bytes = value;
  }
  return c;
}

// Pseudo-random content, different in every block of every file, written in
// 1 MiB pieces.
bool write_file(const fs::path& p, std::uint64_t size, unsigned seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(file_scanner::BLOCK_SIZE / 8);
  for (auto& w : block) w = gen();
  for (std::uint64_t done = 0; done < size;) {
    block[done / file_scanner::BLOCK_SIZE % block.size()] ^= gen();
    const auto n = std::min<std::uint64_t>(file_scanner::BLOCK_SIZE, size - done);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) best = std::min(best, seconds(f));
  return best;
}

int run(const fs::path& root, std::uint64_t folder_total, std::uint64_t big_size) {
  const fs::path mods = root / "mods";
  const fs::path info = root / "info";
  const fs::path config = root / "config";
  fs::create_directories(mods);
  fs::create_directories(info);
  fs::create_directories(config);

  std::printf("writing %d files, %.2f GiB in all, and one file of %.2f GiB under %s\n", FILE_COUNT,
              static_cast<double>(folder_total) / (1ull << 30), static_cast<double>(big_size) / (1ull << 30),
              root.c_str());
  const std::uint64_t each = folder_total / FILE_COUNT;
  for (int i = 0; i < FILE_COUNT; ++i) {
    if (!write_file(mods / ("mod_" + std::to_string(i) + ".scs"), each, 1000 + i)) return 1;
  }
  if (!write_file(info / "big.scs", big_size, 7)) return 1;
  // Files changed within the last second are not remembered by the cache.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  runtime::Runtime rt(2, 2);
  auto platform = platform::make_native_platform();
  App app(rt, *platform);
  app.fixed_config_dir = config;

  // ---- Folder rescan
  Result<std::vector<file_scanner::ModFile>> reference, first, cached;
  const double full = seconds([&] { reference = file_scanner::scan_directory(mods.string(), HashMode::WithBlocks); });
  const double filling = seconds([&] { first = hash_cache::scan_directory(app, mods.string(), HashMode::WithBlocks); });
  const double saving = seconds([&] { (void)hash_cache::end_cycle(app, {mods.string(), info.string()}); });
  const IoCounters before = io_now();
  const double rescan =
      best_seconds(5, [&] { cached = hash_cache::scan_directory(app, mods.string(), HashMode::WithBlocks); });
  const IoCounters after = io_now();
  App restarted(rt, *platform);
  restarted.fixed_config_dir = config;
  Result<std::vector<file_scanner::ModFile>> reloaded;
  const double restart_rescan =
      seconds([&] { reloaded = hash_cache::scan_directory(restarted, mods.string(), HashMode::WithBlocks); });
  if (!reference || !first || !cached || !reloaded || *first != *reference || *cached != *reference ||
      *reloaded != *reference) {
    std::fprintf(stderr, "cached scan differs from the scanner's\n");
    return 1;
  }
  std::printf("full hash (file_scanner::scan_directory):       %9.3f s\n", full);
  std::printf("first scan through the cache (fills it):        %9.3f s, saving the cache file %.3f s (%ju bytes)\n",
              filling, saving, static_cast<std::uintmax_t>(fs::file_size(config / hash_cache::CACHE_FILE_NAME)));
  std::printf("rescan of the unchanged folder (best of 5):     %9.6f s   ratio full/rescan %.0fx\n", rescan,
              full / rescan);
  std::printf("rescan after a restart (loads the cache file):  %9.6f s   ratio full/rescan %.0fx\n", restart_rescan,
              full / restart_rescan);
  std::printf("read during the 5 cached rescans: rchar %ju bytes, read_bytes %ju bytes (content: %ju bytes)\n",
              static_cast<std::uintmax_t>(after.rchar - before.rchar),
              static_cast<std::uintmax_t>(after.read_bytes - before.read_bytes),
              static_cast<std::uintmax_t>(each * FILE_COUNT));

  // ---- INFO-style lookup of one large file
  Result<file_scanner::ModFile> info_reference, info_first, info_cached, info_reloaded;
  const double info_full =
      seconds([&] { info_reference = file_scanner::file_info(info.string(), "big.scs", HashMode::WithBlocks); });
  const double info_filling =
      seconds([&] { info_first = hash_cache::file_info(app, info.string(), "big.scs", HashMode::WithBlocks); });
  const double info_hit = best_seconds(
      5, [&] { info_cached = hash_cache::file_info(app, info.string(), "big.scs", HashMode::WithBlocks); });
  (void)hash_cache::end_cycle(app, {mods.string(), info.string()});
  App restarted_again(rt, *platform);
  restarted_again.fixed_config_dir = config;
  const double info_after_restart = seconds(
      [&] { info_reloaded = hash_cache::file_info(restarted_again, info.string(), "big.scs", HashMode::WithBlocks); });
  if (!info_reference || !info_first || !info_cached || !info_reloaded || *info_first != *info_reference ||
      *info_cached != *info_reference || *info_reloaded != *info_reference) {
    std::fprintf(stderr, "cached lookup differs from the scanner's\n");
    return 1;
  }
  std::printf("file_info %.2f GiB, full hash:                    %9.3f s (through the cache, filling it: %.3f s)\n",
              static_cast<double>(big_size) / (1ull << 30), info_full, info_filling);
  std::printf("file_info from the cache (best of 5):           %9.3f ms  ratio %.0fx\n", info_hit * 1e3,
              info_full / info_hit);
  std::printf("file_info after a restart (loads the cache):    %9.3f ms\n", info_after_restart * 1e3);
  rt.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path parent = fs::temp_directory_path();
  std::vector<const char*> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      parent = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fprintf(stderr, "usage: hash_cache_bench [--dir PARENT] [FOLDER_TOTAL [BIG_FILE]]  (e.g. 300M 256M)\n");
      return 2;
    } else {
      sizes.push_back(argv[i]);
    }
  }
  const std::uint64_t folder_total = sizes.size() > 0 ? parse_size(sizes[0]) : 10ull << 30;
  const std::uint64_t big_size = sizes.size() > 1 ? parse_size(sizes[1]) : 4ull << 30;

  std::string tmpl = (parent / "kalvreth-hash-cache-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const int rc = run(root, folder_total, big_size);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
