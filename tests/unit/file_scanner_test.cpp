// File scanner: file and block hashes checked against b3sum, block boundaries,
// which names count as mods, the part-file fallback, block reads and writes,
// deletion and the ModFile JSON form.
#include "services/file_scanner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "support/fuzz.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::file_scanner {
namespace {

namespace stdfs = std::filesystem;
using kalvreth::testing::random_bytes;
using kalvreth::testing::read_file;
using kalvreth::testing::TempDir;
using kalvreth::testing::write_file;

// Checks the scanner against an outside reference first: whole-file and per-block hashes are
// compared with the b3sum tool, and later tests then use hash_bytes on the content they hold in
// memory as the expected value. Content is generated from fixed seeds and written to temporary
// folders that belong to one test. Expected system errors are built from errno values through
// os_text, so a test names the code and not the wording. The later parts cover out-of-order block
// writes with a running file hash, files that could block or never end, and JSON records from
// valid to mutated.
constexpr std::size_t MiB = BLOCK_SIZE;

std::string os_text(int code) {
  return kalvreth::os_error_text(code);
}

// Wraps the text in single quotes, where the shell expands nothing. A quote inside the text closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell pipeline that ends in b3sum and returns the 64-character digest.
std::string b3sum_of_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  // A readable text in place of a digest: it can never equal a hash, so the calling test fails and
  // shows why.
  if (pipe == nullptr) return "popen failed";
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  // Cuts off the newline after the 64 digits. If the tool is missing or fails, less than a full
  // digest comes back and the comparison fails.
  return std::string(buf, std::min<std::size_t>(n, 64));
}

// The reference tool's hash of a whole file.
std::string b3sum_file(const stdfs::path& p) {
  return b3sum_of_command("b3sum --no-mmap --no-names " + shell_quote(p.string()));
}

// The reference tool's hash of block `index` of a file, cut out by dd.
std::string b3sum_block(const stdfs::path& p, std::uint64_t index) {
  // dd skips `index` blocks of 1M and copies one, so this agrees with the scanner only while
  // BLOCK_SIZE is 1 MiB. fullblock makes dd go on after a short read instead of passing on a
  // partial block.
  return b3sum_of_command("dd if=" + shell_quote(p.string()) + " bs=1M iflag=fullblock status=none count=1 skip=" +
                          std::to_string(index) + " | b3sum --no-names");
}

TEST(FileScannerOracle, B3sumIsAvailable) {
  // Every hash test below trusts this tool; without it they would compare
  // against garbage.
  ASSERT_EQ(b3sum_of_command("printf abc | b3sum --no-names"),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // The same digest as the tool's ties hash_bytes to the reference, which is what lets later tests
  // use it without starting a process.
  EXPECT_EQ(hash_bytes("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(hash_bytes(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// ---- Hashes and block boundaries -------------------------------------------

struct SizeCase {
  // Becomes the last part of the test's name, so GoogleTest requires letters, digits and
  // underscores only, and no two cases may share a label.
  const char* label;
  std::size_t size;
};

class BlockBoundaries : public ::testing::TestWithParam<SizeCase> {};

// Compares three views of one file: the hashes from hash_file, the reference tool's hashes, and
// the bytes that read_block returns. Agreement of all three shows that hashing and reading cut the
// file at the same offsets.
TEST_P(BlockBoundaries, FileAndBlockHashesMatchB3sumAndReadBlock) {
  const auto [label, size] = GetParam();
  TempDir dir;
  const auto path = dir / "mod.scs";
  // The seed follows from the size, so each size has its own content and a failure can be
  // repeated.
  const std::string content = random_bytes(size, static_cast<unsigned>(size) + 7);
  write_file(path, content);

  const auto with_blocks = hash_file(path.string(), true);
  ASSERT_TRUE(with_blocks.ok()) << with_blocks.error();
  const std::string expected_file_hash = b3sum_file(path);
  EXPECT_EQ(with_blocks->file_hash, expected_file_hash);
  ASSERT_TRUE(with_blocks->blocks.has_value());
  const auto& blocks = *with_blocks->blocks;
  // Fatal on purpose, because the loop below takes its bounds from this list: a list that is too
  // short would otherwise skip blocks unnoticed.
  ASSERT_EQ(blocks.size(), block_count(size));

  std::string joined;
  for (std::uint64_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(blocks[i], b3sum_block(path, i));
    const auto bytes = read_block(path.string(), i);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    // substr stops at the end of the content, so the last expected block is as short as the real
    // one: for MiB + 1 bytes, block 1 is a single byte.
    EXPECT_EQ(*bytes, content.substr(i * MiB, MiB));
    EXPECT_EQ(hash_bytes(*bytes), blocks[i]);
    joined += *bytes;
  }
  // The blocks put together must give the file again, with no gap or overlap. For the empty file
  // the loop never runs and this compares the hash of zero bytes.
  EXPECT_EQ(hash_bytes(joined), expected_file_hash);

  // The block count is also the first index past the end. For a file of exactly one block that is
  // index 1, so a full last block is not followed by an empty one.
  const auto past_end = read_block(path.string(), blocks.size());
  ASSERT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.error(), "[FS] Block index out of bounds");

  const auto file_only = hash_file(path.string(), false);
  ASSERT_TRUE(file_only.ok()) << file_only.error();
  EXPECT_EQ(file_only->file_hash, expected_file_hash);
  // Not asking for blocks leaves the list absent, which differs from the present but empty list of
  // an empty file.
  EXPECT_FALSE(file_only->blocks.has_value());
}

// The sizes sit on both sides of each block edge: nothing, one byte, one less than a block, a
// block, one more, and two blocks. 9 * MiB + 4321 bytes make ten blocks, the last one of 4321
// bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockBoundaries,
                         ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                                           SizeCase{"block_minus_one", MiB - 1}, SizeCase{"one_block", MiB},
                                           SizeCase{"block_plus_one", MiB + 1}, SizeCase{"two_blocks", 2 * MiB},
                                           // More blocks than the ring has slots, so slots are reused.
                                           SizeCase{"nine_blocks_and_part", 9 * MiB + 4321}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Blocks, EmptyFileHasNoBlocksAndTheHashOfNothing) {
  TempDir dir;
  write_file(dir / "empty.zip", "");
  const auto f = scan_file((dir / "empty.zip").string(), HashMode::WithBlocks);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->size, 0u);
  EXPECT_EQ(f->hash, hash_bytes(""));
  // The list must be present and empty: an absent list would mean that no block hashes were
  // computed.
  ASSERT_TRUE(f->blocks.has_value());
  EXPECT_TRUE(f->blocks->empty());
}

TEST(Blocks, BlockPlusOneByteHasAOneByteSecondBlock) {
  TempDir dir;
  const std::string content = random_bytes(MiB + 1, 3);
  write_file(dir / "a.scs", content);
  const auto second = read_block((dir / "a.scs").string(), 1);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, content.substr(MiB));
  EXPECT_EQ(second->size(), 1u);
}

