// The endpoint's relay sessions, relayed paths and hole punching: see
// relay_client.hpp.
#include "net/relay_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>

#include "net/endpoint_core.hpp"
#include "net/interfaces.hpp"

namespace kalvreth::net::detail {

namespace {

// Bounds on what peers and relays can make us hold.
constexpr std::size_t kMaxVirtualPaths = 4096;
// Checked in reach() only, so the primary session is opened even when this many are in use.
constexpr std::size_t kMaxSessions = 8;
constexpr std::size_t kMaxPunchTargets = 8;
constexpr std::size_t kMaxPunching = 32;  // calls being answered with punches at once
// A relay that does not confirm our registration in this long is given up.
constexpr auto kRegisterTimeout = std::chrono::seconds(5);
// A relay we registered at only to reach a peer is left once nothing has
// gone through it for this long (the primary one stays).
constexpr auto kSessionIdle = std::chrono::seconds(120);
// The wait doubles after each full round of failures: from 1 s it goes 2, 4, 8, 16, 32 and then
// stays at 60.
constexpr auto kMaxBackoff = std::chrono::seconds(60);
// Well inside the relay's idle limit (60 s).
constexpr auto kKeepAlive = std::chrono::seconds(20);
constexpr std::size_t kControlRead = 4096;
constexpr std::size_t kMaxFallbacks = 4;
constexpr std::size_t kMaxRefusalWaiters = 8;

std::string address_text(const asio::ip::udp::endpoint& a) {
  return a.address().to_string() + ":" + std::to_string(a.port());
}

}  // namespace

// Reads the layout that punch() writes: the magic, then the sender's id. The exact size check
// comes first, so the comparison and the copy below stay inside the datagram.
std::optional<NodeId> punch_sender(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kPunchSize) return std::nullopt;
  if (!std::equal(kPunchMagic.begin(), kPunchMagic.end(), datagram.begin())) return std::nullopt;
  Key32 key{};
  std::copy(datagram.begin() + kPunchMagic.size(), datagram.end(), key.begin());
  return NodeId(key);
}

bool is_virtual_address(const asio::ip::udp::endpoint& address) {
  if (!address.address().is_v4()) return false;
  return (address.address().to_v4().to_bytes()[0] & 0xF0) == 0xF0;
}

// Opens nothing yet: the timers and sessions rely on weak_from_this() and shared_from_this(),
// which need a shared_ptr to own the object first. That is why start() is a separate step.
RelayClient::RelayClient(EndpointCore& ep) : ep_(ep), retry_timer_(ep.io()), idle_timer_(ep.io()) {}

void RelayClient::start() {
  if (closed_) return;
  start_primary();
  // Run even with no session open, because this first call arms the timer that repeats it.
  expire_idle_sessions();
}

void RelayClient::close() {
  if (closed_) return;
  // Set before the sessions are ended, so that session_ended() stops short of choosing another
  // primary or arming the retry timer again.
  closed_ = true;
  retry_timer_.cancel();
  idle_timer_.cancel();
  for (auto& t : std::exchange(punch_timers_, {})) t->cancel();
  // Iterates over a copy, because session_ended() erases the entry from sessions_. A session that
  // is still dialling has no connection to close; its coroutine sees `ended` when the dial
  // returns.
  for (auto& [id, s] : std::map<NodeId, std::shared_ptr<Session>>(sessions_)) {
    session_ended(s, "endpoint closed");
    if (s->conn) s->conn.close();
  }
  sessions_.clear();
  primary_.reset();
}

std::optional<RelayAddress> RelayClient::primary() const {
  if (!primary_ || !primary_->registered) return std::nullopt;
  return primary_->relay;
}

// ---- sessions

std::vector<RelayAddress> RelayClient::candidates() const {
  // The order is the order of preference: configured relays first, then fallbacks from oldest to
  // newest. start_primary() walks this list by index.
  std::vector<RelayAddress> all = ep_.options.relays;
  for (const auto& f : fallbacks_) {
    if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
  }
  return all;
}

