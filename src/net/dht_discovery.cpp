// Address lookup on the mainline DHT: see dht_discovery.hpp.
#include "net/dht_discovery.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/atomic_file.hpp"
#include "net/dht_record.hpp"
#include "net/dht_session.hpp"

namespace kalvreth::net {

using Clock = std::chrono::steady_clock;

namespace {

// Bounds against a flood of resolve calls for made-up ids.
constexpr std::size_t kMaxLookups = 1024;

// Wall-clock seconds, because other machines compare a record's issue time with their own clock;
// scheduling inside this process uses the steady Clock instead.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NodeId dht_public_key(const SecretKey& key) {
  return NodeId(detail::DhtSession::public_key_of_seed(key.seed()));
}

// State shared between the callers and the one service thread. The setters and resolve() change
// fields under mu and leave requests in to_start and nodes_to_add; the thread carries them out in
// tick() and receives the answers in handle(). The session is touched elsewhere only in start(),
// before the thread exists, and in close(), after the join.
struct DhtDiscovery::Impl {
  Impl(const SecretKey& k, DhtDiscoveryOptions o) : key(k), options(std::move(o)) {}

  // in_flight is set by resolve(), even before the request is sent. finished means that an
  // authoritative answer or the time limit ended the lookup, and found that a record has passed
  // its checks since the lookup began.
  struct Lookup {
    bool in_flight = false;
    bool finished = false;
    bool found = false;
    Clock::time_point started{};
    Clock::time_point finished_at{};
  };

  const SecretKey key;
  const DhtDiscoveryOptions options;
  std::unique_ptr<detail::DhtSession> session;  // used on the service's thread only
  asio::ip::udp::endpoint address;
  std::thread thread;

  // Not recursive: methods ending in _locked expect it held, and options.interfaces, which
  // record_locked() calls under it, must not call back into a method that takes it.
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  // What the record says.
  std::optional<std::uint16_t> port;
  std::vector<asio::ip::address> endpoint_addresses;
  std::optional<asio::ip::udp::endpoint> mapped;
  Reachability reach;
  std::optional<asio::ip::address> seen;
  // Publishing.
  Clock::time_point started_at = Clock::now();
  // When the next put may start; max() means that none is scheduled, as while a put is in flight.
  Clock::time_point due = Clock::time_point::max();
  Clock::time_point last_put{};
  bool put_in_flight = false;
  bool published_once = false;
  bool changed_during_put = false;
  std::chrono::milliseconds retry_delay{0};
  std::int64_t last_seq = 0;
  std::atomic<std::int64_t> published_seq{0};
  std::size_t put_addresses = 0;
  // The DHT.
  bool bootstrapped = false;
  bool ready_logged = false;
  Clock::time_point next_stats{};
  // Lookups.
  std::map<NodeId, Lookup> lookups;
  // Highest sequence number accepted per node. It is kept apart from lookups, so that clearing
  // finished lookups in resolve() does not let an older record back in.
  std::map<NodeId, std::int64_t> best_seq;
  std::set<NodeId> to_start;
  std::vector<asio::ip::udp::endpoint> nodes_to_add;

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Facts changed (called with mu held).
  void changed_locked(bool address_fact) {
    const auto now = Clock::now();
    if (!published_once && !put_in_flight) {
      // The first record waits for the first address fact, not longer.
      if (address_fact) due = std::min(due, now);
      return;
    }
    if (put_in_flight) {
      changed_during_put = true;
      return;
    }
    // The later of the two limits applies, and a nearer due time already set is kept. With the
    // default 5 s delay and 60 s spacing, a change 20 s after the last put goes out 40 s from now,
    // while a change two minutes after it waits only 5 s.
    due = std::min(due, std::max(now + options.change_delay, last_put + options.change_spacing));
    wake.notify_all();
  }

