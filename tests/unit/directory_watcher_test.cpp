// The folder watcher with the real notifier: bursts settle into one cycle,
// part files and sub-folders are ignored, a change during a cycle is not
// lost, and the watcher slot is replaced by update_watcher_paths.
#include "services/directory_watcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "services/config_manager.hpp"
#include "services/inventory_manager.hpp"
#include "support/test_app.hpp"

namespace kalvreth::directory_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestApp;
using testing::write_file;

// The watcher tests share a fixture that saves two temporary folders as the configured game paths,
// starts a watcher on them and then counts what the app's recorder captured: emitted events and
// the log line that ends a cycle. Changing files on disk is the only stimulus, so a test waits
// with a deadline for what must happen and sleeps 2.5 seconds to show what must not. The extension
// table needs neither folders nor a watcher.
TEST(RelevantChange, ByExtensionOnly) {
  struct Case {
    std::vector<fs::path> paths;
    bool relevant;
  };
  // One matching path makes the whole change relevant: x.part together with y.zip counts, while an
  // empty list does not. Only the last extension is compared, ignoring case, so a.scs.part is out.
  const std::vector<Case> cases = {
      {{"/m/a.scs"}, true},  {{"/m/B.ZIP"}, true}, {{"/m/readme.Txt"}, true},         {{"/m/a.scs.part"}, false},
      {{"/m/a.rar"}, false}, {{"/m/scs"}, false},  {{"/m/x.part", "/m/y.zip"}, true}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relevant_change(c.paths), c.relevant) << ::testing::PrintToString(c.paths);
}

struct WatcherTest : ::testing::Test {
  // Must stay the first member: the initializers of `ats` and `ets2` read its home folder, and
  // members are initialized in declaration order.
  TestApp t;
  fs::path ats = t.home.path() / "ats";
  fs::path ets2 = t.home.path() / "ets2";
  std::shared_ptr<DirectoryWatcher> watcher;

  void SetUp() override {
    fs::create_directories(ats / "sub");
    fs::create_directories(ets2);
    config_manager::Config c;
    c.ats_path = ats.string();
    c.ets2_path = ets2.string();
    ASSERT_TRUE(config_manager::save_config(t.app, c).ok());
    auto w = start_watcher(t.app, {ats.string(), ets2.string()});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // watcher.
    ASSERT_TRUE(w.ok()) << w.error();
    watcher = w.value();
  }
  std::size_t events() { return t.recorder.named("mod-folder-changed").size(); }
  std::size_t cycles() {
    // Matches the log line exactly; rewording that message makes the count 0.
    const auto logs = t.recorder.log_messages();
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), "[INVENTORY] Cycle finished."));
  }
  std::vector<std::string> ats_names() {
    std::vector<std::string> out;
    for (const auto& f : *t.runtime.block_on(inventory_manager::cached_files(t.app, "ATS"))) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WatcherTest, ABurstOfTenFilesGivesOneCycleAndOneEvent) {
  for (int i = 0; i < 10; ++i) {
    write_file(ets2 / ("f" + std::to_string(i) + ".scs"), "x");
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(t.recorder.wait_for("mod-folder-changed", 1, 10s));
  std::this_thread::sleep_for(2500ms);  // long enough for a second settle round, if one were started
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(cycles(), 1u);
}

TEST_F(WatcherTest, PartFilesAndSubFoldersAreIgnoredTheFinalRenameIsNot) {
  write_file(ats / "big.scs.part", "partial");
  write_file(ats / "sub" / "inner.scs", "x");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(events(), 0u);

  // The rename is the first change that brings a top-level path ending in .scs, so the single
  // event must come from it.
  fs::rename(ats / "big.scs.part", ats / "big.scs");
  ASSERT_TRUE(t.recorder.wait_for("mod-folder-changed", 1, 10s));
  EXPECT_EQ(ats_names(), (std::vector<std::string>{"big.scs"}));
}

TEST_F(WatcherTest, AChangeDuringTheCycleIsPickedUpByAnotherCycle) {
  write_file(ats / "first.scs", "1");
  // Once ATS has been scanned, this cycle can no longer see a new ATS file.
  ASSERT_TRUE(t.recorder.wait_for_log("[INVENTORY] ATS OK: 1 files.", 10s));
  write_file(ats / "second.scs", "2");
  ASSERT_TRUE(t.recorder.wait_for("mod-folder-changed", 2, 10s));
  EXPECT_EQ(ats_names(), (std::vector<std::string>{"first.scs", "second.scs"}));
  EXPECT_EQ(cycles(), 2u);
}

TEST_F(WatcherTest, UpdatePathsReplacesTheWatcherInTheSlot) {
  // The fixture's reference would otherwise still share ownership of the first watcher.
  watcher.reset();  // only the slot's watcher may react from here on
  ASSERT_TRUE(t.runtime.block_on(update_watcher_paths(t.app, {ats.string(), ""})).ok());
  write_file(ets2 / "not-watched.scs", "x");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(events(), 0u);
  write_file(ats / "watched.scs", "x");
  EXPECT_TRUE(t.recorder.wait_for("mod-folder-changed", 1, 10s));

  // When the notifier cannot start, the update reports an error and leaves the slot empty instead
  // of keeping the earlier watcher.
  t.platform.fail_notifier = true;
  auto failed = t.runtime.block_on(update_watcher_paths(t.app, {ats.string()}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "[SYS] Watcher restart failed");
  // The lambda takes the app as a parameter rather than capturing it, so the coroutine frame holds
  // the reference itself.
  const bool slot_empty = t.runtime.block_on([](App& app) -> runtime::Task<bool> {
    auto slot = co_await app.state.watcher->lock();
    co_return !slot->has_value();
  }(t.app));
  EXPECT_TRUE(slot_empty);
}

}  // namespace
}  // namespace kalvreth::directory_watcher
