// Internal to the Windows platform (src/platform/windows/): the pieces that
// make_native_platform() puts together, and text conversion between the
// program's UTF-8 and the system's UTF-16. Services use platform.hpp only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/platform.hpp"

namespace kalvreth::platform::windows_impl {

// Child processes never get a console window of their own.
inline constexpr DWORD NO_WINDOW = CREATE_NO_WINDOW;  // 0x08000000

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, as "<message> (os error <code>)".
std::string system_text(DWORD code);

// Closes a handle once, on every path out.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// --- Child processes: CreateProcessW with CREATE_NO_WINDOW, waited for ---

class WindowsProcessRunner final : public ProcessRunner {
 public:
  // Standard output through a pipe; standard input and error on NUL.
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;
  // The program's own standard streams are passed on.
  Result<int> run_attached(const std::string& program, const std::vector<std::string>& args) override;
};

// --- Known folders and the process list ---

std::optional<std::filesystem::path> known_folder(const GUID& id);
std::vector<std::string> process_image_names();

// --- Ports and processes ---

std::optional<std::uint32_t> udp_port_owner_pid(std::uint16_t port);
std::optional<std::string> image_name_of(std::uint32_t pid);
Status terminate_process(std::uint32_t pid);

// --- Folder notifier ---

Result<std::unique_ptr<FolderNotifier>> create_directory_notifier(Platform::ChangeHandler handler);

}  // namespace kalvreth::platform::windows_impl
