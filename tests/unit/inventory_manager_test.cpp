// The inventory caches and their scan cycle: log lines, what a failing or
// unset folder does to a game's list, and the case-insensitive lookups.
#include "services/inventory_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/config_manager.hpp"
#include "support/test_app.hpp"

namespace kalvreth::inventory_manager {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;
using testing::write_file;

// Each test gets two game folders below the app's temporary home and a saved configuration that
// points at them. Nothing is scanned until a test calls cycle(). Members are initialised in
// declaration order, so t must stay above ats and ets2, whose initialisers read t.home.
struct InventoryTest : ::testing::Test {
  TestApp t;
  fs::path ats = t.home.path() / "ats";
  fs::path ets2 = t.home.path() / "ets2";

  void SetUp() override {
    fs::create_directories(ats);
    fs::create_directories(ets2);
    // One byte more than 1 MiB (1024 * 1024 = 1,048,576), so a block size that divides 1 MiB
    // leaves a short last block.
    write_file(ats / "map.scs", std::string(1'048'577, 'm'));
    write_file(ats / "readme.txt", "hello");
    write_file(ats / "half.scs.part", "partial");
    write_file(ets2 / "truck.zip", "zip");
    set_paths(ats.string(), ets2.string());
  }
  // Saves a fresh Config, so fields other than the two paths go back to their defaults. A failing
  // ASSERT_TRUE leaves this helper, not the test that called it.
  void set_paths(const std::string& a, const std::string& e) {
    config_manager::Config c;
    c.ats_path = a;
    c.ets2_path = e;
    ASSERT_TRUE(config_manager::save_config(t.app, c).ok());
  }
  // Runs one whole scan before returning. What it prints is captured and dropped; the tests read
  // the log from t.recorder instead.
  void cycle() {
    ::testing::internal::CaptureStdout();
    t.runtime.block_on(update_caches(t.app));
    ::testing::internal::GetCapturedStdout();
  }
  // Sorted, so that no test depends on the order in which the folder was read.
  std::vector<std::string> names(const std::string& game) {
    std::vector<std::string> out;
    for (const auto& f : *t.runtime.block_on(cached_files(t.app, game))) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(InventoryTest, EmptyBeforeTheFirstCycle) {
  EXPECT_TRUE(t.runtime.block_on(cached_files(t.app, "ATS"))->empty());
  EXPECT_EQ(*t.runtime.block_on(cached_json(t.app, "ETS2")), "[]");
}

TEST_F(InventoryTest, CycleFillsBothGamesWithBlocksAndLogsEachStep) {
  cycle();
  EXPECT_EQ(names("ATS"), (std::vector<std::string>{"map.scs", "readme.txt"}));  // never the .part file
  EXPECT_EQ(names("ats"), names("ATS"));
  EXPECT_EQ(names("ETS2"), (std::vector<std::string>{"truck.zip"}));
  // An unknown game gives an empty list and "[]", not a null pointer.
  EXPECT_TRUE(names("X").empty());
  EXPECT_EQ(*t.runtime.block_on(cached_json(t.app, "X")), "[]");

  const auto files = *t.runtime.block_on(cached_files(t.app, "ATS"));
  for (const auto& f : files) {
    ASSERT_TRUE(f.blocks.has_value());
    EXPECT_EQ(f.blocks->size(), file_scanner::block_count(f.size));
    EXPECT_EQ(f.state, "local");
  }
  // The cached text must be the serialised form of the cached list, so the two caches have to
  // change together.
  EXPECT_EQ(*t.runtime.block_on(cached_json(t.app, "ats")), to_compact(file_scanner::to_json(files)));

  // The whole list is compared, so an extra, missing or reordered line fails. ATS counts 2 of its
  // 3 files because half.scs.part is left out.
  EXPECT_EQ(t.recorder.log_messages(), (std::vector<std::string>{
                                           "[INVENTORY] Updating caches...",
                                           "[INVENTORY] Scanning ATS: " + ats.string(),
                                           "[INVENTORY] ATS OK: 2 files.",
                                           "[INVENTORY] Scanning ETS2: " + ets2.string(),
                                           "[INVENTORY] ETS2 OK: 1 files.",
                                           "[INVENTORY] Cycle finished.",
                                       }));
}

TEST_F(InventoryTest, ClearedPathKeepsTheListAndMissingFolderEmptiesIt) {
  cycle();
  t.recorder.clear();
  // ATS gets a path that does not exist, ETS2 an empty one.
  set_paths((t.home.path() / "gone").string(), "");
  cycle();
  EXPECT_EQ(names("ETS2"), (std::vector<std::string>{"truck.zip"}));
  EXPECT_TRUE(names("ATS").empty());
  const auto logs = t.recorder.log_messages();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[INVENTORY] Skipping ETS2: Path not set."), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "[INVENTORY] CRITICAL FAIL ATS: [FS] Not a directory: " + (t.home.path() / "gone").string()),
            logs.end());
  for (const auto& e : t.recorder.named("engine-log")) {
    if (e.payload["message"].get<std::string>().find("CRITICAL") != std::string::npos) {
      EXPECT_EQ(e.payload["log_type"], "error");
    }
  }
}

}  // namespace
}  // namespace kalvreth::inventory_manager
