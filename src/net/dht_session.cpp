// The bridge to libtorrent, a DHT-only session: see dht_session.hpp. The only
// file of the program that includes libtorrent (and with it Boost.Asio).
#include "net/dht_session.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/kademlia/ed25519.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <algorithm>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace kalvreth::net::detail {

namespace lt = libtorrent;

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// libtorrent 2.0 cannot open its UDP socket without a TCP listener on the
// same port. Shutting that listener down makes the kernel refuse every
// connection to it; libtorrent then stops accepting (one listen_failed alert)
// and keeps its UDP socket and the DHT. Only the listener on exactly our
// address and port is touched. Elsewhere incoming TCP is refused by the
// settings (a connection is closed as soon as it is accepted).
//
// Windows has no such shutdown: shutdown() on a listening socket fails
// (WSAENOTCONN) and it goes on listening. Its one switch that makes a
// listener refuse, the SO_PAUSE_ACCEPT option, needs the listener's handle,
// which libtorrent keeps to itself, and Wine, where the Windows tests run,
// does not have it (WSAENOPROTOOPT). So there the listener stays and the
// settings alone refuse TCP: libtorrent closes each connection as soon as it
// is accepted, before reading from it, and such a connection learns no more
// than the DHT's UDP port of the same number tells.
void shut_tcp_listener(const std::string& ip, std::uint16_t port) {
#ifndef _WIN32
  in_addr wanted{};
  if (inet_pton(AF_INET, ip.c_str(), &wanted) != 1) return;
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    int accepting = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    len = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in address{};
    len = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0 || address.sin_family != AF_INET) continue;
    if (ntohs(address.sin_port) != port || address.sin_addr.s_addr != wanted.s_addr) continue;
    ::shutdown(fd, SHUT_RD);
  }
#else
  (void)ip;
  (void)port;
#endif
}

std::vector<std::uint8_t> bytes_of(const lt::entry& e) {
  std::vector<std::uint8_t> out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

}  // namespace

struct DhtSession::Impl {
  std::unique_ptr<lt::session> session;
};

DhtSession::DhtSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DhtSession::~DhtSession() = default;

Result<std::unique_ptr<DhtSession>> DhtSession::start(const DhtSessionConfig& config) {
  const std::string listen = config.listen_ip + ":" + std::to_string(config.listen_port);
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, listen);
  // A bind failure is an error, not a move to another port.
  s.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  s.set_int(lt::settings_pack::max_retry_port_bind, 0);
  s.set_bool(lt::settings_pack::enable_dht, true);
  s.set_str(lt::settings_pack::dht_bootstrap_nodes, join(config.routers));
  // Nothing but the DHT: no local peer discovery, no port mapping of its own
  // (the node maps its QUIC port itself), no peer connections of any kind.
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
  s.set_bool(lt::settings_pack::enable_incoming_utp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  s.set_int(lt::settings_pack::connections_limit, 0);
  // Reopening sockets on network changes would bring the TCP listener back.
  s.set_bool(lt::settings_pack::enable_ip_notifier, false);
  s.set_str(lt::settings_pack::user_agent, "Kalvreth");
  if (!config.restrict_ips) {
    s.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
    s.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
  }
  const lt::alert_category_t wanted =
      config.events ? lt::alert_category::dht | lt::alert_category::error : lt::alert_category::error;
  s.set_int(lt::settings_pack::alert_mask, wanted | lt::alert_category::status);

  lt::session_params params;
  if (!config.state.empty()) {
    try {
      params = lt::read_session_params(config.state, lt::session_handle::save_dht_state);
    } catch (...) {
      params = lt::session_params{};  // a damaged file: start without it
    }
  }
  params.settings = std::move(s);

  auto impl = std::make_unique<Impl>();
  try {
    impl->session = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    return Error{std::string("DHT cannot start: ") + e.what()};
  }
  auto& session = *impl->session;
  // The bind happens on libtorrent's thread; wait for its outcome.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string failure;
  while (!session.is_listening() && failure.empty() && std::chrono::steady_clock::now() < deadline) {
    session.wait_for_alert(std::chrono::milliseconds(50));
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a)) failure = f->error.message();
    }
  }
  if (!session.is_listening()) {
    return Error{"DHT cannot bind " + listen + ": " + (failure.empty() ? std::string("no answer") : failure)};
  }
  shut_tcp_listener(config.listen_ip, static_cast<std::uint16_t>(session.listen_port()));
  for (const auto& [ip, port] : config.peers) session.add_dht_node({ip, port});
  return std::unique_ptr<DhtSession>(new DhtSession(std::move(impl)));
}

std::uint16_t DhtSession::port() const {
  return static_cast<std::uint16_t>(impl_->session->listen_port());
}

void DhtSession::add_node(const std::string& ip, std::uint16_t port) {
  impl_->session->add_dht_node({ip, port});
}

void DhtSession::get(const std::array<std::uint8_t, 32>& key, const std::string& salt) {
  std::array<char, 32> k{};
  std::copy(key.begin(), key.end(), k.begin());
  impl_->session->dht_get_item(k, salt);
}

