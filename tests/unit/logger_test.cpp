// The engine log: user-name masking, the three copies of a line (standard
// output unmasked, file and event masked), and a log file that comes back.
#include "services/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_app.hpp"

namespace kalvreth::logger {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestApp;

// A name counts only when a separator follows it in the path, and then its other occurrences are
// masked too: in the first row `C:\Users\alice\` supplies `alice`, so the closing `by alice`
// becomes `by ****`. Rows with an empty name, or with the name at the end of the text, must come
// back unchanged.
TEST(Masking, Table) {
  struct Case {
    std::string message;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {R"([FS] C:\Users\alice\Documents\x.scs by alice)", R"([FS] C:\Users\****\Documents\x.scs by ****)"},
      {R"(no name after C:\Users\alice)", R"(no name after C:\Users\alice)"},
      {R"(empty name C:\Users\\x)", R"(empty name C:\Users\\x)"},
      {R"(case matters c:\users\bob\x)", R"(case matters c:\users\bob\x)"},
      {"[INVENTORY] Scanning ATS: /home/carol/games/mod (carol)",
       "[INVENTORY] Scanning ATS: /home/****/games/mod (****)"},
      {"no slash after the name: /home/dave", "no slash after the name: /home/dave"},
      {"empty name: /home//x", "empty name: /home//x"},
      {"[INVENTORY] Cycle finished.", "[INVENTORY] Cycle finished."},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_user_name(c.message), c.masked) << c.message;
}

TEST(Log, WritesStdoutFileAndEvent) {
  TestApp t;
  // The file copy needs this folder to exist; without it only the other two copies would be made.
  fs::create_directories(t.config_dir());
  ::testing::internal::CaptureStdout();
  log(t.app, R"(C:\Users\alice\mods x)", "success");
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Standard output carries the message as given.
  EXPECT_NE(out.find(R"(] C:\Users\alice\mods x)"
                     "\n"),
            std::string::npos)
      << out;
  const std::string file = read_file(t.config_dir() / "kalvreth.log");
  // The time varies, so only the length is compared here, with a zero time of equal width.
  // Stopping on a mismatch also keeps `substr(10)` below from throwing on a short file.
  ASSERT_EQ(file.size(), std::string("[00:00:00] [SUCCESS] C:\\Users\\****\\mods x\n").size()) << file;
  // `[00:00:00]` takes characters 0 to 9, so the fixed text starts at 10.
  EXPECT_EQ(file.substr(10), R"( [SUCCESS] C:\Users\****\mods x)"
                             "\n");

  const auto events = t.recorder.named("engine-log");
  // Must stop the test on failure, since `events[0]` is read below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], R"(C:\Users\****\mods x)");
  EXPECT_EQ(events[0].payload["log_type"], "success");
  // Characters 1 to 8 are the time without its brackets; file and event must show the same one.
  EXPECT_EQ(file.substr(1, 8), events[0].payload["timestamp"].get<std::string>());
  // Keys in this order.
  EXPECT_EQ(events[0].payload.begin().key(), "message");
}

TEST(Log, RecreatesADeletedFileAndSurvivesAMissingFolder) {
  TestApp t;
  ::testing::internal::CaptureStdout();
  log(t.app, "[SYS] no folder yet", "info");  // the folder does not exist: only that copy is lost
  fs::create_directories(t.config_dir());
  log(t.app, "[SYS] one", "info");
  fs::remove(t.config_dir() / "kalvreth.log");
  log(t.app, "[SYS] two", "error");
  ::testing::internal::GetCapturedStdout();
  const std::string file = read_file(t.config_dir() / "kalvreth.log");
  // Comparing the whole remainder shows that the new file holds the last line alone, without
  // `one`.
  EXPECT_EQ(file.substr(10), " [ERROR] [SYS] two\n");
  // One event per call, including the call whose file copy was lost.
  EXPECT_EQ(t.recorder.named("engine-log").size(), 3u);
}

}  // namespace
}  // namespace kalvreth::logger
