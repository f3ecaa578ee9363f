// The relay program's command line and allow file: see relay_options.hpp.
#include "app/relay_options.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/utf8_path.hpp"

namespace kalvreth::lib {

namespace {

// Turns the relay's command line and its allow file into checked values; a failure comes back as
// an Error that quotes the flag, text or line at fault. parse_relay_arguments walks the arguments
// once, sends addresses through parse_ipv4_address and counts through parse_number, and leaves
// rules that span several flags until after the loop. read_allow_list loads the file and hands its
// text to parse_allow_list, which trims each line before reading a node id from it. No state is
// kept between calls.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A whole decimal number from `min` to `max`.
Result<std::uint64_t> parse_number(std::string_view text, std::uint64_t min, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space and stops at the first non-digit: "80x" fails
  // because `end` falls short of the text's end, and a number beyond 64 bits fails through `ec`.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return Error{"expected a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", got \"" +
                 std::string(text) + "\""};
  }
  return value;
}

}  // namespace

Result<asio::ip::udp::endpoint> parse_ipv4_address(std::string_view text) {
  // The last colon splits the text, so "::1:80" yields "::1" as the address, which is then refused
  // as not IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{"expected IP:PORT, got \"" + std::string(text) + "\""};
  asio::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return Error{"not an IPv4 address: \"" + std::string(text.substr(0, colon)) + "\""};
  // Port 0 passes here because a listener may ask for any free port; --dht-peer refuses it
  // separately.
  auto port = parse_number(text.substr(colon + 1), 0, 65535);
  if (!port.ok()) return Error{"bad port in \"" + std::string(text) + "\": " + port.error()};
  return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(port.value()));
}

Result<RelayProgramOptions> parse_relay_arguments(const std::vector<std::string>& args, bool dht_built_in) {
  RelayProgramOptions out;
  bool listen_given = false;
  const char* dht_needed_by = nullptr;  // the first --dht-* flag
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool dht_flag = arg == "--dht" || arg == "--dht-peer" || arg == "--dht-open-routing";
    const bool known = arg == "--listen" || arg == "--key-file" || arg == "--allow" || arg == "--rate" ||
                       arg == "--max-clients" || arg == "--calls-per-minute" || arg == "--handshakes-per-second" ||
                       dht_flag;
    if (!known) return Error{"unknown argument: " + arg};
    if (dht_flag && !dht_built_in) return Error{arg + ": DHT not built into this program"};
    // This flag has no value, so it must be dealt with before the next argument is consumed.
    if (arg == "--dht-open-routing") {
      out.dht_open_routing = true;
      if (!dht_needed_by) dht_needed_by = "--dht-open-routing";
      continue;
    }
    if (i + 1 >= args.size()) return Error{arg + " needs a value"};
    const std::string& value = args[++i];
    const auto bad = [&](const std::string& why) { return Error{arg + ": " + why}; };
    if (arg == "--listen" || arg == "--dht" || arg == "--dht-peer") {
      auto a = parse_ipv4_address(value);
      if (!a.ok()) return bad(a.error());
      if (arg == "--listen") {
        out.listen = a.value();
        listen_given = true;
      } else if (arg == "--dht") {
        // Only --dht refuses a repeat. A second --listen, --key-file, --allow or number replaces
        // the first, and each --dht-peer adds to the list.
        if (out.dht) return bad("given twice");
        out.dht = a.value();
      } else {
        if (a->port() == 0) return bad("a peer's port cannot be 0: \"" + value + "\"");
        out.dht_peers.push_back(a.value());
        if (!dht_needed_by) dht_needed_by = "--dht-peer";
      }
    } else if (arg == "--key-file" || arg == "--allow") {
      if (value.empty()) return bad("needs a file");
      (arg == "--key-file" ? out.key_file : out.allow_file.emplace()) = path_from_utf8(value);
    } else {
      // Upper bounds keep the products of these (bytes, tokens) far from overflow.
      const std::uint64_t max = arg == "--rate" ? (std::uint64_t{1} << 30) : 1'000'000;
      auto n = parse_number(value, 1, max);
      if (!n.ok()) return bad(n.error());
      if (arg == "--rate") out.rate_kib_per_second = n.value();
      if (arg == "--max-clients") out.max_clients = n.value();
      if (arg == "--calls-per-minute") out.calls_per_minute = n.value();
      if (arg == "--handshakes-per-second") out.handshakes_per_second = static_cast<double>(n.value());
    }
  }
  if (!listen_given) return Error{"--listen IP:PORT is required"};
  // Checked after the loop so that flags may come in any order: --dht-peer ahead of --dht is
  // accepted.
  if (dht_needed_by && !out.dht) return Error{std::string(dht_needed_by) + " needs --dht IP:PORT"};
  return out;
}

Result<std::set<net::NodeId>> parse_allow_list(std::string_view text) {
  std::set<net::NodeId> ids;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    // Without a '#', find gives npos and substr keeps the whole line. Trimming also drops the '\r'
    // of a file with Windows line ends.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    auto id = net::parse_node_id(line);
    if (!id.ok()) return Error{"line " + std::to_string(number) + ": " + id.error()};
    ids.insert(id.value());
  }
  return ids;
}

Result<std::set<net::NodeId>> read_allow_list(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path_to_utf8(path)};
  std::ostringstream text;
  // An empty file only sets the fail bit of `text`, which is not consulted, so it gives an empty
  // set rather than an error.
  text << in.rdbuf();
  if (in.bad()) return Error{"cannot read " + path_to_utf8(path)};
  auto ids = parse_allow_list(text.str());
  if (!ids.ok()) return Error{path_to_utf8(path) + " " + ids.error()};
  return ids;
}

}  // namespace kalvreth::lib