TEST(ReadBlock, IndexTable) {
  TempDir dir;
  const auto path = (dir / "a.scs").string();
  write_file(path, random_bytes(2 * MiB + 10, 11));
  struct Case {
    std::uint64_t index;
    bool ok;
    std::size_t size;
  };
  // The file has 2 MiB and 10 bytes: blocks 0 and 1 are full, block 2 holds the 10 bytes and 3 is
  // the first index past the end. 2^44 times a block of 2^20 bytes is 2^64, which is 0 in 64 bits.
  const Case cases[] = {
      {0, true, MiB},
      {1, true, MiB},
      {2, true, 10},
      {3, false, 0},
      {4, false, 0},
      // Large enough that index × BLOCK_SIZE wraps around 64 bits; it must not
      // come back as block 0.
      {std::uint64_t{1} << 44, false, 0},
      {~std::uint64_t{0}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    const auto r = read_block(path, c.index);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->size(), c.size);
    } else {
      EXPECT_EQ(r.error(), "[FS] Block index out of bounds");
    }
  }
}

TEST(ReadBlock, MissingFileGivesTheSystemText) {
  TempDir dir;
  const auto r = read_block((dir / "missing.scs").string(), 0);
  ASSERT_FALSE(r.ok());
  // The system's text comes through alone, without the "[FS]" prefix that the out-of-bounds
  // message has.
  EXPECT_EQ(r.error(), os_text(ENOENT));
}

TEST(HashFile, ErrorsAreTheSystemTexts) {
  TempDir dir;
  stdfs::create_directory(dir / "folder.scs");
  struct Case {
    std::string path;
    bool with_blocks;
    int code;
  };
  // A folder is reported with the system's own "is a directory" error, unlike the FIFOs, sockets
  // and devices further down, which give NOT_A_REGULAR_FILE. Both hashing variants must agree on
  // the text.
  const Case cases[] = {
      {(dir / "missing.scs").string(), true, ENOENT},
      {(dir / "missing.scs").string(), false, ENOENT},
      {(dir / "folder.scs").string(), true, EISDIR},
      {(dir / "folder.scs").string(), false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.with_blocks ? " with blocks" : " file only"));
    const auto r = hash_file(c.path, c.with_blocks);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), os_text(c.code));
  }
}

TEST(HashFile, ConcurrentCallsEachGetTheirOwnFile) {
  // Several scans run at once on the blocking pool; each call's helper thread
  // and ring must stay its own.
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 4; ++i) {
    paths.push_back((dir / ("f" + std::to_string(i) + ".scs")).string());
    // Sizes from 5 MiB + 1000 to 5 MiB + 4000 bytes give each file six blocks, the last one short
    // and of a different length. Each file has its own seed, so a mix-up between calls shows as a
    // wrong hash.
    contents.push_back(random_bytes(5 * MiB + (i + 1) * 1000, 100 + i));
    write_file(paths.back(), contents.back());
  }
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and the vector never reallocates under them.
  std::vector<Result<FileHashes>> results(paths.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // `i` is captured by value because the loop moves on while the thread is running.
    threads.emplace_back([&, i] { results[i] = hash_file(paths[i], true); });
  }
  // The joins come before the first read of `results`; without them the checks would race with the
  // threads.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error();
    EXPECT_EQ(results[i]->file_hash, hash_bytes(contents[i]));
    ASSERT_EQ(results[i]->blocks->size(), 6u);
    for (std::size_t b = 0; b < 6; ++b) {
      EXPECT_EQ((*results[i]->blocks)[b], hash_bytes(std::string_view(contents[i]).substr(b * MiB, MiB)));
    }
  }
}

// ---- scan_file --------------------------------------------------------------

TEST(ScanFile, ModesTable) {
  TempDir dir;
  const auto path = (dir / "Big Map.scs").string();
  const std::string content = random_bytes(MiB + 500, 21);
  write_file(path, content);
  // The content is one full block and 500 bytes, so these are the hashes of exactly two blocks.
  const std::vector<std::string> block_hashes = {hash_bytes(content.substr(0, MiB)), hash_bytes(content.substr(MiB))};
  struct Case {
    HashMode mode;
    std::string hash;
    std::optional<std::vector<std::string>> blocks;
  };
  // Each mode adds to the one before: None gives name and size, FileOnly adds the file's hash, and
  // WithBlocks adds the block list.
  const Case cases[] = {
      {HashMode::None, "", std::nullopt},
      {HashMode::FileOnly, hash_bytes(content), std::nullopt},
      {HashMode::WithBlocks, hash_bytes(content), block_hashes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const auto f = scan_file(path, c.mode);
    ASSERT_TRUE(f.ok()) << f.error();
    // The values follow ModFile's field order: name, size, hash, state, owners, blocks. A scan of
    // a local file leaves the owners absent in every mode.
    const ModFile expected{"Big Map.scs", content.size(), c.hash, "local", std::nullopt, c.blocks};
    EXPECT_EQ(*f, expected);
  }
}

TEST(ScanFile, MissingFileGivesTheSystemText) {
  TempDir dir;
  // Mode None computes no hash, yet a missing file must still be an error and not a record of size
  // 0.
  const auto f = scan_file((dir / "gone.scs").string(), HashMode::None);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), os_text(ENOENT));
}

TEST(ScanFile, NameThatIsNotUtf8IsUnknown) {
  TempDir dir;
  const auto path = (dir / "caf\xE9.scs").string();  // Latin-1 é: not UTF-8
  write_file(path, "xyz");
  const auto f = scan_file(path, HashMode::FileOnly);
  ASSERT_TRUE(f.ok()) << f.error();
  // Only the name is replaced; size and hash still come from the real file, so it was opened under
  // its original bytes.
  EXPECT_EQ(f->name, "unknown");
  EXPECT_EQ(f->size, 3u);
  EXPECT_EQ(f->hash, hash_bytes("xyz"));
}

// ---- Mod file names and scan_directory --------------------------------------