void RelayClient::add_fallback(const RelayAddress& relay) {
  if (closed_ || relay.id == ep_.id) return;
  // Matched by id alone, so a relay that announces a new address replaces its old entry and keeps
  // its place in the order.
  auto same = std::find_if(fallbacks_.begin(), fallbacks_.end(), [&](const RelayAddress& r) { return r.id == relay.id; });
  if (same != fallbacks_.end()) {
    *same = relay;  // it moved
  } else {
    if (fallbacks_.size() >= kMaxFallbacks) fallbacks_.erase(fallbacks_.begin());
    fallbacks_.push_back(relay);
  }
  // Nothing registered and no attempt under way: try at once.
  if (!primary_ && !retry_pending_) start_primary();
}

// Tries one candidate per call. It does nothing while primary_ is set, even if that session is not
// registered yet, so there is one attempt for a primary at a time.
void RelayClient::start_primary() {
  const auto relays = candidates();
  if (closed_ || relays.empty() || primary_) return;
  // The modulo keeps the index valid when the list has grown or shrunk since the last attempt. The
  // counter moves on before the outcome is known; session_ended() reads it to tell whether the
  // round is complete.
  const RelayAddress relay = relays[next_primary_ % relays.size()];
  ++next_primary_;
  if (relay.id == ep_.id) {
    // Our own id in the list (a friend's relay that is us): skip it.
    if (relays.size() > 1 && next_primary_ % relays.size() != 0) {
      // The recursion ends because each call advances the counter, and a multiple of the list's
      // size leads to the retry timer instead.
      start_primary();
    } else {
      schedule_primary_retry();
    }
    return;
  }
  auto it = sessions_.find(relay.id);
  if (it != sessions_.end()) {
    // A session that reach() opened is promoted rather than dialled twice. The flag exempts it
    // from idle expiry, and if it is still registering, on_message() publishes it when the answer
    // comes.
    primary_ = it->second;
    primary_->primary = true;
    if (primary_->registered) publish_reachability();
    return;
  }
  auto s = std::make_shared<Session>();
  s->relay = relay;
  s->primary = true;
  primary_ = s;
  sessions_[relay.id] = s;
  open_session(s);
}

void RelayClient::schedule_primary_retry() {
  if (closed_) return;
  retry_pending_ = true;
  // Waits the current backoff and doubles it for the next time, so the first wait after a reset is
  // 1 s and not 2 s.
  retry_timer_.expires_after(backoff_);
  backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, kMaxBackoff);
  retry_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->retry_pending_ = false;
    if (!ec) self->start_primary();
  });
}