void DhtSession::put(const std::array<std::uint8_t, 32>& key, const std::string& salt, Fill fill) {
  std::array<char, 32> k{};
  std::copy(key.begin(), key.end(), k.begin());
  impl_->session->dht_put_item(
      k, [fill = std::move(fill)](lt::entry& item, std::array<char, 64>& sig, std::int64_t& seq, const std::string&) {
        std::vector<std::uint8_t> value;
        std::array<std::uint8_t, 64> signature{};
        fill(seq, value, signature);
        lt::error_code ec;
        const lt::bdecode_node node = lt::bdecode(
            lt::span<char const>(reinterpret_cast<const char*>(value.data()), static_cast<std::ptrdiff_t>(value.size())),
            ec);
        item = ec ? lt::entry() : lt::entry(node);
        std::copy(signature.begin(), signature.end(), sig.begin());
      },
      salt);
}

void DhtSession::direct_request(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& query) {
  lt::error_code ec;
  const lt::bdecode_node node = lt::bdecode(
      lt::span<char const>(reinterpret_cast<const char*>(query.data()), static_cast<std::ptrdiff_t>(query.size())), ec);
  if (ec) return;
  impl_->session->dht_direct_request(lt::udp::endpoint(lt::make_address(ip), port), lt::entry(node));
}

void DhtSession::post_stats() {
  impl_->session->post_dht_stats();
}

std::vector<DhtEvent> DhtSession::wait_events(std::chrono::milliseconds wait) {
  auto& session = *impl_->session;
  session.wait_for_alert(wait);
  std::vector<lt::alert*> alerts;
  session.pop_alerts(&alerts);
  std::vector<DhtEvent> out;
  for (lt::alert* a : alerts) {
    DhtEvent e;
    if (auto* item = lt::alert_cast<lt::dht_mutable_item_alert>(a)) {
      e.kind = DhtEvent::Kind::item;
      std::copy(item->key.begin(), item->key.end(), e.key.begin());
      std::copy(item->signature.begin(), item->signature.end(), e.signature.begin());
      e.salt = item->salt;
      e.seq = item->seq;
      e.authoritative = item->authoritative;
      if (item->item.type() != lt::entry::undefined_t) e.value = bytes_of(item->item);
    } else if (auto* put = lt::alert_cast<lt::dht_put_alert>(a)) {
      e.kind = DhtEvent::Kind::put;
      std::copy(put->public_key.begin(), put->public_key.end(), e.key.begin());
      std::copy(put->signature.begin(), put->signature.end(), e.signature.begin());
      e.salt = put->salt;
      e.seq = put->seq;
      e.count = put->num_success;
    } else if (lt::alert_cast<lt::dht_bootstrap_alert>(a)) {
      e.kind = DhtEvent::Kind::bootstrap;
    } else if (auto* stats = lt::alert_cast<lt::dht_stats_alert>(a)) {
      e.kind = DhtEvent::Kind::stats;
      for (const auto& bucket : stats->routing_table) e.count += bucket.num_nodes;
    } else if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(a);
               (failed && failed->socket_type != lt::socket_type_t::tcp) || lt::alert_cast<lt::udp_error_alert>(a)) {
      // (The TCP listener's failure is the one that shut_tcp_listener causes.)
      e.kind = DhtEvent::Kind::socket;
      e.address = a->message();
    } else if (auto* external = lt::alert_cast<lt::external_ip_alert>(a)) {
      e.kind = DhtEvent::Kind::external_address;
      e.address = external->external_address.to_string();
    } else if (auto* response = lt::alert_cast<lt::dht_direct_response_alert>(a)) {
      e.kind = DhtEvent::Kind::direct_response;
      const lt::bdecode_node r = response->response();
      if (r.type() != lt::bdecode_node::none_t) {
        const auto buf = r.data_section();
        e.value = std::vector<std::uint8_t>(buf.begin(), buf.end());
      }
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<char> DhtSession::save_state() {
  try {
    const auto params = impl_->session->session_state(lt::session_handle::save_dht_state);
    return lt::write_session_params_buf(params, lt::session_handle::save_dht_state);
  } catch (...) {
    return {};
  }
}

std::array<std::uint8_t, 20> DhtSession::item_target(const std::array<std::uint8_t, 32>& key,
                                                      const std::string& salt) {
  lt::hasher h(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
  h.update(salt.data(), static_cast<int>(salt.size()));
  const lt::sha1_hash target = h.final();
  std::array<std::uint8_t, 20> out{};
  std::copy(target.begin(), target.end(), out.begin());
  return out;
}

std::array<std::uint8_t, 32> DhtSession::public_key_of_seed(const std::array<std::uint8_t, 32>& seed) {
  std::array<char, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  auto [pk, sk] = lt::dht::ed25519_create_keypair(s);
  std::fill(s.begin(), s.end(), 0);
  std::fill(sk.bytes.begin(), sk.bytes.end(), 0);
  std::array<std::uint8_t, 32> out{};
  std::copy(pk.bytes.begin(), pk.bytes.end(), out.begin());
  return out;
}

}  // namespace kalvreth::net::detail
