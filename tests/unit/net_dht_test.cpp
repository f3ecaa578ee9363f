// Address lookup on a lab DHT: several DHT-only sessions on 127.0.0.x of a
// private network namespace, seeded with each other (with libtorrent's
// one-node-per-/24 rule off, which only labs do). The key is the node id; a
// record published by one service is found by another; DHT nodes refuse a
// put with a bad signature; a session's port takes no TCP connection; a
// replayed older record never replaces a newer one; and two real nodes that
// know only each other's ids connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "net/dht_discovery.hpp"
#include "net/dht_node.hpp"
#include "net/dht_record.hpp"
#include "net/dht_session.hpp"
#include "services/config_manager.hpp"
#include "services/p2p/node.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace kalvreth::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

udp::endpoint ep(const char* ip, std::uint16_t port) {
  return udp::endpoint(make_address(ip), port);
}

// The address a DHT socket of the tests binds. Wine 8 binds a UDP socket
// given a loopback address that no interface has (127.0.0.11, say) to every
// address instead, so its packets leave from 127.0.0.1; libtorrent keeps its
// queries by the address they went to and drops such answers as strangers'.
// Under Wine the labs' sockets all bind 127.0.0.1, each on a port of its own.
const char* dht_ip(const char* ip) {
  return kalvreth::testing::running_under_wine() ? "127.0.0.1" : ip;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// DHT nodes on the given addresses, each seeded with the ones before it.
struct Lab {
  explicit Lab(std::initializer_list<const char*> ips) {
    for (const char* ip : ips) {
      DhtNodeOptions o;
      o.listen = ep(dht_ip(ip), 0);
      o.restrict_ips = false;
      for (const auto& n : nodes) o.peers.push_back(n->address());
      auto node = DhtNode::start(o);
      if (!node.ok()) throw std::runtime_error(node.error());
      nodes.push_back(std::move(node).value());
    }
    // The first ones learn of the later ones by their pings; give them a moment.
    eventually([&] { return nodes.front()->routing_table_size() >= static_cast<int>(nodes.size()) - 1; }, 5s);
  }
  std::vector<udp::endpoint> addresses() const {
    std::vector<udp::endpoint> out;
    for (const auto& n : nodes) out.push_back(n->address());
    return out;
  }
  std::vector<std::unique_ptr<DhtNode>> nodes;
};

// What a service reported, by kind.
struct Findings {
  std::mutex mu;
  std::vector<std::pair<NodeId, udp::endpoint>> addresses;
  std::vector<std::pair<NodeId, std::vector<RelayAddress>>> relays;
  std::vector<std::string> log;

  bool has_address(const NodeId& id, const udp::endpoint& a) {
    std::lock_guard g(mu);
    return std::find(addresses.begin(), addresses.end(), std::pair{id, a}) != addresses.end();
  }
  bool has_relays(const NodeId& id) {
    std::lock_guard g(mu);
    return std::any_of(relays.begin(), relays.end(), [&](const auto& r) { return r.first == id; });
  }
  bool logged(const std::string& prefix) {
    std::lock_guard g(mu);
    return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  }
};

DhtDiscoveryOptions lab_options(const char* ip, const Lab& lab, Findings& f) {
  DhtDiscoveryOptions o;
  o.listen_address = make_address(dht_ip(ip));
  o.peers = lab.addresses();
  o.restrict_ips = false;
  o.first_publish_wait = 0ms;
  o.bootstrap_wait = 2s;
  o.retry_first = 1s;
  o.lookup_reuse = 0ms;
  o.change_delay = 100ms;
  o.change_spacing = 500ms;
  o.interfaces = [] {
    return std::vector<InterfaceAddress>{{make_address("127.0.0.1"), make_address("255.0.0.0"), 65536, true, false}};
  };
  o.add_address = [&f](const NodeId& id, const udp::endpoint& a) {
    std::lock_guard g(f.mu);
    f.addresses.emplace_back(id, a);
  };
  o.set_peer_relays = [&f](const NodeId& id, std::vector<RelayAddress> r) {
    std::lock_guard g(f.mu);
    f.relays.emplace_back(id, std::move(r));
  };
  o.log = [&f](const std::string& line) {
    std::lock_guard g(f.mu);
    f.log.push_back(line);
  };
  return o;
}

TEST(DhtKey, LibtorrentsKeyFromTheSeedIsTheNodeId) {
  for (int i = 0; i < 20; ++i) {
    const SecretKey key = generate_secret_key().value();
    EXPECT_EQ(dht_public_key(key), key.public_key());
  }
}

TEST(DhtDiscovery, APublishedRecordIsFoundByAnotherNode) {
  Lab lab{"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  const SecretKey a_key = generate_secret_key().value();
  const SecretKey b_key = generate_secret_key().value();
  const RelayAddress relay{generate_secret_key()->public_key(), ep("198.51.100.1", 3478)};
  Findings af, bf;
  auto a = DhtDiscovery::start(a_key, lab_options("127.0.0.21", lab, af)).value();
  auto b = DhtDiscovery::start(b_key, lab_options("127.0.0.22", lab, bf)).value();

  a->publish(5000, {make_address("127.0.0.21")});
  a->set_mapped_address(ep("198.51.100.9", 58364));
  a->set_reachability(Reachability{{ep("203.0.113.7", 40000)}, {relay}});
  ASSERT_TRUE(eventually([&] { return a->published_sequence() > 0; }, 30s)) << "no put succeeded";
  EXPECT_TRUE(af.logged("[NET] DHT record published (sequence "));
  EXPECT_GE(a->published_sequence(), now_unix() - 60);  // seq = max(previous + 1, t)

  ASSERT_TRUE(eventually(
      [&] {
        b->resolve(a_key.public_key());
        return bf.has_address(a_key.public_key(), ep("203.0.113.7", 40000));
      },
      30s));
  EXPECT_TRUE(bf.has_address(a_key.public_key(), ep("198.51.100.9", 58364)));
  EXPECT_TRUE(bf.has_address(a_key.public_key(), ep("127.0.0.21", 5000)));
  ASSERT_TRUE(bf.has_relays(a_key.public_key()));
  {
    std::lock_guard g(bf.mu);
    EXPECT_EQ(bf.relays.back().second, std::vector<RelayAddress>{relay});
  }
  EXPECT_EQ(b->failure(a_key.public_key()), "");
}

TEST(DhtDiscovery, ALookupThatFindsNothingSaysSo) {
  Lab lab{"127.0.0.11", "127.0.0.12"};
  Findings f;
  auto d = DhtDiscovery::start(generate_secret_key().value(), lab_options("127.0.0.21", lab, f)).value();
  const NodeId nobody = generate_secret_key()->public_key();
  EXPECT_EQ(d->failure(nobody), "");
  d->resolve(nobody);
  EXPECT_TRUE(eventually([&] { return d->failure(nobody) == "no DHT record found"; }, 20s));
}

// ---- raw messages to a DHT node

std::string bstr(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

std::string as_text(const auto& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The string after `key` in a bencoded message ("5:token" -> its value).
std::string value_after(const std::string& message, const std::string& key) {
  const auto at = message.find(bstr(key));
  if (at == std::string::npos) return {};
  std::size_t p = at + bstr(key).size();
  const auto colon = message.find(':', p);
  const std::size_t n = std::stoul(message.substr(p, colon - p));
  return message.substr(colon + 1, n);
}

std::optional<std::string> direct(detail::DhtSession& s, const udp::endpoint& to, const std::string& query) {
  s.direct_request(to.address().to_string(), to.port(), std::vector<std::uint8_t>(query.begin(), query.end()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& e : s.wait_events(100ms)) {
      if (e.kind == detail::DhtEvent::Kind::direct_response) {
        if (!e.value) return std::nullopt;
        return as_text(*e.value);
      }
    }
  }
  return std::nullopt;
}

TEST(DhtNodes, RefuseAPutWhoseSignatureIsNotTheKeys) {
  Lab lab{"127.0.0.11"};
  detail::DhtSessionConfig c;
  c.listen_ip = dht_ip("127.0.0.31");
  c.restrict_ips = false;
  auto raw = detail::DhtSession::start(c).value();
  const udp::endpoint node = lab.nodes[0]->address();

  const SecretKey victim = generate_secret_key().value();
  const SecretKey forger = generate_secret_key().value();
  const std::string salt(DHT_RECORD_SALT);
  const auto target = detail::DhtSession::item_target(victim.public_key().bytes(), salt);
  auto got = direct(*raw, node, "d1:ad6:target" + bstr(as_text(target)) + "e1:q3:gete");
  ASSERT_TRUE(got.has_value());
  const std::string token = value_after(*got, "token");
  ASSERT_FALSE(token.empty()) << *got;

  AddressRecord record;
  record.issued = now_unix();
  record.observed = {ep("203.0.113.66", 4444)};
  const auto value = encode_record_value(record);
  const std::int64_t seq = 5;
  auto put_with = [&](const Signature& sig) {
    return direct(*raw, node,
                  "d1:ad1:k" + bstr(as_text(victim.public_key().bytes())) + "4:salt" + bstr(salt) + "3:seqi" +
                      std::to_string(seq) + "e3:sig" + bstr(as_text(sig)) + "5:token" + bstr(token) + "1:v" +
                      as_text(value) + "e1:q3:pute");
  };
  struct Case {
    const char* label;
    Signature sig;
  };
  Signature damaged = sign_record(victim, seq, value);
  damaged[3] ^= 0x40;
  const Case cases[] = {
      {"damaged signature", damaged},
      {"signed by another key", sign_record(forger, seq, value)},
      {"all zero", Signature{}},
  };
  for (const auto& c : cases) {
    // An error answer reaches libtorrent's caller as no answer at all.
    auto answer = put_with(c.sig);
    if (answer) {
      EXPECT_EQ(answer->find("1:y1:r"), std::string::npos) << c.label << ": " << *answer;
    }
  }
  // Nothing was stored: the node has no value under the victim's target.
  auto after = direct(*raw, node, "d1:ad6:target" + bstr(as_text(target)) + "e1:q3:gete");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->find("3:sig"), std::string::npos) << *after;
  // The control: the victim's own signature is taken.
  auto honest = put_with(sign_record(victim, seq, value));
  ASSERT_TRUE(honest.has_value());
  EXPECT_NE(honest->find("1:y1:r"), std::string::npos) << *honest;
}

// What a TCP connection to IP:PORT gets: "refused", "closed" (accepted and
// closed before a byte came), "data", "no answer" or the error.
std::string tcp_outcome(const udp::endpoint& to) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::array<char, 1> byte{};
  std::string outcome = "no answer";
  socket.async_connect({to.address(), to.port()}, [&](const asio::error_code& ec) {
    if (ec) {
      outcome = ec == asio::error::connection_refused ? "refused" : ec.message();
      return;
    }
    socket.async_read_some(asio::buffer(byte), [&](const asio::error_code& read_ec, std::size_t) {
      if (read_ec == asio::error::eof || read_ec == asio::error::connection_reset) {
        outcome = "closed";
      } else {
        outcome = read_ec ? read_ec.message() : "data";
      }
    });
  });
  io.run_for(10s);
  return outcome;
}

TEST(DhtSession, ItsPortTakesNoTcpConnection) {
  Lab lab{"127.0.0.11"};
  detail::DhtSessionConfig c;
  c.listen_ip = dht_ip("127.0.0.33");
  c.restrict_ips = false;
  auto session = detail::DhtSession::start(c).value();
  const udp::endpoint at = ep(c.listen_ip.c_str(), session->port());
#ifdef _WIN32
  // Windows keeps the listener (see dht_session.cpp): what it accepts is
  // closed at once, unread.
  EXPECT_EQ(tcp_outcome(at), "closed");
#else
  EXPECT_EQ(tcp_outcome(at), "refused");
#endif
  // The UDP socket on the same port is the DHT's still: a node's ping from
  // there is answered.
  auto pong = direct(*session, lab.nodes[0]->address(), "d1:ade1:q4:pinge");
  ASSERT_TRUE(pong.has_value());
  EXPECT_NE(pong->find("1:y1:r"), std::string::npos) << *pong;
}

// Puts a record with a chosen sequence number through a raw session.
void put_raw(detail::DhtSession& s, const SecretKey& key, std::int64_t seq, const AddressRecord& record) {
  const auto value = encode_record_value(record);
  s.put(key.public_key().bytes(), std::string(DHT_RECORD_SALT),
        [&key, seq, value](std::int64_t& out_seq, std::vector<std::uint8_t>& out, std::array<std::uint8_t, 64>& sig) {
          out_seq = seq;
          out = value;
          sig = sign_record(key, seq, value);
        });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& e : s.wait_events(100ms))
      if (e.kind == detail::DhtEvent::Kind::put && e.count > 0) return;
  }
  FAIL() << "the put of seq " << seq << " was stored nowhere";
}

