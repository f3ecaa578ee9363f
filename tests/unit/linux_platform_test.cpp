// Tests of the Linux platform: XDG folders, child processes, the /proc process
// list, the inotify folder notifier and the path opener.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/linux_parts.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. Child passes it to posix_spawn so that its process
// inherits the test's environment.
extern char** environ;

namespace kalvreth::platform {
namespace {

namespace fs = std::filesystem;
using kalvreth::testing::read_file;
using kalvreth::testing::TempDir;
using kalvreth::testing::write_file;

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The old value is saved on the first call for a name only. A fixture may clear a variable and
  // its test set it again; saving twice would then restore the fixture's value instead of the
  // original one.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string because a later setenv may invalidate the pointer that getenv
      // returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // No value removes the variable, while an empty string sets it to empty; the tests need both
    // states.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // Original value by variable name; nullopt means that the variable was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Home folder of the current user from the password database, without looking at HOME. A missing
// entry and an empty folder field both give nullopt.
std::optional<fs::path> password_home() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
  return fs::path(entry->pw_dir);
}

// ---------------------------------------------------------------- known folders

TEST(LinuxKnownFolders, DataHome) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"/srv/data", "/home/ana", "/srv/data"},                   // set and absolute: used
      {std::nullopt, "/home/ana", "/home/ana/.local/share"},     // unset: the default below HOME
      {"", "/home/ana", "/home/ana/.local/share"},               // empty counts as unset
      {"relative/data", "/home/ana", "/home/ana/.local/share"},  // relative is invalid
      {"/srv/data", std::nullopt, "/srv/data"},                  // no HOME needed
  };
  // Created once, before any case changes the environment, so the folders must be looked up at
  // each call and not when the platform is built.
  auto platform = make_native_platform();
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original environment.
    EnvGuard env;
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    const std::string label = c.xdg_data_home.value_or("<unset>") + " / " + c.home.value_or("<unset>");
    EXPECT_EQ(platform->roaming_app_data(), std::optional<fs::path>(c.expected)) << label;
    EXPECT_EQ(platform->extra_game_data_roots(), std::vector<fs::path>{c.expected}) << label;
  }
}

TEST(LinuxKnownFolders, WithoutHomeTheUserDatabaseGivesTheHome) {
  const auto home = password_home();
  if (!home) GTEST_SKIP() << "this user has no home in the password database";
  EnvGuard env;
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  env.set("XDG_DOCUMENTS_DIR", std::nullopt);
  // Points at a folder that does not exist, so the user's real user-dirs.dirs cannot change the
  // documents folder expected below.
  env.set("XDG_CONFIG_HOME", "/nonexistent-kalvreth-config");
  auto platform = make_native_platform();
  EXPECT_EQ(platform->roaming_app_data(), std::optional<fs::path>(*home / ".local/share"));
  EXPECT_EQ(platform->documents(), std::optional<fs::path>(*home / "Documents"));
}

// Gives each test an empty home folder with both XDG variables cleared, so the settings of the
// person running the tests have no effect. env_ is declared after home_ and so destroyed first:
// HOME is restored before the temporary folder goes away.
class LinuxDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.str());
    env_.set("XDG_DOCUMENTS_DIR", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }
  std::optional<fs::path> documents() { return make_native_platform()->documents(); }

  TempDir home_;
  EnvGuard env_;
};

TEST_F(LinuxDocumentsTest, EnvironmentVariableWins) {
  fs::create_directories(home_ / ".config");
  // A valid entry that would give another folder, so the test shows that the variable takes
  // precedence and not just that it is read.
  write_file(home_ / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromFile\"\n");
  env_.set("XDG_DOCUMENTS_DIR", "/srv/docs");
  EXPECT_EQ(documents(), std::optional<fs::path>("/srv/docs"));
}

TEST_F(LinuxDocumentsTest, UserDirsFileInDefaultConfigFolder) {
  fs::create_directories(home_ / ".config");
  // The wanted line stands between other entries, one of them with UTF-8 bytes, and must be found
  // by its name. The escape \xba ends before the s, which is not a hex digit.
  write_file(home_ / ".config/user-dirs.dirs",
             "# This file is written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
             "XDG_MUSIC_DIR=\"$HOME/M\xc3\xbasica\"\n");
  EXPECT_EQ(documents(), std::optional<fs::path>(home_ / "Documentos"));
}

