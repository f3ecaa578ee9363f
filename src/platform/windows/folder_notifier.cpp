// The folder notifier on Windows: one ReadDirectoryChangesW per watched folder
// (its own entries only), all completing on one I/O completion port that a
// reader thread serves; every changed entry becomes a FolderChange.
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/file_io.hpp"
#include "platform/windows/windows_parts.hpp"

namespace kalvreth::platform::windows_impl {
namespace {

namespace fs = std::filesystem;

// Everything that can add, change, rename or remove an entry of the folder.
constexpr DWORD WATCH_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                               FILE_NOTIFY_CHANGE_CREATION;

// Completion keys below FIRST_WATCH_KEY are messages to the reader thread.
constexpr ULONG_PTR STOP_KEY = 1;
constexpr ULONG_PTR ADD_KEY = 2;
constexpr ULONG_PTR FIRST_WATCH_KEY = 16;

struct Watch {
  fs::path folder;
  Handle directory;
  OVERLAPPED overlapped{};
  // DWORD-aligned, as ReadDirectoryChangesW requires.
  alignas(DWORD) char buffer[64 * 1024];
};

class DirectoryNotifier final : public FolderNotifier {
 public:
  DirectoryNotifier(Handle port, Platform::ChangeHandler handler)
      : port_(std::move(port)), handler_(std::move(handler)), reader_([this] { read_loop(); }) {}

  // Must not run on the notifier's own thread (from inside the handler).
  ~DirectoryNotifier() override {
    ::PostQueuedCompletionStatus(port_.get(), 0, STOP_KEY, nullptr);
    reader_.join();
  }

  Status watch(const fs::path& folder) override {
    Handle directory(::CreateFileW(file_io::windows_path(folder).c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!directory.valid()) return Error{"Cannot watch " + path_to_utf8(folder) + ": " + system_text(::GetLastError())};
    auto watch = std::make_unique<Watch>();
    watch->folder = folder;
    watch->directory = std::move(directory);
    // The first read is issued by the reader thread: an outstanding read is
    // cancelled when the thread that issued it ends, and callers' threads may.
    std::promise<Status> issued;
    auto result = issued.get_future();
    {
      std::lock_guard lock(mu_);
      pending_.push_back({std::move(watch), std::move(issued)});
    }
    if (std::this_thread::get_id() == reader_.get_id()) {
      add_pending();  // called from inside the handler
    } else {
      ::PostQueuedCompletionStatus(port_.get(), 0, ADD_KEY, nullptr);
    }
    return result.get();
  }

 private:
  struct PendingWatch {
    std::unique_ptr<Watch> watch;
    std::promise<Status> issued;
  };

  bool issue_read(Watch& watch) {
    watch.overlapped = OVERLAPPED{};
    return ::ReadDirectoryChangesW(watch.directory.get(), watch.buffer, sizeof watch.buffer, FALSE, WATCH_FILTER,
                                   nullptr, &watch.overlapped, nullptr) != FALSE;
  }

  void add_pending() {
    std::vector<PendingWatch> pending;
    {
      std::lock_guard lock(mu_);
      pending.swap(pending_);
    }
    for (auto& p : pending) {
      const ULONG_PTR key = next_key_++;
      if (::CreateIoCompletionPort(p.watch->directory.get(), port_.get(), key, 0) == nullptr || !issue_read(*p.watch)) {
        p.issued.set_value(
            Error{"Cannot watch " + path_to_utf8(p.watch->folder) + ": " + system_text(::GetLastError())});
        continue;
      }
      watches_[key] = std::move(p.watch);
      p.issued.set_value(ok_status());
    }
  }

  void read_loop() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
      if (!ok && overlapped == nullptr) {
        report_error("Cannot wait for folder changes: " + system_text(::GetLastError()));
        break;
      }
      if (key == STOP_KEY) break;
      if (key == ADD_KEY) {
        add_pending();
        continue;
      }
      const auto it = watches_.find(key);
      if (it == watches_.end()) continue;
      Watch& watch = *it->second;
      if (!ok) {
        // The folder went away (deleted, unmounted): its watch ends.
        watches_.erase(it);
        continue;
      }
      if (bytes == 0) {
        report_error("Too many folder changes at once; some were lost (notification buffer overflow)");
      } else {
        report_changes(watch, bytes);
      }
      if (!issue_read(watch)) watches_.erase(it);
    }
    stop_all();
  }

  void report_changes(const Watch& watch, DWORD bytes) {
    DWORD offset = 0;
    while (offset < bytes) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(watch.buffer + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      FolderChange change;
      change.paths.push_back(watch.folder / fs::path(std::wstring(name)));
      handler_(change);
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }

  void report_error(std::string text) {
    FolderChange change;
    change.error = std::move(text);
    handler_(change);
  }

  // Cancels every outstanding read and waits for each to complete, so that
  // no buffer is freed while the system may still write into it.
  void stop_all() {
    for (auto& [key, watch] : watches_) ::CancelIoEx(watch->directory.get(), &watch->overlapped);
    for (auto& [key, watch] : watches_) {
      DWORD bytes = 0;
      ::GetOverlappedResult(watch->directory.get(), &watch->overlapped, &bytes, TRUE);
    }
    watches_.clear();
    std::lock_guard lock(mu_);
    for (auto& p : pending_) p.issued.set_value(Error{"The folder notifier has stopped"});
    pending_.clear();
  }

  Handle port_;
  const Platform::ChangeHandler handler_;
  std::mutex mu_;
  std::vector<PendingWatch> pending_;
  // Only the reader thread touches these.
  std::map<ULONG_PTR, std::unique_ptr<Watch>> watches_;
  ULONG_PTR next_key_ = FIRST_WATCH_KEY;
  std::thread reader_;  // last: starts after everything it uses exists
};

}  // namespace

Result<std::unique_ptr<FolderNotifier>> create_directory_notifier(Platform::ChangeHandler handler) {
  Handle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port.valid()) return Error{"Cannot start the folder notifier: " + system_text(::GetLastError())};
  try {
    return std::unique_ptr<FolderNotifier>(new DirectoryNotifier(std::move(port), std::move(handler)));
  } catch (const std::system_error& e) {  // the reader thread could not be started
    return Error{std::string("Cannot start the folder notifier: ") + e.what()};
  }
}

}  // namespace kalvreth::platform::windows_impl