std::unique_ptr<detail::DhtSession> raw_session(const char* ip, const Lab& lab) {
  detail::DhtSessionConfig c;
  c.listen_ip = dht_ip(ip);
  c.restrict_ips = false;
  for (const auto& a : lab.addresses()) c.peers.emplace_back(a.address().to_string(), a.port());
  auto s = detail::DhtSession::start(c).value();
  std::this_thread::sleep_for(1s);  // the pings are answered
  return s;
}

TEST(DhtDiscovery, AReplayedOlderRecordNeverReplacesANewerOne) {
  const SecretKey key = generate_secret_key().value();
  AddressRecord newer;
  newer.issued = now_unix();
  newer.observed = {ep("203.0.113.10", 1010)};
  AddressRecord older;
  older.issued = now_unix() - 3600;
  older.observed = {ep("203.0.113.3", 303)};

  Findings f;
  auto old_lab = std::make_unique<Lab>(std::initializer_list<const char*>{"127.0.0.11", "127.0.0.12"});
  auto reader = DhtDiscovery::start(generate_secret_key().value(), lab_options("127.0.0.21", *old_lab, f)).value();
  {
    auto publisher = raw_session("127.0.0.31", *old_lab);
    put_raw(*publisher, key, 10, newer);
  }
  ASSERT_TRUE(eventually(
      [&] {
        reader->resolve(key.public_key());
        return f.has_address(key.public_key(), ep("203.0.113.10", 1010));
      },
      20s));

  // The newer record's nodes go; nodes that never saw it get the older one,
  // with its valid signature.
  old_lab.reset();
  Lab new_lab{"127.0.0.41", "127.0.0.42"};
  {
    auto replayer = raw_session("127.0.0.32", new_lab);
    put_raw(*replayer, key, 3, older);
  }
  // A reader without history takes it: the replay is really there.
  Findings fresh_f;
  auto fresh = DhtDiscovery::start(generate_secret_key().value(), lab_options("127.0.0.22", new_lab, fresh_f)).value();
  ASSERT_TRUE(eventually(
      [&] {
        fresh->resolve(key.public_key());
        return fresh_f.has_address(key.public_key(), ep("203.0.113.3", 303));
      },
      20s));
  // The reader that saw sequence number 10 does not.
  for (const auto& a : new_lab.addresses()) reader->add_dht_node(a);
  std::this_thread::sleep_for(1s);
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    reader->resolve(key.public_key());
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(f.has_address(key.public_key(), ep("203.0.113.3", 303)));
}