TEST_F(LinuxDocumentsTest, UserDirsFileInXdgConfigHome) {
  TempDir config;
  write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/mnt/shared/Docs\"\n");
  // A file in the default place must not be read when XDG_CONFIG_HOME is set.
  fs::create_directories(home_ / ".config");
  write_file(home_ / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Wrong\"\n");
  env_.set("XDG_CONFIG_HOME", config.str());
  EXPECT_EQ(documents(), std::optional<fs::path>("/mnt/shared/Docs"));
}

TEST_F(LinuxDocumentsTest, DefaultWithoutFileOrWithoutDocumentsLine) {
  // Checked twice: first with no file at all, then with a file that names other folders but not
  // this one.
  EXPECT_EQ(documents(), std::optional<fs::path>(home_ / "Documents"));
  fs::create_directories(home_ / ".config");
  write_file(home_ / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_EQ(documents(), std::optional<fs::path>(home_ / "Documents"));
}

// Calls the parser directly with a fixed home, so neither files nor the environment matter. With
// /home/ana as home, "$HOME/My Docs" gives /home/ana/My Docs, and of two valid lines the last
// wins: A then B gives /home/ana/B. Values that are relative, unquoted or lack the closing quote
// give nothing, as do commented lines and longer names such as XDG_DOCUMENTS_DIRX.
TEST(LinuxUserDirsParser, Lines) {
  struct Case {
    std::string text;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/ana/Documents"},
      {"  XDG_DOCUMENTS_DIR = \"$HOME/My Docs\"", "/home/ana/My Docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/ana"},
      {"XDG_DOCUMENTS_DIR=\"/data/docs\"\n", "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/say \\\"hi\\\"\"\n", "/home/ana/say \"hi\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "/home/ana/B"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", std::nullopt},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIRX=\"$HOME/Other\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linux_impl::parse_user_dirs_documents(c.text, "/home/ana"), c.expected) << c.text;
}

TEST(LinuxKnownFolders, ExecutableDirHoldsThisTest) {
  auto dir = make_native_platform()->executable_dir();
  ASSERT_TRUE(dir.has_value());
  // A glibc variable holding argv[0], which may be a relative path. fs::equivalent compares the
  // files themselves, so a different spelling of the same path still matches.
  const fs::path self = program_invocation_name;
  EXPECT_TRUE(fs::equivalent(*dir / self.filename(), self)) << *dir;
}

// ---------------------------------------------------------------- child processes

TEST(LinuxProcessRunner, ArgumentsReachTheProgramUnchanged) {
  auto platform = make_native_platform();
  // No shell sees the arguments: spaces, quotes, $ and ; arrive as written.
  auto result = platform->process_runner().run("printf", {"%s|", "a b", "$HOME", "c;d", "\"q\""});
  ASSERT_TRUE(result.ok()) << result.error();
  // printf repeats its format while arguments remain, so "%s|" prints each of the four followed by
  // a bar. An argument that was split or expanded would change the number or content of the
  // fields.
  EXPECT_EQ(result->standard_output, "a b|$HOME|c;d|\"q\"|");
  EXPECT_EQ(result->exit_code, 0);
}

// Checks what counts as a result: a program that ran gives ok() even when it exits with 7. Death
// by a signal is reported the way shells do, as 128 plus the signal number, so SIGTERM (15) gives
// 143. The cat case would wait for input if it inherited the test's standard input.
TEST(LinuxProcessRunner, OutputAndExitCodes) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"echo", {"hello", "world"}, "hello world\n", 0},
      {"sh", {"-c", "echo partial; exit 7"}, "partial\n", 7},
      {"sh", {"-c", "echo out; echo err >&2"}, "out\n", 0},  // error output is not captured
      {"cat", {}, "", 0},                                    // standard input is empty, not ours
      {"sh", {"-c", "kill -TERM $$"}, "", 128 + SIGTERM},
  };
  auto platform = make_native_platform();
  for (const auto& c : cases) {
    auto result = platform->process_runner().run(c.program, c.args);
    ASSERT_TRUE(result.ok()) << c.program << ": " << result.error();
    EXPECT_EQ(result->standard_output, c.output) << c.program;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.program;
  }
}

