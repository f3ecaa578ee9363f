// Port diagnostics: the Windows command lines and the reading of their output
// (through the fake process runner), both algorithms over the Windows tools,
// the /proc lookups and SIGKILL on this machine with a helper process holding
// a port, and the two commands through the dispatcher. Sockets: run inside a
// network namespace (scripts/netns-run.sh).
#include "services/port_diagnostics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "platform/linux/port_owner.hpp"
#include "platform/windows/command_line.hpp"
#include "support/test_app.hpp"

namespace kalvreth {
namespace {

using namespace port_diagnostics;
using testing::FakeProcessRunner;
using Args = std::vector<std::string>;

// ---- helpers

// A UDP socket bound to a port of this process, closed at the end of the scope.
class HeldPort {
 public:
  // Port 0: a port chosen by the system.
  explicit HeldPort(std::uint16_t port = 0, int family = AF_INET) {
    // The close-on-exec flag stops a program started through exec from inheriting the socket and
    // keeping the port taken. A plain fork still copies the descriptor, so a child forked while a
    // HeldPort is open shares the port until that child ends.
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      // A failed bind does not throw; it only leaves bound_ false, so a test that depends on the
      // port being taken has to assert bound() first.
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      // The zeroed IPv6 address is the wildcard too. With Linux's default settings such a socket
      // also covers IPv4, so an IPv4 bind to the same port fails while this one is open.
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // With port 0 the number is only known after the bind, so it is read back from the socket.
    // sockaddr_storage has room for the address of either family.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    // The port field sits at a different type per family and is in network byte order, hence the
    // choice of cast and the ntohs. A socket that was not bound reports port 0.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  ~HeldPort() { release(); }
  // Can be called more than once: fd_ becomes -1 after the first close, so the destructor cannot
  // close a descriptor number that has since been given to something else. port() keeps returning
  // the old number afterwards.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// Lets the system pick a port and gives it back: the return value is copied before the destructor
// of `probe` closes the socket. Nothing reserves the number afterwards, so callers should use it
// at once.
std::uint16_t free_port() {
  HeldPort probe;
  return probe.port();
}

// Another process holding a UDP port: a forked child that binds, names itself
// "kv holder" (a name with a blank) and waits to be killed.
class HolderProcess {
 public:
  // The constructor returns only after the child has reported the result of its bind through the
  // pipe, or has ended without reporting. When ready() is true the port is therefore already
  // taken, and no test needs to sleep or poll for it.
  HolderProcess(std::uint16_t port, int family) {
    int ready[2];
    // On this early return pid_ is still -1 and ready_ false, so the destructor has nothing to
    // kill or wait for.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads.
      ::prctl(PR_SET_NAME, "kv holder");
      char ok = 0;
      // Never closed by the child: the open descriptor is what holds the port, and the kernel
      // frees it when the process is killed.
      const int fd = ::socket(family, SOCK_DGRAM, 0);
      if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // The comparison is stored as the byte 1 or 0, which is what the parent reads from the
        // pipe. A failed bind is thus reported, not left as silence.
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      }
      (void)!::write(ready[1], &ok, 1);
      // The child must never leave this constructor, or it would run the remaining tests as a
      // second copy of the test program. pause() returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end by now, so if the child dies before writing, read()
    // returns 0 and does not block for ever. After a failed fork the check of pid_ comes first and
    // skips the read.
    ready_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  // Kills and collects the child even when a test stops early at a failed assertion. Once
  // running() has collected it, the id may belong to an unrelated process, so reaped_ keeps the
  // signal from being sent.
  ~HolderProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Asks without waiting. A result of 0 from waitpid means the child still runs; any other result
  // counts as ended, and the exit status is kept because the kernel hands it out only once. Later
  // calls answer from reaped_.
  bool running() {
    if (reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    killed_by_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
  }
  // Filled in by running(), so it stays 0 until running() has returned false. It is also 0 for a
  // child that exited without a signal.
  int killed_by() const { return killed_by_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
  int killed_by_ = 0;
};

platform::ProcessOutput out(std::string text, int exit_code = 0) {
  return platform::ProcessOutput{std::move(text), exit_code};
}

// A fake Windows: cmd answers netstat and tasklist queries from tables,
// taskkill with a given exit code. Unknown queries print nothing.
struct FakeWindows {
  FakeProcessRunner runner;
  // Left unset, the netstat query succeeds with empty output. An Error held here stands for a tool
  // that could not be started, which differs from a tool that ran and returned a non-zero exit
  // code.
  std::optional<Result<platform::ProcessOutput>> netstat;
  std::map<std::uint32_t, Result<platform::ProcessOutput>> tasklist;
  Result<platform::ProcessOutput> taskkill = out("SUCCESS", 0);

  FakeWindows() {
    // The lambda captures `this`, so the object must stay where it was built: a copy would still
    // answer from the tables of the first one. The tables are read at each call, so tests can fill
    // them after construction.
    runner.respond = [this](const FakeProcessRunner::Call& call) -> Result<platform::ProcessOutput> {
      if (call.program == "taskkill") return taskkill;
      // Only the start of the command is compared, so a query for a wrong port gets the same
      // listing. The tests therefore check the arguments of the first call themselves.
      if (call.program == "cmd" && call.args.size() == 2 && call.args[1].rfind("netstat", 0) == 0) {
        return netstat.value_or(out(""));
      }
      // Here the whole argument list must match, so a query for a process id that is not in the
      // table falls through to the empty output.
      for (const auto& [pid, answer] : tasklist)
        if (call.program == "cmd" && call.args == tasklist_pid_args(pid)) return answer;
      return out("");
    };
  }
  // The programs in the order they were started, which lets a test see both which tools ran and
  // which were skipped.
  std::vector<std::string> programs() {
    std::vector<std::string> names;
    for (const auto& c : runner.calls()) names.push_back(c.program);
    return names;
  }
};

// ---- command lines

TEST(PortDiagnosticsTest, WindowsCommandLines) {
  using platform::windows_impl::command_line;
  struct Case {
    std::string program;
    Args args;
    Args expected_args;
    std::string expected_line;
  };
  // The netstat pipeline and the tasklist filter are single arguments after /C, because cmd has to
  // interpret the pipe itself. Having blanks, they are quoted in the final line, and the inner
  // quotes of the filter become \". The largest 32-bit id must print as an unsigned number.
  const std::vector<Case> cases = {
      {"cmd",
       netstat_query_args(58364),
       {"/C", "netstat -ano | findstr :58364"},
       R"(cmd /C "netstat -ano | findstr :58364")"},
      {"cmd", netstat_query_args(7), {"/C", "netstat -ano | findstr :7"}, R"(cmd /C "netstat -ano | findstr :7")"},
      {"cmd",
       tasklist_pid_args(4321),
       {"/C", "tasklist /FI \"PID eq 4321\" /NH"},
       R"(cmd /C "tasklist /FI \"PID eq 4321\" /NH")"},
      {"taskkill", taskkill_args(4294967295u), {"/F", "/PID", "4294967295"}, "taskkill /F /PID 4294967295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.args, c.expected_args);
    EXPECT_EQ(command_line(c.program, c.args), c.expected_line);
  }
}

TEST(PortDiagnosticsTest, StandardArgumentQuoting) {
  using platform::windows_impl::quote_argument;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_argument(arg), quoted) << arg;
}

// ---- reading the tools' output

TEST(PortDiagnosticsTest, OwnerIdIsTheLastPieceOfTheListing) {
  // Only the last piece of the whole output counts, and it must be a complete decimal number that
  // fits 32 bits, with at most one leading plus. So 4294967295 is accepted and 4294967296 is not,
  // and a TCP line ending in LISTENING gives nothing, even though it contains other numbers.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"  UDP    0.0.0.0:58364          *:*                                    4321\r\n", 4321},
      // The last line wins, whether 58364 is the remote port or the start of a longer port.
      {"  UDP    0.0.0.0:58364    *:*       100\r\n"
       "  TCP    10.0.0.2:50000   1.2.3.4:58364   ESTABLISHED     200\r\n"
       "  UDP    0.0.0.0:583640   *:*       300\r\n",
       300},
      {"", std::nullopt},
      {" \r\n\t ", std::nullopt},
      {"  TCP    0.0.0.0:58364    0.0.0.0:0    LISTENING\r\n", std::nullopt},
      {"x +17", 17},
      {"x +", std::nullopt},
      {"x ++1", std::nullopt},
      {"x -1", std::nullopt},
      {"x 0x1F", std::nullopt},
      {"x 4294967295", 4294967295u},
      {"x 4294967296", std::nullopt},
      // Unicode white space separates pieces too.
      {"x 12\xC2\xA0"
       "34",
       34},
      {"x 12\xE3\x80\x80"
       "56\xE2\x80\xA8",
       56},
      // Output that is not UTF-8 is repaired, never a failure.
      {"\xff 55", 55},
      {"55 \xff\xfe", std::nullopt},
  };
  for (const auto& [output, pid] : cases) EXPECT_EQ(last_piece_as_pid(output), pid) << output;
}

TEST(PortDiagnosticsTest, OwnerNameIsTheFirstPieceOfTheTaskList) {
  // The cut is at the first white space, so a program name with a blank is shortened to its first
  // word. The notice that no task matches is not recognised as such: its first word comes back as
  // if it were a name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\r\nsteam.exe                     4321 Console                    1    120,000 K\r\n", "steam.exe"},
      {"My Server.exe   4321 Services   0   9,000 K\r\n", "My"},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      {"INFO: No tasks are running which match the specified criteria.\r\n", "INFO:"},
  };
  for (const auto& [output, name] : cases) EXPECT_EQ(first_piece(output), name) << output;
}

// ---- the algorithms over the Windows tools

TEST(PortDiagnosticsTest, WindowsFreePortStartsNoTool) {
  FakeWindows win;
  WindowsTools tools(win.runner, 1);
  const std::uint16_t port = free_port();
  const auto status = check_port_status_with(tools, port);
  // Comparing the whole text fixes the key order and the explicit nulls as well as the values.
  EXPECT_EQ(to_compact(to_json(status)), "{\"port\":" + std::to_string(port) +
                                             ",\"active_port\":" + std::to_string(port) +
                                             ",\"is_available\":true,\"owner_pid\":null,\"owner_name\":null,"
                                             "\"owner_is_kalvreth\":false}");
  EXPECT_TRUE(win.runner.calls().empty());
}

// Each row gives what the tools print and then the expected status. The list of programs shows how
// far the lookup went: one "cmd" means netstat gave no process id, so tasklist was never asked.
TEST(PortDiagnosticsTest, WindowsTakenPortCases) {
  struct Case {
    std::string label;
    std::optional<Result<platform::ProcessOutput>> netstat;
    std::optional<Result<platform::ProcessOutput>> tasklist_4321;
    std::uint32_t own_pid;
    bool available;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> name;
    std::vector<std::string> programs;
  };
  // PORT is literal text that nothing replaces. The listing still works because only its last
  // piece, 4321, is read; the search for the port is left to findstr in the real command.
  const auto listing = out("  UDP    0.0.0.0:PORT   *:*   4321\r\n");
  const std::vector<Case> cases = {
      {"another program",
       listing,
       out("Game Server.exe  4321 Console  1  5,000 K\r\n"),
       1,
       false,
       4321,
       "Game",
       {"cmd", "cmd"}},
      {"this program",
       listing,
       out("kalvreth.exe  4321 Console  1  5,000 K\r\n"),
       4321,
       true,
       4321,
       "Kalvreth",
       {"cmd", "cmd"}},
      {"exit codes are not looked at",
       out("  UDP  0.0.0.0:PORT  *:*  4321\r\n", 1),
       out("a.exe 4321", 1),
       1,
       false,
       4321,
       "a.exe",
       {"cmd", "cmd"}},
      {"nobody visible to netstat", out("", 1), std::nullopt, 1, false, std::nullopt, std::nullopt, {"cmd"}},
      {"listing without a number",
       out("  UDP  0.0.0.0:PORT  *:*  x\r\n"),
       std::nullopt,
       1,
       false,
       std::nullopt,
       std::nullopt,
       {"cmd"}},
      {"cmd cannot be started",
       Error{"The system cannot find the file specified. (os error 2)"},
       std::nullopt,
       1,
       false,
       std::nullopt,
       std::nullopt,
       {"cmd"}},
      {"tasklist cannot be started",
       listing,
       Error{"Access is denied. (os error 5)"},
       1,
       false,
       4321,
       std::nullopt,
       {"cmd", "cmd"}},
      {"tasklist prints nothing", listing, out(""), 1, false, 4321, std::nullopt, {"cmd", "cmd"}},
  };
  // A real socket makes the port taken in every row, whatever the fake listing says. That is why
  // rows where no owner is found still expect the port to be unavailable. In the row "this
  // program" own_pid equals the listed 4321, and this alone turns the answer to available.
  HeldPort held;
  ASSERT_TRUE(held.bound());
  for (const auto& c : cases) {
    FakeWindows win;
    win.netstat = c.netstat;
    // Without an entry the fake prints nothing for this id, the same as in the row "tasklist
    // prints nothing".
    if (c.tasklist_4321) win.tasklist.emplace(4321, *c.tasklist_4321);
    WindowsTools tools(win.runner, c.own_pid);
    const auto status = check_port_status_with(tools, held.port());
    EXPECT_EQ(status.port, held.port()) << c.label;
    EXPECT_EQ(status.active_port, held.port()) << c.label;
    EXPECT_EQ(status.is_available, c.available) << c.label;
    EXPECT_EQ(status.owner_pid, c.pid) << c.label;
    EXPECT_EQ(status.owner_name, c.name) << c.label;
    EXPECT_EQ(win.programs(), c.programs) << c.label;
    const auto calls = win.runner.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].args, netstat_query_args(held.port())) << c.label;
    // The queries run detached, while the taskkill call in the kill cases is expected to be
    // attached.
    EXPECT_FALSE(calls[0].attached) << c.label;
  }
}

// A kill first looks the owner up again and compares it with the id it was given, so an outdated
// id never reaches taskkill. The test binds no port: the owner comes from the listing alone.
TEST(PortDiagnosticsTest, WindowsKillCases) {
  struct Case {
    std::string label;
    std::string listing;
    std::uint32_t pid;
    Result<platform::ProcessOutput> taskkill;
    std::optional<std::string> error;
    bool taskkill_runs;
  };
  const std::string owned = "  UDP    0.0.0.0:58364   *:*   4321\r\n";
  // A missing owner counts as id 0. Id 5 is therefore a mismatch, while id 0 passes the comparison
  // and the failure comes from taskkill's exit code 128. A non-zero exit code gives the fixed
  // KILL_FAILED text, but a taskkill that cannot be started passes on its own error.
  const std::vector<Case> cases = {
      {"the owner", owned, 4321, out("SUCCESS", 0), std::nullopt, true},
      {"another id", owned, 999, out("", 0), std::string(PID_MISMATCH), false},
      {"no owner, some id", "", 5, out("", 0), std::string(PID_MISMATCH), false},
      {"no owner, id 0", "", 0, out("ERROR", 128), std::string(KILL_FAILED), true},
      {"owner already ended", owned, 4321, out("ERROR", 128), std::string(KILL_FAILED), true},
      {"taskkill missing", owned, 4321, Error{"program not found"}, std::string("program not found"), true},
  };
  for (const auto& c : cases) {
    FakeWindows win;
    win.netstat = out(c.listing);
    win.taskkill = c.taskkill;
    WindowsTools tools(win.runner, 1);
    const auto killed = kill_port_process_with(tools, c.pid, 58364);
    // Success is mapped to nullopt, so one comparison covers both the outcome and the exact error
    // text.
    EXPECT_EQ(killed.ok() ? std::nullopt : std::optional<std::string>(killed.error()), c.error) << c.label;
    const auto calls = win.runner.calls();
    ASSERT_FALSE(calls.empty()) << c.label;
    EXPECT_EQ(calls.front().args, netstat_query_args(58364)) << c.label;
    // taskkill can only be the last call, since the owner lookup comes before it. For a refused id
    // the last call is still the netstat query.
    const bool ran = calls.back().program == "taskkill";
    EXPECT_EQ(ran, c.taskkill_runs) << c.label;
    if (ran) {
      EXPECT_EQ(calls.back().args, taskkill_args(c.pid)) << c.label;
      EXPECT_TRUE(calls.back().attached) << c.label;
    }
  }
}

// ---- the native tools over a fake platform

TEST(PortDiagnosticsTest, NativeToolsNameIsTheFirstWordAndKillFailuresReadTheSame) {
  testing::FakePlatform pf;
  pf.udp_owners[40000] = 77;
  pf.names_by_pid[77] = "Web Content";
  NativeTools tools(pf);
  const auto owner = tools.find_owner(40000);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, 77u);
  EXPECT_EQ(owner->name, "Web");
  EXPECT_FALSE(tools.find_owner(40001));

