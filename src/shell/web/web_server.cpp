// The headless program's web API: httplib parses and routes each request,
// our connection guard decides when a connection gets a server thread. The
// guards, POST /api/invoke/<command> onto the dispatcher, GET /api/events as
// Server-Sent Events, and the page at "/". See web_server.hpp.
#include "shell/web/web_server.hpp"

#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "app/dispatcher.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "services/events.hpp"
#include "shell/web/connection_guard.hpp"
#include "shell/web/event_stream.hpp"

namespace kalvreth::shell {
namespace {

using web_internal::ConnectionGuard;
using web_internal::EventStreams;

constexpr const char* kJsonType = "application/json; charset=utf-8";
// Exactly this type: httplib compresses other "text/" types, and a compressor
// would hold events back until its buffer fills.
constexpr const char* kEventStreamType = "text/event-stream";
// Comment lines on an idle stream, so a client that went away is noticed by
// the failing write rather than holding its thread for ever.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// Threads for ordinary requests, on top of one per open event stream.
constexpr std::size_t kRequestThreads = 8;
// A client that stalls this long in the middle of a request body or an answer
// is dropped.
constexpr auto kIoTimeout = std::chrono::seconds(10);
// Idle keep-alive connections are closed soon; told to clients in the
// Keep-Alive header.
constexpr time_t kIdleConnectionSeconds = 2;
constexpr std::size_t kRequestsPerConnection = 100;
// Connections the system queues before the guard accepts them. httplib's own
// 5 would turn a burst of connects into lost SYNs and second-long retries.
constexpr int kListenBacklog = 256;
// Argument objects: deeper than any command takes (bounds the recursion of
// whatever later walks the value) and more values than any takes, so that
// reading and keeping one stays cheap.
constexpr JsonLimits kArgumentLimits{64, std::size_t(1) << 18};

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(to_compact(body), kJsonType);
}

void reply_error(httplib::Response& res, int status, const std::string& text) {
  reply_json(res, status, Json(text));
}

std::string status_reason(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 401:
      return "Access token missing or wrong";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 413:
      return "Request body too large";
    case 414:
      return "Request line too long";
    case 415:
      return "Unsupported content encoding";
    case 416:
      return "Range not satisfiable";
    case 500:
      return "Internal error";
    case 503:
      return "Service unavailable";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

// Compares every byte whatever the first difference, so the time taken tells
// an attacker nothing about how much of a guess was right. The length of a
// token is no secret.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The token of an "Authorization: Bearer <token>" header, or nothing.
std::optional<std::string> bearer_token(const std::string& header) {
  const std::string value = text::trim(header);
  const auto space = value.find(' ');
  if (space == std::string::npos || text::to_lower_ascii(value.substr(0, space)) != "bearer") return std::nullopt;
  return text::trim(std::string_view(value).substr(space + 1));
}

bool is_json_whitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The argument object of a call. An empty body means no arguments.
Result<Json> parse_arguments(std::string_view body) {
  if (is_json_whitespace(body)) return Json::object();
  auto parsed = parse_json_bounded(body, kArgumentLimits);
  // The JSON reader's own message is the detail the caller needs.
  if (!parsed.ok()) return Error{"[SYS] Invalid JSON body: " + parsed.error()};
  if (!parsed->is_object()) {
    return Error{std::string("[SYS] Invalid JSON body: expected an object, got ") + parsed->type_name()};
  }
  return parsed;
}

// A request that declares a body.
bool carries_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && text::trim(req.get_header_value("Content-Length")) != "0";
}

// httplib's request parser and router, fed by the connection guard instead of
// httplib's own accept loop (one thread per connection, a timeout per read).
class GuardedHttpServer final : public httplib::Server {
 public:
  using httplib::Server::process_request;
  socket_t listening_socket() const { return svr_sock_; }
  // From now on answers in progress see the server as stopping.
  socket_t take_listening_socket() { return svr_sock_.exchange(INVALID_SOCKET); }
};

// Calls waiting for a reply, and whether the server is stopping. Shared with
// the reply functions, which may run after the server is gone.
struct CallGate {
  std::mutex mu;
  std::condition_variable replied;
  bool stopping = false;
};

struct PendingCall {
  std::optional<CommandReply> reply;
};

}  // namespace

struct WebServer::Impl {
  Impl(Dispatcher& dispatcher, EventHub& events, WebServerOptions options)
      : dispatcher(dispatcher), events(events), options(std::move(options)) {}

  Status start();
  void stop();

