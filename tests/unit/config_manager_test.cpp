// The configuration store: the file format byte for byte, the load fallback
// chain, discovery of the game folders, the folder rules, saving with backup,
// peer-id trimming and chat pruning.
#include "services/config_manager.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "common/file_io.hpp"
#include "services/logger.hpp"
#include "support/fuzz.hpp"
#include "support/test_app.hpp"

namespace kalvreth::config_manager {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

// The exact text the serialiser must produce: two-space indent, this order of keys and no line
// break at the end. In the raw string each pair of backslashes is JSON's escape for one. The
// random damage test starts from it too.
const std::string EXAMPLE = R"({
  "local_peer_id": "",
  "ats_path": "D:\\Mods\\ATS",
  "ets2_path": "",
  "friends": [
    {
      "nickname": "Ana",
      "peer_id": "0f3a"
    }
  ],
  "blacklist": [],
  "ignored_files": [],
  "friends_only": true,
  "language": "es"
})";

TEST(ConfigFormat, ExampleRoundTripsByteForByte) {
  auto parsed = parse(EXAMPLE);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The escaped pair was read as a single backslash, which the C++ literal here has to double
  // again.
  EXPECT_EQ(parsed->ats_path, "D:\\Mods\\ATS");
  ASSERT_EQ(parsed->friends.size(), 1u);
  EXPECT_EQ(parsed->friends[0], (Friend{"Ana", "0f3a"}));
  // Equal bytes also mean that the optional network keys, absent from the example, are not added
  // on writing.
  EXPECT_EQ(serialise(parsed.value()), EXAMPLE);
}

TEST(ConfigFormat, ReaderRules) {
  // The last field has two uses: the expected language when the text parses, and the exact error
  // when it does not.
  struct Case {
    std::string text;
    bool parses;
    std::string error_or_language;
  };
  // Five of the six required keys. `ignored_files` is left out so that the cases can add it, or
  // omit it to get the error.
  const std::string base = R"("local_peer_id":"","ats_path":"","ets2_path":"","friends":[],"blacklist":[])";
  const std::vector<Case> cases = {
      {"{" + base + R"(,"ignored_files":[]})", true, "es"},
      {"{" + base + R"(,"ignored_files":[],"language":"pt","extra":1})", true, "pt"},
      {"{" + base + "}", false, "missing field `ignored_files`"},
      {R"({"ats_path":"","ets2_path":"","friends":[],"blacklist":[],"ignored_files":[]})", false,
       "missing field `local_peer_id`"},
      {"{" + base + R"(,"ignored_files":[],"friends_only":"yes"})", false,
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"local_peer_id":"","ats_path":5,"ets2_path":"","friends":[],"blacklist":[],"ignored_files":[]})", false,
       "invalid type: integer `5`, expected a string"},
      {R"({"local_peer_id":"","ats_path":"","ets2_path":"","friends":[{"nickname":"a"}],"blacklist":[],"ignored_files":[]})",
       false, "missing field `peer_id`"},
      {"[]", false, "invalid type: sequence, expected struct Config"},
      {"{\"local_peer_id\": ", false, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.ok(), c.parses) << c.text;
    if (r.ok()) {
      // Neither text that parses sets `friends_only`, so this checks its default. The first one
      // also leaves out the language and must get "es".
      EXPECT_TRUE(r->friends_only) << c.text;
      EXPECT_EQ(r->language, c.error_or_language) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.error_or_language) << c.text;
    }
  }
}

