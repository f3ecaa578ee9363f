// Tests of the game guard (the Windows task-list check through a fake runner,
// the process-list check) and of bulk deletion's per-file part.
#include "services/game_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth {
namespace {

using testing::FakePlatform;
using testing::FakeProcessRunner;
using testing::TempDir;
using testing::write_file;

// What `tasklist /NH` prints for a process that matches, and for none.
platform::ProcessOutput listing(std::string text) {
  // The exit code is 0 with or without a match, so only the text can tell the two cases apart.
  return platform::ProcessOutput{std::move(text), 0};
}
// Contains none of the image names, so searching it for a name finds nothing.
const std::string NO_TASKS = "INFO: No tasks are running which match the specified criteria.\r\n";

struct Query {
  std::string image;
  std::vector<std::string> args;
};

// The order matters: tests compare calls with this table by index. The whole tasklist command is
// one argument after /C, with its inner quotes included, because cmd is the program that gets
// started.
const std::vector<Query> QUERIES = {
    {"eurotrucks2.exe", {"/C", "tasklist /FI \"IMAGENAME eq eurotrucks2.exe\" /NH"}},
    {"amtrucks.exe", {"/C", "tasklist /FI \"IMAGENAME eq amtrucks.exe\" /NH"}},
    {"eurotrucks2", {"/C", "tasklist /FI \"IMAGENAME eq eurotrucks2\" /NH"}},
    {"amtrucks", {"/C", "tasklist /FI \"IMAGENAME eq amtrucks\" /NH"}},
};

// Answers the query for `image` with `hit`, every other query with NO_TASKS.
void answer_only(FakeProcessRunner& runner, const std::string& image, const std::string& hit) {
  // Captures copies, because the responder is stored in the runner and called after this function
  // has returned.
  runner.respond = [image, hit](const FakeProcessRunner::Call& call) -> Result<platform::ProcessOutput> {
    // The closing quote is part of the search text. Without it, "eq eurotrucks2" would also match
    // the query for eurotrucks2.exe, and the wrong call would get the hit.
    if (call.args.size() == 2 && call.args[1].find("eq " + image + "\"") != std::string::npos) return listing(hit);
    return listing(NO_TASKS);
  };
}

TEST(GameGuardTasklist, QueryArgumentsPerImage) {
  for (const auto& q : QUERIES) EXPECT_EQ(game_guard::tasklist_query_args(q.image), q.args) << q.image;
}

TEST(GameGuardTasklist, NoGameRunsAllFourQueriesInOrder) {
  FakeProcessRunner runner;
  runner.respond = [](const FakeProcessRunner::Call&) -> Result<platform::ProcessOutput> { return listing(NO_TASKS); };

  EXPECT_FALSE(game_guard::is_game_running_tasklist(runner));

  // A negative answer needs all four queries, so the full sequence is visible here, each one
  // started through cmd.
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), QUERIES.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].program, "cmd") << i;
    EXPECT_EQ(calls[i].args, QUERIES[i].args) << i;
  }
}

TEST(GameGuardTasklist, StopsAtTheFirstHit) {
  struct Case {
    std::string image;
    std::string output;
    std::size_t expected_calls;
  };
  // The expected count is the image's position in QUERIES, counted from one. For amtrucks.exe the
  // first query gets NO_TASKS and the second gets the hit, so two calls are made and the remaining
  // names are not asked.
  const std::vector<Case> cases = {
      {"eurotrucks2.exe", "eurotrucks2.exe               4242 Console    1  2,345,678 K\r\n", 1},
      {"amtrucks.exe", "amtrucks.exe                  1234 Console    1  1,024,000 K\r\n", 2},
      {"eurotrucks2", "eurotrucks2                   77 Services   0     10,000 K\r\n", 3},
      {"amtrucks", "amtrucks                      78 Services   0     10,000 K\r\n", 4},
  };
  for (const auto& c : cases) {
    FakeProcessRunner runner;
    answer_only(runner, c.image, c.output);
    EXPECT_TRUE(game_guard::is_game_running_tasklist(runner)) << c.image;
    EXPECT_EQ(runner.calls().size(), c.expected_calls) << c.image;
  }
}

