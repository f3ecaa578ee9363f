// Discovery on the local network: see local_discovery.hpp.
#include "net/local_discovery.hpp"

#include <asio/dispatch.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <cstring>

#include "common/atomic_file.hpp"
#include "net/interfaces.hpp"

namespace kalvreth::net {

namespace {

// "KLV1" then the kind of message.
constexpr std::uint8_t kMagic[4] = {'K', 'L', 'V', '1'};
constexpr std::uint8_t kAnnounce = 'A';
constexpr std::uint8_t kQuery = 'Q';
// The encoder cuts a longer list to its first 16 entries and the decoder refuses a larger count,
// so the addresses take at most 16 * 4 = 64 bytes.
constexpr std::size_t kMaxAddresses = 16;
constexpr std::size_t kHeader = sizeof(kMagic) + 1;
// Bytes ahead of the address list: header, id, port (2), time (8) and count (1). The count is the
// last of them, which is why the decoder reads it at kAnnounceFixed - 1. A change of layout has to
// change this sum, the encoder and the decoder together.
constexpr std::size_t kAnnounceFixed = kHeader + KEY_SIZE + 2 + 8 + 1;
// Answers to queries for our id, and our own queries for one id, are spaced
// at least this far apart (a flood of queries gets one answer per interval).
constexpr std::chrono::milliseconds kAnswerSpacing{250};
constexpr std::chrono::milliseconds kQuerySpacing{500};
const std::string kSource = "local network";

// High byte first: 0x1234 goes out as 0x12, 0x34, which decode_announcement joins again with p[0]
// << 8 | p[1].
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // The shift is signed so that the loop can end: after 0 it becomes -8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads 8 bytes without a bounds check, so the caller must have checked the length first.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool has_header(std::span<const std::uint8_t> d, std::uint8_t kind) {
  // The size test comes first, so that a datagram shorter than the header is refused before memcmp
  // and d[4] look at it.
  return d.size() >= kHeader && std::memcmp(d.data(), kMagic, sizeof(kMagic)) == 0 && d[4] == kind;
}

// Wall-clock time, because another machine compares it with its own clock. The spacing of queries
// and answers uses the steady clock instead, which does not jump when the time is set.
std::uint64_t now_unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The machine's IPv4 interfaces that are up and can carry multicast (the
// loopback interface included, for instances on this computer).
std::vector<std::pair<asio::ip::address_v4, bool>> local_interfaces() {
  std::vector<std::pair<asio::ip::address_v4, bool>> out;  // address, is loopback
  for (const auto& entry : up_interface_addresses()) {
    if (!entry.address.is_v4()) continue;
    // The loopback interface is kept even when it is not marked as able to carry multicast.
    if (!entry.loopback && !entry.multicast) continue;
    out.emplace_back(entry.address.to_v4(), entry.loopback);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_announcement(const SecretKey& key, std::uint16_t port,
                                              const std::vector<asio::ip::address_v4>& addresses,
                                              std::uint64_t unix_ms) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof(kMagic));
  out.push_back(kAnnounce);
  const auto& id = key.public_key().bytes();
  out.insert(out.end(), id.begin(), id.end());
  put_u16(out, port);
  put_u64(out, unix_ms);
  // The cap also keeps the count within the single byte that carries it.
  const std::size_t count = std::min(addresses.size(), kMaxAddresses);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto bytes = addresses[i].to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The signature covers everything written so far, header and count included, so nothing may be
  // added to the datagram between here and the signature itself.
  const Signature sig = sign(key, out);
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

std::optional<Announcement> decode_announcement(std::span<const std::uint8_t> d) {
  // The smallest valid announcement lists no addresses. Below that size the count byte and the
  // fixed fields must not be read.
  if (!has_header(d, kAnnounce) || d.size() < kAnnounceFixed + SIGNATURE_SIZE) return std::nullopt;
  const std::size_t count = d[kAnnounceFixed - 1];
  // The size has to match exactly: a count of 2 asks for 8 address bytes, and a datagram cut short
  // or with bytes left over is refused.
  if (count > kMaxAddresses || d.size() != kAnnounceFixed + 4 * count + SIGNATURE_SIZE) return std::nullopt;
  Announcement a;
  std::array<std::uint8_t, KEY_SIZE> id{};
  std::memcpy(id.data(), d.data() + kHeader, KEY_SIZE);
  a.id = NodeId(id);
  const std::uint8_t* p = d.data() + kHeader + KEY_SIZE;
  a.port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  a.unix_ms = get_u64(p + 2);
  p = d.data() + kAnnounceFixed;
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    a.addresses.push_back(asio::ip::address_v4(asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]}));
  }
  Signature sig{};
  const std::size_t signed_size = d.size() - SIGNATURE_SIZE;
  std::memcpy(sig.data(), d.data() + signed_size, SIGNATURE_SIZE);
  // The key is the id inside the datagram itself. A match proves that the sender holds that id's
  // key, not that the id is one we know.
  if (!verify_signature(a.id, d.first(signed_size), sig)) return std::nullopt;
  if (a.port == 0) return std::nullopt;
  return a;
}

