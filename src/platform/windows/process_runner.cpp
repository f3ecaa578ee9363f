// Child processes on Windows: CreateProcessW with the arguments joined by the
// standard quoting, CREATE_NO_WINDOW so that no console flashes, only the
// handles meant for the child inherited, and a wait for its end.
#include <algorithm>

#include "platform/windows/command_line.hpp"
#include "platform/windows/windows_parts.hpp"

namespace kalvreth::platform::windows_impl {
namespace {

// The attribute list that limits inheritance to the given handles: other
// threads may start children at the same time, and a pipe end leaked into one
// of them would keep our read from ever ending.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      buffer_.clear();
      return;
    }
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      buffer_.clear();
    }
  }
  ~InheritList() {
    if (!buffer_.empty()) ::DeleteProcThreadAttributeList(get());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  bool ok() const { return handles_.empty() || !buffer_.empty(); }
  bool inherits() const { return !handles_.empty(); }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
};

// An inheritable handle on the NUL device.
Handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An inheritable copy of one of this process's standard handles, or nothing
// when it has none (a program without a console).
Handle inheritable_std_handle(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

struct Started {
  Handle process;
};

// Starts the child with the given standard handles (null handles: none).
Result<Started> start(const std::string& program, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                      HANDLE err) {
  std::wstring line = widen(command_line(program, args));
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err})
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  InheritList list(inherited);
  if (!list.ok()) return Error{system_text(::GetLastError())};

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  if (list.inherits()) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
    info.lpAttributeList = list.get();
  }
  PROCESS_INFORMATION process{};
  const DWORD flags = NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (list.inherits() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // No application name: the program is looked up like a command ("netsh" finds netsh.exe).
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, list.inherits() ? TRUE : FALSE, flags, nullptr, nullptr,
                        &info.StartupInfo, &process)) {
    return Error{system_text(::GetLastError())};
  }
  ::CloseHandle(process.hThread);
  return Started{Handle(process.hProcess)};
}

int wait_for_exit_code(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

Result<ProcessOutput> WindowsProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &sa, 0)) return Error{system_text(::GetLastError())};
  Handle read_end(read_raw);
  Handle write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in = open_null(GENERIC_READ);
  Handle null_err = open_null(GENERIC_WRITE);

  auto started = start(program, args, null_in.get(), write_end.get(), null_err.get());
  // Our copy of the write end must go, or the read below never sees the end.
  write_end.reset();
  if (!started.ok()) return std::move(started).take_error();

  ProcessOutput result;
  char buffer[16384];
  DWORD n = 0;
  while (::ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    result.standard_output.append(buffer, n);
  }
  result.exit_code = wait_for_exit_code(started->process.get());
  return result;
}

Result<int> WindowsProcessRunner::run_attached(const std::string& program, const std::vector<std::string>& args) {
  Handle in = inheritable_std_handle(STD_INPUT_HANDLE);
  Handle out = inheritable_std_handle(STD_OUTPUT_HANDLE);
  Handle err = inheritable_std_handle(STD_ERROR_HANDLE);
  auto started = start(program, args, in.get(), out.get(), err.get());
  if (!started.ok()) return std::move(started).take_error();
  return wait_for_exit_code(started->process.get());
}

}  // namespace kalvreth::platform::windows_impl