TEST(GameGuardTasklist, OutputIsComparedWithoutRegardToCase) {
  FakeProcessRunner runner;
  // The query itself is still sent in lower case; only the returned text differs in case, and the
  // hit counts on the first call.
  answer_only(runner, "eurotrucks2.exe", "EUROTRUCKS2.EXE               4242 Console    1  2,345,678 K\r\n");
  EXPECT_TRUE(game_guard::is_game_running_tasklist(runner));
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST(GameGuardTasklist, InvalidUtf8AroundTheNameStillMatches) {
  FakeProcessRunner runner;
  // The bytes around the name are not valid UTF-8, so the comparison must not depend on decoding
  // the output. The literal is split because a hex escape takes in every hex digit that follows,
  // and the "A" of "AmTrucks" would otherwise become part of the escape.
  answer_only(runner, "amtrucks.exe",
              "\xff\xfe"
              "AmTrucks.exe\x80  1234 Console\r\n");
  EXPECT_TRUE(game_guard::is_game_running_tasklist(runner));
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST(GameGuardTasklist, ChildThatCannotStartCountsAsAMiss) {
  // The first query cannot start; the second finds the game.
  FakeProcessRunner runner;
  // Indexes the second argument directly, relying on each query having the two arguments listed in
  // QUERIES.
  runner.respond = [](const FakeProcessRunner::Call& call) -> Result<platform::ProcessOutput> {
    if (call.args[1].find("eq eurotrucks2.exe\"") != std::string::npos) return Error{"The system cannot find the file"};
    if (call.args[1].find("eq amtrucks.exe\"") != std::string::npos) return listing("amtrucks.exe  1234 Console\r\n");
    return listing(NO_TASKS);
  };
  EXPECT_TRUE(game_guard::is_game_running_tasklist(runner));
  // Two calls show that the start failure neither ended the search nor counted as a hit.
  EXPECT_EQ(runner.calls().size(), 2u);

  // No query can start: every name is tried, and no game is reported.
  FakeProcessRunner broken;
  broken.respond = [](const FakeProcessRunner::Call&) -> Result<platform::ProcessOutput> {
    return Error{"The system cannot find the file"};
  };
  // False means that no query reported a game, which is also the result when the task list could
  // not be read at all.
  EXPECT_FALSE(game_guard::is_game_running_tasklist(broken));
  EXPECT_EQ(broken.calls().size(), 4u);
}

TEST(GameGuardProcessList, MatchesWholeNamesIgnoringCase) {
  struct Case {
    std::vector<std::string> names;
    bool running;
  };
  // The entire name must equal one of the four names once case is ignored. "eurotrucks2.exe.bak"
  // and "xamtrucks.exe" contain a game name but are not equal to one, and even a leading space
  // prevents a match. An empty list means no game.
  const std::vector<Case> cases = {
      {{}, false},
      {{"systemd", "bash", "sleep"}, false},
      {{"eurotrucks2.exe"}, true},
      {{"EuroTrucks2.exe"}, true},
      {{"AMTRUCKS.EXE"}, true},
      {{"amtrucks"}, true},
      {{"bash", "eurotrucks2"}, true},
      {{"eurotrucks2.exe.bak"}, false},
      {{"xamtrucks.exe"}, false},
      {{"eurotrucks"}, false},
      {{"amtrucks.ex"}, false},
      {{" amtrucks.exe"}, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& n : c.names) label += "[" + n + "]";
    EXPECT_EQ(game_guard::is_game_running_in(c.names), c.running) << label;
  }
}

TEST(GameGuardProcessList, PlatformCheckUsesTheProcessListHere) {
  FakePlatform platform;
  platform.process_names = {"bash", "Xwayland"};
  EXPECT_FALSE(game_guard::is_game_running(platform));
  // The same platform object is reused, so its recorded calls cover both checks when they are
  // examined below.
  platform.process_names = {"bash", "amtrucks.exe"};
  EXPECT_TRUE(game_guard::is_game_running(platform));
#ifdef _WIN32
  // Windows asks the task list (the fake runner answers from the names).
  EXPECT_FALSE(platform.runner.calls().empty());
#else
  // On this platform no child process is started for the check.
  EXPECT_TRUE(platform.runner.calls().empty());
#endif
}

// Gives every test its own temporary folder and turns short names into the full paths that
// deletion receives and repeats in its error text.
class DeleteFilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void make_file(const std::string& name) { write_file(dir_ / name, "content of " + name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  TempDir dir_;
};

// The per-file part of the message; the tests put the path and a colon before it.
const std::string NOT_FOUND = "[FS] File not found for deletion";

TEST_F(DeleteFilesTest, EmptyListSucceeds) {
  // Nothing to delete is a success, so callers need no special case for an empty selection.
  EXPECT_TRUE(game_guard::delete_files({}).ok());
}

TEST_F(DeleteFilesTest, DeletesEveryFile) {
  make_file("a.scs");
  make_file("b.zip");
  auto result = game_guard::delete_files({path("a.scs"), path("b.zip")});
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  EXPECT_FALSE(exists("a.scs"));
  EXPECT_FALSE(exists("b.zip"));
}

TEST_F(DeleteFilesTest, MissingFileIsReportedAndTheOthersAreDeleted) {
  make_file("a.scs");
  make_file("c.scs");
  // The missing file is in the middle on purpose: c.scs can only disappear if the loop carries on
  // after the failure.
  auto result = game_guard::delete_files({path("a.scs"), path("b.scs"), path("c.scs")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "[FS] Deletion Errors: " + path("b.scs") + ": " + NOT_FOUND);
  EXPECT_FALSE(exists("a.scs"));
  EXPECT_FALSE(exists("c.scs"));
}

TEST_F(DeleteFilesTest, FolderIsNotRemovedAndIsReportedLikeAMissingFile) {
  // The folder is named like a mod file and is not empty, so the check on the inner file shows
  // that nothing was removed recursively.
  std::filesystem::create_directory(dir_ / "folder.scs");
  make_file("folder.scs/inner.scs");
  auto result = game_guard::delete_files({path("folder.scs")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "[FS] Deletion Errors: " + path("folder.scs") + ": " + NOT_FOUND);
  EXPECT_TRUE(exists("folder.scs/inner.scs"));
}

TEST_F(DeleteFilesTest, SeveralFailuresAreJoinedInPathOrder) {
  make_file("b.scs");
  // Failures are reported in the order of the list passed in, not sorted: z.scs comes before
  // a.scs. They share one prefix and are joined by a comma and a space, while b.scs, which was
  // deleted between them, leaves no trace in the text.
  auto result = game_guard::delete_files({path("z.scs"), path("b.scs"), path("a.scs")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "[FS] Deletion Errors: " + path("z.scs") + ": " + NOT_FOUND + ", " + path("a.scs") + ": " + NOT_FOUND);
  EXPECT_FALSE(exists("b.scs"));
}

}  // namespace
}  // namespace kalvreth