std::vector<std::uint8_t> encode_query(const NodeId& wanted) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof(kMagic));
  out.push_back(kQuery);
  out.insert(out.end(), wanted.bytes().begin(), wanted.bytes().end());
  return out;
}

std::optional<NodeId> decode_query(std::span<const std::uint8_t> d) {
  // A query carries no signature. It is told from an announcement by its kind byte and has one
  // fixed size.
  if (!has_header(d, kQuery) || d.size() != kHeader + KEY_SIZE) return std::nullopt;
  std::array<std::uint8_t, KEY_SIZE> id{};
  std::memcpy(id.data(), d.data() + kHeader, KEY_SIZE);
  return NodeId(id);
}

LocalDiscovery::LocalDiscovery(asio::any_io_executor executor, const SecretKey& key, std::shared_ptr<AddressBook> book,
                               LocalDiscoveryOptions options)
    : executor_(executor), key_(key), book_(std::move(book)), options_(options), socket_(executor), timer_(executor) {}

Result<std::shared_ptr<LocalDiscovery>> LocalDiscovery::start(asio::any_io_executor executor, const SecretKey& key,
                                                              std::shared_ptr<AddressBook> book,
                                                              LocalDiscoveryOptions options) {
  // The constructor is private, so make_shared cannot reach it. The object has to be owned by a
  // shared_ptr before the handlers below call weak_from_this.
  std::shared_ptr<LocalDiscovery> d(new LocalDiscovery(executor, key, std::move(book), options));
  asio::error_code ec;
  auto& s = d->socket_;
  // Each later step runs only while ec is clear, so ec keeps the first failure. Address reuse has
  // to be set before bind to have an effect on it.
  s.open(asio::ip::udp::v4(), ec);
  // Every instance on this computer binds the same port and gets its own
  // copy of each multicast datagram.
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s.set_option(asio::ip::multicast::hops(1), ec);
  if (ec) return Error{os_error_text(ec.value())};
  // Joining happens on the executor, and its failures are not reported: start succeeds even if no
  // interface could be joined. Once publish has been called, the timer tries again.
  asio::dispatch(executor, [d] {
    d->join_interfaces();
    d->receive();
  });
  return d;
}

void LocalDiscovery::join_interfaces() {
  for (const auto& [address, loopback] : local_interfaces()) {
    if (joined_.count(address)) continue;
    asio::error_code ec;
    socket_.set_option(asio::ip::multicast::join_group(options_.group, address), ec);
    // A failed join is not recorded, so the next round tries that interface again.
    if (!ec) joined_.insert(address);
  }
}

void LocalDiscovery::publish(std::uint16_t port, const std::vector<asio::ip::address>& addresses) {
  std::vector<asio::ip::address_v4> v4;
  for (const auto& a : addresses)
    if (a.is_v4() && !a.is_unspecified()) v4.push_back(a.to_v4());
  // The state is changed on the executor, where the handlers use it too. An empty v4 is valid and
  // makes announce list the interfaces instead.
  asio::dispatch(executor_, [self = shared_from_this(), port, v4] {
    if (self->closed_) return;
    self->port_ = port;
    self->published_ = v4;
    self->announce();
    self->schedule_announcements();
  });
}

void LocalDiscovery::resolve(const NodeId& id) {
  asio::dispatch(executor_, [self = shared_from_this(), id] {
    if (self->closed_) return;
    const auto now = std::chrono::steady_clock::now();
    // An id not asked for before gets the clock's epoch as its last time, which normally lies far
    // enough back for the first query to go out.
    auto& last = self->last_query_[id];
    if (now - last < kQuerySpacing) return;
    last = now;
    // Keeps the map from growing without end, at the price of forgetting the spacing. This must
    // come after the write to last, which refers into the map and dangles once it is cleared.
    if (self->last_query_.size() > 1024) self->last_query_.clear();
    self->send_to_group(encode_query(id));
  });
}