// ---- two real nodes

TEST(DhtEndToEnd, TwoNodesThatKnowOnlyEachOthersIdsConnect) {
  Lab lab{"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  const std::string bootstrap = lab.nodes[0]->address().address().to_string() + ":" +
                                std::to_string(lab.nodes[0]->address().port());
  struct Home {
    kalvreth::testing::TestApp t;
    std::shared_ptr<p2p::Node> node;
  };
  Home a, b;
  auto start = [&](Home& h, const char* ip) {
    p2p::NodeOptions o;
    o.bind_address = ip;
    o.port = 0;  // the system chooses (no second instance then)
    o.local_discovery.reset();  // nothing but the DHT tells where the other is
    o.dht_bootstrap_nodes = std::vector<std::string>{bootstrap};
    o.dht_restrict_ips = false;
    o.dht_first_publish_wait = 1s;
    auto node = h.t.runtime.block_on(p2p::start_node(h.t.app, o));
    ASSERT_TRUE(node.ok()) << node.error();
    h.node = node.value();
    // The DHT starts in the background; the node is ready before it.
    EXPECT_TRUE(eventually([&] { return h.node->has_dht(); }, 10s));
  };
  start(a, "127.0.1.1");
  start(b, "127.0.2.1");
  const NodeId b_id = b.node->node_id();
  // Friends by id only: each looks the other up at once.
  const std::string a_text = a.node->node_id().to_string();
  const std::string b_text = b_id.to_string();
  auto befriend = [](Home& h, const std::string& id) {
    auto config = config_manager::load_config(h.t.app);
    config.friends.push_back({"friend", id});
    ASSERT_TRUE(config_manager::save_config(h.t.app, config).ok());
  };
  befriend(a, b_text);
  befriend(b, a_text);
  EXPECT_TRUE(a.node->endpoint()->address_book().lookup(b_id).empty());

  ASSERT_TRUE(eventually(
      [&] {
        for (auto* h : {&a, &b})
          if (h->t.recorder.log_messages().empty()) return false;
        auto logged = [](Home& h, const std::string& prefix) {
          for (const auto& m : h.t.recorder.log_messages())
            if (m.rfind(prefix, 0) == 0) return true;
          return false;
        };
        return logged(a, "[NET] DHT record published (sequence ") && logged(b, "[NET] DHT record published (sequence ") &&
               logged(a, "[NET] DHT ready: ");
      },
      40s));

  auto connect_to = [&](const NodeId& who) {
    return a.t.runtime.block_on([](std::shared_ptr<Endpoint> e, NodeId id) -> runtime::Task<Result<Connection>> {
      auto connecting = e->connect(id, std::string(p2p::INVENTORY_ALPN));
      co_return co_await std::move(connecting);
    }(a.node->endpoint(), who));
  };
  if (kalvreth::testing::running_under_wine()) {
    // The nodes need addresses of their own here (a friend's address that is
    // our own is never dialled), and under Wine their QUIC sockets send from
    // 127.0.0.1 (see dht_ip), which the other side takes for a path it does
    // not know: the handshake is left to Linux. The connect's lookup still
    // finds where b is.
    auto c = connect_to(b_id);
    if (!c.ok()) std::printf("under Wine the connect ends: %s\n", c.error().c_str());
  } else {
    bool connected = false;
    std::string last_error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
      auto c = connect_to(b_id);
      connected = c.ok();
      if (!connected) last_error = c.error();
    }
    EXPECT_TRUE(connected) << last_error;
  }
  const auto found = a.node->endpoint()->address_book().lookup(b_id);
  EXPECT_THAT(found, ::testing::Contains(udp::endpoint(make_address("127.0.2.1"), b.node->port())));

  // A node that never published: the connect gives up within its bound and
  // names the lookup's outcome.
  const NodeId nobody = generate_secret_key()->public_key();
  auto missing = connect_to(nobody);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not reach node " + nobody.to_string() + " within 5 s: no DHT record found");
  a.node.reset();
  b.node.reset();
}

}  // namespace
}  // namespace kalvreth::net