  // Builds the record from the current facts, with mu held. Each put builds it afresh, so a retry
  // after a failure carries whatever changed meanwhile. Without a port there are no local
  // addresses, since each needs one.
  AddressRecord record_locked() const {
    AddressRecord r;
    r.issued = now_unix();
    r.mapped = mapped;
    r.observed = observed_addresses(reach.observed, mapped, seen, port);
    r.relays = reach.relays;
    if (port) {
      std::vector<asio::ip::address> addresses = endpoint_addresses;
      if (addresses.empty() && options.interfaces) {
        for (const auto& i : options.interfaces())
          if (i.address.is_v4() && !i.loopback) addresses.push_back(i.address);
      }
      for (const auto& a : addresses)
        if (a.is_v4() && !a.is_unspecified()) r.local.emplace_back(a, *port);
    }
    return r;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock g(mu);
        if (stopping) return;
      }
      // The 100 ms timeout lets the loop notice stopping and keeps the timers in tick() moving
      // while the DHT is silent. mu is already released here, as the handlers lock it themselves.
      for (const auto& e : session->wait_events(std::chrono::milliseconds(100))) handle(e);
      tick();
    }
  }

  // Moves the queued work out under mu, then adds nodes, starts lookups and puts after releasing
  // it, so that callers are not held up by those session calls. put() locks mu itself and would
  // deadlock inside the block.
  void tick() {
    const auto now = Clock::now();
    std::vector<NodeId> starting;
    std::vector<asio::ip::udp::endpoint> adding;
    bool put_now = false;
    {
      std::lock_guard g(mu);
      adding = std::exchange(nodes_to_add, {});
      if (!bootstrapped && now - started_at >= options.bootstrap_wait) bootstrapped = true;
      if (!ready_logged && now >= next_stats) {
        session->post_stats();
        next_stats = now + std::chrono::seconds(5);
      }
      if (bootstrapped) {
        starting.assign(to_start.begin(), to_start.end());
        to_start.clear();
      }
      // Lookups that never finished are given up.
      for (auto& [id, l] : lookups) {
        // The time runs from resolve(), not from the request: with the defaults, an id that waited
        // 30 s for the bootstrap has 30 s left. found is left alone, so a record that already
        // arrived still counts as a success.
        if (l.in_flight && now - l.started > options.lookup_limit) {
          l.in_flight = false;
          l.finished = true;
          l.finished_at = now;
        }
      }
      // A record without our port would lead nowhere: none goes out before
      // the endpoint has said where it listens.
      if (!put_in_flight && now >= due && port && (bootstrapped || published_once)) put_now = true;
    }
    for (const auto& n : adding) session->add_node(n.address().to_string(), n.port());
    for (const auto& id : starting) session->get(id.bytes(), std::string(DHT_RECORD_SALT));
    if (put_now) put();
  }

  void put() {
    AddressRecord record;
    {
      std::lock_guard g(mu);
      record = record_locked();
      put_in_flight = true;
      changed_during_put = false;
      // Nothing is due again until put_done() sets the next time and clears put_in_flight.
      due = Clock::time_point::max();
      last_put = Clock::now();
      put_addresses = (record.mapped ? 1 : 0) + std::min(record.observed.size(), DHT_RECORD_MAX_OBSERVED) +
                      std::min(record.local.size(), DHT_RECORD_MAX_LOCAL);
    }
    // The callback below gets copies of all it needs, because it runs on another thread and must
    // not read Impl's fields without mu.
    const std::vector<std::uint8_t> value = encode_record_value(record);
    const std::int64_t issued = record.issued;
    const std::int64_t previous = last_seq;
    const SecretKey signer = key;
    // Runs on libtorrent's thread with the newest sequence number the DHT holds.
    auto fill = [value, issued, previous, signer](std::int64_t& seq, std::vector<std::uint8_t>& out,
                                                  std::array<std::uint8_t, 64>& signature) {
      // The number must exceed both what the DHT holds and what this run last stored. The issue
      // time is a third lower bound, which keeps a restarted node, whose last_seq is 0 again, from
      // starting at 1. If the DHT holds 500, the last put had 510 and the issue time is 505, the
      // result is 511. The signature covers seq, so it can only be made here, once seq is known.
      seq = std::max({seq + 1, previous + 1, issued});
      out = value;
      signature = sign_record(signer, seq, value);
    };
    session->put(key.public_key().bytes(), std::string(DHT_RECORD_SALT), std::move(fill));
  }

  void handle(const detail::DhtEvent& e) {
    using Kind = detail::DhtEvent::Kind;
    if (e.kind == Kind::item) {
      got_item(e);
    } else if (e.kind == Kind::put) {
      if (e.salt == DHT_RECORD_SALT && NodeId(e.key) == key.public_key()) put_done(e);
    } else if (e.kind == Kind::external_address) {
      seen_by_dht(e.address);
    } else if (e.kind == Kind::socket) {
      // A socket that fails leaves the DHT with fewer ways out: worth a line.
      log("[NET] DHT socket failed: " + e.address);
    } else if (e.kind == Kind::bootstrap) {
      std::lock_guard g(mu);
      bootstrapped = true;
      // Makes the next tick() ask for the table size at once instead of waiting out the five
      // seconds.
      next_stats = Clock::now();
    } else if (e.kind == Kind::stats) {
      bool log_now = false;
      {
        std::lock_guard g(mu);
        if (e.count > 0 && !ready_logged) {
          ready_logged = true;
          bootstrapped = true;
          log_now = true;
        }
      }
      if (log_now) log("[NET] DHT ready: " + std::to_string(e.count) + " nodes");
    }
  }

  void seen_by_dht(const std::string& text) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    // Only an address that may stand in a record (with any port: the port
    // is ours) and that leads off this computer.
    if (ec || address.is_loopback() || !is_usable_record_address(asio::ip::udp::endpoint(address, 1))) return;
    {
      std::lock_guard g(mu);
      if (seen == address) return;
      seen = address;
      // Not a reason for the first record to go out early: the port
      // mapping's answer, which says more, usually comes moments later.
      changed_locked(false);
    }
    if (options.seen_address) options.seen_address(address);
  }

  void put_done(const detail::DhtEvent& put) {
    bool success = put.count > 0;
    std::size_t addresses = 0;
    {
      std::lock_guard g(mu);
      put_in_flight = false;
      const auto now = Clock::now();
      if (success) {
        published_once = true;
        last_seq = std::max(last_seq, put.seq);
        published_seq = last_seq;
        addresses = put_addresses;
        retry_delay = options.retry_first;
        due = now + options.republish_interval;
        // last_put is when the put began: with the defaults, a put that took 10 s and saw a change
        // is followed by the next one 50 s after it ended, not after 30 minutes.
        if (changed_during_put) due = std::min(due, std::max(now + options.change_delay, last_put + options.change_spacing));
      } else {
        if (retry_delay.count() == 0) retry_delay = options.retry_first;
        // With the defaults, failures in a row wait 30, 60, 120, 240 and then 300 s each time; a
        // success resets the delay.
        due = now + retry_delay;
        retry_delay = std::min(retry_delay * 2, options.retry_max);
      }
    }
    if (success) {
      log("[NET] DHT record published (sequence " + std::to_string(put.seq) + ", " + std::to_string(addresses) +
          " addresses)");
    }
  }

  // One lookup may bring several items: a verified record that is new enough is used at once, but
  // only an authoritative item ends the lookup.
  void got_item(const detail::DhtEvent& item) {
    if (item.salt != DHT_RECORD_SALT) return;
    const NodeId id(item.key);
    std::optional<AddressRecord> record;
    // libtorrent checks the signature too; the record is checked again here,
    // so that nothing unverified reaches the address book.
    if (item.value) record = read_record(id, item.seq, *item.value, item.signature, now_unix());
    bool apply = false;
    {
      std::lock_guard g(mu);
      auto it = lookups.find(id);
      if (record) {
        // A replayed older record never replaces what a newer one said.
        auto& best = best_seq[id];
        if (item.seq >= best) {
          best = item.seq;
          apply = true;
        }
        if (it != lookups.end()) it->second.found = true;
      }
      if (item.authoritative && it != lookups.end()) {
        it->second.in_flight = false;
        it->second.finished = true;
        it->second.finished_at = Clock::now();
      }
    }
    // Called without mu, because use() runs the callbacks in options, and one that called a
    // locking method of this object would deadlock.
    if (apply) use(id, *record);
  }

  // Puts what a record says into the address book and the endpoint's relays.
  void use(const NodeId& id, const AddressRecord& record) {
    if (options.add_address) {
      if (record.mapped) options.add_address(id, *record.mapped);
      for (const auto& a : record.observed) options.add_address(id, a);
      std::vector<asio::ip::address> own;
      if (!options.listen_address.is_unspecified()) own.push_back(options.listen_address);
      // Without an interface list no local address passes the filter, as none can be matched to a
      // subnet of ours.
      const auto ours = options.interfaces ? options.interfaces() : std::vector<InterfaceAddress>{};
      for (const auto& a : reachable_local_addresses(record.local, ours, own)) options.add_address(id, a);
    }
    if (options.set_peer_relays) options.set_peer_relays(id, record.relays);
  }

  void save_state() {
    if (!options.state_file || !session) return;
    const std::vector<char> buf = session->save_state();
    if (buf.empty()) return;
    auto temp = *options.state_file;
    temp += ".tmp";
    // The table is only a head start for the next run: a failure is ignored.
    (void)write_file_atomically(*options.state_file, temp, std::string_view(buf.data(), buf.size()));
  }
};

