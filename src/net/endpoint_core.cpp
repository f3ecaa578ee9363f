// The endpoint's I/O thread: UDP in and out, the connection table, streams,
// dialling and accepting. See endpoint_core.hpp for the threading rules.
#include "net/endpoint_core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.hpp"
#include "net/udp_io.hpp"

namespace kalvreth::net::detail {

namespace {

// Bounds on what unknown peers can make us hold.
constexpr std::size_t kMaxHandshakes = 256;
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMaxAcceptQueue = 64;
// Address validation: with this many handshakes in progress, or this many
// from one source address, a client must first prove that it receives at
// its address (a Retry round trip) before it gets a handshake of its own.
// Forged or replayed Initials from addresses that never answer can then hold
// no more than these; a validated client may hold up to
// kMaxHandshakesPerAddress (several nodes behind one home router).
constexpr std::size_t kRetryAbove = 16;
constexpr std::size_t kRetryAbovePerAddress = 4;
constexpr std::size_t kMaxHandshakesPerAddress = 16;
// When the endpoint's send budget is full, a connection whose peer took
// nothing for this long gives up its streams to make room for the others.
constexpr auto kEvictGrace = std::chrono::seconds(1);
// How often a connection with waiting bytes looks for streams its peer
// does not take (at most; a short stall limit checks more often).
constexpr auto kStallCheck = std::chrono::milliseconds(1000);
// Appends that fill up a nearly full budget wait for at least this much
// room, so that the buffer is not cut into crumbs.
constexpr std::size_t kMinAppend = 16 << 10;
// Application code of a stream reset because its peer took nothing.
constexpr std::uint64_t kStalledCode = 3;
// Datagrams read per wake-up before other work gets a turn.
constexpr std::size_t kMaxDatagramsPerWake = 64;
// UDP generic segmentation: at most this many packets per send call, and the
// whole burst must fit one 64 KiB datagram.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
// Packets a flush may send before other work gets a turn.
constexpr std::size_t kMinFlushPackets = 8;
// Application close code for a connection turned away because too many wait
// for the application.
constexpr std::uint64_t kBusyCode = 1;

std::string code_text(std::uint64_t code) {
  return "(code " + std::to_string(code) + ")";
}

}  // namespace

// =====================================================================
// ConnCore

ConnCore::ConnCore(EndpointCore& endpoint, bool is_outgoing)
    : ep(endpoint), outgoing(is_outgoing), timer_(ep.io()), stall_timer_(ep.io()) {}

ConnCore::~ConnCore() = default;

std::shared_ptr<StreamCore> ConnCore::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id) {
  auto s = std::make_shared<StreamCore>(*this, id);
  streams_[id] = s;
  update_keep_alive();
  return s;
}

void ConnCore::update_keep_alive() {
  // Keep-alives only while streams are open: an idle connection then ends by
  // the idle time-out on both sides, and a busy one notices a vanished peer.
  const bool want = !streams_.empty();
  if (!quic || want == keep_alive_on_) return;
  keep_alive_on_ = want;
  quic->set_keep_alive(want ? std::optional(ep.options.keep_alive) : std::nullopt);
}

bool ConnCore::ended() const {
  return state == State::closing || state == State::draining || state == State::gone;
}

// ---- input

void ConnCore::on_datagram(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  if (state == State::closing) {
    // Whatever still arrives is answered with our closing packet, a few times.
    if (close_repeats_ < 4) {
      ++close_repeats_;
      send_close_packet();
    }
    return;
  }
  if (ended() || !quic) return;
  in_quic_call_ = true;
  const auto outcome = quic->read_packet(from, datagram, Clock::now());
  in_quic_call_ = false;
  if (!after_quic_call(outcome)) return;
  schedule_flush();
}

bool ConnCore::after_quic_call(const QuicConn::Outcome& outcome) {
  if (outcome.fate != QuicConn::Fate::alive) {
    stop_after_call_.clear();
    // One datagram can confirm the handshake and close the connection (a
    // peer that refuses us at once). The handshake did succeed: the dialer
    // gets its connection, already closed, rather than a failed dial.
    if (confirmed_ && state == State::handshaking) handshake_done();
    switch (outcome.fate) {
      case QuicConn::Fate::closing:
        end(State::closing, outcome.reason);
        break;
      case QuicConn::Fate::draining:
        end(State::draining, outcome.reason);
        break;
      default:
        end(State::gone, outcome.reason);
        break;
    }
    return false;
  }
  for (const std::int64_t id : std::exchange(stop_after_call_, {})) quic->stop_stream(id, 0);
  if (confirmed_ && state == State::handshaking) handshake_done();
  return !ended();
}