TEST(ConfigFormat, NetworkKeysAndUnknownKeysAreKeptAsTheyAre) {
  const std::string base =
      R"("local_peer_id":"","ats_path":"","ets2_path":"","friends":[],"blacklist":[],"ignored_files":[])";
  struct Case {
    const char* label;
    std::string keys;  // added to the base
  };
  // A network key of the wrong type must not make the configuration unreadable, unlike a wrong
  // type in one of the basic keys.
  const Case cases[] = {
      {"absent", ""},
      {"empty bootstrap list (no DHT)", R"(,"dht_bootstrap_nodes":[])"},
      {"lab bootstrap and relays",
       R"(,"dht_bootstrap_nodes":["10.0.0.1:6881"],"relay_servers":[")" + std::string(64, 'a') +
           R"(@10.0.0.2:3478"],"relay_for_friends":false)"},
      {"a key of a newer version", R"(,"future_key":{"x":[1,2]})"},
      {"a network key of the wrong type", R"(,"relay_for_friends":"yes")"},
  };
  for (const auto& c : cases) {
    auto r = parse("{" + base + c.keys + "}");
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    // What was there comes back, and nothing more.
    const Json written = to_json(r.value());
    const Json read = Json::parse("{" + base + c.keys + "}");
    // Each key that was read must be there with the same value; at() throws if one was lost.
    for (const auto& [key, value] : read.items()) EXPECT_EQ(written.at(key), value) << c.label << " " << key;
    // The count catches keys that were added. With no extra keys, 6 are read and 8 written.
    EXPECT_EQ(written.size(), read.size() + 2) << c.label;  // friends_only and language are always written
    EXPECT_TRUE(parse(serialise(r.value())).ok()) << c.label;
  }
  auto lab = parse("{" + base + R"(,"dht_bootstrap_nodes":["10.0.0.1:6881"],"relay_for_friends":false})");
  ASSERT_TRUE(lab.ok());
  EXPECT_EQ(lab->dht_bootstrap_nodes, std::vector<std::string>{"10.0.0.1:6881"});
  EXPECT_EQ(lab->relay_for_friends, false);
  // An absent list stays unset and does not become an empty one; the two differ, since an empty
  // bootstrap list means no DHT.
  EXPECT_FALSE(lab->relay_servers.has_value());
}

TEST(ConfigFormat, FriendsKeepOnlyTheirTwoKeys) {
  // Unknown keys are kept at the top level but dropped inside a friend, so `online` and `color`
  // must not come back.
  auto r = parse(R"({"local_peer_id":"","ats_path":"","ets2_path":"",
    "friends":[{"nickname":"Ana","peer_id":"ab","online":true,"color":"#fff"}],"blacklist":[],"ignored_files":[]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_compact(to_json(r.value())["friends"]), R"([{"nickname":"Ana","peer_id":"ab"}])");
}

// Random damage to a valid file: the reader answers a value or an error and
// never throws, and whatever parses serialises again.
TEST(ConfigFormat, RandomDamageNeverThrows) {
  std::mt19937 gen(testing::fuzz_seed(7));
  const std::size_t rounds = testing::fuzz_rounds(3000);
  for (std::size_t round = 0; round < rounds; ++round) {
    std::string text = EXAMPLE;
    // One to four edits leave the text close to valid, which takes the reader further than pure
    // noise would.
    const int edits = 1 + static_cast<int>(gen() % 4);
    // An erase can remove the last of the text. The loop must stop then, because the next line
    // would divide by a size of zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = gen() % text.size();
      switch (gen() % 3) {
        case 0:
          text[at] = static_cast<char>(gen());
          break;
        case 1:
          // `at` lies inside the text, so the call is valid, and a count that runs past the end is
          // cut short by erase.
          text.erase(at, 1 + gen() % 8);
          break;
        default:
          text.insert(at, 1, "{}[]\",:0\xff"[gen() % 11]);
          break;
      }
    }
    Result<Config> parsed = Error{""};
    ASSERT_NO_THROW(parsed = parse(text)) << text;
    if (parsed.ok()) {
      // What was accepted must be readable again after writing. Equality is not asked for, since
      // damaged text can parse and still be written differently.
      EXPECT_TRUE(parse(serialise(parsed.value())).ok());
    }
  }
}