TEST(ModFileName, Table) {
  // The text after the last dot decides, in any letter case, and something must stand before that
  // dot. So a.part.zip counts, while a.scs.part does not, and .scs is a name without an extension.
  const std::pair<const char*, bool> cases[] = {
      {"MAP.SCS", true},    {"a.Zip", true},  {"readme.txt", true},  {"x.scs", true},
      {"a.part.zip", true}, {"a.rar", false}, {"a.scs.part", false}, {"a.zip.part", false},
      {"a.scs.bak", false}, {"scs", false},   {".scs", false},       {"a.", false},
      {"a.scss", false},    {"a.sc", false},  {"", false},           {"a.TXT.part", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_mod_file_name(name), expected) << name;
}

// Folder listings come in no fixed order, so tests that only care which files were found compare
// sorted names.
std::vector<std::string> sorted_names(const std::vector<ModFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ScanDirectory, ListsTopLevelModFilesOnly) {
  TempDir dir;
  write_file(dir / "MAP.SCS", "map");
  write_file(dir / "a.Zip", "zip");
  write_file(dir / "readme.txt", "read me");
  write_file(dir / "a.rar", "rar");
  write_file(dir / "a.scs.part", "partial");
  stdfs::create_directory(dir / "x.scs");  // a folder with a mod's name
  stdfs::create_directory(dir / "sub");
  write_file(dir / "sub" / "inner.scs", "inside a sub-folder");
  stdfs::create_symlink(dir / "readme.txt", dir / "link.scs");  // a link to a regular file counts

  const auto files = scan_directory(dir.str(), HashMode::FileOnly);
  ASSERT_TRUE(files.ok()) << files.error();
  // The sort is by byte value, which puts the upper-case MAP.SCS before a.Zip. x.scs is missing
  // because it is a folder, and inner.scs because the scan does not descend.
  EXPECT_EQ(sorted_names(*files), (std::vector<std::string>{"MAP.SCS", "a.Zip", "link.scs", "readme.txt"}));
  for (const auto& f : *files) {
    SCOPED_TRACE(f.name);
    // For link.scs, reading follows the link, so its expected hash and size are those of
    // readme.txt and not of the link itself.
    EXPECT_EQ(f.hash, hash_bytes(read_file(dir / f.name)));
    EXPECT_EQ(f.size, read_file(dir / f.name).size());
    EXPECT_EQ(f.state, "local");
    EXPECT_FALSE(f.blocks.has_value());
    EXPECT_FALSE(f.owners.has_value());
  }
}

TEST(ScanDirectory, WithBlocksGivesEachFileItsBlocks) {
  TempDir dir;
  const std::string big = random_bytes(2 * MiB + 3, 5);
  write_file(dir / "big.scs", big);
  write_file(dir / "small.zip", "small");
  const auto files = scan_directory(dir.str(), HashMode::WithBlocks);
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 2u);
  for (const auto& f : *files) {
    SCOPED_TRACE(f.name);
    // The content is chosen by name because the list follows the folder's order, which need not be
    // the order of creation.
    const std::string content = f.name == "big.scs" ? big : std::string("small");
    ASSERT_TRUE(f.blocks.has_value());
    // 2 * MiB + 3 bytes give three blocks and the five bytes of "small" give one.
    ASSERT_EQ(f.blocks->size(), block_count(content.size()));
    for (std::size_t i = 0; i < f.blocks->size(); ++i) {
      EXPECT_EQ((*f.blocks)[i], hash_bytes(std::string_view(content).substr(i * MiB, MiB)));
    }
  }
}

TEST(ScanDirectory, ManyFilesComeInListingOrderWithTheirOwnHashes) {
  // Files are hashed two at a time; each record must still be its own file's,
  // in the order the folder lists them.
  TempDir dir;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 24; ++i) {
    // The six sizes repeat over the 24 files, so empty and tiny files stand among ones of several
    // blocks. A quick file can then finish before a slower one, which is when results could end up
    // in the wrong place.
    const std::size_t sizes[] = {0, 100, MiB, MiB + 1, 3 * MiB + 5, 70000};
    contents.push_back(random_bytes(sizes[i % std::size(sizes)], 40 + i));
    write_file(dir / ("mod" + std::to_string(i) + ".scs"), contents.back());
  }
  std::vector<std::string> listing;
  // Lists the folder separately to get the expected order. No file is added or removed between
  // this listing and the scan.
  for (const auto& entry : stdfs::directory_iterator(dir.path())) listing.push_back(entry.path().filename().string());

  const auto files = scan_directory(dir.str(), HashMode::WithBlocks);
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    SCOPED_TRACE(listing[i]);
    EXPECT_EQ((*files)[i].name, listing[i]);
    // Skips "mod" and lets stoul stop at the dot: mod17.scs gives 17, whose content has sizes[17 %
    // 6], that is 70000 bytes.
    const std::string& content = contents[std::stoul(listing[i].substr(3))];
    EXPECT_EQ((*files)[i].size, content.size());
    EXPECT_EQ((*files)[i].hash, hash_bytes(content));
    ASSERT_EQ((*files)[i].blocks->size(), block_count(content.size()));
    for (std::size_t b = 0; b < block_count(content.size()); ++b) {
      EXPECT_EQ((*(*files)[i].blocks)[b], hash_bytes(std::string_view(content).substr(b * MiB, MiB)));
    }
  }
}

TEST(ScanDirectory, EmptyFolderGivesEmptyList) {
  TempDir dir;
  // A file of another type gives the name filter something to reject. Finding no mods is a success
  // with an empty list, not an error.
  write_file(dir / "notes.doc", "not a mod");
  const auto files = scan_directory(dir.str(), HashMode::WithBlocks);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_TRUE(files->empty());
}

TEST(ScanDirectory, NotADirectoryTable) {
  TempDir dir;
  write_file(dir / "file.scs", "x");
  // A plain file and a missing path share one message with the path at its end, so the caller
  // cannot tell the two apart from the text.
  const std::string cases[] = {(dir / "file.scs").string(), (dir / "missing").string(), ""};
  for (const auto& folder : cases) {
    const auto r = scan_directory(folder, HashMode::None);
    ASSERT_FALSE(r.ok()) << folder;
    EXPECT_EQ(r.error(), "[FS] Not a directory: " + folder);
  }
}

