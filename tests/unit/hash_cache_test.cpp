// Hash cache: what makes an entry stale (each identity field, in-place
// rewrites with restored times, files renamed over), damaged cache files,
// part files, dropped entries, and that an unchanged folder is not read again
// (counted by the kernel's per-process read counter).
#include "services/hash_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/integrity_manager.hpp"
#include "services/inventory_manager.hpp"
#include "support/fuzz.hpp"
#include "support/read_count.hpp"
#include "support/test_app.hpp"

namespace kalvreth::hash_cache {
namespace {

namespace fs = std::filesystem;
using file_scanner::BLOCK_SIZE;
using file_scanner::HashMode;
using file_scanner::ModFile;
using testing::bytes_read_by;
using testing::random_bytes;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

// Well below one block: whatever a cached scan reads besides the cache file
// and /proc must not be file content.
constexpr std::uint64_t NO_CONTENT_READ = 256 * 1024;

// Files changed less than a second before they are hashed are not
// remembered; tests that need entries let their files age first.
void let_files_settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Puts back access and modification times, as `touch -r` would.
void restore_times(const fs::path& p, const struct stat& st) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void overwrite_in_place(const fs::path& p, off_t offset, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A record for the same file with hashes that no content has: if a lookup
// returns them, it came from the cache.
ModFile forged(const ModFile& real, bool with_blocks) {
  ModFile f = real;
  f.hash = file_scanner::hash_bytes("forged");
  f.blocks.reset();
  if (with_blocks)
    f.blocks = std::vector<std::string>(file_scanner::block_count(real.size), file_scanner::hash_bytes("b"));
  return f;
}

struct HashCacheTest : ::testing::Test {
  TestApp t;
  fs::path mods = t.home.path() / "mods";

  void SetUp() override { fs::create_directories(mods); }

  Result<std::vector<ModFile>> scan(App& app) { return scan_directory(app, mods.string(), HashMode::WithBlocks); }
  Result<std::vector<ModFile>> scan() { return scan(t.app); }
  // What the scanner says without any cache.
  std::vector<ModFile> reference() {
    auto files = file_scanner::scan_directory(mods.string(), HashMode::WithBlocks);
    EXPECT_TRUE(files.ok()) << files.error();
    return files.ok() ? *files : std::vector<ModFile>{};
  }
  fs::path cache_file() const { return t.config_dir() / CACHE_FILE_NAME; }
  std::vector<StoredEntry> stored_entries() {
    auto entries = decode(read_file(cache_file()));
    EXPECT_TRUE(entries.has_value()) << "cache file does not decode";
    return entries.value_or(std::vector<StoredEntry>{});
  }
};

// ---- What makes an entry stale ------------------------------------------------

struct FieldCase {
  const char* label;
  std::function<void(FileIdentity&)> alter;
  bool answered_from_cache;
};

class IdentityFields : public HashCacheTest, public ::testing::WithParamInterface<FieldCase> {};

// An entry is made for the file's identity with one field changed; only the
// unchanged identity may answer. The forged hashes show where an answer came from.
TEST_P(IdentityFields, AnyFieldThatDiffersMeansTheFileIsHashedAgain) {
  const auto& c = GetParam();
  // 2.5 MiB: one byte less still has three blocks, so the entry is well formed.
  write_file(mods / "a.scs", random_bytes(5 * BLOCK_SIZE / 2, 1));
  const std::string path = (mods / "a.scs").string();
  const auto real = file_scanner::file_info(mods.string(), "a.scs", HashMode::WithBlocks);
  ASSERT_TRUE(real.ok()) << real.error();
  auto identity = read_identity(path);
  ASSERT_TRUE(identity.has_value());
  c.alter(*identity);
  t.app.hash_cache.remember(path, *identity, forged(*real, true));
  ASSERT_EQ(t.app.hash_cache.entry_count(), 1u);

  const auto info = file_info(t.app, mods.string(), "a.scs", HashMode::WithBlocks);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, c.answered_from_cache ? forged(*real, true) : *real);
  const auto listed = scan();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, std::vector<ModFile>{c.answered_from_cache ? forged(*real, true) : *real});
}

INSTANTIATE_TEST_SUITE_P(Fields, IdentityFields,
                         ::testing::Values(FieldCase{"unchanged", [](FileIdentity&) {}, true},
                                           FieldCase{"device", [](FileIdentity& i) { i.device += 1; }, false},
                                           FieldCase{"inode", [](FileIdentity& i) { i.inode += 1; }, false},
                                           FieldCase{"size", [](FileIdentity& i) { i.size -= 1; }, false},
                                           FieldCase{"modified_by_1ns", [](FileIdentity& i) { i.modified += 1; },
                                                     false},
                                           FieldCase{"changed_by_1ns", [](FileIdentity& i) { i.changed += 1; }, false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct ModeCase {
  const char* label;
  bool stored_with_blocks;
  HashMode asked;
  bool answered_from_cache;
};

class EntryModes : public HashCacheTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EntryModes, BlockEntriesAnswerFileOnlyButNotTheOtherWayRound) {
  const auto& c = GetParam();
  write_file(mods / "a.zip", random_bytes(BLOCK_SIZE + 10, 2));
  const std::string path = (mods / "a.zip").string();
  const auto real = file_scanner::file_info(mods.string(), "a.zip", c.asked);
  ASSERT_TRUE(real.ok()) << real.error();
  const auto with_blocks = file_scanner::file_info(mods.string(), "a.zip", HashMode::WithBlocks);
  ASSERT_TRUE(with_blocks.ok());
  t.app.hash_cache.remember(path, *read_identity(path), forged(*with_blocks, c.stored_with_blocks));

  const auto info = file_info(t.app, mods.string(), "a.zip", c.asked);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, c.answered_from_cache ? forged(*real, c.asked == HashMode::WithBlocks) : *real);
}

INSTANTIATE_TEST_SUITE_P(Modes, EntryModes,
                         ::testing::Values(ModeCase{"blocks_answer_blocks", true, HashMode::WithBlocks, true},
                                           ModeCase{"blocks_answer_file_only", true, HashMode::FileOnly, true},
                                           ModeCase{"file_only_answers_file_only", false, HashMode::FileOnly, true},
                                           ModeCase{"file_only_cannot_answer_blocks", false, HashMode::WithBlocks,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Real changes on disk, each to its own file, after the first scan remembered
// them all. Size and times are put back where the change allows.
struct Change {
  const char* file;
  std::function<void(const fs::path&)> apply;
};

TEST_F(HashCacheTest, ChangedOrReplacedFilesAreHashedAgainEvenWithTheirTimesRestored) {
  const std::size_t size = 2 * BLOCK_SIZE + 77;
  const std::vector<Change> changes = {
      {"rewritten_in_place.scs",
       [](const fs::path& p) {
         const auto st = stat_of(p);
         overwrite_in_place(p, BLOCK_SIZE + 5, "changed bytes");
         restore_times(p, st);
       }},
      {"other_file_renamed_over.scs",
       [&](const fs::path& p) {
         const auto st = stat_of(p);
         const fs::path other = p.parent_path() / "other.tmp";
         write_file(other, random_bytes(size, 99));
         restore_times(other, st);
         fs::rename(other, p);
       }},
      {"truncated_and_rewritten.zip",
       [&](const fs::path& p) {
         const auto st = stat_of(p);
         write_file(p, random_bytes(size, 98));
         restore_times(p, st);
       }},
      {"grown.txt", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
  };
  unsigned seed = 10;
  for (const auto& c : changes) write_file(mods / c.file, random_bytes(size, seed++));
  write_file(mods / "untouched.scs", random_bytes(size, seed++));
  let_files_settle();
  const auto first = scan();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(t.app.hash_cache.entry_count(), changes.size() + 1);

  for (const auto& c : changes) c.apply(mods / c.file);
  for (const auto& c : changes)
    ASSERT_EQ(fs::file_size(mods / c.file), std::string(c.file) == "grown.txt" ? size + 4 : size);

  const auto second = scan();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, reference());
  for (const auto& c : changes) {
    SCOPED_TRACE(c.file);
    const auto info = file_info(t.app, mods.string(), c.file, HashMode::WithBlocks);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(*info, *file_scanner::file_info(mods.string(), c.file, HashMode::WithBlocks));
    // The change is real: the first scan's hash of this file is not the answer.
    for (const auto& f : *first) {
      if (f.name == c.file) {
        EXPECT_NE(f.hash, info->hash);
      }
    }
  }
}

TEST_F(HashCacheTest, FilesChangedMomentsAgoAreNotRemembered) {
  write_file(mods / "fresh.scs", random_bytes(1000, 3));
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(t.app.hash_cache.entry_count(), 0u);
  let_files_settle();
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(t.app.hash_cache.entry_count(), 1u);
}

// ---- Reading nothing when nothing changed ------------------------------------------

TEST_F(HashCacheTest, UnchangedFolderIsNotReadAgainNorAfterARestart) {
  std::uint64_t total = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string content = random_bytes(2 * BLOCK_SIZE + 1, 20 + i);
    write_file(mods / ("mod" + std::to_string(i) + ".scs"), content);
    total += content.size();
  }
  let_files_settle();
  const auto expected = reference();

  Result<std::vector<ModFile>> first, second, after_restart;
  EXPECT_GE(bytes_read_by([&] { first = scan(); }), total);
  EXPECT_LT(bytes_read_by([&] { second = scan(); }), NO_CONTENT_READ);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(*second, expected);

  ASSERT_TRUE(end_cycle(t.app, {mods.string()}).ok());
  App restarted(t.runtime, t.platform);
  EXPECT_LT(bytes_read_by([&] { after_restart = scan(restarted); }), NO_CONTENT_READ);
  ASSERT_TRUE(after_restart.ok()) << after_restart.error();
  EXPECT_EQ(*after_restart, expected);

  // An INFO-style lookup of an unchanged file is answered the same way.
  Result<ModFile> info;
  EXPECT_LT(bytes_read_by([&] { info = file_info(restarted, mods.string(), "mod2.scs", HashMode::WithBlocks); }),
            NO_CONTENT_READ);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, *file_scanner::file_info(mods.string(), "mod2.scs", HashMode::WithBlocks));
}

TEST_F(HashCacheTest, ForgetAllAndADeletedCacheFileMeanEverythingIsReadAgain) {
  const std::string content = random_bytes(3 * BLOCK_SIZE, 5);
  write_file(mods / "a.scs", content);
  let_files_settle();
  ASSERT_TRUE(scan().ok());
  ASSERT_TRUE(end_cycle(t.app, {mods.string()}).ok());
  ASSERT_TRUE(fs::exists(cache_file()));

  // The user deletes the file from the configuration folder while the program runs.
  fs::remove(cache_file());
  EXPECT_GE(bytes_read_by([&] { ASSERT_TRUE(scan().ok()); }), content.size());
  ASSERT_TRUE(end_cycle(t.app, {mods.string()}).ok());
  EXPECT_EQ(stored_entries().size(), 1u);

  forget_all(t.app);
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(t.app.hash_cache.entry_count(), 0u);
  EXPECT_GE(bytes_read_by([&] { ASSERT_TRUE(scan().ok()); }), content.size());
}

// Scans on the blocking pool and INFO requests use the cache at the same time.
TEST_F(HashCacheTest, ConcurrentScansAndLookupsAllGetTheScannersAnswer) {
  for (int i = 0; i < 6; ++i)
    write_file(mods / ("m" + std::to_string(i) + ".scs"), random_bytes(BLOCK_SIZE + i, 30 + i));
  let_files_settle();
  const auto expected = reference();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 5; ++round) {
        if (k % 2 == 0) {
          const auto files = scan();
          if (!files.ok() || *files != expected) ++wrong;
        } else {
          for (const auto& f : expected) {
            const auto info = file_info(t.app, mods.string(), f.name, HashMode::WithBlocks);
            if (!info.ok() || *info != f) ++wrong;
          }
        }
        if (round == 2 && k == 0) (void)end_cycle(t.app, {mods.string()});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.app.hash_cache.entry_count(), expected.size());
}

// ---- Verification never trusts the cache ----------------------------------------------

TEST_F(HashCacheTest, VerificationReadsTheBytesEvenWhenTheCacheVouchesForThem) {
  const fs::path p = mods / "a.scs";
  write_file(p, random_bytes(2 * BLOCK_SIZE, 6));
  const auto good = file_scanner::file_info(mods.string(), "a.scs", HashMode::WithBlocks);
  ASSERT_TRUE(good.ok());
  // The disk loses a byte; the cache still holds the good hashes for the file as it is now.
  overwrite_in_place(p, 1234, "X");
  t.app.hash_cache.remember(p.string(), *read_identity(p.string()), *good);
  const auto cached = file_info(t.app, mods.string(), "a.scs", HashMode::WithBlocks);
  ASSERT_TRUE(cached.ok());
  ASSERT_EQ(cached->hash, good->hash) << "the cache should vouch for the damaged file";

  const auto verified = t.runtime.block_on(integrity_manager::verify_file_hash(t.app, p.string(), good->hash));
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_FALSE(*verified);
  EXPECT_NE(file_scanner::scan_file(p.string(), HashMode::FileOnly)->hash, good->hash);
  EXPECT_NE(file_scanner::hash_file(p.string(), false)->file_hash, good->hash);
}

// ---- Part files -------------------------------------------------------------------------

TEST_F(HashCacheTest, PartFilesAreNeverAnsweredFromOrStoredInTheCache) {
  const fs::path part = mods / "a.scs.part";
  write_file(part, random_bytes(2 * BLOCK_SIZE, 7));
  write_file(mods / "b.scs", random_bytes(2 * BLOCK_SIZE, 8));
  let_files_settle();

  for (const std::string name : {"a.scs", "a.scs.part", "b.scs"}) {
    SCOPED_TRACE(name);
    const auto info = file_info(t.app, mods.string(), name, HashMode::WithBlocks);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(*info, *file_scanner::file_info(mods.string(), name, HashMode::WithBlocks));
  }
  EXPECT_EQ(file_info(t.app, mods.string(), "a.scs", HashMode::WithBlocks)->name, "a.scs.part");
  EXPECT_EQ(t.app.hash_cache.entry_count(), 1u);  // b.scs alone
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(t.app.hash_cache.entry_count(), 1u);

  // A download writes a block, keeping size and times: the next lookup sees it.
  const auto st = stat_of(part);
  ASSERT_TRUE(file_scanner::write_block(part.string(), 1, random_bytes(BLOCK_SIZE, 9)).ok());
  restore_times(part, st);
  Result<ModFile> after;
  EXPECT_GE(bytes_read_by([&] { after = file_info(t.app, mods.string(), "a.scs", HashMode::WithBlocks); }),
            2 * BLOCK_SIZE);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *file_scanner::file_info(mods.string(), "a.scs", HashMode::WithBlocks));
  EXPECT_LT(bytes_read_by([&] { ASSERT_TRUE(file_info(t.app, mods.string(), "b.scs", HashMode::WithBlocks).ok()); }),
            NO_CONTENT_READ);

  ASSERT_TRUE(end_cycle(t.app, {mods.string()}).ok());
  for (const auto& e : stored_entries()) EXPECT_EQ(e.name, "b.scs");
}

// ---- Dropping entries -------------------------------------------------------------------

TEST_F(HashCacheTest, EntriesOfDeletedFilesAreDroppedByTheNextScan) {
  for (const char* name : {"keep.scs", "gone.scs", "also_kept.zip"}) write_file(mods / name, random_bytes(100, 11));
  let_files_settle();
  ASSERT_TRUE(scan().ok());
  ASSERT_EQ(t.app.hash_cache.entry_count(), 3u);

  fs::remove(mods / "gone.scs");
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(t.app.hash_cache.entry_count(), 2u);
  ASSERT_TRUE(end_cycle(t.app, {mods.string()}).ok());
  std::vector<std::string> names;
  for (const auto& e : stored_entries()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"also_kept.zip", "keep.scs"}));

  // A folder that is no longer a mod folder loses its entries at the end of a cycle.
  ASSERT_TRUE(end_cycle(t.app, {(t.home.path() / "elsewhere").string()}).ok());
  EXPECT_EQ(t.app.hash_cache.entry_count(), 0u);
  EXPECT_TRUE(stored_entries().empty());
}