void RelayClient::open_session(const std::shared_ptr<Session>& session) {
  session->last_used = std::chrono::steady_clock::now();
  // The dial below names the relay only by its id, so its address has to be in the address book
  // beforehand.
  ep_.book->add_manual(session->relay.id, session->relay.address);
  // The lambda captures nothing and takes all it needs as parameters: they are copied into the
  // coroutine's frame, while the lambda object itself is gone once open_session() returns. The
  // shared pointers keep client, endpoint and session alive as long as the coroutine runs.
  auto run = [](std::shared_ptr<RelayClient> self, std::shared_ptr<EndpointCore> core,
                std::shared_ptr<Session> s) -> runtime::Task<void> {
    const NodeId relay_id = s->relay.id;
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto start = [core, relay_id](const PendingPtr<Connection>& p) {
      core->dial(relay_id, std::string(relay::ALPN), p);
    };
    auto conn = co_await run_on_io<Connection>(core, std::move(start));
    if (!conn.ok()) {
      self->session_ended(s, conn.error());
      co_return;
    }
    // The session may have ended during the dial, by the registration timeout or close(); it must
    // not come back to life with a connection.
    if (s->ended) co_return;
    s->conn = conn.value();
    // Set before registering, so that nothing sent to us right after the
    // relay's answer is lost.
    std::weak_ptr<RelayClient> weak = self;
    // Weak, since the session owns the connection that holds this handler; a strong pointer would
    // form a cycle.
    std::weak_ptr<Session> weak_session = s;
    s->conn.on_datagram([weak, weak_session](std::span<const std::uint8_t> d) {
      auto c = weak.lock();
      auto session = weak_session.lock();
      if (c && session) c->on_relayed(session, d);
    });
    auto stream = co_await s->conn.open_bi();
    if (!stream.ok()) {
      self->session_ended(s, stream.error());
      co_return;
    }
    s->control = stream.value();
    const std::string hello = relay::encode(relay::Register{});
    if (auto w = co_await s->control.write_all(hello); !w.ok()) {
      self->session_ended(s, w.error());
      co_return;
    }
    relay::MessageReader reader;
    while (!s->ended) {
      auto got = co_await s->control.read(kControlRead);
      if (!got.ok()) {
        self->session_ended(s, got.error());
        co_return;
      }
      // A successful read without data is the end of the stream, as opposed to an error.
      if (!got.value()) {
        self->session_ended(s, "the relay ended the session");
        co_return;
      }
      reader.feed(*got.value());
      // One read may bring several messages or only part of one. The reader keeps the remainder,
      // and the loop stops when no whole message is left.
      for (;;) {
        auto message = reader.next();
        if (!message.ok()) {
          self->session_ended(s, "the relay sent a malformed message: " + message.error());
          s->conn.close();
          co_return;
        }
        if (!message.value()) break;
        self->on_message(s, std::move(*message.value()));
        // Handling a message can end the session, for example on a refusal; what is left in the
        // reader is then not looked at.
        if (s->ended) co_return;
      }
    }
  };
  asio::co_spawn(ep_.io(), run(shared_from_this(), ep_.shared_from_this(), session), asio::detached);
  // A relay that takes the connection but never confirms is given up.
  session->register_timer = std::make_shared<asio::steady_timer>(ep_.io());
  // Counted from the start of the dial, so the limit covers connecting, opening the stream and the
  // relay's answer together.
  session->register_timer->expires_after(kRegisterTimeout);
  std::weak_ptr<Session> weak_session = session;
  session->register_timer->async_wait([weak = weak_from_this(), weak_session](const asio::error_code& ec) {
    auto self = weak.lock();
    auto s = weak_session.lock();
    // Cancelling cannot recall a handler that is already queued, so the session's own state is
    // checked as well as the error code.
    if (ec || !self || !s || s->registered || s->ended) return;
    self->session_ended(s, "no answer to the registration");
    if (s->conn) s->conn.close();
  });
}

// The common end of a session, whatever the cause. It runs once per session, tells the waiting
// dials, and for the primary picks what to try next. It does not close the connection; callers do
// that where one exists.
void RelayClient::session_ended(const std::shared_ptr<Session>& s, const std::string& reason) {
  if (s->ended) return;
  const bool was_registered = s->registered;
  s->ended = true;
  if (s->register_timer) s->register_timer->cancel();
  s->registered = false;
  // The reason must not be empty here, because the waiters take an empty string to mean success.
  for (auto& waiter : std::exchange(s->on_registered, {})) waiter(reason.empty() ? "relay lost" : reason);
  // Compared by pointer, since a newer session to the same relay may hold the entry by now.
  if (auto it = sessions_.find(s->relay.id); it != sessions_.end() && it->second == s) sessions_.erase(it);
  if (s != primary_) return;
  primary_.reset();
  last_failure_ = to_string(s->relay) + ": " + (reason.empty() ? "relay lost" : reason);
  // A relay that had worked starts a new round: the list is tried from its first entry again,
  // after a wait of 1 s.
  if (was_registered) {
    if (ep_.options.log) ep_.options.log("[NET] Relay lost: " + to_string(s->relay) + ": " + reason);
    next_primary_ = 0;
    backoff_ = std::chrono::seconds(1);
  }
  publish_reachability();
  if (closed_) return;
  // The next configured relay at once, until every one has been tried;
  // then again from the first, backing off.
  const auto count = candidates().size();
  // With three relays, failures of the first and second leave the counter at 1 and 2, so the next
  // is tried at once. The third leaves 3, and 3 % 3 == 0 means the round is over and the backoff
  // applies.
  if (!was_registered && count > 1 && next_primary_ % count != 0) {
    start_primary();
  } else {
    schedule_primary_retry();
  }
}