void ConnCore::handshake_done() {
  state = State::established;
  alpn = quic->alpn();
  ep.uncount_handshake(*this);
  if (auto listener = std::exchange(on_handshake, nullptr)) listener(shared_from_this(), "");
}

// ---- output

void ConnCore::schedule_flush() {
  if (flush_posted_ || ended()) return;
  flush_posted_ = true;
  asio::post(ep.io(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnCore::flush() {
  if (!quic || ended() || !held_.empty()) return;
  const auto now = Clock::now();
  const std::size_t packet_size = quic->max_packet_size();
  // The library's quantum is 64 KiB, a single packet on a link with large
  // datagrams; a flush sends at least kMinFlushPackets, and one that used up
  // its budget goes on in a posted flush, after whatever else is waiting.
  const std::size_t limit = std::max(kMinFlushPackets, quic->send_quantum() / packet_size);
  const std::size_t per_burst = ep.max_burst_packets(packet_size);
  auto& buf = ep.tx_buffer();
  std::size_t used = 0;
  std::size_t count = 0;
  std::size_t segment = 0;
  asio::ip::udp::endpoint to;
  auto emit = [&] {
    if (count > 0) ep.send_burst(*this, buf.data(), used, segment, to);
    used = 0;
    count = 0;
  };
  std::size_t total = 0;
  while (total < limit) {
    if (count == per_burst || used + packet_size > buf.size()) {
      emit();
      if (!held_.empty()) break;
    }
    ++packet_serial_;
    asio::ip::udp::endpoint remote;
    in_quic_call_ = true;
    auto written = quic->write_packet(std::span(buf.data() + used, packet_size), *this, now, remote);
    in_quic_call_ = false;
    if (!written.ok()) {
      emit();
      end(State::closing, written.error());
      return;
    }
    const std::size_t n = written.value();
    if (n == 0) break;
    ++total;
    if (count > 0 && (remote != to || n > segment)) {
      // This packet cannot be a segment of the burst so far.
      std::vector<std::uint8_t> packet(buf.data() + used, buf.data() + used + n);
      emit();
      std::memcpy(buf.data(), packet.data(), n);
    }
    if (count == 0) {
      to = remote;
      segment = n;
    }
    used += n;
    ++count;
    if (n < segment) {
      emit();  // a short packet ends a burst
      if (!held_.empty()) break;
    }
  }
  emit();
  if (!stop_after_call_.empty() && quic) {
    for (const std::int64_t id : std::exchange(stop_after_call_, {})) quic->stop_stream(id, 0);
    schedule_flush();
  }
  quic->burst_sent(now);
  if (total == limit) schedule_flush();
  arm_timer();
}

void ConnCore::hold(const std::uint8_t* data, std::size_t size, std::size_t segment,
                    const asio::ip::udp::endpoint& to) {
  held_.push_back(HeldBurst{std::vector<std::uint8_t>(data, data + size), segment, to});
}

void ConnCore::resume_sending() {
  while (!held_.empty()) {
    auto& b = held_.front();
    if (ep.try_send(b.data.data(), b.data.size(), b.segment, b.to) == EndpointCore::SendResult::full) {
      ep.wait_writable(shared_from_this());
      return;
    }
    held_.pop_front();
  }
  flush();
}

void ConnCore::send_close_packet() {
  if (!close_packet_.empty())
    ep.try_send(close_packet_.data(), close_packet_.size(), close_packet_.size(), remote_address);
}

// ---- timers

void ConnCore::arm_timer() {
  if (!quic || ended()) return;
  const auto expiry = quic->expiry();
  if (!expiry) {
    if (armed_ != Clock::time_point::max()) {
      armed_ = Clock::time_point::max();
      timer_.cancel();
    }
    return;
  }
  // The library's deadline moves with nearly every packet, mostly later.
  // Re-arming costs a system call (and in a virtual machine an exit to the
  // host), so a later deadline leaves the earlier wait in place: when that
  // fires, the timer handling does nothing that is not due yet and arms the
  // wait again for the deadline of that moment.
  if (armed_ != Clock::time_point::max() && *expiry >= armed_) return;
  armed_ = *expiry;
  timer_.expires_at(*expiry);
  timer_.async_wait([weak = weak_from_this(), at = *expiry](const asio::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    // A wait that a later expires_at could no longer cancel.
    if (!self || self->armed_ != at) return;
    self->armed_ = Clock::time_point::max();
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (!quic || ended()) return;
  in_quic_call_ = true;
  const auto outcome = quic->handle_timer(Clock::now());
  in_quic_call_ = false;
  if (!after_quic_call(outcome)) return;
  flush();
}

// ---- the end

void ConnCore::end(State next, const std::string& reason, std::optional<std::uint64_t> app_code,
                   const std::string& app_reason) {
  if (ended()) return;
  const bool was_handshaking = state == State::handshaking;
  end_reason = reason;
  if (next == State::closing) {
    close_packet_.resize(2048);
    const std::size_t n = quic ? quic->write_close(close_packet_, app_code, app_reason, Clock::now()) : 0;
    close_packet_.resize(n);
    if (n == 0) next = State::draining;
  }
  state = next;
  has_ended.store(true, std::memory_order_release);
  ep.uncount_handshake(*this);

  for (auto& w : std::exchange(accept_waiters_, {})) w.pending->complete(Error{reason});
  for (auto& w : std::exchange(open_waiters_, {})) w.pending->complete(Error{reason});
  for (auto& p : std::exchange(closed_waiters_, {})) p->complete(reason);
  // From here on the QUIC layer writes no stream data (only our closing
  // packet), so the send buffers can go at once.
  for (auto& [id, s] : streams_) {
    fail_stream(*s, reason);
    release_tx(*s);
  }
  send_queue_.clear();
  stop_after_call_.clear();
  room_waiters_.clear();
  stall_timer_.cancel();

  if (was_handshaking) {
    if (auto listener = std::exchange(on_handshake, nullptr)) listener(shared_from_this(), reason);
  }
  if (next == State::closing) send_close_packet();
  if (next == State::gone || !quic) {
    forget();
    return;
  }
  // Closing or draining: stay routable for a while so late packets of this
  // connection are absorbed instead of opening new state.
  armed_ = Clock::time_point::max();
  timer_.expires_after(quic->closing_period());
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && (self->state == State::closing || self->state == State::draining))
      self->forget();
  });
}

void ConnCore::forget() {
  if (forgotten_) return;
  forgotten_ = true;
  if (end_reason.empty()) end_reason = "connection closed";
  state = State::gone;
  has_ended.store(true, std::memory_order_release);
  ep.uncount_handshake(*this);
  timer_.cancel();
  stall_timer_.cancel();
  for (const auto& id : std::exchange(ids_, {})) ep.unroute(id);
  auto self = shared_from_this();
  quic.reset();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    release_tx(*s);
  }
  streams_.clear();
  incoming_.clear();
  held_.clear();
  ep.remove(self);
}

void ConnCore::close_by_app(std::uint64_t code, const std::string& reason) {
  end(State::closing, "connection closed", code, reason);
}

void ConnCore::app_released() {
  close_by_app(0, "");
}

// ---- QuicEvents

bool ConnCore::accept_peer_key(const Key32& key) {
  if (outgoing) return NodeId(key) == remote_id;
  remote_id = NodeId(key);
  return true;
}

void ConnCore::on_handshake_confirmed() {
  confirmed_ = true;
}

void ConnCore::on_stream_opened_by_peer(std::int64_t id) {
  // Unidirectional streams (bit 1 of the id) carry nothing of ours.
  if ((id & 0x2) != 0 || (quic && quic->is_local_stream(id))) return;
  incoming_.push_back(add_stream(id));
  serve_acceptors();
}

void ConnCore::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  auto s = stream(id);
  if (!s) return;
  if (s->read_stopped || !s->recv_error.empty()) {
    if (!data.empty() && quic) quic->consumed_connection_only(data.size());
    return;
  }
  std::size_t at = 0;
  while (at < data.size()) {
    if (s->rx.empty() || s->rx.back().size() == s->rx.back().capacity()) {
      s->rx.emplace_back();
      s->rx.back().reserve(StreamCore::kChunkSize);
    }
    auto& last = s->rx.back();
    const std::size_t n = std::min(data.size() - at, last.capacity() - last.size());
    last.append(reinterpret_cast<const char*>(data.data() + at), n);
    at += n;
  }
  s->rx_buffered += data.size();
  if (fin) s->fin_received = true;
  serve_readers(*s);
}

