// The headless program's web API on a loopback address: commands as
// POST /api/invoke/<command>, events as Server-Sent Events on /api/events, the
// interface page at /. Guarded like a local web UI must be: an access token on
// every API request, the Host header checked against DNS rebinding, no CORS.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace kalvreth {
class Dispatcher;
class EventHub;
}  // namespace kalvreth

namespace kalvreth::shell {

struct ListenAddress {
  std::string host;  // a loopback IPv4 address such as "127.0.0.1"
  std::uint16_t port = 0;
};

// Parses "HOST:PORT". Only loopback addresses are accepted; any other address
// is refused with a clear error. Port 0 lets the system choose.
Result<ListenAddress> parse_listen_address(std::string_view text);

// The access token of the web API: 64 lower-case hex characters kept in the
// file "web_token" of `config_dir`, created with owner-only permissions (and
// the folder with missing parents) when missing or malformed.
Result<std::string> load_or_create_web_token(const std::filesystem::path& config_dir);

struct WebServerOptions {
  ListenAddress listen{"127.0.0.1", 58365};
  std::string token;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Connections that have not yet sent a whole request head, from one client
  // address and from all. One more makes the oldest such connection (of that
  // client, or of all) close: a new client always gets in.
  std::size_t waiting_connections_per_client = 32;
  std::size_t waiting_connections = 128;
  // The whole request head must arrive within this, however it is split.
  std::chrono::milliseconds head_deadline{3000};
  // The interface page's files: content type and bytes for a path such as
  // "/" or "/assets/index.js", or nothing. They hold no secret and are served
  // without the token. Unset: a short placeholder page at "/".
  std::function<std::optional<std::pair<std::string_view, std::string_view>>(std::string_view path)> page_files;
};

class WebServer {
 public:
  WebServer(Dispatcher& dispatcher, EventHub& events, WebServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving on background threads. Error: the bind failure.
  Status start();
  // Ends every event stream and stops serving; safe to call twice.
  void stop();
  // The bound port (useful with port 0).
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvreth::shell