TEST(ConfigFolder, RulesInOrder) {
  TestApp t;
  // With no marker file and no fixed folder, the per-user data folder is used.
  EXPECT_EQ(config_dir(t.app), t.home.path() / "data" / "com.quarvelund.kalvreth");

  // The presence of the marker next to the program is enough; it is empty, so its content plays no
  // part.
  write_file(t.home.path() / "bin" / "portable.txt", "");
  EXPECT_EQ(config_dir(t.app), t.home.path() / "bin");

  // The marker has to go before the data folder is taken away, or the portable rule would still
  // answer and the last resort, the current folder, would not be reached.
  fs::remove(t.home.path() / "bin" / "portable.txt");
  t.platform.app_data.reset();
  EXPECT_EQ(config_dir(t.app), fs::path("."));

  t.app.fixed_config_dir = t.home.path() / "fixed";
  EXPECT_EQ(config_dir(t.app), t.home.path() / "fixed");
}

TEST(LoadConfig, FreshInstallDiscoversBothGamesAndWritesTheFile) {
  TestApp t;
  fs::create_directories(t.home.path() / "docs" / "American Truck Simulator" / "mod");
  // ETS2 only exists as a native Linux game data folder: the second candidate.
  fs::create_directories(t.home.path() / "data" / "Euro Truck Simulator 2" / "mod");

  const Config c = load_config(t.app);
  // Each game is searched for separately, so one can be found under the documents and the other
  // under the data folder.
  EXPECT_EQ(c.ats_path, (t.home.path() / "docs" / "American Truck Simulator" / "mod").string());
  EXPECT_EQ(c.ets2_path, (t.home.path() / "data" / "Euro Truck Simulator 2" / "mod").string());
  EXPECT_TRUE(c.friends_only);
  EXPECT_EQ(c.language, "es");
  // Loading also writes: the first load leaves a complete file that holds the discovered paths.
  EXPECT_EQ(read_file(t.config_dir() / "kalvreth_config.json"), serialise(c));
}

TEST(LoadConfig, DocumentsFolderWinsOverNativeGameFolder) {
  TestApp t;
  // Both candidates exist, so the result depends only on the order in which they are tried.
  fs::create_directories(t.home.path() / "docs" / "Euro Truck Simulator 2" / "mod");
  fs::create_directories(t.home.path() / "data" / "Euro Truck Simulator 2" / "mod");
  EXPECT_EQ(load_config(t.app).ets2_path, (t.home.path() / "docs" / "Euro Truck Simulator 2" / "mod").string());
}

TEST(LoadConfig, FallbackChain) {
  Config stored;
  stored.ats_path = "/games/ats";
  stored.friends = {{"Ana", "aa"}};
  const std::string good = serialise(stored);
  // The backup differs from the file in one path, which tells where the loaded values came from.
  Config from_backup = stored;
  from_backup.ats_path = "/from/backup";
  const std::string backup_text = serialise(from_backup);

  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> backup;
    std::string expected_ats;
    // What the configuration file holds afterwards (nullopt: must not exist).
    std::optional<std::string> file_after;
  };
  // The backup is used only when the file is missing. A file that is there but empty or damaged
  // gives defaults, even with a good backup beside it, and is left untouched. When the file is
  // missing, it is written: from the backup if that is readable, otherwise with defaults.
  const std::vector<Case> cases = {
      {"good file", good, backup_text, "/games/ats", good},
      {"missing file, backup present", std::nullopt, backup_text, "/from/backup", backup_text},
      {"missing file, no backup", std::nullopt, std::nullopt, "", serialise(Config{})},
      {"empty file", "", backup_text, "", ""},
      {"not JSON", "garbage{", backup_text, "", "garbage{"},
      {"truncated", good.substr(0, good.size() / 2), std::nullopt, "", good.substr(0, good.size() / 2)},
      {"wrong types", R"({"local_peer_id":1})", std::nullopt, "", R"({"local_peer_id":1})"},
      {"backup empty", std::nullopt, "", "", serialise(Config{})},
  };
  for (const auto& c : cases) {
    // A new application for each case, so no file is carried over. It has no game folders either,
    // so an empty path stays empty and the expected values hold.
    TestApp t;
    fs::create_directories(t.config_dir());
    // An unset value leaves the file absent, while an empty text creates an empty file; the cases
    // rely on the difference.
    if (c.file) write_file(t.config_dir() / "kalvreth_config.json", *c.file);
    if (c.backup) write_file(t.config_dir() / "kalvreth_config.bak", *c.backup);
    const Config loaded = load_config(t.app);
    EXPECT_EQ(loaded.ats_path, c.expected_ats) << c.what;
    ASSERT_TRUE(c.file_after.has_value());
    EXPECT_EQ(read_file(t.config_dir() / "kalvreth_config.json"), *c.file_after) << c.what;
  }
}

