// The folder browser of kalvreth-node's page: which entries count as
// sub-folders, their order, path normalisation, the home folder, the error
// texts, and the node-only command that serves it.
#include "services/folder_browser.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "app/node_commands.hpp"
#include "support/test_app.hpp"

namespace kalvreth {
namespace {

namespace fs = std::filesystem;
using folder_browser::list_subfolders;
using testing::TempDir;
using testing::write_file;

using Names = std::vector<std::string>;

// Members are initialised in declaration order and root is built from tmp, so tmp must stay first.
// Using a folder below the temporary one gives root a parent whose path the tests know.
struct FolderBrowserTest : ::testing::Test {
  TempDir tmp;
  fs::path root = tmp.path() / "root";
  void SetUp() override { fs::create_directories(root); }
};

TEST_F(FolderBrowserTest, ListsOnlyFoldersAndLinksToFoldersInOrder) {
  // "Alpha" and "alpha" can only both exist on a file system that distinguishes case; together
  // they pin how a tie is ordered once case is ignored.
  for (const char* name : {"beta", "Alpha", "alpha", "gamma", ".hidden", ".Cache", "zeta"}) {
    fs::create_directory(root / name);
  }
  write_file(root / "file.scs", "x");
  write_file(root / "aaa.txt", "x");
  // A link is judged by its target but listed under its own name: the link to gamma counts as a
  // folder, while the links to a file and to nothing are left out.
  fs::create_directory_symlink(root / "gamma", root / "link-to-folder");
  fs::create_symlink(root / "file.scs", root / "link-to-file");
  fs::create_symlink(root / "missing", root / "dangling");
  // A name the page could not hand back (not UTF-8) is left out.
  fs::create_directory(root / std::string("bad\xff"));
  write_file(root / "beta" / "inside.scs", "x");

  auto listing = list_subfolders(root.string(), std::nullopt);
  ASSERT_TRUE(listing.ok()) << listing.error();
  // Names starting with a dot come last, so ".Cache" follows "zeta". Within each group case is
  // ignored, which puts "Alpha" before "beta", and the capital goes first when two names differ
  // only in case.
  EXPECT_EQ(listing->folders,
            (Names{"Alpha", "alpha", "beta", "gamma", "link-to-folder", "zeta", ".Cache", ".hidden"}));
  EXPECT_EQ(listing->path, root.string());
  EXPECT_EQ(listing->parent, tmp.path().string());
}

TEST_F(FolderBrowserTest, NormalisesThePathAndNamesItsParent) {
  fs::create_directories(root / "a" / "b");
  struct Case {
    std::string given;
    std::string path;
    std::optional<std::string> parent;
  };
  // In the second row the double slash collapses, "." vanishes, "b/.." cancels out and the
  // trailing slash is dropped, leaving root/a. The top folder is its own parent on disk, so "/.."
  // stays "/", and it reports no parent, which tells the page there is nowhere further up.
  const std::vector<Case> cases = {
      {root.string() + "/a/", (root / "a").string(), root.string()},
      {root.string() + "//a/./b/../", (root / "a").string(), root.string()},
      {root.string() + "/a/b", (root / "a" / "b").string(), (root / "a").string()},
      {"/", "/", std::nullopt},
      {"/..", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto listing = list_subfolders(c.given, std::nullopt);
    ASSERT_TRUE(listing.ok()) << c.given << ": " << listing.error();
    EXPECT_EQ(listing->path, c.path) << c.given;
    EXPECT_EQ(listing->parent, c.parent) << c.given;
  }
}

TEST_F(FolderBrowserTest, EmptyPathAndTildeStartAtHome) {
  fs::create_directories(root / "Documents" / "mods");
  // The home folder is passed in as an argument, so the result does not depend on the environment
  // of the user running the tests.
  const std::optional<fs::path> home = root;
  for (const std::string given : {"", "~", "~/"}) {
    auto listing = list_subfolders(given, home);
    ASSERT_TRUE(listing.ok()) << given << ": " << listing.error();
    EXPECT_EQ(listing->path, root.string()) << given;
    EXPECT_EQ(listing->folders, Names{"Documents"}) << given;
  }
  auto docs = list_subfolders("~/Documents", home);
  ASSERT_TRUE(docs.ok()) << docs.error();
  EXPECT_EQ(docs->path, (root / "Documents").string());
  EXPECT_EQ(docs->folders, Names{"mods"});
}

TEST_F(FolderBrowserTest, ErrorTexts) {
  write_file(root / "file.scs", "x");
  struct Case {
    std::string given;
    std::optional<fs::path> home;
    std::string error;
  };
  // The first four rows supply a valid home to show that it is not used as a fallback: a relative
  // path is not resolved against it, and "~user" is not expanded. A missing path and a regular
  // file share one text. An empty home path counts as unknown, just like no home at all.
  const std::vector<Case> cases = {
      {(root / "missing").string(), root, "[FS] Not a folder: " + (root / "missing").string()},
      {(root / "file.scs").string(), root, "[FS] Not a folder: " + (root / "file.scs").string()},
      {"relative/path", root, "[FS] Not a full path: relative/path"},
      {"~user/x", root, "[FS] Not a full path: ~user/x"},
      {"", std::nullopt, "[FS] The home folder is unknown"},
      {"~/x", fs::path(), "[FS] The home folder is unknown"},
  };
  for (const auto& c : cases) {
    auto listing = list_subfolders(c.given, c.home);
    ASSERT_FALSE(listing.ok()) << c.given;
    EXPECT_EQ(listing.error(), c.error) << c.given;
  }
}

// The listing as an unprivileged user sees it: root reads every folder, so
// when the test runs as root the listing runs in a child that has given up
// root for "nobody".
std::string error_as_unprivileged_user(const fs::path& folder) {
  // Without root, the permission bits already apply to this process, so no child is needed.
  if (::geteuid() != 0) {
    auto listing = list_subfolders(folder.string(), std::nullopt);
    return listing.ok() ? "listed" : listing.error();
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Stays in place if either identity change fails, so the caller's prefix check fails instead
    // of judging a listing made as root.
    std::string out = "cannot drop root";
    // The group has to change first: once the user ID is given up, the process no longer has the
    // right to change its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto listing = list_subfolders(folder.string(), std::nullopt);
      out = listing.ok() ? "listed" : listing.error();
    }
    // The child works on a copy of the memory, so the text must travel through the pipe. Leaving
    // with _exit then skips the exit handlers and buffered output inherited from the test process.
    [[maybe_unused]] auto written = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  // The loop ends when read returns 0, which requires every write end to be closed; that is why
  // the parent closes its own copy first. Draining the pipe before waiting also means the child
  // cannot block on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

TEST_F(FolderBrowserTest, UnreadableFolderIsAnError) {
  const fs::path locked = root / "locked";
  fs::create_directory(locked);
  fs::create_directory(locked / "inside");
  // Everybody may reach the folder, nobody but its owner may read it.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Execute permission on the parent folders lets the other user get as far as the locked folder,
  // so the failure comes from reading it and not from reaching it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // As root the folder stays fully open to its owner and closed to the unprivileged child.
  // Otherwise the test user is the owner, so its own read permission has to go.
  fs::permissions(locked, ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::owner_exec);
  const std::string error = error_as_unprivileged_user(locked);
  // Given back before the check, so the folder can be listed and emptied again whatever the check
  // finds.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(error.starts_with("[FS] Cannot read folder " + locked.string() + ": ")) << error;
}

TEST(FolderBrowserJson, ShapeReadByThePage) {
  // Comparing the text fixes the key order as well, and shows that a missing parent is written as
  // null, not left out.
  EXPECT_EQ(to_compact(folder_browser::to_json({"/", std::nullopt, {}})), R"({"path":"/","parent":null,"folders":[]})");
  EXPECT_EQ(to_compact(folder_browser::to_json({"/a/b", "/a", {"c", "d"}})),
            R"({"path":"/a/b","parent":"/a","folders":["c","d"]})");
}

// The command exists only where register_node_commands ran.
TEST(NodeCommands, ListDirectoriesThroughTheDispatcher) {
  testing::TestApp t;
  fs::create_directories(t.home.path() / "games" / "ats");
  write_file(t.home.path() / "games" / "notes.txt", "x");

  // Both dispatchers share one app, so the different outcomes come from the registration calls
  // alone.
  Dispatcher desktop(t.app);
  lib::register_commands(desktop);
  auto refused = desktop.call("list_directories", {{"path", t.home.str()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Command list_directories not allowed by ACL");

  Dispatcher node(t.app);
  lib::register_commands(node);
  lib::register_node_commands(node);
  auto listed = node.call("list_directories", {{"path", (t.home.path() / "games").string()}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["folders"], Json::array({"ats"}));
  EXPECT_EQ(listed.value["parent"], t.home.str());

  // A missing key is an argument error, unlike an empty path, which is valid and means the home
  // folder.
  auto missing_key = node.call("list_directories", Json::object());
  EXPECT_FALSE(missing_key.ok);
  EXPECT_EQ(missing_key.value,
            "invalid args `path` for command `list_directories`: command list_directories missing required key path");
  auto not_a_folder = node.call("list_directories", {{"path", (t.home.path() / "games" / "notes.txt").string()}});
  EXPECT_FALSE(not_a_folder.ok);
  EXPECT_EQ(not_a_folder.value, "[FS] Not a folder: " + (t.home.path() / "games" / "notes.txt").string());
}

}  // namespace
}  // namespace kalvreth
