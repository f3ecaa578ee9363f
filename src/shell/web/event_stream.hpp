// Internal to the web shell (include only from src/shell/web): the event
// streams behind GET /api/events. Every event gets the next id and a place in a
// ring of recent events, so a client that reconnects with Last-Event-ID gets
// what it missed; each open stream has its own bounded queue, so a slow client
// never holds up whoever emits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kalvreth::shell::web_internal {

struct EventStreamLimits {
  // Events kept for clients that reconnect.
  std::size_t replay_events = 256;
  // A stream whose client falls this far behind is dropped; its browser
  // reconnects and is replayed what is still in the ring.
  std::size_t queued_events = 1024;
  std::size_t queued_bytes = std::size_t(32) << 20;
  // Each open stream holds one server thread.
  std::size_t open_streams = 8;
};

// One Server-Sent Events frame: "id", "event" and one "data" line, then a blank line.
std::string format_event_frame(std::uint64_t id, std::string_view name, std::string_view data);

// Reads a Last-Event-ID header: a decimal id, or nothing when absent or not a number.
std::optional<std::uint64_t> parse_last_event_id(std::string_view header);

class EventStreams {
 public:
  struct Stream;
  enum class Next {
    frames,    // `out` holds frames to write
    idle,      // nothing happened for the idle time: time for a keep-alive comment
    dropped,   // the client fell too far behind; abort the response
    finished,  // the server is stopping; end the response
  };

  explicit EventStreams(EventStreamLimits limits = {});

  // Gives the event the next id, keeps it for replay and queues it on every
  // open stream. Never waits for a client.
  void publish(const std::string& name, const Json& payload);

  // Opens a stream. With `last_event_id`, the stream first gets the kept
  // events after that id; an id this server never gave out (from before a
  // restart) gets every kept event. Nothing when the limit of open streams is
  // reached or the server is stopping.
  std::shared_ptr<Stream> open(std::optional<std::uint64_t> last_event_id);

  // Waits up to `idle_after` for the stream's next frames and moves them into `out`.
  Next wait_next(Stream& stream, std::string& out, std::chrono::steady_clock::duration idle_after);

  // Releases the stream's place; safe to call more than once.
  void close(Stream& stream);

  // Ends every stream's wait and refuses new streams.
  void shut_down();

 private:
  using Frame = std::shared_ptr<const std::string>;
  struct Kept {
    std::uint64_t id;
    Frame frame;
  };

  // Caller holds mu_.
  void queue_frame(Stream& stream, const Frame& frame);

  const EventStreamLimits limits_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t last_id_ = 0;
  std::deque<Kept> ring_;
  std::set<std::shared_ptr<Stream>> live_;
  std::size_t open_count_ = 0;
  bool stopping_ = false;
};

}  // namespace kalvreth::shell::web_internal