  void configure();
  bool host_is_allowed(const httplib::Request& req) const;
  bool token_is_valid(const httplib::Request& req) const;
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) const;
  void handle_index(httplib::Response& res) const;
  void handle_page_file(const httplib::Request& req, httplib::Response& res) const;
  void handle_invoke(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);
  void handle_events(const httplib::Request& req, httplib::Response& res);
  std::optional<std::string> read_body(const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& read) const;
  std::optional<CommandReply> call(const std::string& name, Json args);

  Dispatcher& dispatcher;
  EventHub& events;
  const WebServerOptions options;

  GuardedHttpServer server;
  std::unique_ptr<ConnectionGuard> guard_connections;
  std::shared_ptr<EventStreams> streams = std::make_shared<EventStreams>();
  std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
  std::vector<std::string> allowed_hosts;
  std::atomic<std::uint16_t> bound_port{0};

  enum class State { idle, running, stopped };
  std::mutex lifecycle_mu;
  State state = State::idle;
  bool configured = false;
  std::uint64_t subscription = 0;
};

bool WebServer::Impl::host_is_allowed(const httplib::Request& req) const {
  // The DNS-rebinding guard: a page from another site whose name now points
  // at 127.0.0.1 still sends its own name here.
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = text::to_lower_ascii(text::trim(req.get_header_value("Host")));
  for (const auto& allowed : allowed_hosts) {
    if (host == allowed) return true;
  }
  return false;
}

bool WebServer::Impl::token_is_valid(const httplib::Request& req) const {
  bool valid = false;
  // Every offered token is compared, so the answer's timing does not depend
  // on which one matched.
  for (std::size_t i = 0; i < req.get_header_value_count("Authorization"); ++i) {
    if (auto token = bearer_token(req.get_header_value("Authorization", i))) {
      valid = equal_in_constant_time(*token, options.token) || valid;
    }
  }
  // EventSource cannot set headers: the page passes the token in the URL.
  for (std::size_t i = 0; i < req.get_param_value_count("token"); ++i) {
    valid = equal_in_constant_time(req.get_param_value("token", i), options.token) || valid;
  }
  return valid;
}

