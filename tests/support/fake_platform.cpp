// Fake platform for tests: see fake_platform.hpp.
#include "support/fake_platform.hpp"

#include "common/text.hpp"

namespace kalvreth::testing {

Result<platform::ProcessOutput> FakeProcessRunner::run(const std::string& program,
                                                       const std::vector<std::string>& args) {
  Call call{program, args};
  {
    std::lock_guard g(mu_);
    calls_.push_back(call);
  }
  return respond(call);
}

Result<int> FakeProcessRunner::run_attached(const std::string& program, const std::vector<std::string>& args) {
  Call call{program, args, true};
  {
    std::lock_guard g(mu_);
    calls_.push_back(call);
  }
  auto output = respond(call);
  if (!output.ok()) return std::move(output).take_error();
  return output->exit_code;
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() {
  std::lock_guard g(mu_);
  return calls_;
}

FakePlatform::FakePlatform() : native_(platform::make_native_platform()) {
#ifdef _WIN32
  // Windows asks the task list whether a game runs: the fake answers
  // "tasklist /FI "IMAGENAME eq <image>"" from process_names, matching the
  // image name without regard to case, as the task list does.
  runner.respond = [this](const FakeProcessRunner::Call& call) {
    platform::ProcessOutput out;
    if (call.program == "cmd" && call.args.size() == 2 && call.args[1].starts_with("tasklist ")) {
      const std::string query = text::to_lower_ascii(call.args[1]);
      for (const auto& name : running_process_names()) {
        if (query.find("imagename eq " + text::to_lower_ascii(name) + "\"") != std::string::npos) {
          out.standard_output += name + "                     4242 Console                    1     51,200 K\r\n";
        }
      }
      if (out.standard_output.empty()) {
        out.standard_output = "INFO: No tasks are running which match the specified criteria.\r\n";
      }
    }
    return Result<platform::ProcessOutput>(std::move(out));
  };
#endif
}

Result<std::uint64_t> FakePlatform::free_space(const std::filesystem::path& folder) {
  if (free_bytes) return *free_bytes;
  return native_->free_space(folder);
}

std::vector<std::string> FakePlatform::running_process_names() {
  std::lock_guard g(mu_);
  return process_names;
}

Result<std::unique_ptr<platform::FolderNotifier>> FakePlatform::create_notifier(ChangeHandler handler) {
  if (fail_notifier) return Error{"notifier unavailable"};
  return native_->create_notifier(std::move(handler));
}

Status FakePlatform::open_path(const std::string& path) {
  std::lock_guard g(mu_);
  if (open_error) return Error{*open_error};
  opened.push_back(path);
  return ok_status();
}

std::optional<std::uint32_t> FakePlatform::udp_port_owner(std::uint16_t port) {
  std::lock_guard g(mu_);
  const auto it = udp_owners.find(port);
  if (it == udp_owners.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakePlatform::process_name(std::uint32_t pid) {
  std::lock_guard g(mu_);
  const auto it = names_by_pid.find(pid);
  if (it == names_by_pid.end()) return std::nullopt;
  return it->second;
}

Status FakePlatform::kill_process(std::uint32_t pid) {
  std::lock_guard g(mu_);
  if (kill_error) return Error{*kill_error};
  killed.push_back(pid);
  return ok_status();
}

}  // namespace kalvreth::testing