TEST(ScanDirectory, FolderThatCannotBeListed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists a folder whatever its permissions";
  TempDir dir;
  const auto locked = dir / "locked";
  stdfs::create_directory(locked);
  stdfs::permissions(locked, stdfs::perms::none);
  const auto r = scan_directory(locked.string(), HashMode::None);
  // Access is restored before the first assertion, because a failing ASSERT leaves the test at
  // once and the folder would stay locked.
  stdfs::permissions(locked, stdfs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  // Here the folder exists but cannot be opened, so the message differs from "Not a directory" and
  // carries the system's reason after the path.
  EXPECT_EQ(r.error(), "[FS] Read Dir Failed " + locked.string() + ": " + os_text(EACCES));
}

// A file that looks like a readable mod but fails when read. Each kind sets up
// `bad.scs` in the folder, or says why it cannot here.
struct UnreadableKind {
  const char* label;
  // A plain function pointer, so the lambdas in the table can capture nothing; all they need
  // arrives through `path`.
  std::string (*make)(const stdfs::path& path);  // returns a skip reason or ""
  int code;
};

const UnreadableKind unreadable_kinds[] = {
    // Stat says regular file, reading offset 0 of one's own memory fails: works
    // even for root, which ignores permission bits.
    {"proc_self_mem_link",
     [](const stdfs::path& path) -> std::string {
       if (!stdfs::exists("/proc/self/mem")) return "no /proc/self/mem";
       stdfs::create_symlink("/proc/self/mem", path);
       return "";
     },
     EIO},
    {"no_permission",
     [](const stdfs::path& path) -> std::string {
       // The superuser could read the file despite its mode, and the expected error would never
       // come.
       if (::geteuid() == 0) return "root reads files whatever their permissions";
       write_file(path, "secret");
       stdfs::permissions(path, stdfs::perms::none);
       return "";
     },
     EACCES},
};

class UnreadableFile : public ::testing::TestWithParam<UnreadableKind> {};

TEST_P(UnreadableFile, IsLeftOutAndReportedOnStandardOutput) {
  TempDir dir;
  const std::string skip = GetParam().make(dir / "bad.scs");
  if (!skip.empty()) GTEST_SKIP() << skip;
  write_file(dir / "good.scs", "good");

  ::testing::internal::CaptureStdout();
  // One unreadable file must not fail the scan: the result is ok, holds the good file and leaves
  // out the other.
  const auto files = scan_directory(dir.str(), HashMode::WithBlocks);
  // Ends the capture, so it has to run before any assertion can leave the test; otherwise later
  // output would still be swallowed.
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(sorted_names(*files), std::vector<std::string>{"good.scs"});
  // Compares the whole output, so the bad file is reported exactly once and the good one adds no
  // line.
  EXPECT_EQ(out, "[FS] Read Error bad.scs: " + os_text(GetParam().code) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableFile, ::testing::ValuesIn(unreadable_kinds),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- file_info --------------------------------------------------------------

TEST(FileInfo, FallsBackToThePartFile) {
  TempDir dir;
  const std::string part = random_bytes(MiB + 77, 9);
  write_file(dir / "a.scs.part", part);
  const auto f = file_info(dir.str(), "a.scs", HashMode::WithBlocks);
  ASSERT_TRUE(f.ok()) << f.error();
  // The record keeps the .part ending although "a.scs" was asked for, which is how a caller can
  // tell that the file is unfinished.
  EXPECT_EQ(f->name, "a.scs.part");
  EXPECT_EQ(f->size, part.size());
  EXPECT_EQ(f->hash, hash_bytes(part));
  ASSERT_TRUE(f->blocks.has_value());
  EXPECT_EQ(*f->blocks, (std::vector<std::string>{hash_bytes(part.substr(0, MiB)), hash_bytes(part.substr(MiB))}));
}

TEST(FileInfo, FinishedFileWinsOverThePartFile) {
  TempDir dir;
  write_file(dir / "a.scs", "finished");
  write_file(dir / "a.scs.part", "half");
  const auto f = file_info(dir.str(), "a.scs", HashMode::FileOnly);
  ASSERT_TRUE(f.ok()) << f.error();
  // 8 is the length of "finished"; the part file's 4 bytes would show at once that the wrong file
  // was chosen.
  const ModFile expected{"a.scs", 8, hash_bytes("finished"), "local", std::nullopt, std::nullopt};
  EXPECT_EQ(*f, expected);
}

TEST(FileInfo, NotFoundQuotesTheFinalPath) {
  TempDir dir;
  // A backslash is an ordinary character in a Linux folder name; the message
  // shows it doubled, as it would show a Windows separator.
  const auto odd = dir / "mods\\ats";
  stdfs::create_directory(odd);
  struct Case {
    std::string folder;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {dir.str(), "a.scs", "[FS] File not found: \"" + dir.str() + "/a.scs\""},
      {odd.string(), "b.zip", "[FS] File not found: \"" + dir.str() + "/mods\\\\ats/b.zip\""},
  };
  for (const auto& c : cases) {
    const auto f = file_info(c.folder, c.name, HashMode::None);
    ASSERT_FALSE(f.ok());
    // The path in the message is that of the file asked for, although the part file's name is
    // tried as well.
    EXPECT_EQ(f.error(), c.expected);
  }
}

// ---- write_block, write_block_at, delete_file -------------------------------

TEST(WriteBlock, IndexThreeOfANewFileLeavesZerosBefore) {
  TempDir dir;
  const auto path = dir / "new.scs.part";
  const std::string block = random_bytes(1000, 4);
  const auto s = write_block(path.string(), 3, block);
  ASSERT_TRUE(s.ok()) << s.error();
  // The file did not exist, so the write has to create it and place the block at 3 * MiB. The
  // range that was skipped reads as zeros, and the size is 3145728 + 1000 = 3146728 bytes.
  EXPECT_EQ(read_file(path), std::string(3 * MiB, '\0') + block);
  const auto back = read_block(path.string(), 3);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, block);
}

TEST(WriteBlock, ExistingFileIsNotTruncated) {
  TempDir dir;
  const auto path = dir / "a.scs";
  std::string content = random_bytes(3 * MiB, 8);
  write_file(path, content);
  const std::string patch = "patched bytes";
  ASSERT_TRUE(write_block(path.string(), 1, patch).ok());
  // The patch is 13 bytes long, so only the bytes from MiB to MiB + 12 change. The rest of block 1
  // and the file's size must stay: a short block neither clears nor cuts what follows it.
  content.replace(MiB, patch.size(), patch);
  EXPECT_EQ(read_file(path), content);
}

TEST(WriteBlock, ErrorsAreTheSystemTexts) {
  TempDir dir;
  stdfs::create_directory(dir / "folder.scs");
  struct Case {
    std::string path;
    std::uint64_t index;
    int code;
  };
  // Parent folders are not created, hence the first error. In the last case 2^50 blocks of 2^20
  // bytes are 2^70, which is 0 modulo 2^64: an unchecked product would write at the start of the
  // file instead of failing.
  const Case cases[] = {
      {(dir / "no" / "such" / "a.scs").string(), 0, ENOENT},
      {(dir / "folder.scs").string(), 0, EISDIR},
      // An offset beyond what a file can hold.
      {(dir / "huge.scs").string(), std::uint64_t{1} << 50, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto s = write_block(c.path, c.index, "data");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), os_text(c.code));
  }
}

TEST(WriteBlockAt, SharedHandleTakesBlocksInAnyOrder) {
  TempDir dir;
  const auto path = dir / "a.scs.part";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string b0 = random_bytes(MiB, 1);
  const std::string b1 = random_bytes(MiB, 2);
  const std::string b2 = random_bytes(12345, 3);
  // Block 2 goes first, so the file grows past its end and the gap is filled later. Each write
  // takes its place from the index and not from the handle's position, which is what lets the
  // blocks of one handle come in any order. The pairs hold pointers so that the blocks are not
  // copied.
  for (const auto& [index, bytes] : {std::pair{2u, &b2}, std::pair{0u, &b0}, std::pair{1u, &b1}}) {
    const auto s = write_block_at(fd, index, *bytes);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  ::close(fd);
  // Reading the file again by its path checks what really reached it, including that the short
  // third block ends the file.
  const auto hashes = hash_file(path.string(), true);
  ASSERT_TRUE(hashes.ok()) << hashes.error();
  EXPECT_EQ(hashes->file_hash, hash_bytes(b0 + b1 + b2));
  EXPECT_EQ(*hashes->blocks, (std::vector<std::string>{hash_bytes(b0), hash_bytes(b1), hash_bytes(b2)}));
}

TEST(WriteBlockAt, ErrorsAreTheSystemTexts) {
  TempDir dir;
  write_file(dir / "ro.scs", "read only handle");
  // The file exists and the handle is valid, but writing through a handle opened for reading gives
  // EBADF, the same code as for no handle at all.
  const int read_only = ::open((dir / "ro.scs").c_str(), O_RDONLY);
  // On Linux every write to this device fails with ENOSPC, which shows a full disk without filling
  // one.
  const int full = ::open("/dev/full", O_WRONLY);
  struct Case {
    const char* label;
    int fd;
    int code;
  };
  const Case cases[] = {
      {"closed handle", -1, EBADF},
      {"read-only handle", read_only, EBADF},
      {"device that is always full", full, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.fd == full && full < 0) continue;  // no /dev/full in this sandbox
    const auto s = write_block_at(c.fd, 0, "data");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), os_text(c.code));
  }
  ::close(read_only);
  if (full >= 0) ::close(full);
}