void ConnCore::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  auto s = stream(id);
  if (!s) return;
  const std::uint64_t end_offset = offset + length;
  if (length > 0) {
    const auto now = Clock::now();
    s->last_progress = now;
    send_progress = now;
  }
  s->tx_acked = std::max(s->tx_acked, end_offset);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    const std::size_t n = s->tx.front().size();
    s->tx_base += n;
    s->tx.pop_front();
    ep.buffered_dropped(*this, *s, n);
  }
  if (s->fin_sent &&
      ((s->fin_alone && length == 0 && offset == s->tx_total) || (!s->fin_alone && s->tx_acked == s->tx_total))) {
    mark_fin_acked(*s);
  }
  serve_writers(*s);
}

void ConnCore::on_stream_closed(std::int64_t id) {
  auto s = stream(id);
  if (!s) return;
  s->closed = true;
  // Closed by the QUIC layer means both directions are done: with everything
  // acknowledged the FIN was received too; otherwise the peer stopped us.
  if (s->send_error.empty() && !s->fin_acked) {
    if (s->fin_sent && s->tx_acked == s->tx_total) {
      mark_fin_acked(*s);
    } else {
      mark_stopped_by_peer(*s);
    }
  }
  if (!s->fin_received && s->recv_error.empty()) s->recv_error = "stream closed";
  if (s->send_error.empty() && !s->fin_acked) s->send_error = "stream closed";
  for (auto& w : std::exchange(s->writers, {})) w.pending->complete(Error{s->send_error});
  for (auto& p : std::exchange(s->stop_waiters, {})) p->complete(Error{s->send_error});
  serve_readers(*s);
  unqueue(*s);
  release_tx(*s);  // the QUIC layer holds no pointer into it any more
  streams_.erase(id);
  update_keep_alive();
}

void ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  if (!s) return;
  discard_received(*s);
  if (s->recv_error.empty()) s->recv_error = "stream reset by peer " + code_text(code);
  serve_readers(*s);
}

void ConnCore::on_stream_unblocked(std::int64_t id) {
  if (auto s = stream(id); s && s->blocked) {
    s->blocked = false;
    schedule_flush();
  }
}

void ConnCore::on_local_streams_available() {
  serve_openers();
}

void ConnCore::on_id_issued(const ConnectionId& id) {
  ids_.push_back(id);
  ep.route(id, shared_from_this());
}

void ConnCore::on_id_retired(const ConnectionId& id) {
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it != ids_.end()) ids_.erase(it);
  ep.unroute(id);
}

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

// ---- send budget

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

// ---- operations from the application

void ConnCore::open_stream(const PendingPtr<Stream>& p, const std::shared_ptr<ConnHandle>& handle) {
  if (ended()) return p->complete(Error{end_reason});
  open_waiters_.push_back({p, handle});
  serve_openers();
}

void ConnCore::accept_stream(const PendingPtr<Stream>& p, const std::shared_ptr<ConnHandle>& handle) {
  if (!incoming_.empty() || !ended()) {
    accept_waiters_.push_back({p, handle});
    serve_acceptors();
    return;
  }
  p->complete(Error{end_reason});
}

void ConnCore::wait_closed(const PendingPtr<std::string>& p) {
  if (ended()) return p->complete(end_reason);
  closed_waiters_.push_back(p);
}

void ConnCore::write(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p, std::string_view data) {
  if (!s->send_error.empty()) return p->complete(Error{s->send_error});
  if (s->finish_requested || !s->send_open) return p->complete(Error{"stream already finished"});
  s->writers.push_back({p, data});
  serve_writers(*s);
}

void ConnCore::wait_writable(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p, std::size_t bytes) {
  if (!s->send_error.empty()) return p->complete(Error{s->send_error});
  if (s->finish_requested || !s->send_open) return p->complete(Error{"stream already finished"});
  s->writers.push_back({p, {}, std::max<std::size_t>(bytes, 1)});
  serve_writers(*s);
}

void ConnCore::finish(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p) {
  if (!s->send_error.empty()) return p->complete(Error{s->send_error});
  s->finish_requested = true;
  serve_writers(*s);
  p->complete(Unit{});
}

void ConnCore::read(const std::shared_ptr<StreamCore>& s, const PendingPtr<std::optional<std::string>>& p,
                    std::size_t max) {
  if (max == 0) return p->complete(std::optional<std::string>(std::string()));
  s->readers.push_back({p, max});
  serve_readers(*s);
}

void ConnCore::read_to_end(const std::shared_ptr<StreamCore>& s, const PendingPtr<std::string>& p, std::size_t limit) {
  s->read_all_waiters.push_back({p, limit, {}});
  // A task that gives up waiting gets nothing, and what it had gathered goes
  // back to the stream.
  p->on_cancel([weak = std::weak_ptr<StreamCore>(s), raw = p.get()] {
    auto stream = weak.lock();
    if (!stream) return;
    for (auto& w : stream->read_all_waiters) {
      if (w.pending.get() != raw || w.gathered.empty()) continue;
      stream->rx_buffered += w.gathered.size();
      if (stream->rx_pos > 0) {
        // keep rx_pos meaningful: fold the consumed prefix away first
        stream->rx.front().erase(0, stream->rx_pos);
        stream->rx_pos = 0;
      }
      stream->rx.push_front(std::move(w.gathered));
      w.gathered.clear();
    }
  });
  serve_readers(*s);
}

void ConnCore::wait_stopped(const std::shared_ptr<StreamCore>& s, const PendingPtr<SendOutcome>& p) {
  if (s->fin_acked) return p->complete(SendOutcome::received);
  if (s->stopped_by_peer) return p->complete(SendOutcome::stopped);
  if (!s->send_error.empty()) return p->complete(Error{s->send_error});
  s->stop_waiters.push_back(p);
}

