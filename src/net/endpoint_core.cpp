// The endpoint's I/O thread: its start and shutdown, the connection table,
// handshake accounting, accepting and dialling. See endpoint_core.hpp for the
// threading rules.
#include "net/endpoint_core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.hpp"
#include "net/endpoint_limits.hpp"
#include "net/udp_io.hpp"

namespace kalvreth::net::detail {

// =====================================================================
// EndpointCore

EndpointCore::EndpointCore(SecretKey secret, EndpointOptions opts)
    : key(secret), id(secret.public_key()), options(std::move(opts)), work_(asio::make_work_guard(io_)), socket_(io_) {}

// The last share of the core may be dropped on the I/O thread, which cannot join itself, and
// destroying a joinable std::thread would terminate the process. A core that create gave up on has
// no thread yet, and after shutdown the thread is already joined or detached.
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
  // Each step runs only if the ones before it succeeded, so ec keeps the first error. Reading the
  // local endpoint back turns a requested port 0 into the port the system chose. No thread runs
  // yet, so a failure needs no shutdown.
  asio::error_code ec;
  core->socket_.open(bind_to.protocol(), ec);
  if (!ec) core->socket_.bind(bind_to, ec);
  if (!ec) core->local = core->socket_.local_endpoint(ec);
  if (!ec) core->socket_.non_blocking(true, ec);
  if (ec) return Error{os_error_text(ec.value())};
  udp_io::tune(core->socket_.native_handle());

  core->transport.idle_timeout = options.idle_timeout;
  core->transport.handshake_timeout = options.handshake_timeout;
  core->transport.max_datagram_frame = kMaxDatagramFrame;
  core->tx_buffer_.resize(kMaxGsoBytes + 2048);
  core->rx_buffer_.resize(65536);