// How many of the pages of block `index` are in memory.
std::size_t resident_pages(int fd, std::size_t file_size, std::uint64_t index) {
  // Mapping the file loads none of its pages, and mincore only asks which ones are present, so
  // measuring does not change what is measured.
  void* map = ::mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
  // A count of 0 can never equal a full block, so a failed mapping cannot make the final check of
  // the test below pass.
  if (map == MAP_FAILED) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // mincore fills one byte per page; the division rounds up so that a last, partly used page has
  // its entry too.
  std::vector<unsigned char> present((file_size + page - 1) / page);
  std::size_t count = 0;
  if (::mincore(map, file_size, present.data()) == 0) {
    // With pages of 4096 bytes, block 2 covers the pages 512 to 767. The end is limited to the
    // pages the file has.
    const std::size_t first = index * MiB / page;
    const std::size_t end = std::min(present.size(), (index + 1) * MiB / page);
    // Only the lowest bit says whether the page is present; the other bits have no defined
    // meaning.
    for (std::size_t i = first; i < end; ++i) count += present[i] & 1U;
  }
  ::munmap(map, file_size);
  return count;
}

TEST(PrepareBlockPages, ReadiesTheBlockAndChangesNothing) {
  TempDir dir;
  const auto path = dir / "a.scs.part";
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  if (fs.f_type == 0x01021994) GTEST_SKIP() << "tmpfs reads nothing ahead";
  // Block 0 holds data, blocks 1 and 2 are holes of a file sized as a part
  // file is before its blocks arrive.
  const std::string block0 = random_bytes(MiB, 6);
  const std::size_t size = 3 * MiB;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_block_at(fd, 0, block0).ok());
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // Changed pages have to reach the disk first, because the request to drop pages leaves unwritten
  // ones in memory.
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  const std::size_t pages_per_block = MiB / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Makes sure there is something left to do: if block 2 were already in memory in full, the last
  // check would pass even if prepare_block_pages did nothing.
  ASSERT_LT(resident_pages(fd, size, 2), pages_per_block);

  // The function returns nothing, so its effect is seen only in the page count. The three calls
  // after this one have no block to prepare and must pass without a crash or any change to the
  // file.
  prepare_block_pages(fd, 2);
  prepare_block_pages(fd, 9);                       // beyond the end
  prepare_block_pages(fd, std::uint64_t{1} << 62);  // beyond any offset
  prepare_block_pages(-1, 0);                       // not a file
  EXPECT_EQ(resident_pages(fd, size, 2), pages_per_block);

  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Preparing block 9 must not make the file longer, although that block lies beyond its end.
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);
  const std::string block2 = random_bytes(MiB, 7);
  ASSERT_TRUE(write_block_at(fd, 2, block2).ok());
  ::close(fd);
  // Block 1 was neither prepared nor written and still reads as zeros, and block 2 holds exactly
  // what was written after the preparation.
  EXPECT_EQ(read_file(path), block0 + std::string(MiB, '\0') + block2);
}

// ---- InOrderFileHash -----------------------------------------------------

TEST(InOrderFileHash, MatchesTheWholeFileWhateverTheOrder) {
  const std::string content = random_bytes(3 * MiB + 4321, 11);  // four blocks, the last one short
  // Returns a view into `content`, so nothing is copied. The last block comes out as 4321 bytes
  // because substr stops at the end.
  auto block = [&content](std::uint64_t i) { return std::string_view(content).substr(i * MiB, MiB); };
  struct Case {
    const char* label;
    // This list and `order` complete each other: every one of the four blocks is either marked
    // here or arrives later, never both.
    std::vector<bool> already_in_file;  // written before the hash starts
    std::vector<std::uint64_t> order;   // the others, in the order they arrive
  };
  const Case cases[] = {
      {"in order", {false, false, false, false}, {0, 1, 2, 3}},
      {"backwards", {false, false, false, false}, {3, 2, 1, 0}},
      {"shuffled", {false, false, false, false}, {2, 0, 3, 1}},
      {"first and last there before", {true, false, false, true}, {2, 1}},
      {"only the first missing", {false, true, true, true}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto path = dir / "a.scs.part";
    // Opened for reading too, because the hash has to fetch blocks that it was not handed from the
    // file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The file gets its full size first, as a part file does, so blocks that have not arrived are
    // holes and not the end of the file.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
    for (std::uint64_t i = 0; i < c.already_in_file.size(); ++i) {
      if (c.already_in_file[i]) {
        ASSERT_TRUE(write_block_at(fd, i, block(i)).ok());
      }
    }
    // The flags tell the hash which blocks it will not be handed. In "first and last there
    // before", it gets only blocks 2 and 1 through add and must take 0 and 3 from the file.
    InOrderFileHash whole(content.size(), c.already_in_file);
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      // There must be no result while a block is missing. In "backwards", blocks 3, 2 and 1 are
      // added without one, and only block 0 completes the hash.
      EXPECT_EQ(whole.result(), std::nullopt);
      // The write comes before add: once a block counts as arrived, the hash may read it back
      // through this handle.
      ASSERT_TRUE(write_block_at(fd, c.order[k], block(c.order[k])).ok());
      whole.add(fd, c.order[k], block(c.order[k]));
    }
    EXPECT_EQ(whole.result(), std::optional(hash_bytes(content)));
    ::close(fd);
  }
}

