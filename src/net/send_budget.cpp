// The send budget: how many bytes a stream, a connection and the whole
// endpoint may buffer, who waits for room, and who gives room up when it runs out.
#include <algorithm>

#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"

namespace kalvreth::net::detail {

// ---- ConnCore: a connection's streams within the budget

std::size_t ConnCore::room_for(const StreamCore& s, Limit& limit) const {
  auto left = [](std::size_t cap, std::uint64_t used) {
    return used < cap ? static_cast<std::size_t>(cap - used) : std::size_t{0};
  };
  std::size_t room = left(StreamCore::kSendBufferLimit, s.unacked());
  limit = Limit::stream;
  if (const std::size_t c = left(ep.options.connection_send_budget, send_buffered); c < room) {
    room = c;
    limit = Limit::connection;
  }
  // While others wait for the endpoint's share, a newcomer queues behind
  // them instead of taking what frees up before their turn.
  const std::size_t e = ep.room_open_to_newcomers() ? left(ep.options.send_budget, ep.send_buffered()) : 0;
  if (e < room) {
    room = e;
    limit = Limit::endpoint;
  }
  return room;
}

void ConnCore::wait_for_room(StreamCore& s, Limit limit) {
  // A stream's own limit is lifted by its own acknowledgements.
  if (limit == Limit::stream || s.waiting_room) return;
  auto sp = stream(s.id);
  if (!sp) return;
  if (limit == Limit::connection) {
    s.waiting_room = true;
    room_waiters_.push_back(sp);
    arm_stall_timer();
    return;
  }
  ep.wait_for_room(sp);
  ep.make_room(*this);
  arm_stall_timer();
}

void ConnCore::serve_room_waiters() {
  room_pass_posted_ = false;
  for (auto& weak : std::exchange(room_waiters_, {})) {
    auto s = weak.lock();
    if (!s) continue;
    s->waiting_room = false;
    if (!s->closed && !ended()) serve_writers(*s);
  }
}

void ConnCore::release_tx(StreamCore& s) {
  std::size_t n = 0;
  for (const auto& chunk : s.tx) n += chunk.size();
  s.tx.clear();
  s.tx_base = s.tx_total;
  if (n > 0) ep.buffered_dropped(*this, s, n);
}

void ConnCore::abandon(StreamCore& s) {
  if (s.abandoned || s.fin_acked || !s.send_error.empty() || s.closed) return;
  s.abandoned = true;
  ep.buffered_abandoned(*this, static_cast<std::size_t>(s.unacked()));
  ++ep.streams_given_up;
  auto sp = stream(s.id);
  if (sp) reset_stream(sp, kStalledCode);
}

std::size_t ConnCore::abandon_waiting_streams() {
  std::size_t freed = 0;
  std::vector<std::shared_ptr<StreamCore>> victims;
  for (auto& [id, s] : streams_) {
    if (s->unacked() > 0 || !s->writers.empty()) victims.push_back(s);
  }
  for (auto& s : victims) {
    const std::size_t held = static_cast<std::size_t>(s->unacked());
    const bool was = s->abandoned;
    abandon(*s);
    if (!was && s->abandoned) freed += held;
  }
  return freed;
}

void ConnCore::arm_stall_timer() {
  if (stall_timer_armed_ || ended()) return;
  stall_timer_armed_ = true;
  const auto tick =
      std::clamp<Clock::duration>(ep.options.send_stall_limit / 4, std::chrono::milliseconds(20), kStallCheck);
  stall_timer_.expires_after(tick);
  stall_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->stall_timer_armed_ = false;
    if (!ec) self->check_stalls();
  });
}

void ConnCore::check_stalls() {
  if (ended() || !quic) return;
  const auto now = Clock::now();
  const auto limit = ep.options.send_stall_limit;
  // Nothing of the connection's waiting bytes acknowledged for the whole
  // limit: its peer reads none of its streams (or is gone), and every
  // stream that holds bytes or waits for room is given up.
  if (send_stalled(now, limit)) {
    abandon_waiting_streams();
    return;
  }
  // A stream the peer's flow control holds back, without a byte taken for
  // the whole limit, while the connection itself still moves.
  const bool connection_blocked = quic->connection_blocked();
  bool waiting = false;
  std::vector<std::shared_ptr<StreamCore>> victims;
  for (auto& [id, s] : streams_) {
    if (s->abandoned || !s->send_error.empty() || s->fin_acked) continue;
    const bool holding = s->unacked() > 0;
    if (!holding && s->writers.empty()) continue;
    waiting = true;
    if (holding && s->tx_sent < s->tx_total && (s->blocked || connection_blocked) && now - s->last_progress >= limit) {
      victims.push_back(s);
    }
  }
  for (auto& s : victims) abandon(*s);
  if (waiting) arm_stall_timer();
}

void ConnCore::unwritable(std::int64_t id) {
  auto s = stream(id);
  if (!s) return;
  // Not reset by us (that unqueues the stream first): the peer sent
  // STOP_SENDING, and the QUIC layer reset the stream in answer.
  if (s->send_error.empty()) mark_stopped_by_peer(*s);
  unqueue(*s);
}

void ConnCore::queue_for_sending(const std::shared_ptr<StreamCore>& s) {
  if (s->queued || !s->has_unsent()) return;
  s->queued = true;
  send_queue_.push_back(s);
  schedule_flush();
}

void ConnCore::unqueue(StreamCore& s) {
  if (!s.queued) return;
  s.queued = false;
  if (!send_queue_.empty() && send_queue_.front().get() == &s) turn_sent_ = 0;
  send_queue_.remove_if([&s](const std::shared_ptr<StreamCore>& p) { return p.get() == &s; });
}