void RelayClient::on_message(const std::shared_ptr<Session>& s, relay::Message message) {
  if (auto* registered = std::get_if<relay::Registered>(&message)) {
    // A repeated Registered changes nothing: the observed address stays that of the first answer,
    // and the waiters have already been told.
    if (s->registered) return;
    s->registered = true;
    s->observed = registered->observed;
    if (s->register_timer) s->register_timer->cancel();
    if (s->primary) {
      backoff_ = std::chrono::seconds(1);
      next_primary_ = 0;
      if (ep_.options.log) {
        ep_.options.log("[NET] Relay registered: " + to_string(s->relay) + " sees this node at " +
                        address_text(s->observed));
      }
      publish_reachability();
    }
    for (auto& waiter : std::exchange(s->on_registered, {})) waiter("");
  } else if (auto* refused = std::get_if<relay::Refused>(&message)) {
    session_ended(s, "refused: " + refused->reason);
    s->conn.close();
  } else if (auto* call = std::get_if<relay::Incoming>(&message)) {
    if (s->registered) on_call(*call);
  } else if (auto* failed = std::get_if<relay::CallFailed>(&message)) {
    auto it = refusal_waiters_.find({s->relay.id, failed->target});
    if (it == refusal_waiters_.end()) return;
    // Taken out of the map before any is called, so a waiter that dials again through reach() can
    // add a new entry under the same key.
    auto waiters = std::move(it->second);
    refusal_waiters_.erase(it);
    for (auto& w : waiters) w(failed->reason);
  } else {
    // A client-side message from the relay: it does not speak the protocol.
    session_ended(s, "the relay sent a client's message");
    s->conn.close();
  }
}

// Returns before anything is sent. The bytes move into the coroutine's frame, and a failed write
// is not reported to the caller.
void RelayClient::write(const std::shared_ptr<Session>& s, std::string bytes) {
  auto run = [](std::shared_ptr<Session> session, std::string data) -> runtime::Task<void> {
    if (session->ended || !session->control) co_return;
    (void)co_await session->control.write_all(data);
  };
  asio::co_spawn(ep_.io(), run(s, std::move(bytes)), asio::detached);
}

void RelayClient::expire_idle_sessions() {
  if (closed_) return;
  const auto now = std::chrono::steady_clock::now();
  // A copy again, as ending a session changes the map. With a check every 20 s, an unused session
  // goes roughly 120 to 140 s after its last use.
  for (auto& [id, s] : std::map<NodeId, std::shared_ptr<Session>>(sessions_)) {
    if (s->primary || now - s->last_used < kSessionIdle) continue;
    session_ended(s, "idle");
    if (s->conn) s->conn.close();
  }
  // A registration the relay hears nothing from is dropped as idle: a
  // repeated Register is the protocol's keep-alive.
  for (auto& [id, s] : sessions_) {
    if (s->registered) write(s, relay::encode(relay::Register{}));
  }
  idle_timer_.expires_after(kKeepAlive);
  idle_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->expire_idle_sessions();
  });
}

// Also called when the primary is lost; the Reachability handed over is then empty.
void RelayClient::publish_reachability() {
  Reachability reach;
  if (primary_ && primary_->registered) {
    reach.observed.push_back(primary_->observed);
    reach.relays.push_back(primary_->relay);
  }
  ep_.set_reachability(std::move(reach));
}

// ---- dialling through a relay