TEST(InOrderFileHash, GivesUpRatherThanGuess) {
  // Two full blocks and 10 bytes, so a fitting flag list has three entries.
  const std::string content = random_bytes(2 * MiB + 10, 12);
  TempDir dir;
  const auto path = dir / "a.scs.part";
  write_file(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string_view b0 = std::string_view(content).substr(0, MiB);
  const std::string_view b1 = std::string_view(content).substr(MiB, MiB);

  // A block of another length than its place in the file has.
  InOrderFileHash short_block(content.size(), {false, false, false});
  // One byte short of a full block. The blocks after it are right, but the hash must stay without
  // a result instead of covering wrong bytes.
  short_block.add(fd, 0, b0.substr(1));
  short_block.add(fd, 1, b1);
  short_block.add(fd, 2, std::string_view(content).substr(2 * MiB));
  EXPECT_EQ(short_block.result(), std::nullopt);

  // A block said to be in the file that cannot be read back.
  InOrderFileHash unreadable(content.size(), {false, true, true});
  // Block 0 itself is valid; the failure comes from blocks 1 and 2, which are marked as present
  // and have to be read through the invalid handle.
  unreadable.add(-1, 0, b0);
  EXPECT_EQ(unreadable.result(), std::nullopt);

  // A block list that does not fit the size, and an index past the end.
  InOrderFileHash wrong_count(content.size(), {false, false});
  wrong_count.add(fd, 0, b0);
  wrong_count.add(fd, 1, b1);
  EXPECT_EQ(wrong_count.result(), std::nullopt);
  InOrderFileHash past_end(content.size(), {true, true, false});
  // Index 7 does not exist and must not stand in for block 2, which is still missing.
  past_end.add(fd, 7, b0);
  EXPECT_EQ(past_end.result(), std::nullopt);

  // An empty file has its hash at once.
  EXPECT_EQ(InOrderFileHash(0, {}).result(), std::optional(hash_bytes("")));
  ::close(fd);
}

TEST(DeleteFile, Table) {
  TempDir dir;
  write_file(dir / "a.scs", "mod");
  write_file(dir / "target.txt", "kept");
  stdfs::create_symlink(dir / "target.txt", dir / "link.scs");
  stdfs::create_directory(dir / "folder.scs");
  struct Case {
    std::string name;
    bool ok;
    const char* what;
  };
  // The rows run in order and build on each other: the second one needs the first to have deleted
  // a.scs. A missing file and a folder give the same message.
  const Case cases[] = {
      {"a.scs", true, "a regular file"},
      {"a.scs", false, "the same file, already gone"},
      {"missing.zip", false, "a file that never existed"},
      {"folder.scs", false, "a folder"},
      {"link.scs", true, "a link to a file: the link goes, its target stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = delete_file((dir / c.name).string());
    ASSERT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error(), "[FS] File not found for deletion");
    }
    // Holds for every row, whether the call succeeded or not: the name is gone, was never there or
    // belongs to a folder.
    EXPECT_FALSE(stdfs::is_regular_file(dir / c.name));
  }
  EXPECT_TRUE(stdfs::is_directory(dir / "folder.scs"));
  // is_regular_file follows links, so the check in the loop would also pass if the target had been
  // deleted and the link left behind; this one shows that the target survived.
  EXPECT_EQ(read_file(dir / "target.txt"), "kept");
}

// ---- Files that are not regular files ---------------------------------------

