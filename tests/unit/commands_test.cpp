// The command surface through the dispatcher: ACL refusals, argument
// decoding errors, node-bound commands without a node, and the commands of
// the configuration, inventory, deletion, hash check and chat histories.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "common/file_io.hpp"
#include "services/chat_history.hpp"
#include "services/config_manager.hpp"
#include "services/file_scanner.hpp"
#include "support/test_app.hpp"

namespace kalvreth {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;
using testing::write_file;

// Each test gets its own application and dispatcher. `t` must stay declared first, because `d` and
// `ats` are initialised from it and members are initialised in the order of declaration.
struct CommandsTest : ::testing::Test {
  TestApp t;
  Dispatcher d{t.app};
  fs::path ats = t.home.path() / "docs" / "American Truck Simulator" / "mod";

  // Registers the commands, without which no call would reach one, and creates the ATS folder so
  // that discovery can find it. No ETS2 folder is made, which lets tests use that game as the one
  // without a folder.
  void SetUp() override {
    lib::register_commands(d);
    fs::create_directories(ats);
  }

  CommandReply call(const std::string& name, Json args = Json::object()) { return d.call(name, std::move(args)); }
  // For calls that must fail: a success is recorded as a test failure, but the test goes on. A
  // text error is returned as it is, because dump() would put quotes around it and no comparison
  // would match.
  std::string error_of(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
};

TEST_F(CommandsTest, RefusesNamesOutsideTheList) {
  EXPECT_EQ(error_of("get_secret"), "Command get_secret not allowed by ACL");
  // Names are compared with case, so one capital letter is enough for a refusal.
  EXPECT_EQ(error_of("Get_config"), "Command Get_config not allowed by ACL");
  // The empty name leaves two spaces in the message, one from each side of it.
  EXPECT_EQ(error_of(""), "Command  not allowed by ACL");
}

TEST_F(CommandsTest, ArgumentDecodingErrors) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Decoding comes before the command's own work: download_p2p, send_chat and get_file_delta have
  // no node here, yet they report the bad argument and not the node. A key that is absent and a
  // value that lacks a field give different texts, as the two save_config cases show. Arguments
  // sent as an array count as having no keys.
  const std::vector<Case> cases = {
      {"save_config", Json::object(),
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {"save_config",
       {{"config", {{"ats_path", ""}}}},
       "invalid args `config` for command `save_config`: missing field `local_peer_id`"},
      {"list_mod_files",
       {{"game", 5}},
       "invalid args `game` for command `list_mod_files`: invalid type: integer `5`, expected a string"},
      {"update_watcher_paths",
       {{"paths", "x"}},
       "invalid args `paths` for command `update_watcher_paths`: invalid type: string \"x\", expected a sequence"},
      {"delete_files_bulk",
       {{"paths", {"a", nullptr}}},
       "invalid args `paths` for command `delete_files_bulk`: invalid type: null, expected a string"},
      {"verify_file_hash",
       {{"path", "/x"}},
       "invalid args `expectedHash` for command `verify_file_hash`: command verify_file_hash missing required key "
       "expectedHash"},
      {"download_p2p",
       {{"peerIds", Json::array()}, {"game", "ATS"}},
       "invalid args `filename` for command `download_p2p`: command download_p2p missing required key filename"},
      {"send_chat",
       {{"peerId", "a"}, {"nickname", "n"}, {"message", 1.5}},
       "invalid args `message` for command `send_chat`: invalid type: floating point `1.5`, expected a string"},
      // Snake-case keys are not the argument names.
      {"get_file_delta",
       {{"peer_id", "a"}, {"game", "ATS"}, {"filename", "x"}},
       "invalid args `peerId` for command `get_file_delta`: command get_file_delta missing required key peerId"},
      {"list_mod_files", Json::array(),
       "invalid args `game` for command `list_mod_files`: command list_mod_files missing required key game"},
      {"check_port_status",
       {{"port", 70000}},
       "invalid args `port` for command `check_port_status`: invalid value: integer `70000`, expected u16"},
      // The download's own id is optional, but a text when given.
      {"download_p2p",
       {{"peerIds", Json::array()}, {"game", "ATS"}, {"filename", "x"}, {"downloadId", 7}},
       "invalid args `downloadId` for command `download_p2p`: invalid type: integer `7`, expected a string"},
      {"cancel_download", Json::object(),
       "invalid args `downloadId` for command `cancel_download`: command cancel_download missing required key "
       "downloadId"},
      {"list_partial_files",
       {{"game", true}},
       "invalid args `game` for command `list_partial_files`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();
}

TEST_F(CommandsTest, NodeBoundCommandsWithoutANode) {
  const Json peer = "0000000000000000000000000000000000000000000000000000000000000000";
  // The arguments are complete, so the call gets past decoding and fails on the missing node.
  EXPECT_EQ(error_of("download_p2p", {{"peerIds", {peer}}, {"game", "ATS"}, {"filename", "a.scs"}}),
            "[P2P] Node not initialized");
  EXPECT_EQ(error_of("sync_with_friend", {{"peerId", peer}, {"game", "ATS"}}), "[P2P] Node not initialized");
  EXPECT_EQ(error_of("get_file_delta", {{"peerId", peer}, {"game", "ATS"}, {"filename", "a.scs"}}),
            "[P2P] Node not initialized");
  EXPECT_EQ(error_of("send_chat", {{"peerId", peer}, {"nickname", "me"}, {"message", "hi"}}),
            "[P2P] Node not initialized");
  // Unlike the commands above, this one succeeds with null when there is no node, and announces no
  // peer inventory.
  auto sync = call("trigger_swarm_sync", {{"game", "ATS"}});
  EXPECT_TRUE(sync.ok);
  EXPECT_TRUE(sync.value.is_null());
  EXPECT_TRUE(t.recorder.named("peer-inventory-ready").empty());
}

TEST_F(CommandsTest, CancelDownloadSaysWhetherADownloadRanUnderTheId) {
  // An id with no running download is an ordinary answer of false, not an error.
  auto idle = call("cancel_download", {{"downloadId", "t1"}});
  ASSERT_TRUE(idle.ok) << idle.value.dump();
  EXPECT_EQ(idle.value, false);
  // Registers a download by hand, so cancelling can be tested without a transfer. The flag
  // returned here is the one the command must set.
  auto [id, flag] = t.app.transfers.downloads.begin("t2");
  auto running = call("cancel_download", {{"downloadId", "t2"}});
  EXPECT_EQ(running.value, true);
  // Cancelling only raises the flag; the registration stays until end() is called with the same id
  // and flag.
  EXPECT_TRUE(flag->load());
  t.app.transfers.downloads.end(id, flag);
  // The id is accepted by download_p2p (which here has no node to run on).
  const Json peer = "0000000000000000000000000000000000000000000000000000000000000000";
  // The missing node is the only complaint, so the optional id was decoded without trouble.
  EXPECT_EQ(
      error_of("download_p2p", {{"peerIds", {peer}}, {"game", "ATS"}, {"filename", "a.scs"}, {"downloadId", "t1"}}),
      "[P2P] Node not initialized");
}

TEST_F(CommandsTest, ListPartialFilesListsThePartFilesOfTheGamesFolder) {
  // The ending .part marks an unfinished file. The listing drops it from the name and gives the
  // bytes now on disk, while the finished file next to it is left out.
  write_file(ats / "half.scs.part", std::string(3000, 'x'));
  write_file(ats / "whole.scs", "x");
  auto listed = call("list_partial_files", {{"game", "ATS"}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["name"], "half.scs");
  EXPECT_EQ(listed.value[0]["size"], 3000);
  // Nothing has counted this file's blocks yet, and the listing says so with null instead of a
  // zero that would look like a result.
  EXPECT_TRUE(listed.value[0]["good_blocks"].is_null());
  EXPECT_TRUE(listed.value[0]["total_blocks"].is_null());
  // Counted blocks show once a download or repair of this run counted them.
  t.app.transfers.parts.record("ATS", "half.scs", {0, 1, 3000});
  // The count comes from what was recorded in memory; the file on disk has not changed since the
  // first listing.
  EXPECT_EQ(call("list_partial_files", {{"game", "ATS"}}).value[0]["total_blocks"], 1);
  // A game without a folder, or no game at all, has none.
  EXPECT_EQ(call("list_partial_files", {{"game", "ETS2"}}).value, Json::array());
  // An unknown game gives an empty list and no error, so a caller cannot tell it from a game
  // without partial files.
  EXPECT_EQ(call("list_partial_files", {{"game", "nope"}}).value, Json::array());
}

TEST_F(CommandsTest, ConfigRoundTripSavePrunesAndRefreshes) {
  auto first = call("get_config");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value["ats_path"], ats.string());
  // The first call may discover folders and write the file; the second must read back the same
  // values.
  EXPECT_EQ(call("get_config").value, first.value);

  write_file(ats / "new.scs", "data");
  // The history is filed under the peer id `gone`, not the sender `x`. Nobody by that id is in the
  // friend list saved below, so the save has to remove it.
  chat_history::ChatPayload old{"x", "hi", "10:00:00", "gone"};
  ASSERT_TRUE(chat_history::append(t.app, old).ok());

  Json config = first.value;
  config["language"] = "en";
  // The id has spaces around it and the friend carries a key that is not stored, as a caller might
  // send them.
  config["friends"] = Json::array({{{"nickname", "Ana"}, {"peer_id", " ab "}, {"online", true}}});
  auto saved = call("save_config", {{"config", config}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value.is_null());

  auto reloaded = call("get_config").value;
  EXPECT_EQ(reloaded["language"], "en");
  // The id comes back trimmed, so the save cleaned it before writing.
  EXPECT_EQ(reloaded["friends"][0]["peer_id"], "ab");
  EXPECT_FALSE(fs::exists(t.config_dir() / "chats" / "gone.json"));
  // The save ran an inventory cycle: the new file is listed.
  auto files = call("list_mod_files", {{"game", "ATS"}}).value;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "new.scs");
}

TEST_F(CommandsTest, FrontendReadyRefreshesAndEmitsEachTime) {
  write_file(ats / "a.scs", "a");
  call("get_config");  // discovers the folder and writes the configuration
  // The file is already on disk but not listed: the command answers from the last inventory and
  // does not look in the folder itself.
  EXPECT_EQ(call("list_mod_files", {{"game", "ATS"}}).value, Json::array());
  // `i` is also the number of events expected so far, so the second call must announce the folder
  // again although nothing in it changed.
  for (int i = 1; i <= 2; ++i) {
    auto r = call("frontend_ready");
    EXPECT_TRUE(r.ok && r.value.is_null());
    EXPECT_EQ(t.recorder.named("mod-folder-changed").size(), static_cast<std::size_t>(i));
  }
  const auto logs = t.recorder.log_messages();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[SYS] Frontend READY. Scanning..."), 2);
  // The game is found in lower case too, while an unknown name gives an empty list at the end of
  // this test.
  auto files = call("list_mod_files", {{"game", "ats"}}).value;
  ASSERT_EQ(files.size(), 1u);
  // The entry must equal a direct scan of the same file with block hashes, so an inventory made in
  // the cheaper way without them would fail here.
  EXPECT_EQ(files[0],
            file_scanner::to_json(
                file_scanner::scan_file((ats / "a.scs").string(), file_scanner::HashMode::WithBlocks).value()));
  EXPECT_EQ(call("list_mod_files", {{"game", "X"}}).value, Json::array());
}

TEST_F(CommandsTest, DeleteFilesBulk) {
  write_file(ats / "a.scs", "a");
  write_file(ats / "c.scs", "c");
  // A folder with the name of a mod file, to check that deletion goes by what is on disk and not
  // by the ending.
  fs::create_directories(ats / "folder.scs");
  // b.scs is never created, so it stands for a file that is already gone.
  const std::string a = (ats / "a.scs").string(), b = (ats / "b.scs").string(), c = (ats / "c.scs").string(),
                    folder = (ats / "folder.scs").string();

  EXPECT_TRUE(call("delete_files_bulk", {{"paths", Json::array()}}).ok);

  // One process with a game's name blocks the whole request before anything is deleted.
  t.platform.process_names = {"bash", "AmTrucks"};
  EXPECT_EQ(error_of("delete_files_bulk", {{"paths", {a}}}), "[FS] Game is running. Blocked deletion.");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(call("is_game_running").value, true);

  t.platform.process_names = {"bash"};
  EXPECT_EQ(call("is_game_running").value, false);
  // A failure does not stop the rest: `c` comes after both bad paths and is still deleted. The
  // errors are gathered into one message in the order of the request, and the folder is reported
  // as not found and left in place.
  EXPECT_EQ(error_of("delete_files_bulk", {{"paths", {a, b, folder, c}}}),
            "[FS] Deletion Errors: " + b + ": [FS] File not found for deletion, " + folder +
                ": [FS] File not found for deletion");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(CommandsTest, VerifyFileHash) {
  write_file(ats / "v.scs", "verify me");
  const std::string path = (ats / "v.scs").string();
  // The expected hash is computed from the same bytes in memory, so the test needs no fixed digest
  // and also checks that hashing a file agrees with hashing its content.
  const std::string hash = file_scanner::hash_bytes("verify me");
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The same
  // hash in capitals must not match, as the comparison is exact.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  EXPECT_EQ(call("verify_file_hash", {{"path", path}, {"expectedHash", hash}}).value, true);
  EXPECT_EQ(call("verify_file_hash", {{"path", path}, {"expectedHash", upper}}).value, false);
  // ENOENT on Linux, ERROR_FILE_NOT_FOUND on Windows: both 2, with the
  // system's own text.
  EXPECT_EQ(error_of("verify_file_hash", {{"path", (ats / "missing.scs").string()}, {"expectedHash", hash}}),
            file_io::error_text(2));
#ifndef _WIN32
  EXPECT_EQ(file_io::error_text(2), "No such file or directory (os error 2)");
#endif
  // A path that cannot be hashed is an error, which keeps it apart from the answer false for a
  // file with another hash.
  EXPECT_FALSE(call("verify_file_hash", {{"path", ats.string()}, {"expectedHash", hash}}).ok);
}

TEST_F(CommandsTest, ChatHistoryCommands) {
  // Two peers mean two files; the earlier time must put this record first in the merged list.
  ASSERT_TRUE(chat_history::append(t.app, {"peerB", "b", "08:59:59", "peerB"}).ok());
  ASSERT_TRUE(chat_history::append(t.app, {"YO|me", "a", "09:00:00", "peerA"}).ok());
  auto history = call("get_chat_history").value;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["message"], "b");
  // Comparing the compact text fixes the order of the keys as well as the values, and shows that a
  // bar in the sender is kept.
  EXPECT_EQ(to_compact(history[1]), R"({"sender":"YO|me","message":"a","timestamp":"09:00:00","peer_id":"peerA"})");
  EXPECT_TRUE(call("clear_chat_history").value.is_null());
  EXPECT_EQ(call("get_chat_history").value, Json::array());
}

TEST_F(CommandsTest, OpenConfigFolderUsesThePathOpener) {
  EXPECT_TRUE(call("open_config_folder").ok);
  ASSERT_EQ(t.platform.opened.size(), 1u);
  EXPECT_EQ(t.platform.opened[0], t.config_dir().string());
  // The opener's error must reach the caller word for word.
  t.platform.open_error = "[SYS] Cannot open path: no handler";
  EXPECT_EQ(error_of("open_config_folder"), "[SYS] Cannot open path: no handler");
}

TEST_F(CommandsTest, WatcherPathsAcceptEmptyAndMissingFolders) {
  // A game without a folder has an empty path, so a list of nothing but empty paths has to
  // succeed.
  EXPECT_TRUE(call("update_watcher_paths", {{"paths", {"", ""}}}).ok);
  EXPECT_TRUE(call("update_watcher_paths", {{"paths", {(t.home.path() / "nope").string(), ats.string()}}}).ok);
  const auto logs = t.recorder.log_messages();
  // The missing folder did not stop the existing one after it from being watched, and that one was
  // announced once.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[WATCHER] Monitoring: " + ats.string()), 1);
  // From here on the watcher cannot be created, and the command must report that instead of
  // claiming success.
  t.platform.fail_notifier = true;
  EXPECT_EQ(error_of("update_watcher_paths", {{"paths", {ats.string()}}}), "[SYS] Watcher restart failed");
}

}  // namespace
}  // namespace kalvreth
