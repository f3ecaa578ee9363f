// The file layer on this system (POSIX or Windows): names outside ASCII,
// paths longer than Windows' MAX_PATH, offsets past 4 GiB, owner-only files,
// and the atomic writes and mod-file scans built on it.
#include "common/file_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/atomic_file.hpp"
#include "services/file_scanner.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth {
namespace {

using testing::TempDir;

// Mod names as players have them: accents and a Hungarian double acute.
const char* const kNames[] = {"caf\xC3\xA9 trailer.scs", "\xC5\x91sz mod.zip", "plain.txt"};

TEST(FileIo, NamesOutsideAsciiRoundTripThroughWritesListingsAndScans) {
  TempDir dir;
  for (const char* name : kNames) {
    const std::string path = dir.str() + "/" + name;
    ASSERT_TRUE(write_file_atomically(path_from_utf8(path), path_from_utf8(path + ".tmp"), name).ok()) << name;
    auto read = read_whole_file(path_from_utf8(path));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), name);
  }
  auto listed = file_scanner::scan_directory(dir.str(), file_scanner::HashMode::FileOnly);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> names;
  for (const auto& f : listed.value()) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected(std::begin(kNames), std::end(kNames));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const auto& f : listed.value()) EXPECT_EQ(f.hash, file_scanner::hash_bytes(f.name)) << f.name;

  // A block written into a file of such a name reads back.
  const std::string block_path = dir.str() + "/" + kNames[0];
  ASSERT_TRUE(file_scanner::write_block(block_path, 1, "second block").ok());
  auto block = file_scanner::read_block(block_path, 1);
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block.value(), "second block");
}

// A reader may have the file open (the interface showing a chat history, say)
// while the node replaces it: the replacement waits for it rather than fail.
TEST(FileIo, AFileOpenForReadingCanBeReplaced) {
  TempDir dir;
  const auto path = path_from_utf8(dir.str() + "/history.json");
  const auto temp = path_from_utf8(dir.str() + "/history.tmp");
  ASSERT_TRUE(write_file_atomically(path, temp, "old").ok());
  file_io::File reader;
  ASSERT_EQ(file_io::open(path, file_io::Mode::read, reader), 0);
  // The reader is done a moment after the replacement began.
  std::thread done_reading([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader = file_io::File();
  });
  const Status replaced = write_file_atomically(path, temp, "new and longer");
  done_reading.join();
  EXPECT_TRUE(replaced.ok()) << replaced.error();
  auto read = read_whole_file(path);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "new and longer");
}