// Runs `work` on a thread of its own and says whether it ended within
// `limit`. A call that never returns (a read of /dev/zero, an open that waits
// for a FIFO's writer) is left behind on its thread, which the end of the
// test program takes down; the test fails instead of hanging.
template <class F>
bool ends_within(F work, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // Shared with the thread, which may outlive this function when `work` hangs; a promise on this
  // stack would then be gone when the thread sets it.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // Detached, because joining would wait for the very call that may never return. For the same
  // reason `work` must own everything it uses and may not refer to the caller's locals.
  std::thread([work = std::move(work), done]() mutable {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// Something named like a mod file that is no regular file, as a hostile
// local user or a mistake could leave it in a mod folder. Each kind sets up
// `path` or says why it cannot here.
struct NonRegularKind {
  const char* label;
  // Creates the entry at `path`; an empty return means it is in place, any other text is the
  // reason for skipping the test.
  std::string (*make)(const stdfs::path& path);
};

const NonRegularKind non_regular_kinds[] = {
    {"link_to_dev_zero",
     [](const stdfs::path& path) -> std::string {
       if (!stdfs::exists("/dev/zero")) return "no /dev/zero";
       stdfs::create_symlink("/dev/zero", path);
       return "";
     }},
    {"link_to_dev_urandom",
     [](const stdfs::path& path) -> std::string {
       if (!stdfs::exists("/dev/urandom")) return "no /dev/urandom";
       stdfs::create_symlink("/dev/urandom", path);
       return "";
     }},
    {"fifo",
     [](const stdfs::path& path) -> std::string {
       return ::mkfifo(path.c_str(), 0644) == 0 ? "" : "mkfifo: " + os_text(errno);
     }},
    {"link_to_fifo",
     [](const stdfs::path& path) -> std::string {
       // The FIFO's own name has no mod ending, so a scan of the folder can meet it only through
       // the link.
       const auto fifo = path.parent_path() / "elsewhere.fifo";
       if (::mkfifo(fifo.c_str(), 0644) != 0) return "mkfifo: " + os_text(errno);
       stdfs::create_symlink(fifo, path);
       return "";
     }},
    {"socket",
     [](const stdfs::path& path) -> std::string {
       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       // An address holds only a short path, and the comparison leaves room for the closing zero
       // byte. A long temporary folder therefore skips this kind instead of binding a cut-off
       // name.
       if (path.string().size() >= sizeof address.sun_path) return "path too long for a socket";
       std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
       // Binding the socket is what creates the file in the folder.
       const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
       ::close(fd);  // the socket file stays
       return rc == 0 ? "" : "bind: " + os_text(errno);
     }},
};

class NonRegularFile : public ::testing::TestWithParam<NonRegularKind> {};

// Every operation refuses the file at once; none opens it to read, none
// waits for it. Scans leave it out and lookups treat it as absent.
TEST_P(NonRegularFile, IsRefusedAtOnceEverywhere) {
  TempDir dir;
  const auto path = dir / "x.scs";
  const std::string skip = GetParam().make(path);
  if (!skip.empty()) GTEST_SKIP() << skip;
  write_file(dir / "good.scs", "good");
  const std::string p = path.string();
  const std::string refused = NOT_A_REGULAR_FILE;

  // Collects what each call returned so that the checks run on the test's own thread. The lookups
  // start as errors, so a result that was never filled in cannot pass for a success.
  struct Outcomes {
    std::vector<std::string> errors;
    Result<ModFile> lookup = Error{""};
    Result<std::vector<ModFile>> scan = Error{""};
    Result<ModFile> part_lookup = Error{""};
  };
  auto out = std::make_shared<Outcomes>();
  // The closure shares `out` and holds copies of both paths, since a stuck thread goes on using
  // them after the test has returned and its folder is gone.
  const bool ended = ends_within([out, p, d = dir.str()] {
    auto error_of = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
    for (const HashMode mode : {HashMode::None, HashMode::FileOnly, HashMode::WithBlocks}) {
      out->errors.push_back(error_of(scan_file(p, mode)));
    }
    out->errors.push_back(error_of(hash_file(p, true)));
    out->errors.push_back(error_of(hash_file(p, false)));
    out->errors.push_back(error_of(read_block(p, 0)));
    // Writing is refused too: otherwise the bytes would go into a device, or the open would wait
    // for a FIFO's reader.
    out->errors.push_back(error_of(write_block(p, 0, "bytes")));
    out->lookup = file_info(d, "x.scs", HashMode::WithBlocks);
    out->scan = scan_directory(d, HashMode::WithBlocks);
    // Under a part file's name: the lookup of "y.scs" falls back to it.
    std::error_code ec;
    // Moves the entry itself, not what a link points to. It comes last because the calls above
    // still need the file under its first name.
    stdfs::rename(p, d + "/y.scs.part", ec);
    out->part_lookup = file_info(d, "y.scs", HashMode::WithBlocks);
  });
  // Nothing in `out` may be read before this: if the thread has not ended, it could still be
  // writing there.
  ASSERT_TRUE(ended) << "an operation on the file never returned";
  // All seven direct calls, three scans, two hashes, one read and one write, must give the same
  // refusal.
  EXPECT_EQ(out->errors, std::vector<std::string>(out->errors.size(), refused));
  ASSERT_FALSE(out->lookup.ok());
  // A lookup by folder and name does not pass on the refusal but answers as if the file did not
  // exist.
  EXPECT_EQ(out->lookup.error(), "[FS] File not found: \"" + p + "\"");
  ASSERT_TRUE(out->scan.ok()) << out->scan.error();
  ASSERT_EQ(out->scan->size(), 1u);
  EXPECT_EQ(out->scan->front().name, "good.scs");
  ASSERT_FALSE(out->part_lookup.ok());
  EXPECT_EQ(out->part_lookup.error(), "[FS] File not found: \"" + dir.str() + "/y.scs\"");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonRegularFile, ::testing::ValuesIn(non_regular_kinds),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NonRegularFile, ALinkToARegularFileIsServedAsThatFile) {
  // Users keep big mods on other drives and link them into the mod folder.
  TempDir dir;
  TempDir other_drive;
  const std::string content = random_bytes(MiB + 9, 31);
  write_file(other_drive / "big.scs", content);
  stdfs::create_symlink(other_drive / "big.scs", dir / "big.scs");
  stdfs::create_symlink(other_drive / "big.scs", dir / "half.scs.part");
  const auto scanned = scan_directory(dir.str(), HashMode::WithBlocks);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  // Only big.scs is listed: the other link ends in .part, which is no mod name, and is reached
  // through the lookup below.
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ(scanned->front().hash, hash_bytes(content));
  const auto looked_up = file_info(dir.str(), "half.scs", HashMode::WithBlocks);
  ASSERT_TRUE(looked_up.ok()) << looked_up.error();
  EXPECT_EQ(looked_up->name, "half.scs.part");
  EXPECT_EQ(looked_up->hash, hash_bytes(content));
  const auto block = read_block((dir / "big.scs").string(), 1);
  ASSERT_TRUE(block.ok()) << block.error();
  // The second block is the 9 bytes after the first MiB, read through the link.
  EXPECT_EQ(block.value(), content.substr(MiB));
}

// ---- Block arithmetic and stopping a hash ------------------------------------

TEST(Blocks, CountAndLengthForEverySize) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // `count` belongs to the size alone, while `length` is that of block `index`, which is 0 for an
  // index past the end.
  struct Case {
    std::uint64_t size;
    std::uint64_t count;
    std::uint64_t index;
    std::uint64_t length;
  };
  // 1'048'586 is MiB + 10, hence a second block of 10 bytes. The largest size, 2^64 - 1, gives
  // 2^44 blocks, the last one a byte short of full. max - MiB + 2 is one byte more than 2^44 - 1
  // full blocks, so its last block has length 1.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 1, 0, 1},
      {MiB, 1, 0, MiB},
      {MiB, 1, 1, 0},
      {MiB + 1, 2, 1, 1},
      {1'048'586, 2, 1, 10},
      {2 * MiB, 2, 1, MiB},
      // Sizes near 2^64: rounding up by adding first would wrap to a count
      // of 0 (or 1) and let a record without blocks pass.
      {max, max / MiB + 1, max / MiB, max % MiB},
      {max, max / MiB + 1, max / MiB - 1, MiB},
      {max - MiB + 2, max / MiB + 1, max / MiB, (max - MiB + 2) % MiB},
      {max, max / MiB + 1, max, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, block " + std::to_string(c.index));
    EXPECT_EQ(block_count(c.size), c.count);
    EXPECT_EQ(block_length(c.size, c.index), c.length);
  }
}

TEST(HashFile, StopsWhenAskedAndOnlyThen) {
  TempDir dir;
  const std::string content = random_bytes(3 * MiB + 3, 32);
  const auto path = (dir / "a.scs").string();
  write_file(path, content);
  std::stop_source running;
  std::stop_source stopped;
  // The stop is requested before the first call, so the result does not depend on how fast the
  // file is hashed.
  stopped.request_stop();
  for (const bool with_blocks : {true, false}) {
    SCOPED_TRACE(with_blocks ? "with blocks" : "file only");
    // A token whose source was never stopped must not change the result.
    const auto whole = hash_file(path, with_blocks, running.get_token());
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->file_hash, hash_bytes(content));
    // A stopped hash is an error with a text of its own, never a hash of the part read so far.
    const auto cut = hash_file(path, with_blocks, stopped.get_token());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), HASHING_STOPPED);
  }
  // A small file takes the one-thread path; it stops the same way.
  write_file(path, "small");
  EXPECT_EQ(hash_file(path, true, stopped.get_token()).error(), HASHING_STOPPED);
  // scan_file has to hand the token on to the hashing and return its error unchanged, without a
  // half-filled record.
  const auto scanned = scan_file(path, HashMode::WithBlocks, stopped.get_token());
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), HASHING_STOPPED);
}

// ---- ModFile JSON -----------------------------------------------------------

TEST(ModFileJson, CompactFormWithKeysInOrderAndNulls) {
  const ModFile bare{"a.scs", 5, "", "local", std::nullopt, std::nullopt};
  // Absent owners and blocks are written as null and not left out, so every record has the same
  // six keys in the same order.
  EXPECT_EQ(to_compact(to_json(bare)),
            R"({"name":"a.scs","size":5,"hash":"","state":"local","owners":null,"blocks":null})");
  // The size is 2^64 - 1, the largest value of the field. It has to appear digit for digit; going
  // through a floating-point number would round it.
  const ModFile full{"b.zip",
                     18446744073709551615ull,
                     "ab",
                     "remote",
                     std::vector<std::string>{"id|Ana"},
                     std::vector<std::string>{"x", "y"}};
  EXPECT_EQ(to_compact(to_json(full)),
            R"({"name":"b.zip","size":18446744073709551615,"hash":"ab","state":"remote","owners":["id|Ana"],)"
            R"("blocks":["x","y"]})");
  EXPECT_EQ(to_compact(to_json(std::vector<ModFile>{bare, bare})),
            "[" + to_compact(to_json(bare)) + "," + to_compact(to_json(bare)) + "]");
  // No files give an empty array, not null, because the list reader accepts arrays only.
  EXPECT_EQ(to_compact(to_json(std::vector<ModFile>{})), "[]");
}

TEST(ModFileJson, RoundTripThroughText) {
  // The records differ where a round trip could lose something: a name outside ASCII, the largest
  // size, an empty owner entry, and a block list that is present but empty and must not come back
  // as absent.
  const std::vector<ModFile> files = {
      {"a.scs", 0, "", "local", std::nullopt, std::nullopt},
      {"Ünïcødé mod.zip", 1u << 20, hash_bytes("x"), "local", std::nullopt, std::vector<std::string>{hash_bytes("y")}},
      {"c.txt", 18446744073709551615ull, "h", "remote", std::vector<std::string>{"p|n", ""},
       std::vector<std::string>{}},
  };
  for (const auto& f : files) {
    const auto back = mod_file_from_json(Json::parse(to_compact(to_json(f))));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, f);
  }
  const auto list = mod_files_from_json(Json::parse(to_compact(to_json(files))));
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, files);
}

