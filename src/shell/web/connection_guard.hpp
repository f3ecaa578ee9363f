// Internal to the web shell (include only from src/shell/web and its tests):
// the web API's connections between requests. One thread holds every
// connection that is not being served: a new one until its request head is
// in, a kept-alive one until its next head is. A client that connects and
// says nothing, or sends its head a byte at a time, therefore holds no server
// thread; the whole head has one deadline; and the connections waiting for a
// head are limited per client address and in all, the oldest making room for
// a new one, so a new client always gets in. A connection whose head is in
// goes to one of a fixed set of server threads, which reads the rest of the
// request and writes the answer through a GuardedStream.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace kalvreth::shell::web_internal {

using Clock = std::chrono::steady_clock;

struct ConnectionLimits {
  // Connections waiting for a request head (new or kept alive), from one
  // client address and from all. A connection over either limit makes the
  // oldest waiting one (of that client, or of all) close.
  std::size_t waiting_per_client = 32;
  std::size_t waiting_total = 128;
  // The whole request head must be in within this, counted from the
  // connection's accept, or from the first byte of a kept-alive connection's
  // next request. Not per read: a byte now and then does not extend it.
  Clock::duration head_deadline = std::chrono::seconds(3);
  // A kept-alive connection without a next request for this long is closed.
  Clock::duration keep_alive_idle = std::chrono::seconds(2);
  // A head this large is passed on without waiting for its end, to be refused
  // by the HTTP parser; it still has its deadline.
  std::size_t max_head_bytes = 64 * 1024;
  // Threads that serve requests (event streams hold one each while open),
  // and connections with a whole head that may wait for one.
  std::size_t server_threads = 16;
  std::size_t queued_total = 128;
  // Requests served on one connection before it is closed.
  std::size_t requests_per_connection = 100;
  // How long a server thread waits for each read of a request's body and
  // each write of its answer.
  Clock::duration io_timeout = std::chrono::seconds(10);
};

// One client connection as it moves between the guard and a server thread.
struct Connection {
  socket_t fd = INVALID_SOCKET;
  std::string client;  // the peer's address, as text
  // Read from the socket; the bytes from `taken` on are not yet parsed.
  std::string buffered;
  std::size_t taken = 0;
  // The head was whole when the connection was handed over. Otherwise (too
  // large a head) reads from the socket still end at `head_deadline`.
  bool head_complete = false;
  Clock::time_point head_deadline;
  std::size_t requests = 0;
  // The answer asked for the connection to be closed after it.
  bool close_after_response = false;
};

// The httplib::Stream of one request on a guarded connection: bytes read
// ahead by the guard come first; every wait for the socket also ends when the
// server stops.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(Connection& connection, socket_t stop_fd, Clock::duration io_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;

 private:
  // Waits up to `limit` for `events` on the socket: false on time-out, on an
  // error of the wait and when the server stops.
  bool wait(short events, Clock::duration limit) const;
  // The wait allowed for the next read from the socket.
  Clock::duration read_limit() const;

  Connection& connection_;
  const socket_t stop_fd_;
  const Clock::duration io_timeout_;
};

// Shuts a socket down and closes it; nothing for INVALID_SOCKET.
void close_socket(socket_t fd);

class ConnectionGuard {
 public:
  // Serves one request from `stream` (answered with "Connection: close" when
  // `last`); returns whether the connection may carry another.
  using Serve = std::function<bool(httplib::Stream& stream, bool last)>;

  ConnectionGuard(ConnectionLimits limits, Serve serve);
  // stop()
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Starts accepting on `listening_fd` (made non-blocking; still the
  // caller's to close) and serving. Error: a thread or descriptor could not
  // be had.
  Status start(socket_t listening_fd);
  // Closes every connection, ends every wait of the server threads and joins
  // them. Safe to call twice.
  void stop();

  // Called while an answer is being written, on its server thread: close the
  // connection after this answer.
  static void close_after_response();

 private:
  struct Waiting {
    Connection connection;
    Clock::time_point deadline;
    // A kept-alive connection waiting for the first byte of its next request.
    bool idle = false;
  };

  enum class ReadOutcome { read, nothing, closed };

  void guard_loop();
  void serve_loop();
  // Guard thread only.
  void admit(Connection connection, Clock::time_point now);
  // Reads what has arrived, as far as a head may go.
  ReadOutcome read_some(Connection& connection) const;
  void read_head(std::list<Waiting>::iterator it, Clock::time_point now);
  void hand_over(std::list<Waiting>::iterator it);
  void queue_for_service(Connection connection);
  void accept_new(Clock::time_point now);
  void close_waiting(std::list<Waiting>::iterator it);
  void take_returned(Clock::time_point now);

  const ConnectionLimits limits_;
  const Serve serve_;
  socket_t listening_fd_ = INVALID_SOCKET;
  // Wakes the guard thread (a connection comes back); drained by it. An
  // eventfd on Linux, a loopback datagram socket connected to itself on
  // Windows, where only sockets can be polled.
  socket_t wake_fd_ = INVALID_SOCKET;
  // Readable once the guard stops; never drained, so every wait sees it.
  socket_t stop_fd_ = INVALID_SOCKET;
  bool started_ = false;
  bool stopped_ = false;

  // Guard thread only.
  std::list<Waiting> waiting_;  // oldest first
  std::unordered_map<std::string, std::size_t> waiting_per_client_;
  Clock::time_point accept_paused_until_{};

  std::mutex mu_;
  std::condition_variable queued_changed_;
  std::deque<Connection> queued_;     // whole heads waiting for a server thread
  std::vector<Connection> returned_;  // served, to wait for their next request
  bool stopping_ = false;

  std::thread guard_thread_;
  std::vector<std::thread> server_threads_;
};

}  // namespace kalvreth::shell::web_internal