  // The owner is 77, so 78 is refused before the platform is asked to kill anything; the empty
  // `killed` list proves it.
  EXPECT_EQ(kill_port_process_with(tools, 78, 40000).error(), PID_MISMATCH);
  EXPECT_TRUE(pf.killed.empty());
  EXPECT_TRUE(kill_port_process_with(tools, 77, 40000).ok());
  EXPECT_EQ(pf.killed, std::vector<std::uint32_t>{77});
  // The platform's own reason is replaced by the fixed text, so a caller sees the same message as
  // for a failed taskkill.
  pf.kill_error = "Operation not permitted";
  EXPECT_EQ(kill_port_process_with(tools, 77, 40000).error(), KILL_FAILED);
}

// Case is ignored and the endings "-node" and ".exe" are accepted, but the match is neither by
// prefix nor by substring: "kalvrethx" and "xkalvreth-node" must fail. A looser match would let a
// foreign program's port pass as one held by another instance.
TEST(PortDiagnosticsTest, KalvrethNames) {
  for (const char* name : {"kalvreth", "kalvreth-node", "Kalvreth.exe", "KALVRETH"})
    EXPECT_TRUE(is_kalvreth_name(name)) << name;
  for (const char* name : {"", "kalv", "kalvrethx", "notkalvreth", "xkalvreth-node", "other.exe"}) {
    EXPECT_FALSE(is_kalvreth_name(name)) << name;
  }
}

// A second instance: its node runs on a port the system chose, because the
// first instance holds the well-known one. It is no blocked port, and the
// first instance is never a program to end.
TEST(PortDiagnosticsTest, ThePortHeldByAnotherKalvrethWhileThisNodeRunsElsewhere) {
  testing::FakePlatform pf;
  HeldPort held;  // stands for the first instance's port
  pf.udp_owners[held.port()] = 4321;
  struct Case {
    std::string what;
    std::string owner_name;
    std::uint16_t node_port;
    bool available;
    bool kalvreth;
    std::uint16_t active_port;
  };
  // Two things are needed for a held port to count as available: the owner has a Kalvreth name and
  // this node already has a port. With node_port 0 the second is missing, so the port stays
  // blocked and active_port falls back to the port that was asked about. With other.exe the node's
  // port 50001 is still reported, but the held port is not available.
  const std::vector<Case> cases = {
      {"second instance", "kalvreth-node", 50001, true, true, 50001},
      {"second desktop instance", "Kalvreth.exe", 50002, true, true, 50002},
      {"node not started yet", "kalvreth-node", 0, false, true, held.port()},
      {"another program", "other.exe", 50001, false, false, 50001},
  };
  for (const auto& c : cases) {
    pf.names_by_pid[4321] = c.owner_name;
    const auto status = check_port_status(pf, held.port(), c.node_port);
    EXPECT_EQ(status.is_available, c.available) << c.what;
    EXPECT_EQ(status.owner_is_kalvreth, c.kalvreth) << c.what;
    EXPECT_EQ(status.active_port, c.active_port) << c.what;
    EXPECT_EQ(status.port, held.port()) << c.what;
    EXPECT_EQ(status.owner_pid, 4321U) << c.what;
  }
  // A free port with the node elsewhere: available, the node's port reported.
  const std::uint16_t port = free_port();
  const auto free_status = check_port_status(pf, port, 50003);
  EXPECT_TRUE(free_status.is_available);
  EXPECT_EQ(free_status.active_port, 50003);
  EXPECT_FALSE(free_status.owner_is_kalvreth);
}

// Whether the port is free does not depend on finding its owner: an owner that cannot be seen
// leaves the pid and name empty, and the port still counts as taken.
TEST(PortDiagnosticsTest, TakenPortWithoutAVisibleOwner) {
  testing::FakePlatform pf;  // knows no owner of any port
  HeldPort held;
  const auto status = check_port_status(pf, held.port());
  EXPECT_FALSE(status.is_available);
  EXPECT_FALSE(status.owner_pid);
  EXPECT_FALSE(status.owner_name);
}

// ---- /proc and SIGKILL on this machine

TEST(PortDiagnosticsTest, SocketTableParsing) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "  100: 00000000:E3FC 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 5001 2 "
      "0000000000000000 0\n"
      "  101: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 5002 2 "
      "0000000000000000 0\n"
      "  102: 0100007F:1234 0A00000A:E3FC 01 00000000:00000000 00:00000000 00000000     0        0 5003 2 "
      "0000000000000000 0\n"
      "  103: 00000000:E3FC 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 0 2 "
      "0000000000000000 0\n"
      "  104: 00000000000000000000000000000000:E3FC 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 5004 2 0000000000000000 0\n"
      "garbage line\n"
      "  105: 00000000:ZZZZ 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 5005\n";
  // 0xE3FC = 58364; the remote-port match (5003) and the orphan (inode 0) do not count.
  EXPECT_EQ(platform::linux_impl::udp_socket_inodes(table, 58364), (std::vector<std::uint64_t>{5001, 5004}));
  // Ports in the table are hexadecimal, so 53 is looked up as 0035. The line with the port ZZZZ
  // and the garbage line are skipped without spoiling the rest, and the long IPv6 address is read
  // like the short ones.
  EXPECT_EQ(platform::linux_impl::udp_socket_inodes(table, 53), (std::vector<std::uint64_t>{5002}));
  EXPECT_TRUE(platform::linux_impl::udp_socket_inodes(table, 1).empty());
}