void RelayClient::reach(const RelayAddress& relay, const NodeId& peer, Reached done, CallRefused refused) {
  // `done` may run before this function returns: on an early error, or when the session is already
  // registered.
  if (closed_) {
    done(Error{"endpoint closed"});
    return;
  }
  if (relay.id == ep_.id || relay.id == peer) {
    done(Error{"relay unreachable: it is the node itself"});
    return;
  }
  auto it = sessions_.find(relay.id);
  std::shared_ptr<Session> s;
  bool fresh = false;
  if (it != sessions_.end()) {
    s = it->second;
  } else {
    if (sessions_.size() >= kMaxSessions) {
      done(Error{"relay unreachable: too many relays in use"});
      return;
    }
    s = std::make_shared<Session>();
    s->relay = relay;
    sessions_[relay.id] = s;
    fresh = true;
  }
  s->last_used = std::chrono::steady_clock::now();
  // Run at once or when registration is decided. It holds the session, which holds it in
  // on_registered; that cycle is broken when the list is emptied, on registration or in
  // session_ended().
  auto proceed = [weak = weak_from_this(), s, peer, done = std::move(done),
                  refused = std::move(refused)](const std::string& error) mutable {
    auto self = weak.lock();
    if (!self) return done(Error{"endpoint closed"});
    if (!error.empty()) return done(Error{"relay unreachable: " + to_string(s->relay) + ": " + error});
    auto path = self->virtual_for(s->relay.id, peer);
    if (!path) return done(Error{"relay unreachable: too many relayed paths"});
    if (refused) {
      // Bounded: a dial that got through never hears of its call again.
      auto& waiters = self->refusal_waiters_[{s->relay.id, peer}];
      if (waiters.size() >= kMaxRefusalWaiters) waiters.erase(waiters.begin());
      if (self->refusal_waiters_.size() > kMaxVirtualPaths) self->refusal_waiters_.erase(self->refusal_waiters_.begin());
      waiters.push_back(std::move(refused));
    }
    self->write(s, relay::encode(relay::Call{peer, self->our_candidates()}));
    done(*path);
  };
  if (s->registered) {
    proceed("");
    return;
  }
  // Queued before the session is opened, so that a failure of the dial reaches it. A session
  // already being opened just gains another waiter.
  s->on_registered.push_back(std::move(proceed));
  if (fresh) open_session(s);
}

std::vector<asio::ip::udp::endpoint> RelayClient::our_candidates() const {
  std::vector<asio::ip::udp::endpoint> out;
  auto add = [&out](const asio::ip::udp::endpoint& a) {
    // The list is capped, so the order of the calls below decides what is kept: the address the
    // primary relay sees, those other relays see, then local IPv4 interfaces.
    if (out.size() >= relay::kMaxCandidates || !relay::is_dialable(a) || is_virtual_address(a)) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (primary_ && primary_->registered) add(primary_->observed);
  for (const auto& [id, s] : sessions_) {
    if (s->registered) add(s->observed);
  }
  const std::uint16_t port = ep_.local.port();
  for (const auto& i : up_interface_addresses()) {
    if (i.loopback || !i.address.is_v4()) continue;
    add(asio::ip::udp::endpoint(i.address, port));
  }
  return out;
}

// Gives each pair of relay and peer one lasting address, which the QUIC layer can use like any UDP
// endpoint. A known pair still gets its address when the table is full; only new pairs are turned
// away.
std::optional<asio::ip::udp::endpoint> RelayClient::virtual_for(const NodeId& relay, const NodeId& peer) {
  const auto key = std::make_pair(relay, peer);
  if (auto it = by_pair_.find(key); it != by_pair_.end()) return it->second;
  if (paths_.size() >= kMaxVirtualPaths) return std::nullopt;
  const std::uint32_t n = next_virtual_++;
  const asio::ip::udp::endpoint address(asio::ip::address_v4(0xF0000000u | (n & 0x0FFFFFFFu)),
                                        static_cast<std::uint16_t>(1 + (n >> 28)));
  paths_[address] = Path{relay, peer};
  by_pair_[key] = address;
  return address;
}

bool RelayClient::leads_through(const asio::ip::udp::endpoint& to, const NodeId& relay) const {
  auto it = paths_.find(to);
  return it != paths_.end() && it->second.relay == relay;
}

void RelayClient::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                       std::size_t segment) {
  auto path = paths_.find(to);
  // An unknown path or a session that is not registered drops the data silently, as a UDP send to
  // nowhere would; QUIC treats it as loss.
  if (path == paths_.end()) return;
  auto session = sessions_.find(path->second.relay);
  if (session == sessions_.end() || !session->second->registered) return;
  auto& s = session->second;
  s->last_used = std::chrono::steady_clock::now();
  // A segment of 0 means one single packet; left at 0, the loop below would never advance. With
  // size 3000 and segment 1200 it sends 1200, 1200 and 600 bytes.
  if (segment == 0) segment = size;
  for (std::size_t at = 0; at < size; at += segment) {
    const std::size_t len = std::min(segment, size - at);
    // Packets longer than a relay carries are lost, as on a narrow link.
    if (len > relay::kMaxInnerPacket) continue;
    s->conn.send_datagram(relay::frame_packet(path->second.peer, std::span(data + at, len)));
  }
}