TEST(ModFileJson, ReaderAcceptsMissingOptionalsAndIgnoresOtherKeys) {
  // `owners` is null and `blocks` is missing, and both must read as absent. The keys also stand in
  // another order than the writer uses.
  const auto f = mod_file_from_json(
      Json::parse(R"({"state":"local","extra":{"deep":[1]},"hash":"h","size":7,"name":"n.scs","owners":null})"));
  ASSERT_TRUE(f.ok()) << f.error();
  const ModFile expected{"n.scs", 7, "h", "local", std::nullopt, std::nullopt};
  EXPECT_EQ(*f, expected);
}

TEST(ModFileJson, ReaderErrorsTable) {
  // A required field that is null counts as the wrong type and not as missing.
  // 18446744073709551616 is 2^64, one more than the field can hold, and must be refused instead of
  // wrapping to 0.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "expected an object, found array"},
      {R"("a.scs")", "expected an object, found string"},
      {R"(null)", "expected an object, found null"},
      {R"({"size":1,"hash":"h","state":"local"})", "missing field \"name\""},
      {R"({"name":"n","hash":"h","state":"local"})", "missing field \"size\""},
      {R"({"name":"n","size":1,"state":"local"})", "missing field \"hash\""},
      {R"({"name":"n","size":1,"hash":"h"})", "missing field \"state\""},
      {R"({"name":5,"size":1,"hash":"h","state":"local"})", "field \"name\" must be a string, found number"},
      {R"({"name":"n","size":1,"hash":null,"state":"local"})", "field \"hash\" must be a string, found null"},
      {R"({"name":"n","size":1,"hash":"h","state":false})", "field \"state\" must be a string, found boolean"},
      {R"({"name":"n","size":-1,"hash":"h","state":"local"})", "\"size\" must be a non-negative integer"},
      {R"({"name":"n","size":1.5,"hash":"h","state":"local"})", "\"size\" must be a non-negative integer"},
      {R"({"name":"n","size":"1","hash":"h","state":"local"})", "\"size\" must be a non-negative integer"},
      {R"({"name":"n","size":18446744073709551616,"hash":"h","state":"local"})",
       "\"size\" must be a non-negative integer that fits in 64 bits"},
      {R"({"name":"n","size":1,"hash":"h","state":"local","owners":"p"})",
       "field \"owners\" must be null or a list of strings, found string"},
      {R"({"name":"n","size":1,"hash":"h","state":"local","blocks":[1]})",
       "field \"blocks\" must be null or a list of strings, found an item of type number"},
      {R"({"name":"n","size":1,"hash":"h","state":"local","owners":[null]})",
       "field \"owners\" must be null or a list of strings, found an item of type null"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto r = mod_file_from_json(Json::parse(text));
    ASSERT_FALSE(r.ok());
    // Looks for the expected words anywhere in the message, so the reader may put more context
    // around them.
    EXPECT_NE(r.error().find(expected), std::string::npos) << r.error();
  }
}

TEST(ModFileJson, ListReaderErrors) {
  const auto not_array = mod_files_from_json(Json::parse(R"({"name":"n"})"));
  ASSERT_FALSE(not_array.ok());
  EXPECT_NE(not_array.error().find("expected an array, found object"), std::string::npos) << not_array.error();

  // One bad record fails the whole reply, and the message says which.
  const auto bad_item = mod_files_from_json(
      Json::parse(R"([{"name":"a","size":1,"hash":"h","state":"local"},{"name":"b","hash":"h","state":"local"}])"));
  ASSERT_FALSE(bad_item.ok());
  // Items are counted from 0, so this is the second record, the one without a size.
  EXPECT_NE(bad_item.error().find("item 1"), std::string::npos) << bad_item.error();
  EXPECT_NE(bad_item.error().find("missing field \"size\""), std::string::npos) << bad_item.error();
}

// Random and mutated texts from a peer: the readers answer with a value or an
// error, never a crash or an exception.
TEST(ModFileJson, RandomInputNeverThrows) {
  // Starting from valid texts keeps many mutated ones close to a real record; text made up from
  // nothing would hardly get past the parser.
  const std::string seeds[] = {
      to_compact(to_json(ModFile{"a.scs", 12, "h", "local", std::nullopt, std::vector<std::string>{"b"}})),
      to_compact(to_json(std::vector<ModFile>{{"a", 1, "h", "local", std::vector<std::string>{"o"}, std::nullopt},
                                              {"b", 2, "", "remote", std::nullopt, std::nullopt}})),
      R"({"name":"x","size":0,"hash":"","state":"local","owners":[],"blocks":[]})",
  };
  // Holds JSON punctuation, digits, literals and the letters of the key names, so that a mutation
  // often still gives text that parses.
  const std::string alphabet = R"({}[]",:-+.0123456789eEnulltruefalse namesizehashstateownersblocks\u00e9)";
  std::mt19937 gen(kalvreth::testing::fuzz_seed(20240611));
  const std::size_t rounds = kalvreth::testing::fuzz_rounds(20000);
  int parsed = 0;
  int accepted = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::string text = seeds[gen() % std::size(seeds)];
    kalvreth::testing::mutate(text, alphabet, gen);
    // Every tenth round drops the mutated text and takes 0 to 63 random bytes, seeded by the round
    // number.
    if (round % 10 == 0) text = random_bytes(gen() % 64, static_cast<unsigned>(round));
    // With exceptions turned off, bad text gives a discarded value, so any exception seen below
    // comes from the readers and not from the parser.
    const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) continue;
    ++parsed;
    // A lambda because ASSERT_TRUE returns from the function it stands in: here that ends only
    // this round's check and not the whole loop.
    const auto read_both = [&] {
      const auto one = mod_file_from_json(j);
      const auto many = mod_files_from_json(j);
      // One reader needs an object and the other an array, so a text adds at most 1 and `accepted`
      // cannot exceed `parsed`.
      accepted += one.ok() + many.ok();
      if (one.ok()) {
        // Whatever was accepted writes back to a record that reads the same.
        const auto again = mod_file_from_json(to_json(*one));
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, *one);
      }
    };
    EXPECT_NO_THROW(read_both()) << text;
  }
  // The loop must reach the readers with both good and bad records, or it
  // tests nothing.
  EXPECT_GT(parsed, static_cast<int>(rounds / 20));
  // With 20000 rounds this asks for more than 100 accepted texts, and the check above for more
  // than 1000 parsed ones.
  EXPECT_GT(accepted, static_cast<int>(rounds / 200));
  // At least one text that parsed must have been refused by both readers, which shows that their
  // error paths ran as well.
  EXPECT_LT(accepted, parsed);
}

}  // namespace
}  // namespace kalvreth::file_scanner