httplib::Server::HandlerResponse WebServer::Impl::guard(const httplib::Request& req, httplib::Response& res) const {
  // Runs before any body is read. A refused request's body stays unread, so
  // the client is told to close the connection after the answer.
  if (!host_is_allowed(req)) {
    reply_error(res, 403, "[SYS] Host not allowed: " + req.get_header_value("Host"));
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  // The page's own files hold no secret; everything else needs the token.
  const bool is_page = (req.method == "GET" || req.method == "HEAD") && !req.path.starts_with("/api/");
  // httplib would read a page request's body before serving the page: a
  // stranger could trickle one in for ever.
  if (is_page && carries_body(req)) {
    reply_error(res, 400, "[SYS] Page requests carry no body");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!is_page && !token_is_valid(req)) {
    reply_error(res, 401, "[SYS] Access token missing or wrong");
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void WebServer::Impl::handle_page_file(const httplib::Request& req, httplib::Response& res) const {
  if (options.page_files) {
    if (auto file = options.page_files(req.path)) {
      res.status = 200;
      res.set_content(std::string(file->second), std::string(file->first));
      // The page may run scripts and styles of its own origin only; its inline
      // style attributes (progress bars) and bundled fonts are allowed.
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
                     "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
      return;
    }
    reply_error(res, 404, "[SYS] Not Found");
    return;
  }
  if (req.path != "/") {
    reply_error(res, 404, "[SYS] Not Found");
    return;
  }
  handle_index(res);
}

void WebServer::Impl::handle_index(httplib::Response& res) const {
  static const char* kPlaceholder =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>kalvreth-node</title></head>\n"
      "<body><h1>kalvreth-node</h1>\n"
      "<p>The interface page is not part of this build. The web API answers here:</p>\n"
      "<ul><li><code>POST /api/invoke/&lt;command&gt;</code> with the JSON argument object</li>\n"
      "<li><code>GET /api/events</code> (Server-Sent Events)</li></ul>\n"
      "<p>Every API request carries the access token as <code>Authorization: Bearer &lt;token&gt;</code> "
      "or as the <code>token</code> query parameter.</p></body></html>\n";
  res.status = 200;
  res.set_content(kPlaceholder, "text/html; charset=utf-8");
}

std::optional<std::string> WebServer::Impl::read_body(const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& read) const {
  if (req.is_multipart_form_data()) {
    reply_error(res, 400, "[SYS] Invalid JSON body: multipart form data is not accepted");
    res.set_header("Connection", "close");
    return std::nullopt;
  }
  std::string body;
  // Without a length or chunked encoding a request has no body; httplib
  // would otherwise wait for the connection to close.
  const bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (!has_body) return body;
  std::size_t skipped = 0;
  const bool complete = read([&](const char* data, std::size_t length) {
    // Checked on the decoded bytes, so a compressed body cannot grow past it.
    if (skipped == 0 && body.size() + length <= options.max_body_bytes) {
      body.append(data, length);
      return true;
    }
    // Too large. The rest is read and thrown away, so the client gets to
    // read the answer and the connection stays in step; up to a point.
    skipped += length;
    return skipped <= options.max_body_bytes;
  });
  // httplib itself answers a declared length over the limit with 413, after skipping that body.
  const bool too_large = skipped > 0 || res.status == 413;
  if (complete && !too_large) return body;
  if (too_large) {
    reply_error(res, 413, "[SYS] Request body exceeds " + std::to_string(options.max_body_bytes) + " bytes");
  } else {
    const int status = res.status >= 400 ? res.status : 400;
    reply_error(res, status, "[SYS] Could not read the request body: " + status_reason(status));
  }
  // Whatever is left of the body would be read as the next request.
  if (!complete) res.set_header("Connection", "close");
  return std::nullopt;
}

std::optional<CommandReply> WebServer::Impl::call(const std::string& name, Json args) {
  auto pending = std::make_shared<PendingCall>();
  dispatcher.dispatch(name, std::move(args), [gate = gate, pending](CommandReply reply) {
    {
      std::lock_guard lock(gate->mu);
      pending->reply = std::move(reply);
    }
    gate->replied.notify_all();
  });
  std::unique_lock lock(gate->mu);
  gate->replied.wait(lock, [&] { return pending->reply.has_value() || gate->stopping; });
  return std::move(pending->reply);
}

void WebServer::Impl::handle_invoke(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& read) {
  const std::string name = req.matches[1];
  auto body = read_body(req, res, read);
  if (!body) return;
  auto args = parse_arguments(*body);
  if (!args.ok()) {
    reply_error(res, 400, args.error());
    return;
  }
  auto reply = call(name, std::move(args).value());
  if (!reply) {
    reply_error(res, 503, "[SYS] The web server is stopping");
    return;
  }
  // A failed reply's value is already the error text as a JSON string.
  res.status = reply->ok ? 200 : 400;
  if (reply->text && !reply->text->empty()) {
    // Large results come serialised already: sent from the shared text, not copied.
    res.set_content_provider(reply->text->size(), kJsonType,
                             [text = reply->text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(text->data() + offset, length);
                             });
  } else {
    res.set_content(reply->serialised(), kJsonType);
  }
}

void WebServer::Impl::handle_events(const httplib::Request& req, httplib::Response& res) {
  auto stream =
      streams->open(req.remote_addr, web_internal::parse_last_event_id(req.get_header_value("Last-Event-ID")));
  if (!stream) {
    reply_error(res, 503, "[SYS] Too many event streams");
    return;
  }
  res.status = 200;
  res.set_chunked_content_provider(
      kEventStreamType,
      [streams = streams, stream](std::size_t, httplib::DataSink& sink) {
        std::string out;
        switch (streams->wait_next(*stream, out, kKeepAliveInterval)) {
          case EventStreams::Next::frames:
            return sink.write(out.data(), out.size());
          case EventStreams::Next::idle: {
            static const std::string kKeepAlive = ": keep-alive\n\n";
            return sink.write(kKeepAlive.data(), kKeepAlive.size());
          }
          case EventStreams::Next::finished:
            sink.done();
            return true;
          case EventStreams::Next::dropped:
            break;
        }
        // Cancels the response; the browser reconnects with its last id.
        return false;
      },
      [streams = streams, stream](bool) { streams->close(*stream); });
}

void WebServer::Impl::configure() {
  server.set_keep_alive_timeout(kIdleConnectionSeconds);
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_payload_max_length(options.max_body_bytes);
  server.set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT, which would let a second program
  // bind the same port and take a share of our connections (and their
  // tokens). SO_REUSEADDR alone still allows a quick restart.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let another program bind the port too;
    // exclusive use is the safe form there (a restart binds at once anyway).
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
  });
  server.set_default_headers({
      // Our pages are never framed (clickjacking), their types never guessed,
      // their answers never cached (they carry live state and the token).
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      // The page's address carries the token; no request may pass it on.
      {"Referrer-Policy", "no-referrer"},
  });
  // No CORS headers anywhere: other origins must not read our answers.
  server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
  // An answer that says "Connection: close" leaves part of its request
  // unread: the connection cannot carry another.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.get_header_value("Connection") == "close") ConnectionGuard::close_after_response();
  });
  // httplib answers "Expect: 100-continue" before routing: judge the request
  // first, so a refused client never sends its body.
  server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    return guard(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
  });
  server.Get(R"(/(?!api/).*)",
             [this](const httplib::Request& req, httplib::Response& res) { handle_page_file(req, res); });
  server.Post(R"(/api/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& read) { handle_invoke(req, res, read); });
  server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
  // Errors httplib answers by itself (unknown path, malformed request) get a
  // JSON error text like ours.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    reply_error(res, res.status, "[SYS] " + status_reason(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string detail = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      detail = e.what();
    } catch (...) {
      // Not an std::exception: reported as unknown, the request still fails.
    }
    reply_error(res, 500, "[SYS] Internal error: " + detail);
  });
}

