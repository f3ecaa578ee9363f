// Fake platform for tests: see fake_platform.hpp.
#include "support/fake_platform.hpp"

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

FakePlatform::FakePlatform() : native_(platform::make_native_platform()) {}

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
