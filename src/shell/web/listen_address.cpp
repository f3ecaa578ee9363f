// Reading the web API's listen address. Only IPv4 loopback addresses pass, so
// the API can never be reached from another machine.
#include <array>
#include <asio/ip/address_v6.hpp>
#include <optional>

#include "common/text.hpp"
#include "shell/web/web_server.hpp"

namespace kalvreth::shell {
namespace {

constexpr const char* kExample = "127.0.0.1:58365";

// False for an empty string, so an empty part as in "127..0.1" is refused and callers can convert
// what passes without a check of their own.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four decimal parts without leading zeros: the short and octal forms that
// some resolvers accept ("127.1", "0177.0.0.1") name other addresses elsewhere.
std::optional<std::array<unsigned, 4>> parse_dotted_quad(std::string_view s) {
  // The first three rounds each cut the text up to the next dot off the front; the fourth takes
  // all that is left. "127.0.0.1.5" therefore ends with the part "1.5", which is_digits refuses.
  std::array<unsigned, 4> parts{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    // A missing dot must end the parse here: npos + 1 wraps to 0, so remove_prefix below would
    // remove nothing. Three digits keep the value at 999 or less, so it cannot overflow before the
    // range check.
    if ((i < 3 && dot == std::string_view::npos) || !is_digits(part) || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : part) value = value * 10 + unsigned(c - '0');
    if (value > 255) return std::nullopt;
    parts[i] = value;
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_ipv6_literal(const std::string& s) {
  asio::error_code ec;
  (void)asio::ip::make_address_v6(s, ec);
  return !ec;
}

// The host part as a loopback IPv4 address, or the reason it is refused.
Result<std::string> loopback_host(std::string host, const std::string& input) {
  // The size test also keeps front() and back() off an empty host, which falls through to its own
  // message below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    if (!is_ipv6_literal(inner)) return Error{"[SYS] Invalid listen address: " + input};
    if (inner == "::1") return Error{std::string("[SYS] IPv6 listen addresses are not supported; use ") + kExample};
    return Error{"[SYS] Refusing non-loopback listen address: " + inner};
  }
  if (host.empty()) return Error{"[SYS] Refusing non-loopback listen address: (all interfaces)"};
  // Mapped to a fixed address without asking a resolver, so the result does not depend on the
  // machine's name settings.
  if (text::to_lower_ascii(host) == "localhost") return std::string("127.0.0.1");
  if (auto quad = parse_dotted_quad(host)) {
    if ((*quad)[0] != 127) return Error{"[SYS] Refusing non-loopback listen address: " + host};
    return std::to_string((*quad)[0]) + "." + std::to_string((*quad)[1]) + "." + std::to_string((*quad)[2]) + "." +
           std::to_string((*quad)[3]);
  }
  // Reached by "::1:8080", for example, which the split at the last colon turns into host "::1"
  // and port "8080".
  if (is_ipv6_literal(host)) return Error{"[SYS] IPv6 listen addresses need brackets and are not supported: " + input};
  return Error{"[SYS] Invalid listen address, expected a loopback address and port such as " + std::string(kExample) +
               ": " + input};
}

Result<std::uint16_t> listen_port(const std::string& port, const std::string& input) {
  if (port.empty()) return Error{"[SYS] Listen address needs a port (HOST:PORT): " + input};
  // With one to five digits, std::stoul cannot throw, and at most 99999 reaches the range check.
  // Port 0 is accepted.
  if (!is_digits(port) || port.size() > 5) return Error{"[SYS] Invalid port in listen address: " + input};
  const unsigned long value = std::stoul(port);
  if (value > 65535) return Error{"[SYS] Invalid port in listen address: " + input};
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const std::string input = text::trim(text);
  if (input.empty()) return Error{std::string("[SYS] Empty listen address; expected HOST:PORT such as ") + kExample};
  const auto colon = input.rfind(':');
  // "[::1]" has colons but no port; the closing bracket tells them apart.
  const auto bracket = input.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    return Error{"[SYS] Listen address needs a port (HOST:PORT): " + input};
  }
  auto host = loopback_host(input.substr(0, colon), input);
  if (!host.ok()) return std::move(host).take_error();
  auto port = listen_port(input.substr(colon + 1), input);
  if (!port.ok()) return std::move(port).take_error();
  return ListenAddress{std::move(host).value(), port.value()};
}

}  // namespace kalvreth::shell
