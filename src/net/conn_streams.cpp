// A connection's stream bookkeeping: what QUIC may send next, what the peer
// acknowledged, and the readers, writers, acceptors and openers waiting on it.
#include <algorithm>

#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"

namespace kalvreth::net::detail {

// ---- StreamSource

bool ConnCore::next(StreamChunk& out) {
  for (auto& sp : send_queue_) {
    StreamCore& s = *sp;
    if (s.offered_in_packet == packet_serial_ || s.blocked || !s.has_unsent()) continue;
    s.offered_in_packet = packet_serial_;
    out.stream_id = s.id;
    out.count = 0;
    std::uint64_t pos = s.tx_base;
    std::size_t size = 0;
    for (const auto& chunk : s.tx) {
      const std::uint64_t chunk_end = pos + chunk.size();
      if (chunk_end > s.tx_sent) {
        const std::size_t from = s.tx_sent > pos ? static_cast<std::size_t>(s.tx_sent - pos) : 0;
        out.parts[out.count++] =
            std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()) + from, chunk.size() - from);
        size += chunk.size() - from;
        if (out.count == out.parts.size()) break;
      }
      pos = chunk_end;
    }
    out.fin = s.fin_wanted && !s.fin_sent && s.tx_sent + size == s.tx_total;
    return true;
  }
  return false;
}

void ConnCore::wrote(std::int64_t id, std::size_t bytes, bool fin) {
  auto s = stream(id);
  if (!s) return;
  s->tx_sent += bytes;
  if (bytes > 0) s->last_progress = Clock::now();
  if (fin) {
    s->fin_sent = true;
    s->fin_alone = bytes == 0;
  }
  if (!s->has_unsent()) {
    unqueue(*s);
    return;
  }
  // Streams take turns of kSendTurn bytes: a reply goes out whole before the
  // next one where it fits a turn (a block reply does), so the receiver can
  // use each one while the next is on its way, and a large reply still
  // cannot hold back a small one for long.
  if (send_queue_.empty() || send_queue_.front().get() != s.get()) return;
  turn_sent_ += bytes;
  if (turn_sent_ >= kSendTurn) {
    turn_sent_ = 0;
    send_queue_.splice(send_queue_.end(), send_queue_, send_queue_.begin());
  }
}

void ConnCore::blocked(std::int64_t id) {
  if (auto s = stream(id)) s->blocked = true;
}

// ---- stream bookkeeping

void ConnCore::mark_fin_acked(StreamCore& s) {
  if (s.fin_acked) return;
  s.fin_acked = true;
  for (auto& p : std::exchange(s.stop_waiters, {})) p->complete(SendOutcome::received);
}

void ConnCore::mark_stopped_by_peer(StreamCore& s) {
  if (s.fin_acked || !s.send_error.empty()) return;
  s.stopped_by_peer = true;
  s.send_open = false;
  s.send_error = "stream stopped by peer";
  for (auto& w : std::exchange(s.writers, {})) w.pending->complete(Error{s.send_error});
  for (auto& p : std::exchange(s.stop_waiters, {})) p->complete(SendOutcome::stopped);
}

std::size_t ConnCore::take(StreamCore& s, std::size_t max, std::string& out) {
  std::size_t taken = 0;
  while (taken < max && !s.rx.empty()) {
    std::string& front = s.rx.front();
    const std::size_t available = front.size() - s.rx_pos;
    const std::size_t n = std::min(available, max - taken);
    taken += n;
    // A whole chunk that fills most of its room is handed over without a
    // copy; a short one (a request of a few bytes in a 64 KiB chunk) is
    // copied, so the reader does not keep the chunk's whole room for as long
    // as it holds what it read.
    if (out.empty() && s.rx_pos == 0 && n == front.size() && 2 * n >= front.capacity()) {
      out = std::move(front);
      s.rx.pop_front();
      continue;
    }
    out.append(front, s.rx_pos, n);
    s.rx_pos += n;
    if (s.rx_pos == front.size()) {
      s.rx.pop_front();
      s.rx_pos = 0;
    }
  }
  s.rx_buffered -= taken;
  if (taken > 0 && quic) {
    // A stream can be closed in the QUIC layer (everything received, our
    // side done) before the application reads what it buffered; its bytes
    // still count against the connection's window until read, so the
    // connection's credit must grow even then, or every such reply shrinks
    // the window for good and a long transfer stalls.
    if (s.closed) {
      quic->consumed_connection_only(taken);
    } else {
      quic->consumed(s.id, taken);
    }
    schedule_flush();  // the peer needs to hear about the new credit
  }
  return taken;
}

void ConnCore::discard_received(StreamCore& s) {
  if (s.rx_buffered > 0 && quic) {
    quic->consumed_connection_only(s.rx_buffered);
    schedule_flush();
  }
  s.rx.clear();
  s.rx_pos = 0;
  s.rx_buffered = 0;
}

void ConnCore::request_stop(StreamCore& s) {
  s.read_stopped = true;
  discard_received(s);
  if (!quic || s.closed) return;
  if (in_quic_call_) {
    stop_after_call_.push_back(s.id);
  } else {
    quic->stop_stream(s.id, 0);
    schedule_flush();
  }
}