TEST(LoadConfig, OnlyEmptyPathsAreFilledByDiscovery) {
  TestApp t;
  fs::create_directories(t.home.path() / "docs" / "American Truck Simulator" / "mod");
  fs::create_directories(t.home.path() / "docs" / "Euro Truck Simulator 2" / "mod");
  Config c;
  // A path that no longer exists is still the user's choice: it is kept, although the real ATS
  // folder could be discovered.
  c.ats_path = "/no/longer/there";
  ASSERT_TRUE(save_config(t.app, c).ok());
  const Config loaded = load_config(t.app);
  EXPECT_EQ(loaded.ats_path, "/no/longer/there");
  EXPECT_EQ(loaded.ets2_path, (t.home.path() / "docs" / "Euro Truck Simulator 2" / "mod").string());
  // The filled path was saved.
  EXPECT_EQ(parse(read_file(t.config_dir() / "kalvreth_config.json"))->ets2_path, loaded.ets2_path);
}

TEST(SaveConfig, TrimsPeerIdsKeepsNicknamesAndBacksUpThePreviousFile) {
  TestApp t;
  // Two saves are needed, since the first has no earlier file to back up. The language sets the
  // two apart.
  Config first;
  first.language = "en";
  ASSERT_TRUE(save_config(t.app, first).ok());

  Config second;
  // The tab and the line break count as space around the id. The spaces around the nickname belong
  // to it and stay.
  second.friends = {{"  Ana ", " \t0f3a\n"}};
  second.blacklist = {{"Bad", "  dead  "}};
  ASSERT_TRUE(save_config(t.app, second).ok());

  const Config saved = parse(read_file(t.config_dir() / "kalvreth_config.json")).value();
  EXPECT_EQ(saved.friends[0], (Friend{"  Ana ", "0f3a"}));
  EXPECT_EQ(saved.blacklist[0], (Friend{"Bad", "dead"}));
  // The backup is the earlier file exactly as it was, not the configuration just saved.
  EXPECT_EQ(read_file(t.config_dir() / "kalvreth_config.bak"), serialise(first));
  EXPECT_FALSE(fs::exists(t.config_dir() / "kalvreth_config.tmp"));
}

TEST(SaveConfig, FailedWriteReportsTheSystemTextAndKeepsTheOldFile) {
  TestApp t;
  ASSERT_TRUE(save_config(t.app, Config{}).ok());
  const std::string before = read_file(t.config_dir() / "kalvreth_config.json");
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(t.config_dir() / "kalvreth_config.tmp");
  Config changed;
  changed.language = "pt";
  auto r = save_config(t.app, changed);
  ASSERT_FALSE(r.ok());
#ifdef _WIN32
  EXPECT_EQ(r.error(), file_io::error_text(5));  // ERROR_ACCESS_DENIED: a folder is not deleted as a file
#else
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
#endif
  // The failure came at the temporary file, so the configuration was never half written and the
  // user keeps the last good one.
  EXPECT_EQ(read_file(t.config_dir() / "kalvreth_config.json"), before);
}