  // The core holds the book and the book holds this callback, so a strong pointer here would keep
  // the core alive for ever. The callback may run on whichever thread changed the book; posting
  // moves the work to the I/O thread, where dials_ is used.
  std::weak_ptr<EndpointCore> weak = core;
  core->book_token_ = core->book->subscribe([weak](const NodeId& id) {
    auto c = weak.lock();
    if (!c) return;
    c->post([weak, id] {
      auto c2 = weak.lock();
      if (!c2) return;
      // Walks a copy, because a dial that ends during the loop takes itself out of dials_ through
      // dial_finished.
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

  core->relays_ = std::make_shared<RelayClient>(*core);
  // The thread's share keeps the core alive until run() returns, and work_ keeps run() from
  // returning while there is nothing to do. relays_ is set before this, so handlers find it in
  // place.
  core->thread_ = std::thread([core] { core->io_.run(); });
  core->post([core] {
    core->start_reading();
    core->relays_->start();
  });
  return core;
}

void EndpointCore::shutdown() {
  {
    // The flag lets one caller do the work. A second caller returns at once, possibly before the
    // first has finished closing.
    std::lock_guard g(post_mu_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  book->unsubscribe(book_token_);
  // Posted before the work guard is released, so that run() still has this to do and cannot return
  // ahead of it.
  post([this] { close_everything(); });
  work_.reset();
  // A handler may drop the last Endpoint. The I/O thread cannot wait for itself, so it detaches
  // and closes everything after shutdown has returned.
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
    // Once run() has returned the context counts as stopped, and without the restart poll would do
    // nothing. It runs what is ready on the calling thread and does not wait.
    io_.poll();
  }
}

void EndpointCore::close_everything() {
  // Set first, so that a connect or accept issued by one of the completions below is refused
  // instead of joining a list being emptied. The socket closes last, after the dials and
  // connections have been closed.
  closing_io_ = true;
  relays_->close();
  // finish removes the dial from dials_, hence the copy.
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

// Returns a copy, so services are called without the lock held and may themselves add a service.
std::vector<std::shared_ptr<Discovery>> EndpointCore::discoveries() {
  std::lock_guard g(discovery_mu_);
  return discoveries_;
}

// Several ids can lead to one connection, and each entry holds a share of it.
void EndpointCore::route(const ConnectionId& cid, const std::shared_ptr<ConnCore>& conn) {
  routes_[cid] = conn;
}

void EndpointCore::unroute(const ConnectionId& cid) {
  routes_.erase(cid);
}

// ---- handshakes

void EndpointCore::count_handshake(ConnCore& conn) {
  conn.counted_as_handshake_ = true;
  // The address is stored as counted, so uncount_handshake lowers the same entry even if
  // remote_address has changed since. Call this once per connection: a second call would add two
  // and take off one.
  conn.counted_address_ = conn.remote_address.address();
  ++handshakes_from_[*conn.counted_address_];
  ++handshaking_;
  // handshaking_ is the working count; the atomics are copies for stats() on other threads.
  handshakes_now.store(handshaking_, std::memory_order_relaxed);
  if (handshaking_ > handshakes_peak.load(std::memory_order_relaxed))
    handshakes_peak.store(handshaking_, std::memory_order_relaxed);
}

void EndpointCore::uncount_handshake(ConnCore& conn) {
  // The flag makes a repeated call harmless to the counts.
  if (!conn.counted_as_handshake_) return;
  conn.counted_as_handshake_ = false;
  --handshaking_;
  handshakes_now.store(handshaking_, std::memory_order_relaxed);
  if (conn.counted_address_) {
    auto it = handshakes_from_.find(*conn.counted_address_);
    // Entries at zero are erased, so the map does not grow with every address ever seen. Two
    // handshakes from one address go 2, 1, then gone.
    if (it != handshakes_from_.end() && --it->second == 0) handshakes_from_.erase(it);
    conn.counted_address_.reset();
  }
}

void EndpointCore::answer_statelessly(const asio::ip::udp::endpoint& to, std::size_t size) {
  if (size > 0) try_send(stateless_buffer_.data(), size, size, to);
}

// Erases every route as well, since one left behind would keep the connection alive. Pass a
// shared_ptr of your own, not a reference to an element of conns_ or routes_, which the erasing
// would destroy.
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
    // Ids routed during the failed connect would otherwise keep the connection alive. conns_ needs
    // no undoing, as it is joined only on success.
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
  // The longest waiter is served first, and those already done are dropped so that the connection
  // is not lost on them. Queueing happens only with no waiter left, and accept parks a waiter only
  // with the queue empty, so one of the two lists is always empty.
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

void EndpointCore::learn_address_of(const ConnCore& conn) {
  if (is_virtual_address(conn.remote_address) || conn.remote_address.address().is_unspecified()) return;
  // The shield may read the node's settings: asked only for an address
  // the book does not hold yet (a friend's heartbeats come from the same one).
  if (book->refresh(conn.remote_id, conn.remote_address)) return;
  // With no accept_call set, no new address is learned from incoming connections.
  if (!options.accept_call || !options.accept_call(conn.remote_id)) return;
  book->add(conn.remote_id, conn.remote_address, kIncomingSource);
}

void EndpointCore::accept(const PendingPtr<Connection>& p) {
  if (closing_io_) return p->complete(Error{"endpoint closed"});
  while (!accept_queue_.empty()) {
    auto conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    // A connection may end while it sits in the queue; the caller gets the next live one.
    if (conn->ended()) continue;
    return p->complete(make_connection(conn));
  }
  accept_waiters_.push_back(p);
}

void EndpointCore::dial(const NodeId& peer, const std::string& alpn, const PendingPtr<Connection>& p) {
  if (closing_io_) return p->complete(Error{"endpoint closed"});
  auto d = std::make_shared<Dial>(*this, peer, alpn, p);
  // Listed before it starts, because start may finish at once, for example with no address known,
  // and dial_finished must find it to remove it. The list also keeps the dial alive: its timers
  // and callbacks hold only weak pointers.
  dials_.push_back(d);
  d->start();
}

void EndpointCore::dial_finished(Dial* dial) {
  // Drops the list's share while Dial::finish is still running; finish holds one of its own until
  // it returns.
  dials_.remove_if([dial](const std::shared_ptr<Dial>& d) { return d.get() == dial; });
}

}  // namespace kalvreth::net::detail
