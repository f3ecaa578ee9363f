// The folder notifier on Linux: one inotify instance with a reader thread that
// turns each event into a FolderChange naming the entry that changed.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/linux/linux_parts.hpp"

namespace kalvreth::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// Everything that can add, change, move or remove an entry of the folder.
constexpr std::uint32_t WATCH_MASK =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;

std::string system_text(int error_number) {
  return std::system_category().message(error_number);
}

class InotifyNotifier final : public FolderNotifier {
 public:
  // Takes ownership of both descriptors and starts the reader thread.
  InotifyNotifier(int inotify_fd, int wake_fd, Platform::ChangeHandler handler)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)), reader_([this] { read_loop(); }) {}

  // Must not run on the notifier's own thread (from inside the handler):
  // joining the reader is what guarantees that no handler call outlives us.
  ~InotifyNotifier() override {
    stopping_ = true;
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  Status watch(const fs::path& folder) override {
    // The lock spans the add so that the reader cannot see an event of the new
    // watch before its folder is known.
    std::lock_guard lock(mu_);
    const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), WATCH_MASK);
    if (wd < 0) return Error{"Cannot watch " + folder.string() + ": " + system_text(errno)};
    folders_[wd] = folder;
    return ok_status();
  }

 private:
  void read_loop() {
    for (;;) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report_error("Cannot wait for folder changes: " + system_text(errno));
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & (POLLERR | POLLNVAL | POLLHUP)) {
        report_error("Folder change notifications stopped");
        return;
      }
      if ((fds[1].revents & POLLIN) && !read_batch()) return;
    }
  }

  // Reads one batch of events; false after a read error ends the notifier.
  // One batch per wake-up keeps the stop request from waiting behind a busy folder.
  bool read_batch() {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    do {
      n = ::read(inotify_fd_, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN) return true;
      report_error("Cannot read folder changes: " + system_text(errno));
      return false;
    }
    for (ssize_t offset = 0; offset < n && !stopping_;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      handle_event(*event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return true;
  }

  void handle_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      report_error("Too many folder changes at once; some were lost (inotify queue overflow)");
      return;
    }
    fs::path folder;
    {
      std::lock_guard lock(mu_);
      const auto it = folders_.find(event.wd);
      if (it == folders_.end()) return;
      folder = it->second;
      // The watch is gone (its folder was removed or unmounted).
      if (event.mask & IN_IGNORED) {
        folders_.erase(it);
        return;
      }
    }
    FolderChange change;
    // An event without a name concerns the watched folder itself.
    change.paths.push_back(event.len > 0 ? folder / event.name : folder);
    handler_(change);
  }

  void report_error(std::string text) {
    FolderChange change;
    change.error = std::move(text);
    handler_(change);
  }

  const int inotify_fd_;
  const int wake_fd_;
  const Platform::ChangeHandler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::unordered_map<int, fs::path> folders_;
  std::thread reader_;  // last: starts after everything it uses exists
};

}  // namespace

Result<std::unique_ptr<FolderNotifier>> create_inotify_notifier(Platform::ChangeHandler handler) {
  const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return Error{"Cannot start the folder notifier: " + system_text(errno)};
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int error_number = errno;
    ::close(inotify_fd);
    return Error{"Cannot start the folder notifier: " + system_text(error_number)};
  }
  try {
    return std::unique_ptr<FolderNotifier>(new InotifyNotifier(inotify_fd, wake_fd, std::move(handler)));
  } catch (const std::system_error& e) {  // the reader thread could not be started
    ::close(inotify_fd);
    ::close(wake_fd);
    return Error{std::string("Cannot start the folder notifier: ") + e.what()};
  }
}

}  // namespace kalvreth::platform::linux_impl
