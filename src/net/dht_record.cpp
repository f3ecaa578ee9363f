// The DHT address record's codec and checks: see dht_record.hpp.
#include "net/dht_record.hpp"

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>

namespace kalvreth::net {

namespace {

// Four bytes of IPv4 address and two of port, the high byte first.
constexpr std::size_t kCompactAddress = 6;
// A relay entry is the relay's node id followed directly by its compact address.
constexpr std::size_t kCompactRelay = KEY_SIZE + kCompactAddress;

// ---- a strict bencode reader for the record's small shapes: integers, byte
// strings, lists of byte strings, and one dictionary at the top. Only the
// canonical form is accepted (no leading zeros, keys sorted and unique), as
// BEP 44 signs the bytes exactly.

struct Reader {
  // Not owned: the strings handed out are views into this buffer, so it must outlive them. After a
  // failed read pos may stand in the middle of a value, and the caller has to refuse the whole
  // input.
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;

  bool at_end() const { return pos >= in.size(); }
  // Returns 0 at the end, which matches none of the characters the reader looks for. A loop that
  // runs until 'e' therefore needs its own check for the end of the input.
  std::uint8_t peek() const { return at_end() ? 0 : in[pos]; }

  std::optional<std::int64_t> integer() {
    if (peek() != 'i') return std::nullopt;
    ++pos;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos;
    }
    const std::size_t start = pos;
    std::int64_t v = 0;
    while (!at_end() && in[pos] >= '0' && in[pos] <= '9') {
      // Tested before multiplying, so that v * 10 + 9 still fits in 64 bits. The negation at the
      // end cannot overflow either, because v never exceeds INT64_MAX.
      if (v > (INT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + (in[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || peek() != 'e') return std::nullopt;
    // "i0e" passes, "i03e" does not: each number has exactly one accepted spelling.
    if (digits > 1 && in[start] == '0') return std::nullopt;
    if (negative && v == 0) return std::nullopt;  // "-0"
    ++pos;
    return negative ? -v : v;
  }

  std::optional<std::span<const std::uint8_t>> string() {
    const std::size_t start = pos;
    std::size_t n = 0;
    while (!at_end() && in[pos] >= '0' && in[pos] <= '9') {
      // Stops a long run of digits before n can overflow. It is only a rough bound, as one more
      // digit may still take n past the limit; the comparison with the bytes left decides whether
      // the string fits.
      if (n > DHT_RECORD_MAX_BYTES) return std::nullopt;
      n = n * 10 + (in[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || peek() != ':') return std::nullopt;
    if (digits > 1 && in[start] == '0') return std::nullopt;
    ++pos;
    // pos is at most in.size() here, so the subtraction cannot wrap, whereas pos + n would need
    // its own overflow check. "4:abc" is refused, with three bytes left for a length of four; "0:"
    // gives an empty string.
    if (in.size() - pos < n) return std::nullopt;
    auto s = in.subspan(pos, n);
    pos += n;
    return s;
  }

  // A list of byte strings, at most `max` of them.
  std::optional<std::vector<std::span<const std::uint8_t>>> string_list(std::size_t max) {
    if (peek() != 'l') return std::nullopt;
    ++pos;
    std::vector<std::span<const std::uint8_t>> out;
    while (peek() != 'e') {
      // A list with more than max entries fails as a whole instead of being cut short; exactly max
      // entries followed by 'e' pass.
      if (at_end() || out.size() >= max) return std::nullopt;
      auto s = string();
      if (!s) return std::nullopt;
      out.push_back(*s);
    }
    ++pos;
    return out;
  }

  // Skips one value of any kind (a key this version does not know).
  bool skip(int depth = 0) {
    // Bounds the recursion, so that deeply nested input cannot exhaust the stack. The outermost
    // value has depth 0, and a value at depth 5 is refused.
    if (depth > 4) return false;
    const std::uint8_t c = peek();
    if (c == 'i') return integer().has_value();
    if (c >= '0' && c <= '9') return string().has_value();
    if (c == 'l' || c == 'd') {
      ++pos;
      while (peek() != 'e') {
        if (at_end()) return false;
        if (c == 'd' && !string()) return false;
        if (!skip(depth + 1)) return false;
      }
      ++pos;
      return true;
    }
    return false;
  }
};

// Reads six bytes without checking, so the caller must have checked the length. Port bytes 0x1A
// and 0xE1 give 0x1AE1, which is 6881.
asio::ip::udp::endpoint compact_address(const std::uint8_t* p) {
  const asio::ip::address_v4 a(asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]});
  return asio::ip::udp::endpoint(a, static_cast<std::uint16_t>(p[4] << 8 | p[5]));
}

std::optional<asio::ip::udp::endpoint> read_address(std::span<const std::uint8_t> s) {
  if (s.size() != kCompactAddress) return std::nullopt;
  auto a = compact_address(s.data());
  if (!is_usable_record_address(a)) return std::nullopt;
  return a;
}

// One entry of the wrong length or with an unusable address refuses the whole list, and with it
// the record.
std::optional<std::vector<asio::ip::udp::endpoint>> read_addresses(
    const std::vector<std::span<const std::uint8_t>>& list) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& s : list) {
    auto a = read_address(s);
    if (!a) return std::nullopt;
    out.push_back(*a);
  }
  return out;
}

// ---- the writer

void put_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s) {
  const std::string n = std::to_string(s.size()) + ":";
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), s.begin(), s.end());
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

void put_integer(std::vector<std::uint8_t>& out, std::int64_t v) {
  put_text(out, "i" + std::to_string(v) + "e");
}

// to_v4() throws for an IPv6 address, so callers first filter with is_usable_record_address().
std::array<std::uint8_t, kCompactAddress> compact(const asio::ip::udp::endpoint& a) {
  std::array<std::uint8_t, kCompactAddress> out{};
  const auto b = a.address().to_v4().to_bytes();
  std::copy(b.begin(), b.end(), out.begin());
  out[4] = static_cast<std::uint8_t>(a.port() >> 8);
  out[5] = static_cast<std::uint8_t>(a.port());
  return out;
}

// Keeps the first max addresses in the caller's order; unusable ones and duplicates take up no
// room. When none is left the key is omitted altogether, which decode_record_value() reads as an
// empty list.
void put_address_list(std::vector<std::uint8_t>& out, std::string_view key,
                      const std::vector<asio::ip::udp::endpoint>& list, std::size_t max) {
  std::vector<asio::ip::udp::endpoint> usable;
  for (const auto& a : list)
    if (is_usable_record_address(a) && usable.size() < max &&
        std::find(usable.begin(), usable.end(), a) == usable.end())
      usable.push_back(a);
  if (usable.empty()) return;
  put_string(out, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  out.push_back('l');
  for (const auto& a : usable) put_string(out, compact(a));
  out.push_back('e');
}

}  // namespace

// Shared by the writer and the reader, so that the writer puts in no address the reader would
// refuse. Private and loopback addresses pass, as local addresses are often private; callers that
// need a stricter rule add their own, as seen_by_dht() does for loopback.
bool is_usable_record_address(const asio::ip::udp::endpoint& address) {
  if (!address.address().is_v4() || address.port() == 0) return false;
  const auto a = address.address().to_v4();
  return !a.is_unspecified() && !a.is_multicast() && a != asio::ip::address_v4::broadcast();
}

std::vector<std::uint8_t> encode_record_value(const AddressRecord& record) {
  // Keys in sorted order: l, m, o, r, t, v.
  std::vector<std::uint8_t> out{'d'};
  put_address_list(out, "l", record.local, DHT_RECORD_MAX_LOCAL);
  if (record.mapped && is_usable_record_address(*record.mapped)) {
    // Keys are byte strings too, so "m" is written with its length as "1:m".
    put_text(out, "1:m");
    put_string(out, compact(*record.mapped));
  }
  put_address_list(out, "o", record.observed, DHT_RECORD_MAX_OBSERVED);
  std::vector<std::array<std::uint8_t, kCompactRelay>> relays;
  for (const auto& r : record.relays) {
    // Relays that are unusable or beyond the limit are left out, while the rest of the record is
    // still written.
    if (!is_usable_record_address(r.address) || relays.size() >= DHT_RECORD_MAX_RELAYS) continue;
    std::array<std::uint8_t, kCompactRelay> entry{};
    std::copy(r.id.bytes().begin(), r.id.bytes().end(), entry.begin());
    const auto a = compact(r.address);
    std::copy(a.begin(), a.end(), entry.begin() + KEY_SIZE);
    relays.push_back(entry);
  }
  if (!relays.empty()) {
    // The key "r" and the 'l' that opens its list, written in one go.
    put_text(out, "1:rl");
    for (const auto& r : relays) put_string(out, r);
    out.push_back('e');
  }
  put_text(out, "1:t");
  put_integer(out, record.issued);
  put_text(out, "1:v");
  put_integer(out, DHT_RECORD_VERSION);
  out.push_back('e');
  return out;
}

// Accepts the value as a whole or not at all: any malformed field, missing version or missing
// issue time gives nullopt, never a partly filled record.
std::optional<AddressRecord> decode_record_value(std::span<const std::uint8_t> value, std::int64_t now_unix) {
  if (value.size() > DHT_RECORD_MAX_BYTES) return std::nullopt;
  Reader r{value};
  if (r.peek() != 'd') return std::nullopt;
  ++r.pos;
  AddressRecord record;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> issued;
  std::string previous_key;
  bool first = true;
  while (r.peek() != 'e') {
    if (r.at_end()) return std::nullopt;
    auto key_bytes = r.string();
    if (!key_bytes) return std::nullopt;
    const std::string key(key_bytes->begin(), key_bytes->end());
    // Keys must strictly ascend, so "o" followed by "m" fails, and so does a second "l". This also
    // keeps a later field from overwriting an earlier one.
    if (!first && key <= previous_key) return std::nullopt;  // unsorted or repeated
    first = false;
    previous_key = key;
    if (key == "v") {
      version = r.integer();
      if (!version) return std::nullopt;
    } else if (key == "t") {
      issued = r.integer();
      if (!issued) return std::nullopt;
    } else if (key == "m") {
      auto s = r.string();
      if (!s) return std::nullopt;
      record.mapped = read_address(*s);
      if (!record.mapped) return std::nullopt;
    } else if (key == "o" || key == "l") {
      auto list = r.string_list(key == "o" ? DHT_RECORD_MAX_OBSERVED : DHT_RECORD_MAX_LOCAL);
      if (!list) return std::nullopt;
      auto addresses = read_addresses(*list);
      if (!addresses) return std::nullopt;
      (key == "o" ? record.observed : record.local) = std::move(*addresses);
    } else if (key == "r") {
      auto list = r.string_list(DHT_RECORD_MAX_RELAYS);
      if (!list) return std::nullopt;
      for (const auto& s : *list) {
        // The exact length has to be known before the copy and the subspan below, which both rely
        // on it.
        if (s.size() != kCompactRelay) return std::nullopt;
        std::array<std::uint8_t, KEY_SIZE> id{};
        std::memcpy(id.data(), s.data(), KEY_SIZE);
        auto address = read_address(s.subspan(KEY_SIZE));
        if (!address) return std::nullopt;
        record.relays.push_back(RelayAddress{NodeId(id), *address});
      }
    } else if (!r.skip()) {
      return std::nullopt;
    }
  }
  ++r.pos;
  if (!r.at_end()) return std::nullopt;  // bytes after the dictionary
  // An empty optional differs from any number, so this also refuses a record without a version.
  if (version != DHT_RECORD_VERSION || !issued) return std::nullopt;
  const std::int64_t skew = *issued > now_unix ? *issued - now_unix : now_unix - *issued;
  if (skew > DHT_RECORD_MAX_SKEW_SECONDS) return std::nullopt;
  record.issued = *issued;
  return record;
}

// The byte string that BEP 44 signs: salt, sequence number and value in bencoded form without an
// enclosing dictionary. For sequence 7 it ends in "3:seqi7e1:v" and the value, which is already
// bencoded and so gets no length prefix. Signing and verifying both use this function, since a
// single differing byte would make every signature fail.
std::vector<std::uint8_t> record_signed_bytes(std::int64_t seq, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> out;
  put_text(out, "4:salt" + std::to_string(DHT_RECORD_SALT.size()) + ":");
  put_text(out, DHT_RECORD_SALT);
  put_text(out, "3:seqi" + std::to_string(seq) + "e1:v");
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Signature sign_record(const SecretKey& key, std::int64_t seq, std::span<const std::uint8_t> value) {
  return sign(key, record_signed_bytes(seq, value));
}

// The cheap checks come first, then the signature, and the value is decoded only after that, so
// the parser sees only bytes signed with the key of id.
std::optional<AddressRecord> read_record(const NodeId& id, std::int64_t seq, std::span<const std::uint8_t> value,
                                         const Signature& signature, std::int64_t now_unix) {
  if (value.size() > DHT_RECORD_MAX_BYTES || seq < 0) return std::nullopt;
  if (!verify_signature(id, record_signed_bytes(seq, value), signature)) return std::nullopt;
  return decode_record_value(value, now_unix);
}

// The DHT reports only an address, so it is paired with our own port, which is a guess about what
// the router shows outside. When the mapping or a relay already names an endpoint on that address,
// its port is better founded and nothing is added. The relays' entries keep their order, and the
// guess goes last.
std::vector<asio::ip::udp::endpoint> observed_addresses(const std::vector<asio::ip::udp::endpoint>& relays_see,
                                                        const std::optional<asio::ip::udp::endpoint>& mapped,
                                                        const std::optional<asio::ip::address>& dht_sees,
                                                        std::optional<std::uint16_t> port) {
  std::vector<asio::ip::udp::endpoint> out = relays_see;
  if (!dht_sees || !port) return out;
  const auto same = [&](const asio::ip::udp::endpoint& e) { return e.address() == *dht_sees; };
  if ((mapped && same(*mapped)) || std::any_of(out.begin(), out.end(), same)) return out;
  out.emplace_back(*dht_sees, *port);
  return out;
}

// Keeps the candidates that share a subnet with one of our interfaces and are not addresses of
// this machine. Private ranges repeat from network to network, so a peer's local address outside
// our subnets could lead to an unrelated machine. With no interfaces given the result is empty.
std::vector<asio::ip::udp::endpoint> reachable_local_addresses(const std::vector<asio::ip::udp::endpoint>& local,
                                                               const std::vector<InterfaceAddress>& ours,
                                                               const std::vector<asio::ip::address>& own_extra) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& candidate : local) {
    if (!candidate.address().is_v4()) continue;
    const std::uint32_t a = candidate.address().to_v4().to_uint();
    bool own = std::find(own_extra.begin(), own_extra.end(), candidate.address()) != own_extra.end();
    bool in_subnet = false;
    // Runs through all interfaces without an early exit, because a later entry may still show that
    // the candidate is our own.
    for (const auto& entry : ours) {
      if (!entry.address.is_v4()) continue;
      if (entry.address == candidate.address()) own = true;
      if (!entry.netmask.is_v4()) continue;
      const std::uint32_t mask = entry.netmask.to_v4().to_uint();
      if (mask == 0) continue;  // no netmask known: not a subnet of ours
      // Compares the network parts: with a 24-bit mask, hosts 20 and 5 match when their first
      // three bytes are equal.
      if ((a & mask) == (entry.address.to_v4().to_uint() & mask)) in_subnet = true;
    }
    if (in_subnet && !own) out.push_back(candidate);
  }
  return out;
}

}  // namespace kalvreth::net