// Uses the real platform, so these tests read this machine's sockets and send real signals.
struct LinuxPortsTest : ::testing::Test {
  std::unique_ptr<platform::Platform> pf = platform::make_native_platform();
};

TEST_F(LinuxPortsTest, FreePortIsAvailableWithoutOwner) {
  const std::uint16_t port = free_port();
  const auto status = check_port_status(*pf, port);
  EXPECT_TRUE(status.is_available);
  EXPECT_FALSE(status.owner_pid);
  EXPECT_FALSE(status.owner_name);
  EXPECT_FALSE(pf->udp_port_owner(port));
}

// The port is taken, but by the process that asks, so it is reported as available. The name is the
// fixed "Kalvreth", not the name of the test program. Linux lists IPv4 and IPv6 sockets in
// separate tables, so both families are tried.
TEST_F(LinuxPortsTest, OwnPortIsAvailableAsKalvreth) {
  for (const int family : {AF_INET, AF_INET6}) {
    HeldPort held(0, family);
    ASSERT_TRUE(held.bound());
    const auto status = check_port_status(*pf, held.port());
    EXPECT_TRUE(status.is_available) << family;
    EXPECT_EQ(status.owner_pid, static_cast<std::uint32_t>(::getpid())) << family;
    EXPECT_EQ(status.owner_name, "Kalvreth") << family;
  }
}