void ConnCore::reset_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  if (s->fin_acked || !s->send_error.empty() || s->closed) return;
  s->send_open = false;
  s->send_error = "stream reset " + code_text(code);
  for (auto& w : std::exchange(s->writers, {})) w.pending->complete(Error{s->send_error});
  for (auto& p : std::exchange(s->stop_waiters, {})) p->complete(Error{s->send_error});
  unqueue(*s);
  if (quic && !ended()) {
    quic->reset_stream(s->id, code);
    schedule_flush();
  }
}

void ConnCore::stop_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  if (s->closed || s->read_stopped || (s->fin_received && s->rx_buffered == 0)) return;
  s->read_stopped = true;
  discard_received(*s);
  if (s->recv_error.empty()) s->recv_error = "stream stopped " + code_text(code);
  serve_readers(*s);
  if (quic && !ended()) {
    quic->stop_stream(s->id, code);
    schedule_flush();
  }
}

void ConnCore::stream_released(const std::shared_ptr<StreamCore>& s) {
  if (ended()) return;
  if (s->closed) {
    discard_received(*s);  // unread bytes of a closed stream give their credit back
    return;
  }
  if (!s->finish_requested && s->send_error.empty()) {
    s->finish_requested = true;
    serve_writers(*s);
  }
  if (!s->fin_received && !s->read_stopped && s->recv_error.empty()) stop_stream(s, 0);
}

// =====================================================================
// Dial

Dial::Dial(EndpointCore& ep, const NodeId& id, std::string alpn, PendingPtr<Connection> pending)
    : ep_(ep), id_(id), alpn_(std::move(alpn)), pending_(std::move(pending)), deadline_(ep.io()), requery_(ep.io()) {}

void Dial::start() {
  pending_->on_cancel([weak = weak_from_this()] {
    if (auto d = weak.lock()) d->finish(Error{"cancelled"});
  });
  deadline_.expires_after(ep_.options.connect_timeout);
  deadline_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    auto d = weak.lock();
    if (!d) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->ep_.options.connect_timeout).count();
    const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    if (d->last_error_.empty()) {
      d->finish(Error{"could not reach node " + d->id_.to_string() + " within " + within + ": no address answered"});
    } else {
      d->finish(Error{"could not reach node " + d->id_.to_string() + " within " + within + ": " + d->last_error_});
    }
  });
  ask_discovery();
  try_new_addresses();
  if (!finished_ && attempts_.empty() && ep_.discoveries().empty()) {
    finish(Error{last_error_.empty() ? "no address known for node " + id_.to_string() : last_error_});
  }
}

void Dial::ask_discovery() {
  if (finished_) return;
  for (auto& d : ep_.discoveries()) d->resolve(id_);
  requery_.expires_after(std::chrono::seconds(1));
  requery_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto d = weak.lock()) d->ask_discovery();
  });
}

void Dial::addresses_changed() {
  try_new_addresses();
}

void Dial::try_new_addresses() {
  if (finished_) return;
  for (const auto& address : ep_.book->lookup(id_)) {
    if (std::find(tried_.begin(), tried_.end(), address) != tried_.end()) continue;
    tried_.push_back(address);
    auto conn = ep_.open_outgoing(id_, alpn_, address);
    if (!conn.ok()) {
      last_error_ = conn.error();
      continue;
    }
    auto c = conn.value();
    c->on_handshake = [weak = weak_from_this()](const std::shared_ptr<ConnCore>& done, const std::string& error) {
      if (auto d = weak.lock()) d->attempt_finished(done, error);
    };
    attempts_.push_back(c);
    c->flush();
  }
}

void Dial::attempt_finished(const std::shared_ptr<ConnCore>& conn, const std::string& error) {
  attempts_.erase(std::remove(attempts_.begin(), attempts_.end(), conn), attempts_.end());
  if (finished_) return;
  if (error.empty()) {
    finish(ep_.make_connection(conn));
    return;
  }
  last_error_ = error;
  if (attempts_.empty() && ep_.discoveries().empty()) finish(Error{last_error_});
}

void Dial::finish(Result<Connection> result) {
  if (finished_) return;
  auto self = shared_from_this();
  finished_ = true;
  deadline_.cancel();
  requery_.cancel();
  for (auto& a : std::exchange(attempts_, {})) {
    a->on_handshake = nullptr;
    a->close_by_app(0, "");
  }
  pending_->complete(std::move(result));
  ep_.dial_finished(this);
}

// =====================================================================
// EndpointCore

EndpointCore::EndpointCore(SecretKey secret, EndpointOptions opts)
    : key(secret), id(secret.public_key()), options(std::move(opts)), work_(asio::make_work_guard(io_)), socket_(io_) {}