// ---- Damaged cache files ------------------------------------------------------------------

TEST(CacheFileEncoding, RoundTripsAndRejectsEveryTruncationAndEveryFlippedByte) {
  std::vector<StoredEntry> entries = {
      {"/mods",
       "a.scs",
       {1, 2, 3 * BLOCK_SIZE, 4, 5},
       file_scanner::hash_bytes("a"),
       std::vector<std::string>{file_scanner::hash_bytes("0"), file_scanner::hash_bytes("1"),
                                file_scanner::hash_bytes("2")}},
      {"/mods", "b.txt", {1, 7, 0, -8, 9}, file_scanner::hash_bytes(""), std::nullopt},
  };
  const std::string bytes = encode(entries);
  const auto decoded = decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].identity, entries[0].identity);
  EXPECT_EQ((*decoded)[0].blocks, entries[0].blocks);
  EXPECT_EQ((*decoded)[1].identity, entries[1].identity);
  EXPECT_EQ((*decoded)[1].file_hash, entries[1].file_hash);
  EXPECT_FALSE((*decoded)[1].blocks.has_value());

  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode(bytes.substr(0, n)).has_value()) << n;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
    EXPECT_FALSE(decode(damaged).has_value()) << i;
  }
  EXPECT_FALSE(decode(bytes + "x").has_value());
}

