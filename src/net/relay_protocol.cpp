// The relay protocol's encoding: control messages with their length prefix,
// the id framing of forwarded packets, and compact IPv4 addresses.
#include "net/relay_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kalvreth::net::relay {

namespace {

// Message types on the wire. Zero is left unused, so that a stream of zero
// bytes (a common corruption) fails at once.
enum Type : std::uint8_t {
  // The values must stay contiguous: next() accepts a type by testing that it lies between
  // kRegister and kCallFailed. A new type needs that bound moved, plus a branch in body_of() and a
  // case in decode_body().
  kRegister = 1,
  kRegistered = 2,
  kRefused = 3,
  kCall = 4,
  kIncoming = 5,
  kCallFailed = 6,
};

// One type byte, then the body length in two bytes, high byte first.
constexpr std::size_t kHeaderSize = 3;
// Four IPv4 bytes, then the port in two bytes, high byte first.
constexpr std::size_t kAddressSize = 6;

void put_id(std::string& out, const NodeId& id) {
  out.append(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size());
}

void put_candidates(std::string& out, const std::vector<asio::ip::udp::endpoint>& candidates) {
  // Candidates past the limit are dropped silently, from the end, because BodyReader::candidates()
  // refuses the whole message when the count exceeds kMaxCandidates.
  const std::size_t n = std::min(candidates.size(), kMaxCandidates);
  out.push_back(static_cast<char>(n));
  for (std::size_t i = 0; i < n; ++i) out += encode_address(candidates[i]);
}

// A reason text fills the rest of its body; longer ones are cut to fit.
void put_reason(std::string& out, std::string_view reason, std::size_t used) {
  // `used` counts the body bytes written before the reason. It must not exceed kMaxMessageBody, or
  // the unsigned subtraction wraps and nothing is cut.
  out.append(reason.substr(0, kMaxMessageBody - used));
}

// Returns the body and sets `type` to match. A Message alternative without a branch here would
// still compile, but would leave encode()'s initial 0 in place, which next() refuses.
std::string body_of(const Message& message, std::uint8_t& type) {
  std::string body;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Register>) {
          type = kRegister;
        } else if constexpr (std::is_same_v<M, Registered>) {
          type = kRegistered;
          body = encode_address(m.observed);
        } else if constexpr (std::is_same_v<M, Refused>) {
          type = kRefused;
          put_reason(body, m.reason, 0);
        } else if constexpr (std::is_same_v<M, Call>) {
          type = kCall;
          put_id(body, m.target);
          put_candidates(body, m.candidates);
        } else if constexpr (std::is_same_v<M, Incoming>) {
          type = kIncoming;
          put_id(body, m.caller);
          body += encode_address(m.observed);
          put_candidates(body, m.candidates);
        } else if constexpr (std::is_same_v<M, CallFailed>) {
          type = kCallFailed;
          put_id(body, m.target);
          put_reason(body, m.reason, kIdSize);
        }
      },
      message);
  return body;
}

// Reads the fields of one body front to back; any shortfall is an error.
class BodyReader {
 public:
  // Keeps only a view, so the bytes behind `body` must outlive the reader.
  explicit BodyReader(std::string_view body) : rest_(body) {}

  bool id(NodeId& out) {
    if (rest_.size() < kIdSize) return false;
    std::array<std::uint8_t, kIdSize> bytes{};
    std::memcpy(bytes.data(), rest_.data(), kIdSize);
    out = NodeId(bytes);
    rest_.remove_prefix(kIdSize);
    return true;
  }
  bool address(asio::ip::udp::endpoint& out) {
    if (rest_.size() < kAddressSize) return false;
    auto decoded = decode_address(std::span(reinterpret_cast<const std::uint8_t*>(rest_.data()), kAddressSize));
    if (!decoded) return false;
    out = *decoded;
    rest_.remove_prefix(kAddressSize);
    return true;
  }
  // A count byte and that many addresses; more than kMaxCandidates is malformed.
  bool candidates(std::vector<asio::ip::udp::endpoint>& out) {
    if (rest_.empty()) return false;
    const std::size_t n = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    if (n > kMaxCandidates) return false;
    out.resize(n);
    // A failure midway leaves `out` partly filled; decode_body() then returns an error and
    // discards the message.
    for (auto& a : out)
      if (!address(a)) return false;
    return true;
  }
  // Empties the reader, so it has to be the last field read.
  std::string rest() {
    std::string all(rest_);
    rest_ = {};
    return all;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

Result<Message> decode_body(std::uint8_t type, std::string_view body) {
  BodyReader r(body);
  // Bytes left over count as malformed too: a seven-byte "registered" body gives its address from
  // six bytes, and the seventh makes done() false.
  const auto check = [&](bool fields_ok, Message m, const char* name) -> Result<Message> {
    if (!fields_ok || !r.done()) return Error{std::string("relay: malformed ") + name + " message"};
    return m;
  };
  switch (type) {
    case kRegister:
      return check(true, Register{}, "register");
    case kRegistered: {
      Registered m;
      // Read in its own statement: inside the check() call, `m` could be moved into the parameter
      // before the address was filled in, since argument order is unspecified.
      const bool ok = r.address(m.observed);
      return check(ok, std::move(m), "registered");
    }
    case kRefused:
      // Any bytes, even none, form a reason, so this body cannot be malformed.
      return Message(Refused{r.rest()});
    case kCall: {
      Call m;
      // The && chain reads the fields in the order body_of() wrote them and stops at the first
      // shortfall.
      const bool ok = r.id(m.target) && r.candidates(m.candidates);
      return check(ok, std::move(m), "call");
    }
    case kIncoming: {
      Incoming m;
      const bool ok = r.id(m.caller) && r.address(m.observed) && r.candidates(m.candidates);
      return check(ok, std::move(m), "incoming call");
    }
    case kCallFailed: {
      CallFailed m;
      if (!r.id(m.target)) return Error{"relay: malformed call failure message"};
      m.reason = r.rest();
      return Message(std::move(m));
    }
    default:
      return Error{"relay: unknown message type " + std::to_string(type)};
  }
}

}  // namespace

// The length covers the body alone, not the header. A Registered message has a six-byte address as
// its body, so it goes out as 2, 0, 6 and then those six bytes, nine in all.
std::string encode(const Message& message) {
  std::uint8_t type = 0;
  const std::string body = body_of(message, type);
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size() & 0xFF));
  out += body;
  return out;
}

