// Internal to the web shell (include only from src/shell/web and its tests):
// the event streams behind GET /api/events. Every event gets the next id and a
// place in a ring of recent events, so a client that reconnects with
// Last-Event-ID gets what it missed; each open stream has its own bounded
// queue, so a slow client never holds up whoever emits.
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
  // A stream whose client falls this far behind (events or bytes waiting in
  // its queue) is dropped; its browser reconnects with the id of the last
  // event it got and is replayed the rest from the ring.
  std::size_t queued_events = 1024;
  std::size_t queued_bytes = std::size_t(32) << 20;
  // Each open stream holds one server thread.
  std::size_t open_streams = 8;
  // Streams of one client address. A client that opens one more ends its
  // oldest instead of being refused: a page that reconnects while the server
  // has not yet noticed that its old stream is gone must get through.
  std::size_t open_streams_per_client = 4;

  // The ring of events kept for clients that reconnect is sized from the drop
  // limits, so that a client dropped for being slow loses nothing when it
  // comes straight back. When it is dropped it lacks at most the batch that
  // was still being written to it (up to one queue), its full queue and the
  // event that overflowed it; the third queue's worth covers what is published
  // while it reconnects.
  static constexpr std::size_t kReplayQueues = 3;
  constexpr std::size_t replay_events() const { return kReplayQueues * queued_events; }
  // The kept events after the oldest one stay under this, so a burst of large
  // payloads cannot make the ring grow without bound.
  constexpr std::size_t replay_bytes() const { return kReplayQueues * queued_bytes; }
};

static_assert(EventStreamLimits{}.replay_events() > 2 * EventStreamLimits{}.queued_events &&
                  EventStreamLimits{}.replay_bytes() > 2 * EventStreamLimits{}.queued_bytes,
              "the replay ring must hold everything a dropped client can lack");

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

  // Opens a stream for `client` (its address). With `last_event_id`, the
  // stream first gets the kept events after that id (all of them when the id
  // is older than the ring); an id this server never gave out (from before a
  // restart) gets every kept event. The replay does not count against the
  // stream's queue limits. A client at its own limit has its oldest stream
  // ended (finished). Nothing when the limit of open streams is reached or
  // the server is stopping.
  std::shared_ptr<Stream> open(const std::string& client, std::optional<std::uint64_t> last_event_id);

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

  // Caller holds mu_. Drops the oldest kept events beyond the ring's limits.
  void trim_ring();
  // Caller holds mu_.
  void queue_frame(Stream& stream, const Frame& frame);

  const EventStreamLimits limits_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t last_id_ = 0;
  std::deque<Kept> ring_;
  std::size_t ring_bytes_ = 0;
  std::set<std::shared_ptr<Stream>> live_;
  // Streams neither closed nor ended to make room.
  std::size_t open_count_ = 0;
  std::uint64_t opened_ = 0;
  bool stopping_ = false;
};

}  // namespace kalvreth::shell::web_internal
