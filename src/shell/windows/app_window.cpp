// The interface page in an app window of Edge, or in the default browser:
// see app_window.hpp.
#include "shell/windows/app_window.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which these expect.
#include <shellapi.h>
#include <shlobj.h>

#include "app/lib.hpp"
#include "common/utf8_path.hpp"
#include "platform/windows/command_line.hpp"

namespace kalvreth::shell::windows {
namespace {

std::wstring widen(const std::string& utf8) {
  return path_from_utf8(utf8).native();
}

std::optional<std::filesystem::path> registered_edge() {
  wchar_t buffer[MAX_PATH * 2] = {};
  DWORD size = sizeof buffer;
  const LSTATUS rc =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe",
                     nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (rc != ERROR_SUCCESS || buffer[0] == L'\0') return std::nullopt;
  return std::filesystem::path(buffer);
}

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) result = path;
  ::CoTaskMemFree(path);
  return result;
}

}  // namespace

std::vector<std::string> edge_app_arguments(const std::string& url, const std::filesystem::path& profile_dir, int width,
                                            int height) {
  return {"--app=" + url, "--user-data-dir=" + path_to_utf8(profile_dir),
          "--window-size=" + std::to_string(width) + "," + std::to_string(height), "--no-first-run",
          "--no-default-browser-check"};
}

std::optional<std::filesystem::path> find_edge() {
  std::error_code ec;
  if (auto registered = registered_edge(); registered && std::filesystem::is_regular_file(*registered, ec)) {
    return registered;
  }
  for (const auto& folder : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles}) {
    const auto root = known_folder(folder);
    if (!root) continue;
    const auto candidate = *root / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Status show_page(const std::string& url, const std::filesystem::path& profile_dir) {
  if (const auto edge = find_edge()) {
    const auto args = edge_app_arguments(url, profile_dir, lib::WINDOW_WIDTH, lib::WINDOW_HEIGHT);
    std::wstring line = widen(platform::windows_impl::command_line(path_to_utf8(*edge), args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(edge->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &process)) {
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
      return ok_status();
    }
  }
  const std::wstring wide = widen(url);
  const auto result =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return Error{"[SYS] Cannot open the interface page (error " + std::to_string(result) + ")"};
  return ok_status();
}

}  // namespace kalvreth::shell::windows