void ConnCore::serve_readers(StreamCore& s) {
  while (!s.readers.empty()) {
    auto& w = s.readers.front();
    if (w.pending->done()) {
      s.readers.pop_front();
      continue;
    }
    if (s.rx_buffered > 0) {
      std::string out;
      take(s, w.max, out);
      w.pending->complete(std::optional<std::string>(std::move(out)));
    } else if (!s.recv_error.empty()) {
      w.pending->complete(Error{s.recv_error});
    } else if (s.fin_received) {
      w.pending->complete(std::optional<std::string>());
    } else {
      break;
    }
    s.readers.pop_front();
  }
  while (!s.read_all_waiters.empty()) {
    auto& w = s.read_all_waiters.front();
    if (w.pending->done()) {
      s.read_all_waiters.pop_front();
      continue;
    }
    if (s.rx_buffered > 0) {
      if (w.gathered.size() + s.rx_buffered > w.limit) {
        const std::string error = "stream is longer than " + std::to_string(w.limit) + " bytes";
        s.recv_error = error;
        request_stop(s);
        w.pending->complete(Error{error});
        s.read_all_waiters.pop_front();
        continue;
      }
      take(s, s.rx_buffered, w.gathered);
    }
    if (!s.recv_error.empty()) {
      w.pending->complete(Error{s.recv_error});
    } else if (s.fin_received) {
      w.pending->complete(std::move(w.gathered));
    } else {
      break;
    }
    s.read_all_waiters.pop_front();
  }
}

void ConnCore::append(StreamCore& s, std::string_view data) {
  if (data.empty()) return;
  if (s.unacked() == 0) s.last_progress = Clock::now();
  ep.buffered_added(*this, s, data.size());
  // Bytes already handed to the QUIC layer must never move, so a chunk only
  // grows within the capacity it was given.
  while (!data.empty()) {
    if (s.tx.empty() || s.tx.back().size() == s.tx.back().capacity()) {
      s.tx.emplace_back();
      s.tx.back().reserve(std::clamp<std::size_t>(data.size(), 4096, StreamCore::kChunkSize));
    }
    auto& last = s.tx.back();
    const std::size_t n = std::min(data.size(), last.capacity() - last.size());
    last.append(data.data(), n);
    data.remove_prefix(n);
    s.tx_total += n;
  }
}

void ConnCore::serve_writers(StreamCore& s) {
  bool appended = false;
  while (!s.writers.empty()) {
    auto& w = s.writers.front();
    if (w.pending->done()) {
      s.writers.pop_front();
      continue;
    }
    if (!s.send_error.empty()) {
      w.pending->complete(Error{s.send_error});
      s.writers.pop_front();
      continue;
    }
    Limit limit = Limit::stream;
    const std::size_t space = room_for(s, limit);
    if (w.probe > 0) {
      const std::size_t want =
          std::min({w.probe, StreamCore::kSendBufferLimit, ep.options.connection_send_budget, ep.options.send_budget});
      if (space < want) {
        wait_for_room(s, limit);
        break;
      }
      w.pending->complete(Unit{});
      s.writers.pop_front();
      continue;
    }
    if (space < std::min(w.rest.size(), kMinAppend)) {
      wait_for_room(s, limit);
      break;
    }
    const std::size_t n = std::min(space, w.rest.size());
    append(s, w.rest.substr(0, n));
    w.rest.remove_prefix(n);
    appended = appended || n > 0;
    if (!w.rest.empty()) break;
    w.pending->complete(Unit{});
    s.writers.pop_front();
  }
  if (s.writers.empty() && s.finish_requested && !s.fin_wanted && s.send_error.empty()) {
    s.fin_wanted = true;
    appended = true;
  }
  if (appended && !s.closed) {
    auto it = streams_.find(s.id);
    if (it != streams_.end()) queue_for_sending(it->second);
  }
}

void ConnCore::fail_stream(StreamCore& s, const std::string& reason) {
  s.send_open = false;
  if (!s.fin_acked && s.send_error.empty()) s.send_error = reason;
  for (auto& w : std::exchange(s.writers, {})) w.pending->complete(Error{s.send_error});
  for (auto& p : std::exchange(s.stop_waiters, {})) p->complete(Error{s.send_error});
  if (!s.fin_received && s.recv_error.empty()) s.recv_error = reason;
  serve_readers(s);  // what arrived stays readable
  s.queued = false;
}

Stream ConnCore::make_stream(const std::shared_ptr<StreamCore>& s, const std::shared_ptr<ConnHandle>& handle) {
  return Stream(std::make_shared<StreamHandle>(handle, s));
}

void ConnCore::serve_acceptors() {
  while (!accept_waiters_.empty() && !incoming_.empty()) {
    auto w = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    if (w.pending->done()) continue;
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    w.pending->complete(make_stream(s, w.handle));
  }
}

void ConnCore::serve_openers() {
  while (!open_waiters_.empty() && quic && !ended()) {
    auto& w = open_waiters_.front();
    if (w.pending->done()) {
      open_waiters_.pop_front();
      continue;
    }
    const auto id = quic->open_stream();
    if (!id) break;
    w.pending->complete(make_stream(add_stream(*id), w.handle));
    open_waiters_.pop_front();
  }
}

}  // namespace kalvreth::net::detail