EndpointCore::~EndpointCore() {
  if (thread_.joinable()) thread_.detach();
}

Result<std::shared_ptr<EndpointCore>> EndpointCore::create(EndpointOptions options) {
  std::shared_ptr<EndpointCore> core(new EndpointCore(options.secret_key, options));
  TlsFaults faults;
  faults.certificate_key = options.faults.certificate_key;
  faults.no_certificate = options.faults.no_certificate;
  auto tls = TlsContext::create(core->key, faults);
  if (!tls.ok()) return std::move(tls).take_error();
  core->tls = std::move(tls).value();

  const auto bind_to = options.bind_address.value_or(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  asio::error_code ec;
  core->socket_.open(bind_to.protocol(), ec);
  if (!ec) core->socket_.bind(bind_to, ec);
  if (!ec) core->local = core->socket_.local_endpoint(ec);
  if (!ec) core->socket_.non_blocking(true, ec);
  if (ec) return Error{os_error_text(ec.value())};
  udp_io::tune(core->socket_.native_handle());

  core->transport.idle_timeout = options.idle_timeout;
  core->transport.handshake_timeout = options.handshake_timeout;
  core->tx_buffer_.resize(kMaxGsoBytes + 2048);
  core->rx_buffer_.resize(65536);

  std::weak_ptr<EndpointCore> weak = core;
  core->book_token_ = core->book->subscribe([weak](const NodeId& id) {
    auto c = weak.lock();
    if (!c) return;
    c->post([weak, id] {
      auto c2 = weak.lock();
      if (!c2) return;
      for (auto& d : std::list<std::shared_ptr<Dial>>(c2->dials_)) {
        if (d->id_ == id) d->addresses_changed();
      }
    });
  });

  if (options.local_discovery) {
    // Without it the node is still reachable through the other services and
    // the addresses it is given, so a failure here does not stop the start.
    auto local = LocalDiscovery::start(core->io_.get_executor(), core->key, core->book, *options.local_discovery);
    if (local.ok()) {
      std::vector<asio::ip::address> published;
      if (!core->local.address().is_unspecified()) published.push_back(core->local.address());
      local.value()->publish(core->local.port(), published);
      core->add_discovery(std::move(local).value());
    }
  }

  core->thread_ = std::thread([core] { core->io_.run(); });
  core->post([core] { core->start_reading(); });
  return core;
}

void EndpointCore::shutdown() {
  {
    std::lock_guard g(post_mu_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  book->unsubscribe(book_token_);
  post([this] { close_everything(); });
  work_.reset();
  const bool on_io_thread = std::this_thread::get_id() == thread_.get_id();
  if (on_io_thread) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
  {
    std::lock_guard g(post_mu_);
    stopped_ = true;
  }
  if (!on_io_thread) {
    // Work posted after the thread's last turn: it finds everything closed.
    io_.restart();
    io_.poll();
  }
}

void EndpointCore::close_everything() {
  closing_io_ = true;
  for (auto& d : std::list<std::shared_ptr<Dial>>(dials_)) d->finish(Error{"endpoint closed"});
  for (auto& p : std::exchange(accept_waiters_, {})) p->complete(Error{"endpoint closed"});
  accept_queue_.clear();
  for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns_.begin(), conns_.end())) {
    c->close_by_app(0, "");
    c->end(ConnCore::State::gone, "endpoint closed");
    c->forget();
  }
  routes_.clear();
  send_waiters_.clear();
  for (auto& d : discoveries()) d->close();
  asio::error_code ignored;
  socket_.close(ignored);
}

void EndpointCore::set_protocols(std::vector<std::string> alpns) {
  std::lock_guard g(protocols_mu_);
  protocols_ = std::move(alpns);
}

void EndpointCore::add_discovery(std::shared_ptr<Discovery> service) {
  std::lock_guard g(discovery_mu_);
  discoveries_.push_back(std::move(service));
}

std::vector<std::shared_ptr<Discovery>> EndpointCore::discoveries() {
  std::lock_guard g(discovery_mu_);
  return discoveries_;
}

void EndpointCore::route(const ConnectionId& cid, const std::shared_ptr<ConnCore>& conn) {
  routes_[cid] = conn;
}

void EndpointCore::unroute(const ConnectionId& cid) {
  routes_.erase(cid);
}

// ---- send budget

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

// ---- handshakes

void EndpointCore::count_handshake(ConnCore& conn) {
  conn.counted_as_handshake_ = true;
  conn.counted_address_ = conn.remote_address.address();
  ++handshakes_from_[*conn.counted_address_];
  ++handshaking_;
  handshakes_now.store(handshaking_, std::memory_order_relaxed);
  if (handshaking_ > handshakes_peak.load(std::memory_order_relaxed))
    handshakes_peak.store(handshaking_, std::memory_order_relaxed);
}

void EndpointCore::uncount_handshake(ConnCore& conn) {
  if (!conn.counted_as_handshake_) return;
  conn.counted_as_handshake_ = false;
  --handshaking_;
  handshakes_now.store(handshaking_, std::memory_order_relaxed);
  if (conn.counted_address_) {
    auto it = handshakes_from_.find(*conn.counted_address_);
    if (it != handshakes_from_.end() && --it->second == 0) handshakes_from_.erase(it);
    conn.counted_address_.reset();
  }
}

void EndpointCore::answer_statelessly(const asio::ip::udp::endpoint& to, std::size_t size) {
  if (size > 0) try_send(stateless_buffer_.data(), size, size, to);
}

void EndpointCore::remove(const std::shared_ptr<ConnCore>& conn) {
  conns_.erase(conn);
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second == conn) {
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- UDP

void EndpointCore::start_reading() {
  if (closing_io_) return;
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closing_io_) return;
    self->read_datagrams();
    self->start_reading();
  });
}

