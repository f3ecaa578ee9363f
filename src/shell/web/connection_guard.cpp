// The web API's connections between requests: see connection_guard.hpp.
#include "shell/web/connection_guard.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kalvreth::shell::web_internal {
namespace {

// Read at once from a socket: a head in one piece, body data in large ones.
constexpr std::size_t kReadPiece = 16 * 1024;
// New connections taken per round of the guard thread. The heads that have
// arrived are read first in every round, so a flood of new connections
// cannot push out a client whose head is already here.
constexpr int kAcceptsPerRound = 16;
// A process out of descriptors stops accepting for this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// ---- the few socket calls that differ between Linux and Windows (winsock)

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
constexpr int kSendFlags = 0;
int socket_error() {
  return ::WSAGetLastError();
}
bool interrupted(int e) {
  return e == WSAEINTR;
}
bool would_block(int e) {
  return e == WSAEWOULDBLOCK;
}
bool out_of_descriptors(int e) {
  return e == WSAEMFILE || e == WSAENOBUFS;
}
int poll_sockets(PollEntry* fds, std::size_t count, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
// Puts the socket in non-blocking mode; false means the mode was not set and the caller must not
// go on with it.
bool make_nonblocking(socket_t fd) {
  u_long on = 1;
  return ::ioctlsocket(fd, FIONBIO, &on) == 0;
}
socket_t accept_nonblocking(socket_t listening, sockaddr_storage& address) {
  int length = sizeof address;
  const socket_t fd = ::accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
  // A connection that cannot be made non-blocking is dropped here, since a read on it could hold
  // up the guard thread and with it every other waiting connection.
  if (fd != INVALID_SOCKET && !make_nonblocking(fd)) {
    ::closesocket(fd);
    return INVALID_SOCKET;
  }
  return fd;
}
ssize_t receive(socket_t fd, char* buf, std::size_t size) {
  // Winsock takes the length as an int, so a larger size is cut to INT32_MAX; the caller sees a
  // short read and can ask again.
  return ::recv(fd, buf, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)), 0);
}
ssize_t send_some(socket_t fd, const char* buf, std::size_t size) {
  return ::send(fd, buf, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)), kSendFlags);
}
// Windows polls sockets only: a datagram socket on the loopback, connected to
// itself, is readable once something was sent to it.
socket_t make_wakeup() {
  const socket_t fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == INVALID_SOCKET) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // The bind uses port 0, so the system picks a free port; getsockname reads that port back, and
  // connecting to it lets raise_wakeup send without naming an address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !make_nonblocking(fd)) {
    ::closesocket(fd);
    return INVALID_SOCKET;
  }
  return fd;
}
void raise_wakeup(socket_t fd) {
  const char one = 1;
  (void)::send(fd, &one, 1, 0);
}
void drain_wakeup(socket_t fd) {
  char bytes[64];
  // Each raise left its own datagram, so the loop reads until the non-blocking socket has none
  // left; one that stayed behind would wake the poll again.
  while (::recv(fd, bytes, sizeof bytes, 0) > 0) {
  }
}
void close_wakeup(socket_t fd) {
  ::closesocket(fd);
}
std::string error_message(int e) {
  return std::system_category().message(e);
}
#else
using PollEntry = pollfd;
// Writing to a connection the peer has closed then fails with EPIPE instead of raising SIGPIPE,
// which would end the process by default.
constexpr int kSendFlags = MSG_NOSIGNAL;
int socket_error() {
  return errno;
}
bool interrupted(int e) {
  return e == EINTR;
}
bool would_block(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}
bool out_of_descriptors(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}
int poll_sockets(PollEntry* fds, std::size_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
bool make_nonblocking(socket_t fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
socket_t accept_nonblocking(socket_t listening, sockaddr_storage& address) {
  socklen_t length = sizeof address;
  // accept4 sets both flags in the same step as the accept, so no child process started in between
  // can inherit the socket.
  return ::accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}
ssize_t receive(socket_t fd, char* buf, std::size_t size) {
  return ::recv(fd, buf, size, 0);
}
ssize_t send_some(socket_t fd, const char* buf, std::size_t size) {
  return ::send(fd, buf, size, kSendFlags);
}
socket_t make_wakeup() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}
void raise_wakeup(socket_t fd) {
  // An eventfd takes its value as exactly eight bytes and adds it to a counter, so several raises
  // before a drain merge into one wakeup.
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}
void drain_wakeup(socket_t fd) {
  // One read returns the whole counter and sets it back to zero, however many raises came before;
  // with nothing raised the non-blocking read just fails.
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}
void close_wakeup(socket_t fd) {
  ::close(fd);
}
std::string error_message(int e) {
  return std::error_code(e, std::system_category()).message();
}
#endif

// The connection being served on this thread, for close_after_response().
thread_local Connection* t_serving = nullptr;

// Rounds up, so that 0.3 ms left gives 1 and not 0, which would make the poll return at once and
// spin until the deadline. A moment already past gives 0, and the result is capped at 60,000.
int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// The head ends at its first empty line, which the HTTP parser takes as a
// line that is exactly CRLF. `from`: where the bytes not yet searched begin.
bool head_is_complete(const std::string& bytes, std::size_t from) {
  if (bytes.starts_with("\r\n")) return true;
  // Steps back two bytes because the three-byte mark may be split between reads. With "GET /
  // HTTP/1.1\r\n\r" (17 bytes) already searched and "\n" arriving, `from` is 17 and the search
  // starts at 15, where the mark begins.
  const std::size_t start = from >= 2 ? from - 2 : 0;
  return bytes.find("\n\r\n", start) != std::string::npos;
}

// Gives the numeric address and the port in host byte order. A family other than IPv4 or IPv6
// gives an empty text, so all such clients count as one client in the per-client limit.
std::pair<std::string, int> address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  }
  return {"", 0};
}

}  // namespace