TEST_F(LinuxPortsTest, AnotherProcessIsNamedAndKilledOnlyWithItsId) {
  for (const int family : {AF_INET, AF_INET6}) {
    const std::uint16_t port = free_port();
    // Binds the number just given back by free_port(), so another program could take it first;
    // ready() turns that into a clear failure here.
    HolderProcess holder(port, family);
    ASSERT_TRUE(holder.ready()) << family;

    const auto status = check_port_status(*pf, port);
    EXPECT_FALSE(status.is_available) << family;
    EXPECT_EQ(status.owner_pid, holder.pid()) << family;
    EXPECT_EQ(status.owner_name, "kv") << family;  // "kv holder" cut at the blank

    // A neighbouring id, this test's own id and 0 must all be refused. Since the port has an
    // owner, 0 is an ordinary mismatch here, unlike on a port without one.
    for (const std::uint32_t wrong : {holder.pid() + 1, static_cast<std::uint32_t>(::getpid()), 0u}) {
      EXPECT_EQ(kill_port_process_on(*pf, wrong, port).error(), PID_MISMATCH) << wrong;
    }
    EXPECT_TRUE(holder.running());

    ASSERT_TRUE(kill_port_process_on(*pf, holder.pid(), port).ok());
    // running() does not wait, so this holds only if the process has already ended when the kill
    // returns. The call also collects the exit status, so it must come before killed_by().
    EXPECT_FALSE(holder.running());
    EXPECT_EQ(holder.killed_by(), SIGKILL);
    EXPECT_TRUE(check_port_status(*pf, port).is_available) << family;
  }
}