TEST(SaveConfig, OverlappingSavesNeverLeaveABrokenFile) {
  TestApp t;
  std::vector<std::thread> writers;
  // Failures are counted across threads, so the counter is atomic, and the check waits until all
  // writers have finished.
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        Config c;
        c.local_peer_id = std::to_string(w) + "-" + std::to_string(i);
        // The writers produce texts of very different length, with 0, 50, 100 or 150 entries of 40
        // characters. If two saves mixed, a short text over a long one would leave a tail that
        // does not parse.
        c.ignored_files.assign(static_cast<std::size_t>(w * 50), std::string(40, 'x'));
        if (!save_config(t.app, c).ok()) ++failures;
      }
    });
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which save came last is open, so only the file being whole is checked.
  EXPECT_TRUE(parse(read_file(t.config_dir() / "kalvreth_config.json")).ok());
}

TEST(PruneChats, KeepsFriendsAndBlacklistedPeersOnly) {
  TestApp t;
  const fs::path chats = chats_dir(t.app);
  // One id for each outcome: a friend, a blocked peer, someone in neither list, and the friend's
  // id with a space in front.
  for (const char* id : {"friend1", "banned1", "stranger", " friend1"})
    write_file(chats / (std::string(id) + ".json"), "[]");
  Config c;
  c.friends = {{"F", "friend1"}};
  c.blacklist = {{"B", "banned1"}};
  prune_chat_histories(t.app, c);
  EXPECT_TRUE(fs::exists(chats / "friend1.json"));
  EXPECT_TRUE(fs::exists(chats / "banned1.json"));
  EXPECT_FALSE(fs::exists(chats / "stranger.json"));
  // Compared exactly as given: a differently spaced id is another peer.
  EXPECT_FALSE(fs::exists(chats / " friend1.json"));
}

// ---- who may read the configuration folder
// POSIX modes; the owner-only DACL of Windows is checked in file_io_test.
#ifndef _WIN32

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so that a failed lstat gives mode 0, which matches none of the expected modes.
  struct stat st {};
  // lstat looks at a link itself and not at its target. The mask on the return drops the file type
  // and keeps the permission bits, so results compare directly with values such as 0600.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The friend list, the log and the chats are the user's alone.