// Damage that the checksum does not catch (the file's own checksum made
// afresh, as a crafted file would): the entry reader must still refuse what
// does not fit, without reading past the end or allocating for counts the
// file cannot hold.
TEST(CacheFileEncoding, RandomBodiesWithAFittingChecksumNeverMisread) {
  const std::vector<StoredEntry> entries = {
      {"/mods",
       "a.scs",
       {1, 2, 2 * BLOCK_SIZE + 1, 4, 5},
       file_scanner::hash_bytes("a"),
       std::vector<std::string>{file_scanner::hash_bytes("0"), file_scanner::hash_bytes("1"),
                                file_scanner::hash_bytes("2")}},
      {"/mods", "b.txt", {1, 7, 0, -8, 9}, file_scanner::hash_bytes(""), std::nullopt},
  };
  const std::string good = encode(entries);
  const std::string body = good.substr(0, good.size() - 64);
  std::mt19937 gen(testing::fuzz_seed(20260404));
  const std::size_t rounds = testing::fuzz_rounds(20000);
  std::size_t decoded = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::string damaged = body;
    for (int e = 0; e < 1 + static_cast<int>(gen() % 3); ++e) {
      const std::size_t at = gen() % damaged.size();
      switch (gen() % 4) {
        case 0:
          damaged[at] = static_cast<char>(gen());
          break;
        case 1:
          damaged.erase(at, 1 + gen() % 16);
          break;
        case 2:
          damaged.insert(at, 1 + gen() % 8, static_cast<char>(gen()));
          break;
        default:
          // A length or count field turned huge.
          damaged[at] = static_cast<char>(0xFF);
          if (at + 1 < damaged.size()) damaged[at + 1] = static_cast<char>(0xFF);
          break;
      }
      if (damaged.empty()) damaged = body;
    }
    const auto result = decode(damaged + file_scanner::hash_bytes(damaged));
    if (!result) continue;
    ++decoded;
    // Whatever decodes is exactly what encoding it again gives.
    EXPECT_EQ(encode(*result), damaged + file_scanner::hash_bytes(damaged));
    for (const auto& e : *result) {
      if (e.blocks) {
        EXPECT_EQ(e.blocks->size(), file_scanner::block_count(e.identity.size));
      }
    }
  }
  EXPECT_GT(decoded, 0u);
  // Hard cases: counts of entries and blocks far beyond the file.
  for (const std::uint64_t count : {std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    std::string huge = body;
    for (int i = 0; i < 8; ++i) huge[12 + i] = static_cast<char>(count >> (8 * i));
    EXPECT_FALSE(decode(huge + file_scanner::hash_bytes(huge)).has_value());
  }
}