TEST(LinuxProcessRunner, OutputLargerThanThePipeIsReadCompletely) {
  // 3,000,000 bytes are far more than a Linux pipe holds by default (64 KiB). The child blocks on
  // a full pipe, so a runner that waited for its exit before reading would hang. Random data also
  // contains zero bytes, which must not end the output early.
  auto result = make_native_platform()->process_runner().run("head", {"-c", "3000000", "/dev/urandom"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->standard_output.size(), 3000000u);
  EXPECT_EQ(result->exit_code, 0);
}

// A program that cannot be started gives an error with the system's text, not a result with an
// exit code. The two cases are a name that is not found and a file that exists but lacks execute
// permission.
TEST(LinuxProcessRunner, MissingProgramGivesTheSystemText) {
  auto result = make_native_platform()->process_runner().run("kalvreth-no-such-program", {"x"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory");

  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  result = make_native_platform()->process_runner().run((dir / "not-executable").string(), {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Permission denied");
}

// ---------------------------------------------------------------- process list

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// posix_spawn returns once the child has left our memory, a moment before the
// kernel has set its new name and command line; so look until the name shows
// up, with a deadline against a hang.
bool eventually_listed(Platform& platform, const std::string& name, std::vector<std::string>* names_out = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto names = platform.running_process_names();
    const bool found = contains(names, name);
    if (names_out) *names_out = std::move(names);
    if (found || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child process that is killed and reaped when the test ends.
class Child {
 public:
  // The program path and argv are separate, so a test can start one file under another argv[0].
  // posix_spawn wants a null-terminated array of char*, and raw points into the strings of argv,
  // which live until the constructor ends.
  Child(const std::string& program, std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    rc_ = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, raw.data(), environ);
  }
  ~Child() {
    // Without a started child pid_ may still be 0, and kill(0, SIGKILL) would hit the whole
    // process group, the test included.
    if (rc_ != 0) return;
    ::kill(pid_, SIGKILL);
    // The wait reaps the child; a killed process that nobody waits for stays in /proc as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return rc_ == 0; }

 private:
  pid_t pid_ = 0;
  int rc_ = -1;
};

TEST(LinuxProcessList, SeesAProgramByItsFileName) {
  TempDir dir;
  // The name has 15 characters, exactly what the kernel keeps of a process name in comm, so it is
  // not cut.
  const fs::path game = dir / "eurotrucks2.exe";
  // A renamed copy of sleep gives a real process with the game's file name.
  fs::copy_file("/bin/sleep", game);
  fs::permissions(game, fs::perms::owner_all);
  auto platform = make_native_platform();
  // With such a process already running, the test would pass without ever seeing its own child.
  if (contains(platform->running_process_names(), "eurotrucks2.exe")) GTEST_SKIP() << "a process has that name already";

  Child child(game.string(), {game.string(), "60"});
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(eventually_listed(*platform, "eurotrucks2.exe"));
}

TEST(LinuxProcessList, SeesAWindowsProgramPathInArgvZero) {
  auto platform = make_native_platform();
  if (contains(platform->running_process_names(), "amtrucks.exe")) GTEST_SKIP() << "a process has that name already";

  // Its comm stays "sleep": only argv[0] names the game.
  Child child("/bin/sleep", {"Z:\\x\\amtrucks.exe", "60"});
  ASSERT_TRUE(child.started());
  std::vector<std::string> names;
  EXPECT_TRUE(eventually_listed(*platform, "amtrucks.exe", &names));
  // Just the part after the last backslash is listed, not the full Windows path.
  EXPECT_FALSE(contains(names, "Z:\\x\\amtrucks.exe"));
}

// Builds a small imitation of /proc, so that processes which are hard to produce on demand can be
// tested. Each numbered folder can add its comm and the file name of its first argument.
TEST(LinuxProcessList, ReadsCommAndArgvZeroOfAProcTree) {
  TempDir proc;
  // nullopt leaves the file out, as for a process that has ended; an empty string creates an empty
  // file, as for a kernel thread.
  auto add = [&](const std::string& pid, std::optional<std::string> comm, std::optional<std::string> cmdline) {
    fs::create_directory(proc / pid);
    if (comm) write_file(proc / pid / "comm", *comm);
    if (cmdline) write_file(proc / pid / "cmdline", *cmdline);
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes that separate arguments; as a plain literal the text would
  // end at the first one. Only the first argument counts, so this gives "systemd" and "init" but
  // not "splash".
  add("1", "systemd\n", "/sbin/init\0splash\0"s);
  // comm and argv[0] give the same name here, and it is expected once.
  add("42", "eurotrucks2.exe\n", "Z:\\games\\bin\\win_x64\\eurotrucks2.exe\0-nointro\0"s);
  add("43", "wine64-preload\n", "C:/Program Files/amtrucks.exe\0"s);
  add("77", "kworker/0:1\n", ""s);              // kernel thread: no command line
  // Without comm the entry is skipped entirely: "gone" is not expected, although cmdline can be
  // read.
  add("99", std::nullopt, "/usr/bin/gone\0"s);  // ended while the list was read
  add("self", "bash\n", "/bin/bash\0"s);        // not a process id
  add("12a", "bash\n", "/bin/bash\0"s);

  auto names = linux_impl::process_names_from(proc.path());
  // Both lists are sorted because the order of folder entries is not fixed.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"systemd",        "init",         "eurotrucks2.exe",
                                       "wine64-preload", "amtrucks.exe", "kworker/0:1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// ---------------------------------------------------------------- folder notifier

// Collects notifications from the notifier's thread.
class ChangeLog {
 public:
  // The handler keeps a pointer to this object, so the log must outlive the notifier. The tests
  // declare the log first, which destroys the notifier before it.
  Platform::ChangeHandler handler() {
    return [this](const FolderChange& change) {
      std::lock_guard lock(mu_);
      changes_.push_back(change);
      cv_.notify_all();
    };
  }
  // Waits until a notification names `path`; false when none came in time.
  bool wait_for_path(const fs::path& path) {
    // Searches everything collected since the last clear(), so an event that came before the call
    // counts too, and several waits may be made in any order.
    return wait_until([&] {
      for (const auto& c : changes_)
        if (std::count(c.paths.begin(), c.paths.end(), path)) return true;
      return false;
    });
  }
  bool wait_for_error() {
    return wait_until([&] {
      return std::any_of(changes_.begin(), changes_.end(), [](const FolderChange& c) { return c.error.has_value(); });
    });
  }
  // Returns a copy made under the lock, so the caller can go through it while the notifier's
  // thread adds more.
  std::vector<fs::path> paths() {
    std::lock_guard lock(mu_);
    std::vector<fs::path> all;
    for (const auto& c : changes_) all.insert(all.end(), c.paths.begin(), c.paths.end());
    return all;
  }
  std::vector<FolderChange> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  // Forgets earlier notifications, so that they cannot satisfy a later wait for the same path.
  void clear() {
    std::lock_guard lock(mu_);
    changes_.clear();
  }

 private:
  // A deadline against a hang, not a measurement: events arrive in microseconds.
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mu_);
    // The predicate runs with the lock held, first before any waiting, and its last answer is
    // returned when time runs out.
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  // Guards changes_, which the notifier's thread writes and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FolderChange> changes_;
};

// ADD_FAILURE records the error but does not stop the test, so callers must check for null before
// they use the result.
std::unique_ptr<FolderNotifier> make_notifier(Platform::ChangeHandler handler) {
  auto notifier = make_native_platform()->create_notifier(std::move(handler));
  if (!notifier) ADD_FAILURE() << notifier.error();
  return notifier ? std::move(*notifier) : nullptr;
}

TEST(LinuxNotifier, CreateRenameDeleteNameTheEntries) {
  TempDir dir;
  ChangeLog log;
  auto notifier = make_notifier(log.handler());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(dir.path()).ok());

  write_file(dir / "a.scs", "x");
  EXPECT_TRUE(log.wait_for_path(dir / "a.scs"));

  log.clear();
  // A rename has to report both names, the one that vanished and the one that appeared.
  fs::rename(dir / "a.scs", dir / "b.scs");
  EXPECT_TRUE(log.wait_for_path(dir / "a.scs"));
  EXPECT_TRUE(log.wait_for_path(dir / "b.scs"));

  log.clear();
  fs::remove(dir / "b.scs");
  EXPECT_TRUE(log.wait_for_path(dir / "b.scs"));
  for (const auto& change : log.changes()) EXPECT_FALSE(change.error.has_value()) << *change.error;
}

TEST(LinuxNotifier, SubFolderChangesAreNotReported) {
  TempDir dir;
  // Created before the watch starts, because a new entry directly in the watched folder would
  // itself be reported.
  fs::create_directory(dir / "sub");
  ChangeLog log;
  auto notifier = make_notifier(log.handler());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(dir.path()).ok());

  write_file(dir / "sub" / "inner.scs", "x");
  fs::rename(dir / "sub" / "inner.scs", dir / "sub" / "moved.scs");
  fs::remove(dir / "sub" / "moved.scs");
  // Events of one notifier arrive in order: once the marker is seen, any
  // event from the sub-folder would already be in the log.
  write_file(dir / "marker.txt", "x");
  ASSERT_TRUE(log.wait_for_path(dir / "marker.txt"));
  for (const auto& path : log.paths()) {
    EXPECT_NE(path.parent_path(), dir / "sub") << path;
    EXPECT_NE(path, dir / "sub") << path;
  }
}

TEST(LinuxNotifier, WatchFollowsASymbolicLink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  ChangeLog log;
  auto notifier = make_notifier(log.handler());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(dir / "link").ok());

  write_file(dir / "real" / "a.zip", "x");
  // Paths are built from the folder as it was given to watch(), not from the link's target, so
  // callers can compare them with the path they passed in.
  EXPECT_TRUE(log.wait_for_path(dir / "link" / "a.zip"));
}

// One handler serves all watched folders, so the full path is what tells a change in one from a
// change in the other.
TEST(LinuxNotifier, SeveralFoldersOnOneNotifier) {
  TempDir ats;
  TempDir ets2;
  ChangeLog log;
  auto notifier = make_notifier(log.handler());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(ats.path()).ok());
  ASSERT_TRUE(notifier->watch(ets2.path()).ok());

  write_file(ets2 / "e.scs", "x");
  write_file(ats / "a.scs", "x");
  EXPECT_TRUE(log.wait_for_path(ets2 / "e.scs"));
  EXPECT_TRUE(log.wait_for_path(ats / "a.scs"));
}

TEST(LinuxNotifier, WatchOfAMissingFolderFails) {
  TempDir dir;
  ChangeLog log;
  auto notifier = make_notifier(log.handler());
  ASSERT_TRUE(notifier);
  auto status = notifier->watch(dir / "missing");
  ASSERT_FALSE(status.ok());
  // The message must name the folder as well as the cause, since one notifier may watch several.
  EXPECT_NE(status.error().find((dir / "missing").string()), std::string::npos) << status.error();
  EXPECT_NE(status.error().find("No such file or directory"), std::string::npos) << status.error();
}

TEST(LinuxNotifier, QueueOverflowIsReportedAsAnError) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  // The number of events the kernel queues for one inotify instance. The test must write more than
  // that, so a very high limit is skipped.
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit unknown or too large";

  TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // exchange returns the old value, so it is true for the first call alone; later calls go
  // straight to record.
  std::atomic<bool> first{true};
  ChangeLog log;
  auto record = log.handler();
  auto notifier = make_notifier([&, record](const FolderChange& change) {
    // Hold the reader on the first event so that the kernel queue fills up.
    if (first.exchange(false)) released.wait();
    record(change);
  });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(dir.path()).ok());

  // Alternating files keep the kernel from merging repeated events; the extra
  // events cover those the reader had already taken before it blocked.
  std::ofstream a(dir / "a.txt");
  std::ofstream b(dir / "b.txt");
  // With a limit of 16384, for example, this makes 24576 writes.
  for (long i = 0; i < limit + 8192; ++i) {
    auto& out = (i % 2 == 0) ? a : b;
    // The flush turns every character into a write of its own, and so into an event of its own;
    // buffered output would produce far fewer.
    out << 'x' << std::flush;
  }
  // Must come before the wait: until then the reader is held in the handler and cannot reach the
  // overflow event. It must also come before the notifier is destroyed, as its destructor waits
  // for a running handler.
  release.set_value();
  EXPECT_TRUE(log.wait_for_error());
  for (const auto& change : log.changes()) {
    if (change.error) {
      EXPECT_FALSE(change.error->empty());
    }
  }
}

TEST(LinuxNotifier, DestructionWaitsForARunningHandler) {
  TempDir dir;
  std::promise<void> entered;
  std::atomic<bool> first{true};
  std::atomic<bool> handler_done{false};
  auto notifier = make_notifier([&](const FolderChange&) {
    // One file write can cause several events. Later calls return here because a second set_value
    // on the same promise would throw.
    if (!first.exchange(false)) return;
    entered.set_value();
    // Keeps the handler busy long enough for reset() to begin while it runs. A destructor that did
    // not wait would return with handler_done still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handler_done = true;
  });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(dir.path()).ok());
  write_file(dir / "a.scs", "x");
  // Destruction may start only once the handler is known to be running; otherwise there would be
  // nothing to wait for.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  notifier.reset();
  // The handler must have finished before the destructor returned.
  EXPECT_TRUE(handler_done);
}

// No event arrives before destruction, so the reader thread is asleep and the destructor has to
// wake it.
TEST(LinuxNotifier, DestroyingAnIdleNotifierReturns) {
  TempDir dir;
  std::atomic<int> calls_after_destruction{0};
  std::atomic<bool> destroyed{false};
  auto notifier = make_notifier([&](const FolderChange&) {
    if (destroyed) ++calls_after_destruction;
  });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->watch(dir.path()).ok());

  // The destructor runs on its own thread so that a reader that never wakes
  // shows up as a failure instead of a hung test run.
  std::packaged_task<void()> destroy([&] {
    notifier.reset();
    // Set after reset() has returned, so a call counted from here on comes from a handler that
    // outlived its notifier.
    destroyed = true;
  });
  auto done = destroy.get_future();
  // Detached, because joining a thread whose destructor hangs would hang the test as well.
  std::thread(std::move(destroy)).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reader thread did not stop";

  // Changes in the folder that was watched must no longer reach the handler.
  write_file(dir / "after.scs", "x");
  fs::remove(dir / "after.scs");
  EXPECT_EQ(calls_after_destruction, 0);
}