void close_socket(socket_t fd) {
  if (fd == INVALID_SOCKET) return;
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
  ::closesocket(fd);
#else
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
#endif
}

// ---- GuardedStream --------------------------------------------------------

GuardedStream::GuardedStream(Connection& connection, socket_t stop_fd, Clock::duration io_timeout)
    : connection_(connection), stop_fd_(stop_fd), io_timeout_(io_timeout) {}

// Waits for the connection or for the stop signal. False means time ran out, the server is
// stopping or the poll failed; true may also mean an error on the connection. The limit becomes a
// fixed end time first, so interrupted polls do not lengthen it.
bool GuardedStream::wait(short events, Clock::duration limit) const {
  const auto until = Clock::now() + limit;
  for (;;) {
    PollEntry fds[2] = {{connection_.fd, events, 0}, {stop_fd_, POLLIN, 0}};
    const int n = poll_sockets(fds, 2, milliseconds_until(until, Clock::now()));
    if (n < 0) {
      if (interrupted(socket_error())) continue;
      return false;
    }
    // The stop signal is looked at first and wins even when the connection is ready too. Nothing
    // drains stop_fd_, so once raised it stays readable for all server threads.
    if (fds[1].revents != 0 || n == 0) return false;
    // An error or hang-up is reported by the read or write that follows.
    return true;
  }
}

// Until the head is complete, reads share what is left of the head deadline, so a client sending
// byte by byte gains no time. With an I/O timeout of 5 s and 2 s left the limit is 2 s; past the
// deadline it is zero, which still polls once.
Clock::duration GuardedStream::read_limit() const {
  if (connection_.head_complete) return io_timeout_;
  const auto left = connection_.head_deadline - Clock::now();
  return std::clamp(left, Clock::duration::zero(), io_timeout_);
}

bool GuardedStream::is_readable() const {
  return connection_.taken < connection_.buffered.size() || wait(POLLIN, read_limit());
}

bool GuardedStream::is_writable() const {
  return wait(POLLOUT, io_timeout_);
}