TEST(ConfigFolderModes, AFreshFolderAndItsFilesAreTheOwnersAlone) {
  TestApp t;
  ::umask(022);
  // With the mask set above, plain creation would give 0755 for folders and 0644 for files, so the
  // tighter modes below have to come from the program's own code.
  protect_config_folder(t.app);
  const fs::path dir = t.config_dir();
  ASSERT_TRUE(fs::is_directory(dir));
  Config c = load_config(t.app);  // writes the file
  c.language = "en";
  // The load already wrote a file, so this save has something to copy into the backup, whose mode
  // is checked too.
  ASSERT_TRUE(save_config(t.app, c).ok());  // and its backup
  // Writes the first log line, so that the log file exists when its mode is read.
  logger::info(t.app, "a line");
  (void)chats_dir(t.app);
  struct Case {
    fs::path path;
    mode_t mode;
  };
  const Case cases[] = {
      {dir, 0700},
      {dir / CONFIG_FILE_NAME, 0600},
      {dir / BACKUP_FILE_NAME, 0600},
      {dir / logger::LOG_FILE_NAME, 0600},
      {dir / "chats", 0700},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
}

TEST(ConfigFolderModes, LooserModesAreTightenedAtStart) {
  struct Case {
    const char* label;
    // A function, because the choice has to be applied to the application made inside the loop,
    // one for each case.
    std::function<void(TestApp&)> where;  // chooses the configuration folder
    mode_t folder_after;
  };
  // Only the per-user folder becomes private itself. The other two may hold things that are not
  // the program's, so they keep 0755 while the program's files and the chats folder inside them
  // are still tightened.
  const Case cases[] = {
      {"per-user folder", [](TestApp&) {}, 0700},
      // Portable mode: the folder is the program's own; only our files in it
      // are ours to tighten.
      {"portable", [](TestApp& t) { write_file(t.home.path() / "bin" / "portable.txt", ""); }, 0755},
      {"folder given on the command line",
       [](TestApp& t) {
         t.app.fixed_config_dir = t.home.path() / "given";
         fs::create_directories(*t.app.fixed_config_dir);
       },
       0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestApp t;
    // Must run before config_dir() is asked, as it decides which rule answers.
    c.where(t);
    const fs::path dir = config_dir(t.app);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // The modes are set explicitly after writing, so the loose starting point does not depend on
    // the process's mask.
    for (const auto name : {CONFIG_FILE_NAME, BACKUP_FILE_NAME, TEMP_FILE_NAME, logger::LOG_FILE_NAME}) {
      write_file(dir / name, "x");
      ::chmod((dir / name).c_str(), 0644);
    }
    fs::create_directories(dir / "chats");
    ::chmod((dir / "chats").c_str(), 0755);
    // A file of ours that is a link: what it points to is left alone.
    write_file(t.home.path() / "elsewhere", "y");
    ::chmod((t.home.path() / "elsewhere").c_str(), 0644);
    // The ordinary file goes first, because create_symlink fails when the name is taken.
    fs::remove(dir / TEMP_FILE_NAME);
    fs::create_symlink(t.home.path() / "elsewhere", dir / TEMP_FILE_NAME);

    protect_config_folder(t.app);

    EXPECT_EQ(mode_of(dir), c.folder_after);
    for (const auto name : {CONFIG_FILE_NAME, BACKUP_FILE_NAME, logger::LOG_FILE_NAME}) {
      EXPECT_EQ(mode_of(dir / name), 0600) << name;
    }
    EXPECT_EQ(mode_of(dir / "chats"), 0700);
    // chmod follows links, so tightening the temporary name without checking for one would have
    // turned this file to 0600.
    EXPECT_EQ(mode_of(t.home.path() / "elsewhere"), 0644);
    // The next save writes the file owner-only again, whatever it was.
    ::chmod((dir / CONFIG_FILE_NAME).c_str(), 0644);
    // Saving goes through the temporary name, where the link still stands, and must leave both the
    // file and its backup owner-only.
    ASSERT_TRUE(save_config(t.app, Config{}).ok());
    EXPECT_EQ(mode_of(dir / CONFIG_FILE_NAME), 0600);
    EXPECT_EQ(mode_of(dir / BACKUP_FILE_NAME), 0600);
    // The link in the temporary file's place was replaced, not written through.
    EXPECT_EQ(read_file(t.home.path() / "elsewhere"), "y");
  }
}

#endif

// Hard cases for the configuration reader, kept beside the random loop.
TEST(ConfigFormat, HardCases) {
  // The first two nest 100,000 levels deep, which a reader that recurses without limit could not
  // survive. The rest cover a number as a peer id, half a surrogate pair and a null in a list of
  // texts, a byte order mark before an object without fields, and no text at all.
  const std::vector<std::string> cases = {
      std::string(100000, '['),
      std::string(100000, '{'),
      R"({"local_peer_id":"","ats_path":"","ets2_path":"","friends":[{"nickname":"a","peer_id":1}],)"
      R"("blacklist":[],"ignored_files":[]})",
      R"({"local_peer_id":"\u0000","ats_path":"\ud800","ets2_path":"","friends":[],"blacklist":[],)"
      R"("ignored_files":[null]})",
      "\xEF\xBB\xBF{}",
      "",
  };
  for (const auto& text : cases) {
    Result<Config> parsed = Error{""};
    // Only the first 80 characters go into a failure message, since the nested cases are 100,000
    // long.
    ASSERT_NO_THROW(parsed = parse(text)) << text.substr(0, 80);
    // Not throwing is not enough: every one of these has to be refused with an error.
    EXPECT_FALSE(parsed.ok()) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace kalvreth::config_manager
