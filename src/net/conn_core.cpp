// A connection on the endpoint's I/O thread: packets in and out, its timers,
// its end, and the QUIC events that drive its streams.
#include <algorithm>
#include <cstring>

#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"

namespace kalvreth::net::detail {

// =====================================================================
// ConnCore

ConnCore::ConnCore(EndpointCore& endpoint, bool is_outgoing)
    : ep(endpoint), outgoing(is_outgoing), timer_(ep.io()), stall_timer_(ep.io()), datagram_timer_(ep.io()) {}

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
  datagram_room.store(quic->max_datagram_payload(), std::memory_order_relaxed);
  if (!stop_after_call_.empty() && quic) {
    for (const std::int64_t id : std::exchange(stop_after_call_, {})) quic->stop_stream(id, 0);
    schedule_flush();
  }
  quic->burst_sent(now);
  if (total == limit) schedule_flush();
  arm_timer();
  check_datagrams_blocked(now);
}

void ConnCore::check_datagrams_blocked(Clock::time_point now) {
  // A window that fills up again at every flush is a busy one, not a
  // blocked one: only a window that took no datagram at all counts.
  if (std::exchange(datagrams_moved_, false) || datagrams_out_.empty() || !quic->window_blocked()) {
    datagrams_blocked_since_ = Clock::time_point::max();
    return;
  }
  if (datagrams_blocked_since_ != Clock::time_point::max()) return;
  datagrams_blocked_since_ = now;
  datagram_timer_.expires_at(now + kDatagramBlockLimit);
  // (A later expires_at cancels this wait: a pending one belongs to the
  // current blocking.)
  datagram_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended() || !self->quic) return;
    if (self->datagrams_blocked_since_ == Clock::time_point::max()) return;
    self->datagrams_blocked_since_ = Clock::time_point::max();
    if (!self->datagrams_moved_ && !self->datagrams_out_.empty() && self->quic->window_blocked())
      self->end(State::closing, "datagrams blocked", kBlockedCode, "datagrams blocked");
  });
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
  datagrams_out_.clear();
  datagram_handler_ = nullptr;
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
  datagram_timer_.cancel();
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

}  // namespace kalvreth::net::detail
