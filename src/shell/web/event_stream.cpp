// Event streams of the web API: ids, the replay ring and per-client queues.
// See event_stream.hpp.
#include "shell/web/event_stream.hpp"

#include <charconv>

namespace kalvreth::shell::web_internal {

struct EventStreams::Stream {
  std::deque<Frame> queue;
  std::size_t queued_bytes = 0;
  // The replayed frames at the front of `queue`, not yet taken by wait_next;
  // they do not count against the queue limits.
  std::size_t replayed_events = 0;
  std::size_t replayed_bytes = 0;
  bool dropped = false;
  bool closed = false;
  std::string client;
  std::uint64_t opened = 0;  // order of opening
  // Ended to make room for a newer stream of the same client.
  bool replaced = false;
};

std::string format_event_frame(std::uint64_t id, std::string_view name, std::string_view data) {
  std::string frame;
  frame.reserve(name.size() + data.size() + 40);
  frame += "id: ";
  frame += std::to_string(id);
  frame += "\nevent: ";
  // A line break inside the name would split the frame; names never need one.
  for (char c : name) {
    if (c != '\n' && c != '\r') frame += c;
  }
  frame += "\ndata: ";
  frame += data;
  frame += "\n\n";
  return frame;
}

std::optional<std::uint64_t> parse_last_event_id(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty()) return std::nullopt;
  std::uint64_t id = 0;
  const auto* end = header.data() + header.size();
  auto [ptr, ec] = std::from_chars(header.data(), end, id);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

EventStreams::EventStreams(EventStreamLimits limits) : limits_(limits) {}

void EventStreams::publish(const std::string& name, const Json& payload) {
  // Compact JSON has no raw line breaks (they are escaped inside strings), so
  // the payload always fits one "data:" line.
  const std::string data = to_compact(payload);
  {
    std::lock_guard lock(mu_);
    const auto id = ++last_id_;
    auto frame = std::make_shared<const std::string>(format_event_frame(id, name, data));
    ring_.push_back(Kept{id, frame});
    ring_bytes_ += frame->size();
    trim_ring();
    for (auto it = live_.begin(); it != live_.end();) {
      Stream& stream = **it;
      queue_frame(stream, frame);
      it = stream.dropped ? live_.erase(it) : std::next(it);
    }
  }
  changed_.notify_all();
}

void EventStreams::trim_ring() {
  while (ring_.size() > 1) {
    const std::size_t oldest = ring_.front().frame->size();
    if (ring_.size() <= limits_.replay_events() && ring_bytes_ - oldest < limits_.replay_bytes()) break;
    ring_bytes_ -= oldest;
    ring_.pop_front();
  }
}

void EventStreams::queue_frame(Stream& stream, const Frame& frame) {
  const std::size_t live_events = stream.queue.size() - stream.replayed_events;
  const std::size_t live_bytes = stream.queued_bytes - stream.replayed_bytes;
  if (live_events + 1 > limits_.queued_events || live_bytes + frame->size() > limits_.queued_bytes) {
    // Waiting for this client would hold up every emitter; cut it loose.
    stream.dropped = true;
    stream.queue.clear();
    stream.queued_bytes = 0;
    stream.replayed_events = 0;
    stream.replayed_bytes = 0;
    return;
  }
  stream.queue.push_back(frame);
  stream.queued_bytes += frame->size();
}

std::shared_ptr<EventStreams::Stream> EventStreams::open(const std::string& client,
                                                         std::optional<std::uint64_t> last_event_id) {
  std::unique_lock lock(mu_);
  if (stopping_) return nullptr;
  std::size_t of_client = 0;
  Stream* oldest = nullptr;
  for (const auto& live : live_) {
    if (live->client != client || live->replaced) continue;
    ++of_client;
    if (oldest == nullptr || live->opened < oldest->opened) oldest = live.get();
  }
  if (oldest != nullptr && of_client >= limits_.open_streams_per_client) {
    // Its thread ends the response at its next wait.
    oldest->replaced = true;
    --open_count_;
    changed_.notify_all();
  }
  if (open_count_ >= limits_.open_streams) return nullptr;
  auto stream = std::make_shared<Stream>();
  stream->client = client;
  stream->opened = ++opened_;
  if (last_event_id) {
    // An id ahead of ours was given out before a restart: everything kept now is news.
    const std::uint64_t after = *last_event_id > last_id_ ? 0 : *last_event_id;
    // The replay is at most the ring, so it bypasses the queue limits: a
    // client that comes back with a long replay must not be dropped again by
    // the next event before its thread takes the replay.
    for (const auto& kept : ring_) {
      if (kept.id <= after) continue;
      stream->queue.push_back(kept.frame);
      stream->queued_bytes += kept.frame->size();
    }
    stream->replayed_events = stream->queue.size();
    stream->replayed_bytes = stream->queued_bytes;
  }
  live_.insert(stream);
  ++open_count_;
  return stream;
}

EventStreams::Next EventStreams::wait_next(Stream& stream, std::string& out,
                                           std::chrono::steady_clock::duration idle_after) {
  std::unique_lock lock(mu_);
  const bool woke = changed_.wait_for(lock, idle_after, [&] {
    return stopping_ || stream.dropped || stream.closed || stream.replaced || !stream.queue.empty();
  });
  if (stopping_ || stream.closed || stream.replaced) return Next::finished;
  if (stream.dropped) return Next::dropped;
  if (!woke) return Next::idle;
  std::deque<Frame> frames;
  frames.swap(stream.queue);
  stream.queued_bytes = 0;
  stream.replayed_events = 0;
  stream.replayed_bytes = 0;
  lock.unlock();
  // Joined outside the lock: publish() only ever waits for the swap above.
  out.clear();
  for (const auto& frame : frames) out += *frame;
  return Next::frames;
}

void EventStreams::close(Stream& stream) {
  {
    std::lock_guard lock(mu_);
    if (stream.closed) return;
    stream.closed = true;
    stream.queue.clear();
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->get() == &stream) {
        live_.erase(it);
        break;
      }
    }
    if (!stream.replaced) --open_count_;
  }
  changed_.notify_all();
}

void EventStreams::shut_down() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace kalvreth::shell::web_internal