TEST(FileIo, PathsLongerThanMaxPathWork) {
  TempDir dir;
  std::string folder = dir.str();
  // Nested folders of 60 characters each: well past 260 characters in all.
  for (int i = 0; i < 5; ++i) {
    folder += "/" + std::string(59, static_cast<char>('a' + i)) + "\xC3\xA9";
    std::error_code ec;
    std::filesystem::create_directory(path_from_utf8(folder), ec);
    // std::filesystem itself may stop at MAX_PATH on Windows: the layer's
    // own calls are what this checks, so a folder it cannot make ends here.
    if (ec) GTEST_SKIP() << "cannot create the nested folders: " << ec.message();
  }
  const std::string path = folder + "/long.scs";
  ASSERT_GT(path.size(), 300U);
  ASSERT_TRUE(file_scanner::write_block(path, 0, "long").ok());
  file_io::FileStatus status;
  ASSERT_EQ(file_io::status(path, status), 0);
  EXPECT_EQ(status.size, 4U);
  ASSERT_EQ(file_io::rename_replace(path, path + ".moved"), 0);
  auto read = read_whole_file(path_from_utf8(path + ".moved"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "long");
  EXPECT_EQ(file_io::remove(path + ".moved"), 0);
  EXPECT_TRUE(file_io::is_not_found(file_io::status(path + ".moved", status)));
}

TEST(FileIo, OffsetsPastFourGibibytes) {
  TempDir dir;
  const std::string path = dir.str() + "/sparse.bin";
  file_io::File file;
  ASSERT_EQ(file_io::open(path, file_io::Mode::read_write_keep, file), 0);
  const std::uint64_t offset = (5ULL << 30) + 3;
  ASSERT_EQ(file_io::write_at(file.handle(), "far", 3, offset), 0);
  char back[8] = {};
  std::size_t got = 0;
  ASSERT_EQ(file_io::read_at(file.handle(), back, sizeof back, offset, got), 0);
  EXPECT_EQ(std::string(back, got), "far");  // the file ends after them
  file_io::FileStatus status;
  ASSERT_EQ(file_io::status(file, status), 0);
  EXPECT_EQ(status.size, offset + 3);
  ASSERT_EQ(file_io::resize(file, 10), 0);
  ASSERT_EQ(file_io::status(file, status), 0);
  EXPECT_EQ(status.size, 10U);
}

TEST(FileIo, OwnerOnlyFilesAreNotShared) {
  TempDir dir;
  const auto path = dir / "secret";
  file_io::File file;
  ASSERT_EQ(file_io::open(path, file_io::Mode::create_new, file, {.owner_only = true}), 0);
  ASSERT_EQ(file_io::write(file, "key"), 0);
  file_io::FileStatus status;
  ASSERT_EQ(file_io::status(file, status), 0);
  if (!testing::running_under_wine()) {
    EXPECT_FALSE(status.shared);
  }
  ASSERT_EQ(file.close(), 0);

  // A second exclusive creation fails as "already there"; so does a link.
  file_io::File again;
  EXPECT_TRUE(file_io::is_already_there(file_io::open(path, file_io::Mode::create_new, again)));
  const auto other = dir / "other";
  ASSERT_TRUE(write_file_atomically(other, dir / "other.tmp", "x").ok());
  EXPECT_TRUE(file_io::is_already_there(file_io::link_new(other, path)));
  EXPECT_EQ(file_io::link_new(other, dir / "third"), 0);
  auto third = read_whole_file(dir / "third");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value(), "x");
}

// What keeps the configuration folder private: a folder made for the owner
// alone, and files of others' access that are made the owner's alone.
TEST(FileIo, PrivateFoldersAndFilesMadeOwnerOnly) {
  TempDir dir;
  const auto folder = dir / "private";
  ASSERT_EQ(file_io::create_private_folder(folder), 0);
  EXPECT_TRUE(file_io::is_already_there(file_io::create_private_folder(folder)));

  const auto path = dir / "config.json";
  ASSERT_TRUE(write_file_atomically(path, dir / "config.tmp", "{}").ok());
  const auto shared = [](const std::filesystem::path& p) {
    file_io::File file;
    file_io::FileStatus status;
    EXPECT_EQ(file_io::open(p, file_io::Mode::read, file), 0);
    EXPECT_EQ(file_io::status(file, status), 0);
    return status.shared;
  };
  if (testing::running_under_wine()) GTEST_SKIP() << "Wine keeps no DACLs (it maps them to Unix modes)";
  if (!shared(path)) GTEST_SKIP() << "this system makes new files private already";
  // Asked for a folder, a file is left alone (an error or nothing done).
  (void)file_io::make_owner_only(path, /*folder=*/true);
  EXPECT_TRUE(shared(path));
  ASSERT_EQ(file_io::make_owner_only(path, /*folder=*/false), 0);
  EXPECT_FALSE(shared(path));
  EXPECT_EQ(read_whole_file(path).value(), "{}");
  EXPECT_TRUE(file_io::is_not_found(file_io::make_owner_only(dir / "missing", false)));
}

TEST(FileIo, ErrorsCarryTheSystemsText) {
  TempDir dir;
  file_io::File file;
  const auto e = file_io::open(dir / "missing", file_io::Mode::read, file);
  EXPECT_TRUE(file_io::is_not_found(e));
  EXPECT_NE(file_io::error_text(e).find("(os error " + std::to_string(e) + ")"), std::string::npos);
  EXPECT_FALSE(file_io::error_message(e).empty());
}

}  // namespace
}  // namespace kalvreth