// Serves buffered bytes first, beginning with those the guard thread read. Small reads refill the
// buffer; a read of kReadPiece bytes or more on an empty buffer goes straight into the caller's
// memory. Returns 0 when the peer has closed, -1 on an error, timeout or stop, and otherwise a
// count that may be below `size`.
ssize_t GuardedStream::read(char* ptr, size_t size) {
  Connection& c = connection_;
  if (c.taken == c.buffered.size() && size < kReadPiece) {
    // The parser reads its lines a byte at a time: fill the buffer first.
    c.buffered.clear();
    c.taken = 0;
    c.buffered.resize(kReadPiece);
    ssize_t n;
    while ((n = receive(c.fd, c.buffered.data(), kReadPiece)) < 0) {
      const int e = socket_error();
      if (interrupted(e)) continue;
      if (!would_block(e)) break;
      if (!wait(POLLIN, read_limit())) break;
    }
    // Cuts the buffer back to what arrived, also after a failure, so that `taken` and the size
    // agree and no filler bytes are handed out as data.
    c.buffered.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) return n < 0 ? -1 : 0;
  }
  if (c.taken < c.buffered.size()) {
    const std::size_t n = std::min(size, c.buffered.size() - c.taken);
    std::memcpy(ptr, c.buffered.data() + c.taken, n);
    c.taken += n;
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    const ssize_t n = receive(c.fd, ptr, size);
    if (n >= 0) return n;
    const int e = socket_error();
    if (interrupted(e)) continue;
    if (!would_block(e)) return -1;
    if (!wait(POLLIN, read_limit())) return -1;
  }
}

// Tries the send first and polls only when the socket is full. The count returned may be less than
// `size`, and each wait gets the full I/O timeout anew.
ssize_t GuardedStream::write(const char* ptr, size_t size) {
  for (;;) {
    const ssize_t n = send_some(connection_.fd, ptr, size);
    if (n >= 0) return n;
    const int e = socket_error();
    if (interrupted(e)) continue;
    if (!would_block(e)) return -1;
    if (!wait(POLLOUT, io_timeout_)) return -1;
  }
}

void GuardedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // On failure, for instance when the peer is already gone, `ip` and `port` keep the values the
  // caller gave them.
  if (::getpeername(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  std::tie(ip, port) = address_text(address);
}

void GuardedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  std::tie(ip, port) = address_text(address);
}

socket_t GuardedStream::socket() const {
  return connection_.fd;
}

// ---- ConnectionGuard -------------------------------------------------------