void LocalDiscovery::close() {
  asio::dispatch(executor_, [self = shared_from_this()] {
    // Set before the cancel, since a handler that is already queued may still run without an error
    // and checks this flag.
    self->closed_ = true;
    asio::error_code ignored;
    self->timer_.cancel();
    self->socket_.close(ignored);
  });
}

void LocalDiscovery::schedule_announcements() {
  // A new expiry cancels a wait that is still pending, and its handler returns on the error.
  // Calling publish again thus restarts the interval instead of adding a second chain.
  timer_.expires_after(options_.announce_interval);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    self->join_interfaces();  // interfaces come and go (a laptop changing networks)
    self->announce();
    self->schedule_announcements();
  });
}

void LocalDiscovery::announce() {
  // Before the first publish there is no port to announce, so queries for our id stay unanswered
  // until then.
  if (!port_) return;
  std::vector<asio::ip::address_v4> addresses = published_;
  if (addresses.empty()) {
    // Bound to every interface: list the ones a neighbour can reach. The
    // loopback address is not listed; the receiver adds the sender's address.
    for (const auto& [address, loopback] : local_interfaces())
      if (!loopback) addresses.push_back(address);
  }
  // Noted for unasked announcements as well, so a query that arrives within 250 ms of one gets no
  // further answer.
  last_answer_ = std::chrono::steady_clock::now();
  send_to_group(encode_announcement(key_, *port_, addresses, now_unix_ms()));
}

void LocalDiscovery::send_to_group(const std::vector<std::uint8_t>& datagram) {
  const asio::ip::udp::endpoint group(options_.group, options_.port);
  for (const auto& address : joined_) {
    asio::error_code ec;
    // The outgoing interface is a setting of the socket, not of a send, so it is switched before
    // the datagram goes out on each joined interface.
    socket_.set_option(asio::ip::multicast::outbound_interface(address), ec);
    if (ec) continue;
    socket_.send_to(asio::buffer(datagram), group, 0, ec);  // a lost announcement is repeated later
  }
}

void LocalDiscovery::receive() {
  if (closed_) return;
  // buffer_ and from_ are members because they must outlive this call. The next receive starts
  // after handle has returned, so the datagram is not overwritten while it is read.
  socket_.async_receive_from(asio::buffer(buffer_), from_,
                             [weak = weak_from_this()](const asio::error_code& ec, std::size_t n) {
                               auto self = weak.lock();
                               if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
                               // An error other than an abort skips the datagram but keeps the
                               // loop going.
                               if (!ec) self->handle(std::span(self->buffer_.data(), n), self->from_);
                               self->receive();
                             });
}

void LocalDiscovery::handle(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from) {
  if (auto wanted = decode_query(datagram)) {
    const auto now = std::chrono::steady_clock::now();
    if (*wanted == key_.public_key() && now - last_answer_ >= kAnswerSpacing) announce();
    return;
  }
  auto a = decode_announcement(datagram);
  // Multicast loopback is on for the other instances on this computer, so our own announcements
  // come back too and are dropped here.
  if (!a || a->id == key_.public_key()) return;
  // Both times are made signed before the subtraction: a sender 3 seconds ahead gives -3000, where
  // unsigned numbers would wrap to a huge value.
  const std::int64_t skew = static_cast<std::int64_t>(now_unix_ms()) - static_cast<std::int64_t>(a->unix_ms);
  if (std::abs(skew) > std::chrono::duration_cast<std::chrono::milliseconds>(kMaxClockSkew).count()) return;
  // The sender's own address first: it is the one that certainly reached us.
  const auto sender = from.address();
  if (sender.is_v4() && !sender.is_unspecified()) {
    book_->add(a->id, asio::ip::udp::endpoint(sender, a->port), kSource);
  }
  for (const auto& address : a->addresses) {
    if (address.is_unspecified() || address.is_multicast() || address == asio::ip::address_v4::broadcast()) continue;
    if (address.is_loopback() && !sender.is_loopback()) continue;  // its loopback is not ours
    book_->add(a->id, asio::ip::udp::endpoint(address, a->port), kSource);
  }
}

}  // namespace kalvreth::net
