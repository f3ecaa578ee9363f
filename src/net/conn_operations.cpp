// The application's operations on connections and streams, run on the I/O
// thread, and the handles that tell the I/O thread when the application lets go.
#include <algorithm>

#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"

namespace kalvreth::net::detail {

// ---- operations from the application

void ConnCore::open_stream(const PendingPtr<Stream>& p, const std::shared_ptr<ConnHandle>& handle) {
  if (ended()) return p->complete(Error{end_reason});
  // The waiter is queued even when an id is free, so openers are served in order. If QUIC has no
  // id to give, it stays here until on_local_streams_available() serves it or end() fails it with
  // the reason.
  open_waiters_.push_back({p, handle});
  serve_openers();
}

void ConnCore::accept_stream(const PendingPtr<Stream>& p, const std::shared_ptr<ConnHandle>& handle) {
  // Streams the peer opened before the end can still be accepted afterwards. end() has emptied the
  // waiter list by then, so a waiter added now is served at once and is not left behind.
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
  // Only a view is queued: serve_writers() copies it into the send buffer piece by piece as room
  // appears, so the caller's bytes must stay valid until p completes. Completion means buffered,
  // not acknowledged.
  s->writers.push_back({p, data});
  serve_writers(*s);
}

void ConnCore::wait_writable(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p, std::size_t bytes) {
  if (!s->send_error.empty()) return p->complete(Error{s->send_error});
  if (s->finish_requested || !s->send_open) return p->complete(Error{"stream already finished"});
  // A probe of 0 marks an ordinary write in serve_writers(), so a request for 0 bytes becomes 1
  // and waits for one free byte.
  s->writers.push_back({p, {}, std::max<std::size_t>(bytes, 1)});
  serve_writers(*s);
}

void ConnCore::finish(const std::shared_ptr<StreamCore>& s, const PendingPtr<Unit>& p) {
  if (!s->send_error.empty()) return p->complete(Error{s->send_error});
  // serve_writers() sets fin_wanted only once the writer list is empty, so writes queued earlier
  // still go out ahead of the FIN, while later ones are refused. p completes without waiting for
  // the peer; wait_stopped() reports that.
  s->finish_requested = true;
  serve_writers(*s);
  p->complete(Unit{});
}

void ConnCore::read(const std::shared_ptr<StreamCore>& s, const PendingPtr<std::optional<std::string>>& p,
                    std::size_t max) {
  // An empty string keeps this apart from the end of the stream, which is reported as an empty
  // optional.
  if (max == 0) return p->complete(std::optional<std::string>(std::string()));
  s->readers.push_back({p, max});
  serve_readers(*s);
}

void ConnCore::read_to_end(const std::shared_ptr<StreamCore>& s, const PendingPtr<std::string>& p, std::size_t limit) {
  // The limit covers gathered and buffered bytes together: with limit 10, 6 gathered and 5 more
  // buffered make 11, which fails the read and stops the stream.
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
      // These bytes came before anything still buffered, so they go to the front.
      stream->rx.push_front(std::move(w.gathered));
      w.gathered.clear();
    }
  });
  serve_readers(*s);
}

void ConnCore::wait_stopped(const std::shared_ptr<StreamCore>& s, const PendingPtr<SendOutcome>& p) {
  // The order matters: a stop by the peer also sets send_error, so testing that first would report
  // the stop as a failure.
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
  // Nothing more is offered to QUIC, but the buffered chunks stay until the stream closes or the
  // connection ends, since the QUIC layer may still point into them.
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
  // Letting go of an unfinished stream finishes it, so the peer sees a normal end after the bytes
  // already accepted.
  if (!s->finish_requested && s->send_error.empty()) {
    s->finish_requested = true;
    serve_writers(*s);
  }
  if (!s->fin_received && !s->read_stopped && s->recv_error.empty()) stop_stream(s, 0);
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

// This post is made before the conn member is released, so if that was the last reference, the
// stream's release is queued ahead of the connection's close.
StreamHandle::~StreamHandle() {
  conn->ep->post([c = conn->conn, s = stream] { c->stream_released(s); });
}

}  // namespace kalvreth::net::detail