// With no owner the expected id is 0, so 0 passes the comparison and is stopped one step later by
// the platform, which gives KILL_FAILED. 12345 already fails the comparison. The different errors
// show which check refused.
TEST_F(LinuxPortsTest, NoOwnerAndIdZeroEndsNothing) {
  const std::uint16_t port = free_port();
  EXPECT_EQ(kill_port_process_on(*pf, 0, port).error(), KILL_FAILED);
  EXPECT_EQ(kill_port_process_on(*pf, 12345, port).error(), PID_MISMATCH);
  // The refusal of id 0 is the platform's own, whatever the caller checked.
  EXPECT_FALSE(pf->kill_process(0).ok());
  // As a signed 32-bit process id this value is negative, and kill() takes 0 and negative numbers
  // as process groups, not single processes. Such an id must be refused before the system call.
  EXPECT_FALSE(pf->kill_process(0x80000000u).ok());
}

// ---- the commands

TEST(PortDiagnosticsCommandsTest, CheckAndKillThroughTheDispatcher) {
  testing::TestApp t;
  Dispatcher d(t.app);
  lib::register_commands(d);
  // The socket is real but its owner comes from the fake platform, so the port is truly taken
  // while 4321 need not exist.
  HeldPort held;
  t.platform.udp_owners[held.port()] = 4321;
  t.platform.names_by_pid[4321] = "other.exe";

  auto checked = d.call("check_port_status", {{"port", held.port()}});
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(to_compact(checked.value), "{\"port\":" + std::to_string(held.port()) +
                                           ",\"active_port\":" + std::to_string(held.port()) +
                                           ",\"is_available\":false,\"owner_pid\":4321,\"owner_name\":\"other.exe\","
                                           "\"owner_is_kalvreth\":false}");

  // The kill always concerns the node's port, whatever was checked before.
  auto refused = d.call("kill_port_process", {{"pid", 4321}});
  // The fake knows no owner for 58364 yet, so the expected id is 0 and 4321 is refused, although
  // 4321 does own the port checked above.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "[NET] Security block: PID mismatch.");
  EXPECT_TRUE(t.platform.killed.empty());

  t.platform.udp_owners[58364] = 4321;
  auto killed = d.call("kill_port_process", {{"pid", 4321}});
  EXPECT_TRUE(killed.ok) << killed.value.dump();
  EXPECT_TRUE(killed.value.is_null());
  EXPECT_EQ(t.platform.killed, std::vector<std::uint32_t>{4321});

  // Refused while the arguments are decoded, with the text of the decoding error and not a
  // mismatch. Wrapped to an unsigned number, -1 would have become 4294967295.
  auto bad = d.call("kill_port_process", {{"pid", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `pid` for command `kill_port_process`: invalid value: integer `-1`, expected u32");

  // Once this program's node runs on a port of its own, the command reports
  // that port, and a port held by another Kalvreth is no blocked port.
  t.platform.names_by_pid[4321] = "kalvreth-node";
  // The name and the node's port are both needed for the answer to change: the same held port with
  // the same owner id was reported as unavailable at the first check.
  t.app.node_port.store(50123);
  auto second = d.call("check_port_status", {{"port", held.port()}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(to_compact(second.value), "{\"port\":" + std::to_string(held.port()) +
                                          ",\"active_port\":50123,\"is_available\":true,\"owner_pid\":4321,"
                                          "\"owner_name\":\"kalvreth-node\",\"owner_is_kalvreth\":true}");
}

}  // namespace
}  // namespace kalvreth