void EndpointCore::read_datagrams() {
  const auto socket = socket_.native_handle();
  for (std::size_t i = 0; i < kMaxDatagramsPerWake; ++i) {
    asio::ip::udp::endpoint remote;
    const auto got = udp_io::receive(socket, rx_buffer_, remote);
    if (got.kind == udp_io::Received::Kind::nothing_waiting) return;
    if (got.kind == udp_io::Received::Kind::skipped) continue;
    bytes_received += got.size;
    for (std::size_t at = 0; at < got.size && !closing_io_; at += got.segment) {
      const std::size_t len = std::min(got.segment, got.size - at);
      dispatch(remote, std::span<const std::uint8_t>(rx_buffer_.data() + at, len));
    }
  }
}

void EndpointCore::dispatch(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  const auto packet = route_of(datagram);
  if (!packet) return;  // not QUIC, or a version we do not speak
  if (auto it = routes_.find(packet->dcid); it != routes_.end()) {
    auto conn = it->second;  // the call may remove the route
    conn->on_datagram(from, datagram);
    return;
  }
  if (!packet->long_header || closing_io_) return;
  const auto initial = parse_initial(datagram);
  if (!initial) return;
  if (conns_.size() >= kMaxConnections) return;
  const auto now = Clock::now();
  const auto counted = handshakes_from_.find(from.address());
  const std::size_t from_address = counted == handshakes_from_.end() ? 0 : counted->second;
  // Address validation. A client that came back with our Retry token has
  // shown that it receives at this address; a token that is not valid for
  // it (replayed from elsewhere, or too old) is refused at once. Without a
  // token, a client is asked to prove its address once handshakes pile up,
  // in all or from its address.
  std::optional<ConnectionId> original_dcid;
  if (carries_retry_token(*initial)) {
    original_dcid = check_retry_token(*initial, from, retry_secret_, now);
    if (!original_dcid) {
      answer_statelessly(from, write_invalid_token_close(stateless_buffer_, *initial));
      return;
    }
  } else if (handshaking_ >= kRetryAbove || from_address >= kRetryAbovePerAddress) {
    // Never larger than what it answers, so it cannot amplify a forged flood.
    const std::size_t limit = std::min(stateless_buffer_.size(), datagram.size());
    const std::size_t n = write_retry(std::span(stateless_buffer_.data(), limit), *initial, from, retry_secret_, now);
    if (n > 0) ++retries_sent;
    answer_statelessly(from, n);
    return;
  }
  if (handshaking_ >= kMaxHandshakes || from_address >= kMaxHandshakesPerAddress) return;
  std::vector<std::string> alpns;
  {
    std::lock_guard g(protocols_mu_);
    alpns = protocols_;
  }
  auto conn = std::make_shared<ConnCore>(*this, false);
  conn->remote_address = from;
  auto quic = QuicConn::accept(*tls, *conn, local, from, *initial, original_dcid, alpns, transport_for(from), now);
  if (!quic.ok()) {
    for (const auto& id : conn->ids_) unroute(id);
    return;
  }
  conn->quic = std::move(quic).value();
  count_handshake(*conn);
  conn->on_handshake = [this](const std::shared_ptr<ConnCore>& c, const std::string& error) {
    if (error.empty()) enqueue_accepted(c);
  };
  conns_.insert(conn);
  // The client's first destination id leads here until it learns ours.
  route(initial->dcid, conn);
  conn->ids_.push_back(initial->dcid);
  conn->on_datagram(from, datagram);
}

std::size_t EndpointCore::max_burst_packets(std::size_t packet_size) const {
  if (!gso_) return 16;
  return std::max<std::size_t>(1, std::min(kMaxGsoSegments, kMaxGsoBytes / std::max<std::size_t>(1, packet_size)));
}