ConnectionGuard::ConnectionGuard(ConnectionLimits limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {}

ConnectionGuard::~ConnectionGuard() {
  // The threads poll both wakeup descriptors, so these are closed only after stop() has joined
  // them; closed earlier, their numbers could be reused for something else.
  stop();
  for (socket_t fd : {wake_fd_, stop_fd_}) {
    if (fd != INVALID_SOCKET) close_wakeup(fd);
  }
}

void ConnectionGuard::close_after_response() {
  // Works through the thread-local set in serve_loop, so it has an effect only when called on the
  // server thread while serve_ runs; elsewhere it does nothing.
  if (t_serving != nullptr) t_serving->close_after_response = true;
}

Status ConnectionGuard::start(socket_t listening_fd) {
  // One start per object: the flag is set before anything can fail, so a failed start cannot be
  // repeated either.
  if (started_) return Error{"[SYS] The web server was already started"};
  started_ = true;
  listening_fd_ = listening_fd;
  // accept_new calls accept until nothing is left; on a blocking socket that last call would hang
  // the guard thread.
  if (!make_nonblocking(listening_fd_)) {
    return Error{"[SYS] Cannot serve the web API: " + error_message(socket_error())};
  }
#ifdef TCP_DEFER_ACCEPT
  // The system hands over a connection only once its first bytes are in
  // (or after about a second): a client that sends its head at once is read
  // in one go at accept, and connections that send nothing wait outside.
  const int defer_seconds = 1;
  ::setsockopt(listening_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
#endif
  // Two signals because they behave differently: wake_fd_ is drained after each wakeup, while
  // stop_fd_ stays raised once stop() has signalled it.
  wake_fd_ = make_wakeup();
  stop_fd_ = make_wakeup();
  if (wake_fd_ == INVALID_SOCKET || stop_fd_ == INVALID_SOCKET) {
    return Error{"[SYS] Cannot serve the web API: " + error_message(socket_error())};
  }
  try {
    guard_thread_ = std::thread([this] { guard_loop(); });
    for (std::size_t i = 0; i < limits_.server_threads; ++i) server_threads_.emplace_back([this] { serve_loop(); });
  } catch (const std::system_error& e) {
    // Creating a thread may fail after others are already running; stop() ends and joins those, as
    // destroying a joinable std::thread would terminate the program.
    stop();
    return Error{std::string("[SYS] Cannot serve the web API: ") + e.what()};
  }
  return ok_status();
}

void ConnectionGuard::stop() {
  {
    std::lock_guard lock(mu_);
    // The first call does the work. A later one returns at once, without waiting for the first to
    // finish.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  // Idle server threads sleep on the condition variable, while the guard thread and threads inside
  // a stream wait sleep in poll, so both kinds of signal are needed.
  queued_changed_.notify_all();
  if (stop_fd_ != INVALID_SOCKET) raise_wakeup(stop_fd_);
  if (guard_thread_.joinable()) guard_thread_.join();
  for (auto& thread : server_threads_) thread.join();
  server_threads_.clear();
  // What no thread took any more.
  std::lock_guard lock(mu_);
  for (auto& connection : queued_) close_socket(connection.fd);
  for (auto& connection : returned_) close_socket(connection.fd);
  queued_.clear();
  returned_.clear();
}

// ---- the guard thread

void ConnectionGuard::guard_loop() {
  std::vector<PollEntry> fds;
  std::vector<std::list<Waiting>::iterator> polled;
  for (;;) {
    Clock::time_point now = Clock::now();
    // After running out of descriptors the listening socket is left out of the poll for a while;
    // it would otherwise stay readable and make the loop spin. The end of the pause then counts as
    // a deadline, so accepting resumes in time.
    const bool accepting = now >= accept_paused_until_;
    fds.clear();
    polled.clear();
    fds.push_back({stop_fd_, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({accepting ? listening_fd_ : INVALID_SOCKET, POLLIN, 0});
    Clock::time_point next_deadline = accepting ? Clock::time_point::max() : accept_paused_until_;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      fds.push_back({it->connection.fd, POLLIN, 0});
      polled.push_back(it);
      next_deadline = std::min(next_deadline, it->deadline);
    }
    // With no deadline at all the poll waits without limit (-1); otherwise it wakes for the
    // nearest one, be it a waiting connection's or the end of the accept pause.
    const int timeout = next_deadline == Clock::time_point::max() ? -1 : milliseconds_until(next_deadline, now);
    if (poll_sockets(fds.data(), fds.size(), timeout) < 0 && !interrupted(socket_error())) {
      // Nothing the guard can mend; a short pause keeps it from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents != 0) break;
    now = Clock::now();

    // Heads first, then connections coming back, then new ones.
    for (std::size_t i = 0; i < polled.size(); ++i) {
      // Entry 3 + i belongs to polled[i], after the stop, wake and listening entries. This must
      // run before take_returned and accept_new: both may evict waiting connections and so
      // invalidate iterators in `polled`. read_head removes at most its own entry, which leaves
      // the other list iterators valid.
      if (fds[3 + i].revents != 0) read_head(polled[i], now);
    }
    if (fds[1].revents != 0) {
      // Drained before the list is taken: a connection returned in between raises the signal again
      // and costs one empty round at worst. In the other order its signal could be lost.
      drain_wakeup(wake_fd_);
      take_returned(now);
    }
    if (fds[2].revents != 0) accept_new(now);

    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // Taken beforehand, since close_waiting erases the entry `it` points to.
      auto next = std::next(it);
      if (it->deadline <= now) close_waiting(it);
      it = next;
    }
  }
  while (!waiting_.empty()) close_waiting(waiting_.begin());
}

void ConnectionGuard::accept_new(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_storage address{};
    const socket_t fd = accept_nonblocking(listening_fd_, address);
    if (fd == INVALID_SOCKET) {
      const int e = socket_error();
      if (out_of_descriptors(e)) accept_paused_until_ = now + kAcceptPause;
      // EAGAIN: none left. Anything else concerns that one connection.
      if (would_block(e) || accept_paused_until_ > now) return;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    Connection connection;
    connection.fd = fd;
    connection.client = address_text(address).first;
    connection.head_deadline = now + limits_.head_deadline;
    admit(std::move(connection), now);
  }
}

// Decides where a new or returning connection goes: to the server threads if its head is complete
// or has reached the size limit, otherwise into waiting_ with a deadline. Bytes the last request
// used are cut off first; with 700 buffered and 500 taken, the 200 left start the next head.
void ConnectionGuard::admit(Connection connection, Clock::time_point now) {
  Connection& c = connection;
  if (c.taken > 0) {
    c.buffered.erase(0, c.taken);
    c.taken = 0;
  }
  // Whatever came with a new connection: a client that sends its head at
  // once (every ordinary one) is served without ever waiting here, so a
  // flood of hostile connections cannot make it give way.
  if (c.requests == 0 && read_some(c) == ReadOutcome::closed) {
    close_socket(c.fd);
    return;
  }
  if (!c.buffered.empty() && head_is_complete(c.buffered, 0)) {
    c.head_complete = true;
    queue_for_service(std::move(connection));
    return;
  }
  if (c.buffered.size() >= limits_.max_head_bytes) {
    // An oversized head is still passed on, marked incomplete, so the stream keeps its reads
    // within the head deadline.
    c.head_complete = false;
    queue_for_service(std::move(connection));
    return;
  }

  // Room for the newcomer: the oldest waiting connection of its client, or
  // of all, goes.
  if (waiting_per_client_[c.client] >= limits_.waiting_per_client) {
    // Entries are added at the back, so the first match is this client's oldest.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->connection.client == c.client) {
        close_waiting(it);
        break;
      }
    }
  }
  if (waiting_.size() >= limits_.waiting_total && !waiting_.empty()) close_waiting(waiting_.begin());

  Waiting waiting;
  if (c.requests == 0) {
    // Set when the connection was accepted.
    waiting.deadline = c.head_deadline;
  } else if (c.buffered.empty()) {
    waiting.idle = true;
    waiting.deadline = now + limits_.keep_alive_idle;
  } else {
    // Part of the next request came with the last one.
    c.head_deadline = now + limits_.head_deadline;
    waiting.deadline = c.head_deadline;
  }
  // `c` refers to `connection`, so everything read through it has to come before this move.
  waiting.connection = std::move(connection);
  ++waiting_per_client_[waiting.connection.client];
  waiting_.push_back(std::move(waiting));
}

ConnectionGuard::ReadOutcome ConnectionGuard::read_some(Connection& c) const {
  const std::size_t before = c.buffered.size();
  // Reads no further than the head limit: with a limit of 8,000 and 6,000 bytes held, 2,000 are
  // asked for. The inner min keeps the unsigned subtraction from wrapping, and at least one byte
  // is requested below because a zero-length read would return 0 and look like a closed
  // connection.
  const std::size_t room = std::min(kReadPiece, limits_.max_head_bytes - std::min(before, limits_.max_head_bytes));
  c.buffered.resize(before + std::max<std::size_t>(room, 1));
  ssize_t n;
  int e = 0;
  do {
    n = receive(c.fd, c.buffered.data() + before, c.buffered.size() - before);
    e = n < 0 ? socket_error() : 0;
  } while (n < 0 && interrupted(e));
  c.buffered.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return ReadOutcome::read;
  if (n < 0 && would_block(e)) return ReadOutcome::nothing;
  // Gone, or broken: nothing to answer.
  return ReadOutcome::closed;
}

void ConnectionGuard::read_head(std::list<Waiting>::iterator it, Clock::time_point now) {
  Connection& c = it->connection;
  const std::size_t before = c.buffered.size();
  const ReadOutcome outcome = read_some(c);
  if (outcome == ReadOutcome::nothing) return;
  if (outcome == ReadOutcome::closed) {
    close_waiting(it);
    return;
  }
  if (it->idle) {
    // The next request has begun: its head has the usual time from here.
    it->idle = false;
    // Set once, at the first byte; later pieces of the same head do not move it.
    c.head_deadline = now + limits_.head_deadline;
    it->deadline = c.head_deadline;
  }
  if (head_is_complete(c.buffered, before)) {
    c.head_complete = true;
    hand_over(it);
  } else if (c.buffered.size() >= limits_.max_head_bytes) {
    c.head_complete = false;
    hand_over(it);
  }
}

void ConnectionGuard::hand_over(std::list<Waiting>::iterator it) {
  // Moved out before the erase, which destroys the list entry; the socket now belongs to the local
  // and then to the queue.
  Connection connection = std::move(it->connection);
  if (--waiting_per_client_[connection.client] == 0) waiting_per_client_.erase(connection.client);
  waiting_.erase(it);
  queue_for_service(std::move(connection));
}

void ConnectionGuard::queue_for_service(Connection connection) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock, so nothing is queued once stop() has set the flag.
    if (!stopping_ && queued_.size() < limits_.queued_total) {
      queued_.push_back(std::move(connection));
      // Ownership has passed to the queue; this makes the close below a no-op for a connection
      // that was accepted.
      connection.fd = INVALID_SOCKET;
    }
  }
  // Every server thread is busy and as many wait already: this one goes.
  close_socket(connection.fd);
  queued_changed_.notify_one();
}

