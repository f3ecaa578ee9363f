// The Windows platform: known folders from the shell, the executable's
// folder, the process list from a ToolHelp snapshot, the shell's path opener,
// and the pieces of windows_parts.hpp behind the one Platform interface.
#include "platform/windows/windows_parts.hpp"

// After windows.h, which these expect.
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "ole32.lib")
#endif

namespace kalvreth::platform {
namespace windows_impl {

// Answers the program's questions about Windows and passes its requests on to the system, with
// text as UTF-8 on the program's side and UTF-16 on the system's. The platform class at the end is
// thin: it mostly forwards to free functions, some defined here and the rest declared in the
// shared header. Both text conversions call the system twice, first without an output buffer to
// learn the length, then to fill a string of that length. A failed folder lookup gives nullopt and
// a failed process snapshot an empty list, while a path that cannot be opened gives an error with
// the system's text.
std::wstring widen(std::string_view utf8) {
  // The system call rejects a length of 0, so empty text never reaches it.
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The length is passed explicitly, so n counts no terminator: "é" is one UTF-16 unit and gives n =
// 2 bytes.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast of a pointer to the pointer; LocalFree must release it. IGNORE_INSERTS leaves
  // placeholders such as %1 as they are, since no arguments are passed.
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring_view(buffer, n)) : "Unknown error";
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's messages end with a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message + " (os error " + std::to_string(code) + ")";
}

std::optional<std::filesystem::path> known_folder(const GUID& id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> result;
  // The path object copies the text, so the system's buffer can be freed before returning.
  if (SUCCEEDED(hr) && path != nullptr) result = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return result;
}

std::vector<std::string> process_image_names() {
  std::vector<std::string> names;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return names;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    names.push_back(narrow(entry.szExeFile));
  }
  return names;
}

namespace {

class WindowsPlatform final : public Platform {
 public:
  std::optional<std::filesystem::path> roaming_app_data() override { return known_folder(FOLDERID_RoamingAppData); }

  std::optional<std::filesystem::path> documents() override { return known_folder(FOLDERID_Documents); }

  // The games keep their folders under Documents only.
  std::vector<std::filesystem::path> extra_game_data_roots() override { return {}; }

  std::optional<std::filesystem::path> executable_dir() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::nullopt;
      // A full buffer means truncation: with 260 characters, n = 260 retries with 520, while n =
      // 259 fits and is cut to length.
      if (n < buffer.size()) {
        buffer.resize(n);
        return std::filesystem::path(buffer).parent_path();
      }
      buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
    }
  }

  ProcessRunner& process_runner() override { return runner_; }

  std::vector<std::string> running_process_names() override { return process_image_names(); }

  Result<std::unique_ptr<FolderNotifier>> create_notifier(ChangeHandler handler) override {
    return create_directory_notifier(std::move(handler));
  }

  Status open_path(const std::string& path) override {
    const std::wstring wide = widen(path);
    // The returned value is no real instance handle, only a number to compare: 2 means failure, 33
    // success.
    const auto result =
        reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors.
    if (result <= 32) return Error{"[SYS] Cannot open path: " + system_text(::GetLastError())};
    return ok_status();
  }

  std::optional<std::uint32_t> udp_port_owner(std::uint16_t port) override { return udp_port_owner_pid(port); }

  std::optional<std::string> process_name(std::uint32_t pid) override { return image_name_of(pid); }

  Status kill_process(std::uint32_t pid) override { return terminate_process(pid); }

  std::uint32_t current_pid() override { return ::GetCurrentProcessId(); }

 private:
  // process_runner() hands out a reference to this member, so callers must not use it after the
  // platform is destroyed.
  WindowsProcessRunner runner_;
};

}  // namespace
}  // namespace windows_impl

// The class is local to this source file, so other code obtains it here and owns it through the
// interface.
std::unique_ptr<Platform> make_native_platform() {
  return std::make_unique<windows_impl::WindowsPlatform>();
}

}  // namespace kalvreth::platform