// ---- EndpointCore: the budget of the whole endpoint

void EndpointCore::buffered_added(ConnCore& conn, StreamCore&, std::size_t n) {
  // The stall clock of a connection starts when it begins to hold bytes,
  // unless its peer has left all it was sent unread: then it goes on from
  // the last acknowledgement, and a new reply on a connection whose peer
  // reads nothing is given up at the next look instead of waiting a whole
  // limit again.
  if (conn.send_buffered <= conn.abandoned_bytes && !(conn.quic && conn.quic->connection_blocked()))
    conn.send_progress = Clock::now();
  conn.send_buffered += n;
  send_buffered_ += n;
  send_buffered_now.store(send_buffered_, std::memory_order_relaxed);
  if (send_buffered_ > send_buffered_peak.load(std::memory_order_relaxed))
    send_buffered_peak.store(send_buffered_, std::memory_order_relaxed);
  conn.arm_stall_timer();
}

void EndpointCore::buffered_dropped(ConnCore& conn, StreamCore& s, std::size_t n) {
  conn.send_buffered -= n;
  send_buffered_ -= n;
  if (s.abandoned) {
    const std::size_t a = std::min(n, conn.abandoned_bytes);
    conn.abandoned_bytes -= a;
    abandoned_bytes_ -= std::min(a, abandoned_bytes_);
  }
  send_buffered_now.store(send_buffered_, std::memory_order_relaxed);
  // Room again: writers that waited for it try once the current work is done.
  if (!conn.room_waiters_.empty() && !conn.room_pass_posted_) {
    conn.room_pass_posted_ = true;
    asio::post(io_, [c = conn.shared_from_this()] { c->serve_room_waiters(); });
  }
  if (!room_waiters_.empty() && !room_pass_posted_ && send_buffered_ + kMinAppend <= options.send_budget) {
    room_pass_posted_ = true;
    asio::post(io_, [self = shared_from_this()] { self->serve_room_waiters(); });
  }
}

void EndpointCore::buffered_abandoned(ConnCore& conn, std::size_t n) {
  conn.abandoned_bytes += n;
  abandoned_bytes_ += n;
}

void EndpointCore::wait_for_room(const std::shared_ptr<StreamCore>& s) {
  if (s->waiting_room) return;
  s->waiting_room = true;
  room_waiters_.push_back(s);
  // Queued while there is room (behind others): a pass looks at the order.
  if (!serving_room_pass_ && !room_pass_posted_ && send_buffered_ + kMinAppend <= options.send_budget) {
    room_pass_posted_ = true;
    asio::post(io_, [self = shared_from_this()] { self->serve_room_waiters(); });
  }
}

void EndpointCore::serve_room_waiters() {
  room_pass_posted_ = false;
  // Room goes first to the streams of connections that hold the least, so
  // that a peer with many streams waiting cannot keep a newcomer (a friend's
  // single request) at the back; among equals, in order of arrival. Each
  // waiter gets one turn per pass: one that still finds too little room is
  // back on a list and waits for the next release.
  std::vector<std::shared_ptr<StreamCore>> turn;
  for (auto& weak : std::exchange(room_waiters_, {})) {
    if (auto s = weak.lock()) {
      s->waiting_room = false;
      turn.push_back(std::move(s));
    }
  }
  std::stable_sort(turn.begin(), turn.end(),
                   [](const auto& a, const auto& b) { return a->conn.send_buffered < b->conn.send_buffered; });
  // Once one finds too little room, the ones after it get none either: the
  // room that frees up gathers for it instead of going out in crumbs to
  // writers that can take a piece.
  bool held_back = false;
  serving_room_pass_ = true;
  for (auto& s : turn) {
    if (s->closed || s->conn.ended()) continue;
    if (held_back || send_buffered_ + kMinAppend > options.send_budget) {
      wait_for_room(s);  // keeps its place for the next pass
      continue;
    }
    const std::size_t waiting = room_waiters_.size();
    s->conn.serve_room_waiters_for(*s);
    held_back = room_waiters_.size() > waiting;
  }
  serving_room_pass_ = false;
}

void EndpointCore::make_room(ConnCore& asking) {
  const auto now = Clock::now();
  // A connection whose own peer takes nothing waits its turn: it may not
  // push others out.
  if (asking.send_stalled(now, kEvictGrace) || now < no_victims_until_) return;
  // Bytes of streams given up already are on their way out.
  auto still_full = [this] {
    return send_buffered_ - std::min(abandoned_bytes_, send_buffered_) >= options.send_budget;
  };
  if (!still_full()) return;
  std::vector<ConnCore*> stalled;
  for (const auto& c : conns_) {
    if (c.get() != &asking && c->send_stalled(now, kEvictGrace)) stalled.push_back(c.get());
  }
  // The connections holding the most go first.
  std::sort(stalled.begin(), stalled.end(), [](const ConnCore* a, const ConnCore* b) {
    return a->send_buffered - a->abandoned_bytes > b->send_buffered - b->abandoned_bytes;
  });
  for (ConnCore* c : stalled) {
    if (!still_full()) return;
    c->abandon_waiting_streams();
  }
  // Nobody to push out: everyone is moving, and writers wait their turn. The
  // search is not repeated for every waiting writer.
  if (still_full()) no_victims_until_ = now + std::chrono::milliseconds(100);
}

}  // namespace kalvreth::net::detail