// ---------------------------------------------------------------- path opener

class OpenPathTest : public ::testing::Test {
 protected:
  // PATH holds nothing but an empty temporary folder, so the desktop's real xdg-open is not found
  // and a test without install_opener() has no opener at all.
  void SetUp() override { env_.set("PATH", bin_.str()); }
  // Puts a fake xdg-open in PATH that records its argument and exits with `status`.
  void install_opener(int status) {
    const fs::path script = bin_ / "xdg-open";
    // The script names /bin/sh by its full path and uses commands built into the usual shells,
    // since PATH offers no others. printf '%s' adds no newline, so the recorded text can be
    // compared with the path exactly.
    write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (record_ / "opened").string() + "'\nexit " +
                           std::to_string(status) + "\n");
    // Without execute permission the start would fail and the script's exit status would never be
    // seen.
    fs::permissions(script, fs::perms::owner_all);
  }

  TempDir bin_;
  TempDir record_;
  EnvGuard env_;
};

TEST_F(OpenPathTest, RunsXdgOpenWithThePath) {
  install_opener(0);
  const std::string path = "/home/ana/.local/share/com.quarvelund.kalvreth";
  auto status = make_native_platform()->open_path(path);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(record_ / "opened"), path);
}

TEST_F(OpenPathTest, NonZeroExitIsAnError) {
  install_opener(4);
  auto status = make_native_platform()->open_path("/tmp");
  ASSERT_FALSE(status.ok());
  // The opener's exit status becomes part of the message, so a failure inside xdg-open differs
  // from one to start it.
  EXPECT_EQ(status.error(), "[SYS] Cannot open path: xdg-open exited with status 4");
}

TEST_F(OpenPathTest, MissingOpenerIsAnError) {
  // No opener was installed, so the start itself fails and the system's text follows the same
  // prefix.
  auto status = make_native_platform()->open_path("/tmp");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "[SYS] Cannot open path: No such file or directory");
}

}  // namespace
}  // namespace kalvreth::platform