void RelayClient::on_relayed(const std::shared_ptr<Session>& s, std::span<const std::uint8_t> datagram) {
  if (!s->registered) return;
  auto framed = relay::unframe_packet(datagram);
  if (!framed || framed->id == ep_.id) return;
  // The sender gets the same virtual address that reach() would give it, so replies sent there go
  // back through this relay by way of send().
  auto from = virtual_for(s->relay.id, framed->id);
  if (!from) return;
  s->last_used = std::chrono::steady_clock::now();
  ep_.dispatch(*from, framed->packet);
}

// ---- calls and hole punching

void RelayClient::on_call(const relay::Incoming& call) {
  ++calls_received;
  // Bounded before anything else: the caller's check may read the node's
  // settings, and a relay could pass calls as fast as it likes.
  if (punch_timers_.size() >= kMaxPunching) return;
  // Only a caller that passes our shield learns anything from us: a
  // stranger's call makes this endpoint send nothing at all.
  if (!ep_.options.accept_call || !ep_.options.accept_call(call.caller)) return;
  std::vector<asio::ip::udp::endpoint> targets;
  auto add = [&](const asio::ip::udp::endpoint& a) {
    if (targets.size() >= kMaxPunchTargets || !relay::is_dialable(a) || is_virtual_address(a)) return;
    if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
  };
  // Added first so that the cap cannot push it out: with ten further candidates, it and at most
  // seven of them are punched.
  add(call.observed);
  for (const auto& c : call.candidates) add(c);
  if (!targets.empty()) punch(std::move(targets), 0);
}

// Sends one round to all targets at once, then arms a timer for the next, until kPunchCount rounds
// are done.
void RelayClient::punch(std::vector<asio::ip::udp::endpoint> targets, int round) {
  if (closed_) return;
  std::array<std::uint8_t, kPunchSize> payload{};
  std::copy(kPunchMagic.begin(), kPunchMagic.end(), payload.begin());
  const auto& id = ep_.id.bytes();
  std::copy(id.begin(), id.end(), payload.begin() + kPunchMagic.size());
  for (const auto& t : targets) {
    ep_.try_send(payload.data(), payload.size(), payload.size(), t);
    ++punches_sent;
  }
  if (round + 1 >= kPunchCount) return;
  auto timer = std::make_shared<asio::steady_timer>(ep_.io());
  // Listed so that close() can cancel it and on_call() can count it. The handler holds the timer
  // too, which keeps it alive after close() has emptied the list.
  punch_timers_.push_back(timer);
  timer->expires_after(kPunchSpacing);
  timer->async_wait([weak = weak_from_this(), timer, targets = std::move(targets), round](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    auto& timers = self->punch_timers_;
    // Removed before the next round adds its own timer, so that a call being answered takes one
    // place in the kMaxPunching limit.
    timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
    if (!ec) self->punch(targets, round + 1);
  });
}

}  // namespace kalvreth::net::detail