DhtDiscovery::DhtDiscovery(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DhtDiscovery::~DhtDiscovery() {
  close();
}

Result<std::shared_ptr<DhtDiscovery>> DhtDiscovery::start(const SecretKey& key, DhtDiscoveryOptions options) {
  auto impl = std::make_shared<Impl>(key, std::move(options));
  detail::DhtSessionConfig c;
  c.listen_ip = impl->options.listen_address.to_string();
  c.routers = impl->options.bootstrap_nodes;
  for (const auto& p : impl->options.peers) c.peers.emplace_back(p.address().to_string(), p.port());
  c.restrict_ips = impl->options.restrict_ips;
  if (impl->options.state_file) {
    if (auto saved = read_whole_file(*impl->options.state_file); saved.ok())
      c.state.assign(saved.value().begin(), saved.value().end());
  }
  auto session = detail::DhtSession::start(c);
  if (!session.ok()) return std::move(session).take_error();
  impl->session = std::move(session).value();
  impl->address = asio::ip::udp::endpoint(impl->options.listen_address, impl->session->port());
  impl->started_at = Clock::now();
  impl->due = impl->started_at + impl->options.first_publish_wait;
  impl->retry_delay = impl->options.retry_first;
  // Started last: the thread reads the fields set above, some of them without the lock.
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::shared_ptr<DhtDiscovery>(new DhtDiscovery(std::move(impl)));
}

// Unchanged facts are dropped, so repeated calls cause no traffic. Learning the port does not
// bring the first record forward, but tick() sends none without it: if first_publish_wait has
// already run out, the record goes out once the port is set and the bootstrap is over.
void DhtDiscovery::publish(std::uint16_t port, const std::vector<asio::ip::address>& addresses) {
  std::lock_guard g(impl_->mu);
  if (impl_->port == port && impl_->endpoint_addresses == addresses) return;
  impl_->port = port;
  impl_->endpoint_addresses = addresses;
  impl_->changed_locked(false);
}

void DhtDiscovery::set_mapped_address(std::optional<asio::ip::udp::endpoint> mapped) {
  std::lock_guard g(impl_->mu);
  if (impl_->mapped == mapped) return;
  impl_->mapped = mapped;
  impl_->changed_locked(true);
}

void DhtDiscovery::set_reachability(const Reachability& reachability) {
  std::lock_guard g(impl_->mu);
  if (impl_->reach == reachability) return;
  impl_->reach = reachability;
  impl_->changed_locked(true);
}

void DhtDiscovery::resolve(const NodeId& id) {
  if (id == impl_->key.public_key()) return;
  const auto now = Clock::now();
  std::lock_guard g(impl_->mu);
  if (impl_->stopping) return;
  auto& lookups = impl_->lookups;
  // Room is made only by dropping lookups that are not in flight; if all 1024 are, a new id is
  // silently ignored. An id already in the map is not held back by the limit.
  if (lookups.size() >= kMaxLookups && !lookups.contains(id)) {
    std::erase_if(lookups, [](const auto& entry) { return !entry.second.in_flight; });
    if (lookups.size() >= kMaxLookups) return;
  }
  auto& l = lookups[id];
  if (l.in_flight) return;
  // A finished lookup stands for lookup_reuse whether or not it found a record, so repeated dials
  // do not search each time.
  if (l.finished && now - l.finished_at < impl_->options.lookup_reuse) return;
  l.in_flight = true;
  l.finished = false;
  l.started = now;
  l.found = false;
  impl_->to_start.insert(id);
}

// Empty while the lookup is unknown, running or successful; only a finished one without a record
// gives the reason.
std::string DhtDiscovery::failure(const NodeId& id) {
  std::lock_guard g(impl_->mu);
  auto it = impl_->lookups.find(id);
  if (it == impl_->lookups.end() || !it->second.finished || it->second.found) return {};
  return kNoRecord;
}

void DhtDiscovery::close() {
  {
    // The lock is released before the join, because run() needs mu to see the flag. A second call
    // returns here.
    std::lock_guard g(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
      return;
    }
    impl_->thread.join();
  }
  impl_->save_state();
  impl_->session.reset();
}

void DhtDiscovery::add_dht_node(const asio::ip::udp::endpoint& node) {
  // Only queued, since the session belongs to the service thread; the next tick() passes the node
  // on.
  std::lock_guard g(impl_->mu);
  impl_->nodes_to_add.push_back(node);
}

asio::ip::udp::endpoint DhtDiscovery::local_address() const {
  return impl_->address;
}

std::optional<asio::ip::address> DhtDiscovery::seen_address() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

std::int64_t DhtDiscovery::published_sequence() const {
  return impl_->published_seq.load();
}

}  // namespace kalvreth::net
