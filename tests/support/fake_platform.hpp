// A platform for tests: folders and process names are whatever the test sets,
// child processes are answered from a table and recorded, opened paths are
// recorded. The folder notifier is the real one of this machine.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kalvreth::testing {

class FakeProcessRunner : public platform::ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    // Started with the standard streams shared (run_attached) rather than captured.
    bool attached = false;
  };
  // Answers a call; the default answers every call with empty output.
  std::function<Result<platform::ProcessOutput>(const Call&)> respond = [](const Call&) {
    return Result<platform::ProcessOutput>(platform::ProcessOutput{});
  };

  Result<platform::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;
  // Answered by `respond` too; the exit code of its output is the result.
  Result<int> run_attached(const std::string& program, const std::vector<std::string>& args) override;
  std::vector<Call> calls();

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

class FakePlatform : public platform::Platform {
 public:
  FakePlatform();

  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> docs;
  std::vector<std::filesystem::path> extra_roots;
  std::optional<std::filesystem::path> exe_dir;
  std::vector<std::string> process_names;
  FakeProcessRunner runner;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  bool fail_notifier = false;
  // Port owners, process names and kills: tables the test fills, and a record.
  std::map<std::uint16_t, std::uint32_t> udp_owners;
  std::map<std::uint32_t, std::string> names_by_pid;
  std::uint32_t own_pid = 1000;
  std::optional<std::string> kill_error;
  std::vector<std::uint32_t> killed;

  std::optional<std::filesystem::path> roaming_app_data() override { return app_data; }
  std::optional<std::filesystem::path> documents() override { return docs; }
  std::vector<std::filesystem::path> extra_game_data_roots() override { return extra_roots; }
  std::optional<std::filesystem::path> executable_dir() override { return exe_dir; }
  platform::ProcessRunner& process_runner() override { return runner; }
  std::vector<std::string> running_process_names() override;
  Result<std::unique_ptr<platform::FolderNotifier>> create_notifier(ChangeHandler handler) override;
  Status open_path(const std::string& path) override;
  std::optional<std::uint32_t> udp_port_owner(std::uint16_t port) override;
  std::optional<std::string> process_name(std::uint32_t pid) override;
  Status kill_process(std::uint32_t pid) override;
  std::uint32_t current_pid() override { return own_pid; }
  // The machine's own answer unless the test sets `free_bytes`.
  std::optional<std::uint64_t> free_bytes;
  Result<std::uint64_t> free_space(const std::filesystem::path& folder) override;

 private:
  std::mutex mu_;
  std::unique_ptr<platform::Platform> native_;
};

}  // namespace kalvreth::testing