void ConnectionGuard::close_waiting(std::list<Waiting>::iterator it) {
  // A copy, because the erase destroys the string and the count is still to be lowered. Removing
  // counts that reach zero keeps the map from growing with every client ever seen.
  const std::string client = it->connection.client;
  close_socket(it->connection.fd);
  waiting_.erase(it);
  if (--waiting_per_client_[client] == 0) waiting_per_client_.erase(client);
}

void ConnectionGuard::take_returned(Clock::time_point now) {
  std::vector<Connection> back;
  {
    std::lock_guard lock(mu_);
    // Swapped out so the lock is not held during admit, which reads sockets and takes the same
    // mutex in queue_for_service.
    back.swap(returned_);
  }
  for (auto& connection : back) admit(std::move(connection), now);
}

// ---- the server threads

void ConnectionGuard::serve_loop() {
  for (;;) {
    Connection connection;
    {
      std::unique_lock lock(mu_);
      queued_changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (stopping_) return;
      connection = std::move(queued_.front());
      queued_.pop_front();
    }
    // With a limit of 100, the connection whose `requests` is 99 is on its last one; serve_ is
    // told beforehand, and the connection is closed afterwards whatever it returns.
    const bool last = connection.requests + 1 >= limits_.requests_per_connection;
    bool keep = false;
    {
      // The stream refers to the local connection, so its scope ends before that connection is
      // moved into returned_.
      GuardedStream stream(connection, stop_fd_, limits_.io_timeout);
      t_serving = &connection;
      keep = serve_(stream, last);
      t_serving = nullptr;
    }
    ++connection.requests;
    keep = keep && !last && !connection.close_after_response;
    std::lock_guard lock(mu_);
    // Tested under the same lock as the push below, so a connection finished during a stop is
    // closed here rather than returned to a guard thread that may have ended.
    if (!keep || stopping_) {
      close_socket(connection.fd);
      continue;
    }
    // The next request's head is not here yet, or not checked; admit and read_head set this again.
    connection.head_complete = false;
    returned_.push_back(std::move(connection));
    raise_wakeup(wake_fd_);
  }
}

}  // namespace kalvreth::shell::web_internal
