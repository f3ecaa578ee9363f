// Port diagnostics: see port_diagnostics.hpp.
#include "services/port_diagnostics.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <charconv>

#include "common/text.hpp"

namespace kalvreth::port_diagnostics {
namespace {

// Tells whether a UDP port is usable, who holds it, and ends that holder on request. A status
// check first tries to bind the port and asks a PortTools for the owner only when that fails; a
// kill asks for the owner again before it acts. On Windows, command output is repaired to UTF-8
// and split at white space, and the process id and name are picked out by position. The native
// tools get both from the platform and share only the name splitting.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at s[i] of valid UTF-8 and returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length, and whatever is not a one-, two- or three-byte lead
  // counts as four, which holds only for valid UTF-8 with i on the start of a character.
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  // Keeps the loop below, and the caller's step, inside the text.
  if (i + len > s.size()) len = s.size() - i;
  char32_t value = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each continuation byte adds six bits. The no-break space C2 A0 starts as 2, then becomes 2 *
  // 64 + 32 = 160, or 0xA0, which is_unicode_space accepts.
  for (std::size_t k = 1; k < len; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = value;
  return len;
}

// The pieces of the tool's output between runs of Unicode white space. The
// output is repaired to valid UTF-8 first: a code page that is not UTF-8
// must not stop the lookup.
std::vector<std::string> pieces_of(std::string_view output) {
  const std::string text = text::utf8_lossy(output);
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_at(text, i, &cp);
    if (is_unicode_space(cp)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      current.clear();
    } else {
      current.append(text, i, n);
    }
    i += n;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// An unsigned 32-bit decimal number, with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // from_chars stops without an error at the first non-digit, so "12ab" is caught only by the end
  // check. A number too large, such as 4294967296, is caught by ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

Json to_json(const PortStatus& status) {
  Json out = Json::object();
  out["port"] = status.port;
  out["active_port"] = status.active_port;
  out["is_available"] = status.is_available;
  // Both branches are wrapped in Json to give the conditional one type. The key is present even
  // without an owner, holding null.
  out["owner_pid"] = status.owner_pid ? Json(*status.owner_pid) : Json(nullptr);
  out["owner_name"] = status.owner_name ? Json(*status.owner_name) : Json(nullptr);
  out["owner_is_kalvreth"] = status.owner_is_kalvreth;
  return out;
}

std::vector<std::string> netstat_query_args(std::uint16_t port) {
  return {"/C", "netstat -ano | findstr :" + std::to_string(port)};
}

std::vector<std::string> tasklist_pid_args(std::uint32_t pid) {
  return {"/C", "tasklist /FI \"PID eq " + std::to_string(pid) + "\" /NH"};
}

// There is no "/C" here, unlike the two queries above: end_process starts taskkill directly, not
// through cmd.
std::vector<std::string> taskkill_args(std::uint32_t pid) {
  return {"/F", "/PID", std::to_string(pid)};
}

std::optional<std::uint32_t> last_piece_as_pid(std::string_view output) {
  const auto pieces = pieces_of(output);
  if (pieces.empty()) return std::nullopt;
  return parse_u32(pieces.back());
}

std::optional<std::string> first_piece(std::string_view output) {
  auto pieces = pieces_of(output);
  if (pieces.empty()) return std::nullopt;
  return std::move(pieces.front());
}

std::optional<PortOwner> WindowsTools::find_owner(std::uint16_t port) {
  // findstr matches ":<port>" anywhere on a line (remote ports, longer port
  // numbers): the last matching line decides, as netstat lists it.
  const auto listing = runner_.run("cmd", netstat_query_args(port));
  if (!listing.ok()) return std::nullopt;
  const auto pid = last_piece_as_pid(listing->standard_output);
  if (!pid) return std::nullopt;
  // The process id is kept even when no name can be found. check_port_status_with then reports the
  // owner without a name and does not take it for another Kalvreth.
  PortOwner owner{*pid, std::nullopt};
  if (const auto task = runner_.run("cmd", tasklist_pid_args(*pid)); task.ok()) {
    owner.name = first_piece(task->standard_output);
  }
  return owner;
}

Status WindowsTools::end_process(std::uint32_t pid) {
  const auto exit_code = runner_.run_attached("taskkill", taskkill_args(pid));
  // A failed start and a non-zero exit are separate cases: exit_code holds a number to compare
  // only once ok() is true.
  if (!exit_code.ok()) return Error{exit_code.error()};
  if (exit_code.value() != 0) return Error{std::string(KILL_FAILED)};
  return ok_status();
}

std::optional<PortOwner> NativeTools::find_owner(std::uint16_t port) {
  const auto pid = platform_.udp_port_owner(port);
  if (!pid) return std::nullopt;
  PortOwner owner{*pid, std::nullopt};
  if (const auto name = platform_.process_name(*pid)) owner.name = first_piece(*name);
  return owner;
}

Status NativeTools::end_process(std::uint32_t pid) {
  if (!platform_.kill_process(pid).ok()) return Error{std::string(KILL_FAILED)};
  return ok_status();
}

// The tools keep references to the platform or its process runner, so the platform must outlive
// the returned object.
std::unique_ptr<PortTools> tools_for(platform::Platform& platform) {
#ifdef _WIN32
  return std::make_unique<WindowsTools>(platform.process_runner(), platform.current_pid());
#else
  return std::make_unique<NativeTools>(platform);
#endif
}

bool can_bind_udp(std::uint16_t port) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  std::error_code ec;
  // The error_code overloads report a refused open or bind as a value instead of throwing. A
  // failed open also gives false, so callers see it just like a port in use.
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return false;
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

bool is_kalvreth_name(std::string_view name) {
  constexpr std::string_view stem = "kalvreth";
  if (name.size() < stem.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = name[i];
    // Folds only A to Z, independent of the locale; stem must therefore stay in lower case.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != stem[i]) return false;
  }
  const std::string_view rest = name.substr(stem.size());
  // The stem must end the name or be followed by "-" or ".", so "Kalvreth.exe" matches and
  // "kalvrethx" does not.
  return rest.empty() || rest.front() == '-' || rest.front() == '.';
}

PortStatus check_port_status_with(PortTools& tools, std::uint16_t port, std::uint16_t node_port) {
  PortStatus status;
  status.port = port;
  status.active_port = node_port != 0 ? node_port : port;
  if (can_bind_udp(port)) {
    status.is_available = true;
    return status;
  }
  // Whatever made the bind fail, the answer is about who holds the port.
  auto owner = tools.find_owner(port);
  // Must come before the name check below, which would flag this very process as another Kalvreth
  // and, with node_port equal to port, report the port as unavailable.
  if (owner && owner->pid == tools.own_pid()) {
    status.is_available = true;
    status.owner_pid = owner->pid;
    status.owner_name = std::string(OWN_NAME);
    return status;
  }
  if (owner) {
    status.owner_pid = owner->pid;
    // Read before the next line moves the name out of owner.
    status.owner_is_kalvreth = owner->name && is_kalvreth_name(*owner->name);
    status.owner_name = std::move(owner->name);
    // With port 58364 held by another Kalvreth, a node_port of 58365 gives true, while 0 (no node)
    // or 58364 gives false.
    status.is_available = status.owner_is_kalvreth && node_port != 0 && node_port != port;
  }
  return status;
}

Status kill_port_process_with(PortTools& tools, std::uint32_t pid, std::uint16_t port) {
  // Looked up anew at the moment of the kill, because the port may have changed hands since the
  // caller learned the pid.
  const auto owner = tools.find_owner(port);
  const std::uint32_t owner_pid = owner ? owner->pid : 0;
  if (owner_pid != pid) return Error{std::string(PID_MISMATCH)};
  return tools.end_process(pid);
}

PortStatus check_port_status(platform::Platform& platform, std::uint16_t port, std::uint16_t node_port) {
  // The temporary tools object lives until the end of this full expression, so the reference
  // passed on stays valid throughout the call.
  return check_port_status_with(*tools_for(platform), port, node_port);
}

Status kill_port_process_on(platform::Platform& platform, std::uint32_t pid, std::uint16_t port) {
  return kill_port_process_with(*tools_for(platform), pid, port);
}

}  // namespace kalvreth::port_diagnostics