void MessageReader::feed(std::string_view bytes) {
  // After a malformed message nothing more is read: what follows it cannot
  // be told apart from garbage.
  if (!error_.empty()) return;
  // The bytes may end in the middle of a message or hold several; they wait here until next()
  // takes them out.
  buffer_.append(bytes);
}

// Gives a message, an empty optional when more bytes are needed, or an error. One feed() can
// complete several messages, so call it until it comes back empty. An error is final: it is stored
// and returned again by each later call.
Result<std::optional<Message>> MessageReader::next() {
  if (!error_.empty()) return Error{error_};
  if (buffer_.size() < kHeaderSize) return std::optional<Message>{};
  const auto type = static_cast<std::uint8_t>(buffer_[0]);
  // The casts to unsigned matter where char is signed: a length byte of 0x80 or more would
  // otherwise widen to a negative number and spoil the result.
  const std::size_t length =
      (std::size_t{static_cast<std::uint8_t>(buffer_[1])} << 8) | static_cast<std::uint8_t>(buffer_[2]);
  // Checked before waiting for the body, so that a peer cannot make us buffer
  // a long body only to refuse it afterwards.
  if (type < kRegister || type > kCallFailed) {
    error_ = "relay: unknown message type " + std::to_string(type);
  } else if (length > kMaxMessageBody) {
    error_ = "relay: message body of " + std::to_string(length) + " bytes is over the limit of " +
             std::to_string(kMaxMessageBody);
  }
  if (!error_.empty()) {
    buffer_.clear();
    return Error{error_};
  }
  // Nothing has been consumed yet, so the next call parses the same header again.
  if (buffer_.size() < kHeaderSize + length) return std::optional<Message>{};
  auto message = decode_body(type, std::string_view(buffer_).substr(kHeaderSize, length));
  // Erased only after decoding, which reads through a view into buffer_. The following message, if
  // there is one, moves to the front.
  buffer_.erase(0, kHeaderSize + length);
  if (!message.ok()) {
    error_ = message.error();
    buffer_.clear();
    return Error{error_};
  }
  return std::optional<Message>(std::move(message).value());
}

// The size is not checked here, but unframe_packet() refuses a result longer than kMaxDatagram, so
// callers must leave room for the id.
std::vector<std::uint8_t> frame_packet(const NodeId& id, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  out.reserve(kIdSize + packet.size());
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::optional<FramedPacket> unframe_packet(std::span<const std::uint8_t> datagram) {
  // An id with nothing after it is refused as well, so a returned packet has at least one byte.
  if (datagram.size() <= kIdSize || datagram.size() > kMaxDatagram) return std::nullopt;
  std::array<std::uint8_t, kIdSize> id{};
  std::memcpy(id.data(), datagram.data(), kIdSize);
  // The subspan points into `datagram` and copies nothing, so that buffer must stay alive while
  // the packet is used.
  return FramedPacket{NodeId(id), datagram.subspan(kIdSize)};
}

std::string encode_address(const asio::ip::udp::endpoint& address) {
  std::string out(kAddressSize, '\0');
  asio::ip::address_v4 v4;
  if (address.address().is_v4()) {
    v4 = address.address().to_v4();
  } else if (address.address().is_v6() && address.address().to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.address().to_v6());
  } else {
    return out;  // 0.0.0.0:0: not dialable, so the reader drops it
  }
  const auto b = v4.to_bytes();
  std::memcpy(out.data(), b.data(), 4);
  out[4] = static_cast<char>(address.port() >> 8);
  out[5] = static_cast<char>(address.port() & 0xFF);
  return out;
}

std::optional<asio::ip::udp::endpoint> decode_address(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kAddressSize) return std::nullopt;
  asio::ip::address_v4::bytes_type b{};
  std::memcpy(b.data(), bytes.data(), 4);
  const auto port = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
}

// An IPv6 address fails here even when it is IPv4-mapped, while decode_address() yields plain IPv4
// only. Private and loopback addresses pass.
bool is_dialable(const asio::ip::udp::endpoint& address) {
  if (!address.address().is_v4() || address.port() == 0) return false;
  const auto v4 = address.address().to_v4();
  return !v4.is_unspecified() && !v4.is_multicast() && v4 != asio::ip::address_v4::broadcast();
}

}  // namespace kalvreth::net::relay