Status WebServer::Impl::start() {
  std::lock_guard lifecycle(lifecycle_mu);
  if (state != State::idle) return Error{"[SYS] The web server was already started"};
  if (options.token.empty()) return Error{"[SYS] The web API needs an access token"};
  // Options may be built by hand: the loopback rule holds for them too.
  const std::string address = options.listen.host + ":" + std::to_string(options.listen.port);
  auto checked = parse_listen_address(address);
  if (!checked.ok()) return std::move(checked).take_error();
  const std::string host = checked->host;

  if (!configured) {
    configure();
    configured = true;
  }
  errno = 0;
  int port = -1;
  if (checked->port == 0) {
    port = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, checked->port)) {
    port = checked->port;
  }
  if (port <= 0) {
    const int error = errno;
    return Error{"[SYS] Cannot listen on " + address + ": " +
                 (error != 0 ? std::error_code(error, std::system_category()).message() : std::string("bind failed"))};
  }
  bound_port = static_cast<std::uint16_t>(port);
  const std::string port_text = std::to_string(port);
  allowed_hosts = {host + ":" + port_text, "localhost:" + port_text};
  if (port == 80) allowed_hosts.insert(allowed_hosts.end(), {host, "localhost"});

  const socket_t listening = server.listening_socket();
  ::listen(listening, kListenBacklog);
  web_internal::ConnectionLimits limits;
  limits.waiting_per_client = options.waiting_connections_per_client;
  limits.waiting_total = options.waiting_connections;
  limits.head_deadline = options.head_deadline;
  limits.keep_alive_idle = std::chrono::seconds(kIdleConnectionSeconds);
  limits.server_threads = kRequestThreads + web_internal::EventStreamLimits{}.open_streams;
  limits.requests_per_connection = kRequestsPerConnection;
  limits.io_timeout = kIoTimeout;
  guard_connections = std::make_unique<ConnectionGuard>(limits, [this](httplib::Stream& stream, bool last) {
    bool closed = false;
    const bool answered = server.process_request(stream, last, closed, nullptr);
    return answered && !closed;
  });
  if (auto serving = guard_connections->start(listening); !serving.ok()) {
    guard_connections.reset();
    web_internal::close_socket(server.take_listening_socket());
    return serving;
  }
  // The listener holds only the event queue, so an event emitted while (or
  // after) the server stops lands in a queue nobody reads.
  subscription = events.subscribe(
      [streams = streams](const std::string& name, const Json& payload) { streams->publish(name, payload); });
  state = State::running;
  return ok_status();
}

void WebServer::Impl::stop() {
  std::lock_guard lifecycle(lifecycle_mu);
  if (state != State::running) return;
  state = State::stopped;
  events.unsubscribe(subscription);
  // Answers in progress see the server as stopping from here.
  const socket_t listening = server.take_listening_socket();
  streams->shut_down();
  {
    std::lock_guard lock(gate->mu);
    gate->stopping = true;
  }
  gate->replied.notify_all();
  // Closes every connection and returns once every server thread has ended.
  guard_connections->stop();
  web_internal::close_socket(listening);
}

WebServer::WebServer(Dispatcher& dispatcher, EventHub& events, WebServerOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, events, std::move(options))) {}

WebServer::~WebServer() {
  stop();
}

Status WebServer::start() {
  return impl_->start();
}

void WebServer::stop() {
  impl_->stop();
}

std::uint16_t WebServer::port() const {
  return impl_->bound_port;
}

}  // namespace kalvreth::shell