struct DamageCase {
  const char* label;
  std::function<std::string(const std::string&)> damage;
  bool trusted;
};

// The same bytes with another format version and a checksum that fits them.
std::string with_version(const std::string& file, std::uint32_t version) {
  std::string body = file.substr(0, file.size() - 64);
  for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<char>(version >> (8 * i));
  return body + file_scanner::hash_bytes(body);
}

class DamagedCacheFile : public HashCacheTest, public ::testing::WithParamInterface<DamageCase> {};

// A cache file with forged hashes for the files as they are now; only the
// intact one may be believed, and a damaged one never makes the scan fail.
TEST_P(DamagedCacheFile, IsIgnoredAndReplaced) {
  const auto& c = GetParam();
  write_file(mods / "a.scs", random_bytes(BLOCK_SIZE + 3, 12));
  write_file(mods / "b.txt", "readme");
  const auto real = reference();
  std::vector<StoredEntry> entries;
  for (const auto& f : real) {
    const std::string path = (mods / f.name).string();
    const auto fake = forged(f, true);
    entries.push_back(StoredEntry{mods.string(), f.name, *read_identity(path), fake.hash, fake.blocks});
  }
  fs::create_directories(t.config_dir());
  write_file(cache_file(), c.damage(encode(entries)));

  const auto files = scan();
  ASSERT_TRUE(files.ok()) << files.error();
  if (c.trusted) {
    ASSERT_EQ(files->size(), real.size());
    for (std::size_t i = 0; i < real.size(); ++i) EXPECT_EQ((*files)[i], forged(real[i], true));
    return;
  }
  EXPECT_EQ(*files, real);
  // Replaced at the end of the cycle by a file that decodes (these files are
  // too fresh to be remembered, so it holds nothing).
  ASSERT_TRUE(end_cycle(t.app, {mods.string()}).ok());
  EXPECT_TRUE(decode(read_file(cache_file())).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedCacheFile,
    ::testing::Values(DamageCase{"intact", [](const std::string& s) { return s; }, true},
                      DamageCase{"other_version", [](const std::string& s) { return with_version(s, 2); }, false},
                      DamageCase{"cut_short", [](const std::string& s) { return s.substr(0, s.size() - 1); }, false},
                      DamageCase{"cut_in_half", [](const std::string& s) { return s.substr(0, s.size() / 2); }, false},
                      DamageCase{"one_byte_changed",
                                 [](const std::string& s) {
                                   std::string d = s;
                                   d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 1);
                                   return d;
                                 },
                                 false},
                      DamageCase{"garbage", [](const std::string& s) { return random_bytes(s.size(), 13); }, false},
                      DamageCase{"empty", [](const std::string&) { return std::string(); }, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The inventory cycle ------------------------------------------------------------------

TEST_F(HashCacheTest, InventoryCycleSavesTheCacheAndReadsOnlyWhatChanged) {
  const fs::path ets2 = t.home.path() / "ets2";
  fs::create_directories(ets2);
  write_file(mods / "map.scs", random_bytes(2 * BLOCK_SIZE, 14));
  write_file(ets2 / "truck.zip", random_bytes(2 * BLOCK_SIZE, 15));
  config_manager::Config config;
  config.ats_path = mods.string();
  config.ets2_path = ets2.string();
  ASSERT_TRUE(config_manager::save_config(t.app, config).ok());
  let_files_settle();
  const auto cycle = [&] {
    ::testing::internal::CaptureStdout();
    t.runtime.block_on(inventory_manager::update_caches(t.app));
    ::testing::internal::GetCapturedStdout();
  };

  cycle();
  EXPECT_EQ(stored_entries().size(), 2u);
  const auto json = *t.runtime.block_on(inventory_manager::cached_json(t.app, "ATS"));
  EXPECT_EQ(json, to_compact(file_scanner::to_json(reference())));
  EXPECT_LT(bytes_read_by(cycle), NO_CONTENT_READ);
  EXPECT_EQ(*t.runtime.block_on(inventory_manager::cached_json(t.app, "ATS")), json);

  // A folder setting that is cleared takes its entries out of the file.
  config.ets2_path.clear();
  ASSERT_TRUE(config_manager::save_config(t.app, config).ok());
  cycle();
  const auto entries = stored_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "map.scs");
}

}  // namespace
}  // namespace kalvreth::hash_cache