EndpointCore::SendResult EndpointCore::try_send(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                                const asio::ip::udp::endpoint& to) {
  if (!socket_.is_open()) return SendResult::sent;
  const auto socket = socket_.native_handle();
  while (size > 0) {
    const bool segmented = gso_ && size > segment;
    const std::size_t length = gso_ ? size : std::min(size, segment);
    switch (udp_io::send(socket, data, length, segmented ? segment : 0, to)) {
      case udp_io::Sent::all:
        break;
      case udp_io::Sent::full:
        return SendResult::full;
      case udp_io::Sent::no_segmentation:
        gso_ = false;  // no segmentation offload here: one packet per call from now on
        continue;
      case udp_io::Sent::lost:
        // These packets are lost, as a network would lose them.
        return SendResult::sent;
    }
    bytes_sent += length;
    data += length;
    size -= length;
  }
  return SendResult::sent;
}

EndpointCore::SendResult EndpointCore::send_burst(ConnCore& conn, const std::uint8_t* data, std::size_t size,
                                                  std::size_t segment, const asio::ip::udp::endpoint& to) {
  if (!conn.held_.empty()) {
    conn.hold(data, size, segment, to);
    return SendResult::full;
  }
  if (try_send(data, size, segment, to) == SendResult::sent) return SendResult::sent;
  conn.hold(data, size, segment, to);
  wait_writable(conn.shared_from_this());
  return SendResult::full;
}

void EndpointCore::wait_writable(const std::shared_ptr<ConnCore>& conn) {
  send_waiters_.push_back(conn);
  if (waiting_writable_) return;
  waiting_writable_ = true;
  socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    self->waiting_writable_ = false;
    if (ec || self->closing_io_) return;
    for (auto& c : std::exchange(self->send_waiters_, {})) c->resume_sending();
  });
}

// ---- connections

Result<std::shared_ptr<ConnCore>> EndpointCore::open_outgoing(const NodeId& peer, const std::string& alpn,
                                                              const asio::ip::udp::endpoint& to) {
  if (closing_io_) return Error{"endpoint closed"};
  if (conns_.size() >= kMaxConnections) return Error{"too many connections"};
  auto conn = std::make_shared<ConnCore>(*this, true);
  conn->remote_id = peer;
  conn->remote_address = to;
  auto quic = QuicConn::connect(*tls, *conn, local, to, alpn, transport_for(to), Clock::now());
  if (!quic.ok()) {
    for (const auto& id : conn->ids_) unroute(id);
    return std::move(quic).take_error();
  }
  conn->quic = std::move(quic).value();
  conns_.insert(conn);
  return conn;
}

Connection EndpointCore::make_connection(const std::shared_ptr<ConnCore>& conn) {
  return Connection(std::make_shared<ConnHandle>(shared_from_this(), conn));
}

void EndpointCore::enqueue_accepted(const std::shared_ptr<ConnCore>& conn) {
  while (!accept_waiters_.empty()) {
    auto p = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    if (p->done()) continue;
    p->complete(make_connection(conn));
    return;
  }
  if (accept_queue_.size() >= kMaxAcceptQueue) {
    conn->close_by_app(kBusyCode, "busy");
    return;
  }
  accept_queue_.push_back(conn);
}

void EndpointCore::accept(const PendingPtr<Connection>& p) {
  if (closing_io_) return p->complete(Error{"endpoint closed"});
  while (!accept_queue_.empty()) {
    auto conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (conn->ended()) continue;
    return p->complete(make_connection(conn));
  }
  accept_waiters_.push_back(p);
}

void EndpointCore::dial(const NodeId& peer, const std::string& alpn, const PendingPtr<Connection>& p) {
  if (closing_io_) return p->complete(Error{"endpoint closed"});
  auto d = std::make_shared<Dial>(*this, peer, alpn, p);
  dials_.push_back(d);
  d->start();
}

void EndpointCore::dial_finished(Dial* dial) {
  dials_.remove_if([dial](const std::shared_ptr<Dial>& d) { return d.get() == dial; });
}

// =====================================================================
// Handles

ConnHandle::ConnHandle(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<ConnCore> c)
    : ep(std::move(endpoint)),
      conn(std::move(c)),
      remote_id(conn->remote_id),
      alpn(conn->alpn),
      remote_address(conn->remote_address) {}

ConnHandle::~ConnHandle() {
  ep->post([c = conn] { c->app_released(); });
}

StreamHandle::StreamHandle(std::shared_ptr<ConnHandle> c, std::shared_ptr<StreamCore> s)
    : conn(std::move(c)), stream(std::move(s)) {}

StreamHandle::~StreamHandle() {
  conn->ep->post([c = conn->conn, s = stream] { c->stream_released(s); });
}

}  // namespace kalvreth::net::detail
