// Tests of the headless program's web API: commands over POST, events as
// Server-Sent Events, the access guards, the listen address and the token file.
// Everything talks to 127.0.0.1 on a port the system picks.
#include "shell/web/web_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "services/app.hpp"
#include "shell/web/event_stream.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Failure guard for waits; never a timing claim.
constexpr auto kPatience = 10s;

// ---------------------------------------------------------------------------
// Helpers

// A TCP client for what httplib's client will not do: leave out the Host
// header, send garbage, or stop reading.
class RawConnection {
 public:
  // `source`: a loopback address of the client's own, another client to the
  // server than 127.0.0.1.
  explicit RawConnection(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt,
                         const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `marker` has arrived, the peer closes or the time-out passes.
  std::string read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos && read_some()) {
    }
    return received_;
  }

  // Reads until the peer closes; false when the time-out passed first.
  bool read_until_closed() {
    while (read_some()) {
    }
    return closed_;
  }

  const std::string& received() const { return received_; }

 private:
  bool read_some() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n == 0) closed_ = true;
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

struct SseFrame {
  std::uint64_t id = 0;
  std::string event;
  std::string data;
};

// Splits a stream into event frames, skipping comment blocks. Every frame must
// be exactly "id", "event" and one "data" line.
std::vector<SseFrame> parse_frames(const std::string& text) {
  std::vector<SseFrame> frames;
  std::size_t pos = 0;
  while (true) {
    const auto end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    const std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    if (block.starts_with(":")) continue;
    SseFrame frame;
    const auto first = block.find('\n');
    const auto second = block.find('\n', first + 1);
    const bool shaped = first != std::string::npos && second != std::string::npos &&
                        block.find('\n', second + 1) == std::string::npos && block.starts_with("id: ") &&
                        block.compare(first + 1, 7, "event: ") == 0 && block.compare(second + 1, 6, "data: ") == 0;
    if (!shaped) {
      ADD_FAILURE() << "malformed frame: " << block;
      continue;
    }
    frame.id = std::stoull(block.substr(4, first - 4));
    frame.event = block.substr(first + 8, second - first - 8);
    frame.data = block.substr(second + 7);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Undoes chunked transfer encoding as far as whole chunks have arrived.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0 || line_end + 2 + size > body.size()) break;
    out += body.substr(line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
  return out;
}

std::vector<std::uint64_t> ids_of(const std::vector<SseFrame>& frames) {
  std::vector<std::uint64_t> ids;
  for (const auto& f : frames) ids.push_back(f.id);
  return ids;
}

std::vector<std::uint64_t> id_range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> ids;
  for (auto id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// An event-stream client on its own thread, collecting what arrives.
class EventStreamClient {
 public:
  EventStreamClient(std::uint16_t port, httplib::Headers headers, std::string path = "/api/events")
      : client_("127.0.0.1", port) {
    client_.set_read_timeout(30);
    thread_ = std::thread([this, headers, path] {
      auto result = client_.Get(
          path, headers,
          [this](const httplib::Response& response) {
            std::lock_guard lock(mu_);
            status_ = response.status;
            content_type_ = response.get_header_value("Content-Type");
            changed_.notify_all();
            return true;
          },
          [this](const char* data, std::size_t length) {
            std::lock_guard lock(mu_);
            consume(std::string_view(data, length));
            changed_.notify_all();
            return true;
          });
      std::lock_guard lock(mu_);
      finished_ = true;
      changed_.notify_all();
    });
  }

  ~EventStreamClient() {
    // stop() only reaches a request in flight; repeat until the thread is out.
    while (!wait_finished(50ms)) client_.stop();
    thread_.join();
  }

  // The response status once the headers are in; 0 when they never came.
  int wait_status() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPatience, [&] { return status_ != 0 || finished_; });
    return status_;
  }

  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

  // Waits until at least `count` frames have arrived; returns all of them.
  std::vector<SseFrame> wait_frames(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPatience, [&] { return frames_.size() >= count || finished_; });
    return frames_;
  }

  // The same, returning only how many arrived.
  std::size_t wait_count(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPatience, [&] { return frames_.size() >= count || finished_; });
    return frames_.size();
  }

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

  bool wait_finished(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return finished_; });
  }

 private:
  // Parses frames as their blocks complete, so a long stream is read once.
  void consume(std::string_view data) {
    text_ += data;
    pending_ += data;
    for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
      for (auto& frame : parse_frames(pending_.substr(0, end + 2))) frames_.push_back(std::move(frame));
      pending_.erase(0, end + 2);
    }
  }

  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable changed_;
  int status_ = 0;
  std::string content_type_;
  std::string text_;
  std::string pending_;
  std::vector<SseFrame> frames_;
  bool finished_ = false;
  std::thread thread_;
};

httplib::Headers bearer(const std::string& token = kToken) {
  return {{"Authorization", "Bearer " + token}};
}

// ---------------------------------------------------------------------------
// The server over a real dispatcher with a few test commands.

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.permit("echo");
    dispatcher_.add_async("echo", [](App&, const Json& args) -> runtime::Task<Result<CommandResult>> {
      co_return CommandResult(Json{{"args", args}});
    });
    dispatcher_.permit("fail");
    dispatcher_.add_async("fail", [](App&, const Json&) -> runtime::Task<Result<CommandResult>> {
      co_return Error{"[TEST] Broken on purpose"};
    });
    dispatcher_.permit("sum");
    dispatcher_.add_sync("sum", [](App&, const Json& args) -> Result<CommandResult> {
      return CommandResult(args.at("a").get<int>() + args.at("b").get<int>());
    });
    // A result that arrives serialised already.
    dispatcher_.permit("listing");
    dispatcher_.add_async("listing", [](App&, const Json&) -> runtime::Task<Result<CommandResult>> {
      co_return CommandResult(std::make_shared<const std::string>(R"([{"name":"a.scs"},{"name":"b.zip"}])"));
    });
    dispatcher_.permit("wait_long");
    dispatcher_.add_async("wait_long", [this](App&, const Json&) -> runtime::Task<Result<CommandResult>> {
      {
        std::lock_guard lock(started_mu_);
        long_call_started_ = true;
      }
      started_cv_.notify_all();
      co_await runtime::sleep_for(1h);
      co_return CommandResult(Json());
    });
    // Has a handler but is not permitted: the ACL must refuse it.
    dispatcher_.add_async("hidden", [](App&, const Json&) -> runtime::Task<Result<CommandResult>> {
      co_return CommandResult(Json("secret"));
    });
  }

  void TearDown() override {
    server_.reset();
    runtime_.stop();
  }

  void start_server(std::size_t max_body_bytes = 1 << 20, std::string index_html = "",
                    const std::function<void(shell::WebServerOptions&)>& adjust = {}) {
    shell::WebServerOptions options;
    options.listen = {"127.0.0.1", 0};
    options.token = kToken;
    options.max_body_bytes = max_body_bytes;
    if (adjust) adjust(options);
    if (!index_html.empty()) {
      page_ = std::move(index_html);
      options.page_files =
          [this](std::string_view path) -> std::optional<std::pair<std::string_view, std::string_view>> {
        if (path == "/") return std::pair<std::string_view, std::string_view>{"text/html; charset=utf-8", page_};
        if (path == "/assets/app.js") return std::pair<std::string_view, std::string_view>{"text/javascript", "run()"};
        return std::nullopt;
      };
    }
    server_ = std::make_unique<shell::WebServer>(dispatcher_, app_.events, options);
    auto started = server_->start();
    ASSERT_TRUE(started.ok()) << started.error();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    return c;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  bool wait_long_call_started() {
    std::unique_lock lock(started_mu_);
    return started_cv_.wait_for(lock, kPatience, [&] { return long_call_started_; });
  }

  runtime::Runtime runtime_{2, 2};
  testing::FakePlatform platform_;
  App app_{runtime_, platform_};
  Dispatcher dispatcher_{app_};
  std::unique_ptr<shell::WebServer> server_;
  std::uint16_t port_ = 0;
  std::string page_;

  std::mutex started_mu_;
  std::condition_variable started_cv_;
  bool long_call_started_ = false;
};

void expect_guard_headers(const httplib::Response& response) {
  EXPECT_EQ(response.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(response.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(response.has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(response.has_header("Access-Control-Allow-Credentials"));
}

TEST_F(WebServerTest, InvokeAnswersWithTheResultOrTheErrorText) {
  start_server();
  struct Case {
    std::string command;
    std::string body;
    int status;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"echo", R"({"peerId":"abc","peerIds":["x","y"]})", 200,
       Json::parse(R"({"args":{"peerId":"abc","peerIds":["x","y"]}})")},
      {"echo", "", 200, Json::parse(R"({"args":{}})")},
      {"echo", " \r\n\t", 200, Json::parse(R"({"args":{}})")},
      {"sum", R"({"a":2,"b":40})", 200, 42},
      {"listing", "", 200, Json::parse(R"([{"name":"a.scs"},{"name":"b.zip"}])")},
      {"fail", "{}", 400, "[TEST] Broken on purpose"},
      {"get_network_stats", "{}", 400, "Command get_network_stats not allowed by ACL"},
      {"hidden", "{}", 400, "Command hidden not allowed by ACL"},
      {"Echo", "{}", 400, "Command Echo not allowed by ACL"},
  };
  auto cli = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    auto res = cli.Post("/api/invoke/" + c.command, bearer(), c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    expect_guard_headers(*res);
    EXPECT_EQ(Json::parse(res->body), c.expected);
  }
}

TEST_F(WebServerTest, BodiesThatAreNotAnArgumentObjectAreRefused) {
  start_server(4 << 20);
  struct Case {
    std::string name;
    std::string body;
    std::string expected_prefix;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 2 MiB each: an array of empty objects, and objects inside objects. Read
  // the usual way, the first took longer than any test may run.
  std::string objects = R"({"list":[)";
  while (objects.size() < (2u << 20)) objects += "{},";
  objects += "{}]}";
  std::string nested_objects;
  while (nested_objects.size() < (2u << 20)) nested_objects += R"({"a":)";
  const std::vector<Case> cases = {
      {"truncated object", R"({"a":)", "[SYS] Invalid JSON body: [json.exception.parse_error"},
      {"not json", "hello", "[SYS] Invalid JSON body: [json.exception.parse_error"},
      {"trailing garbage", R"({} x)", "[SYS] Invalid JSON body: [json.exception.parse_error"},
      {"invalid utf-8", "{\"a\":\"\xff\"}", "[SYS] Invalid JSON body: [json.exception.parse_error"},
      {"array", "[1,2]", "[SYS] Invalid JSON body: expected an object, got array"},
      {"string", R"("text")", "[SYS] Invalid JSON body: expected an object, got string"},
      {"null", "null", "[SYS] Invalid JSON body: expected an object, got null"},
      {"absurd nesting", deep, "[SYS] Invalid JSON body: nested deeper than 64 levels"},
      {"2 MiB of objects", objects, "[SYS] Invalid JSON body: more than 262144 values"},
      {"2 MiB of nested objects", nested_objects, "[SYS] Invalid JSON body: nested deeper than 64 levels"},
  };
  auto cli = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli.Post("/api/invoke/echo", bearer(), c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400);
    const Json body = Json::parse(res->body);
    ASSERT_TRUE(body.is_string()) << res->body;
    EXPECT_TRUE(body.get<std::string>().starts_with(c.expected_prefix)) << body;
  }
}

TEST_F(WebServerTest, ApiNeedsTheAccessTokenInHeaderOrQuery) {
  start_server();
  std::string wrong = kToken;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, "", 401},
      {"bearer header", bearer(), "", 200},
      {"scheme in lower case", {{"Authorization", "bearer " + kToken}}, "", 200},
      {"wrong token", bearer(wrong), "", 401},
      {"prefix of the token", bearer(kToken.substr(0, 63)), "", 401},
      {"token plus one character", bearer(kToken + "0"), "", 401},
      {"other scheme", {{"Authorization", "Basic " + kToken}}, "", 401},
      {"bare token header", {{"Authorization", kToken}}, "", 401},
      {"query parameter", {}, "?token=" + kToken, 200},
      {"wrong query parameter", {}, "?token=" + wrong, 401},
      {"empty query parameter", {}, "?token=", 401},
      {"wrong header, right query", bearer(wrong), "?token=" + kToken, 200},
  };
  auto cli = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli.Post("/api/invoke/echo" + c.query, c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    expect_guard_headers(*res);
    if (c.status == 401) {
      EXPECT_EQ(Json::parse(res->body), "[SYS] Access token missing or wrong");
    } else {
      EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"args":{}})"));
    }
  }
  // Everything under /api/ is behind the same guard, and so is sending
  // anything to the page's address. (The page's own files are public.)
  for (const std::string path : {"/api/events", "/api/unknown", "/api/invoke/get_config"}) {
    SCOPED_TRACE(path);
    auto res = cli.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  auto post_to_page = cli.Post("/", "{}", "application/json");
  ASSERT_TRUE(post_to_page);
  EXPECT_EQ(post_to_page->status, 401);

  // A client that waits for "100 Continue" is refused before it sends its body.
  RawConnection raw(port_);
  ASSERT_TRUE(raw.send_all("POST /api/invoke/echo HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  const std::string answer = raw.read_until("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
}

TEST_F(WebServerTest, ForeignHostHeaderIsRefusedBeforeAnythingElse) {
  start_server();
  const std::string port = std::to_string(port_);
  const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"evil.example:" + port, false},
      {"localhost.evil.example:" + port, false},
      {"127.0.0.1:" + other_port, false},
      {"127.0.0.2:" + port, false},
      {"127.0.0.1", false},
      {"", false},
  };
  auto cli = client();
  for (const auto& c : cases) {
    for (const std::string path : {"/", "/api/invoke/echo"}) {
      SCOPED_TRACE(c.host + " " + path);
      httplib::Headers with_token = bearer();
      with_token.emplace("Host", c.host);
      auto res = path == "/" ? cli.Get(path, with_token) : cli.Post(path, with_token, "{}", "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.allowed ? 200 : 403);
      expect_guard_headers(*res);
      if (!c.allowed) {
        // Without the token the answer is still 403: the Host is judged first.
        auto bare = cli.Get(path, httplib::Headers{{"Host", c.host}});
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->status, 403);
      }
    }
  }
  // A request without any Host header.
  RawConnection raw(port_);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send_all("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 403 "));
}

TEST_F(WebServerTest, PageIsServedWithoutToken) {
  const std::string page = "<!doctype html><title>Kalvreth</title><script>bridge()</script>";
  start_server(1 << 20, page);
  auto cli = client();
  auto res = cli.Get("/", httplib::Headers{{"Origin", "http://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, page);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  expect_guard_headers(*res);

  // The page's other files too; unknown paths are 404, the API still needs the token.
  auto script = cli.Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "run()");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
  auto missing = cli.Get("/assets/none.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto api = cli.Get("/api/events");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);
}

TEST_F(WebServerTest, PlaceholderPageNamesTheProgramAndTheApi) {
  start_server();
  auto res = client().Get("/?token=" + kToken);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("kalvreth-node"), std::string::npos);
  EXPECT_NE(res->body.find("/api/invoke/"), std::string::npos);
  EXPECT_NE(res->body.find("/api/events"), std::string::npos);
}

TEST_F(WebServerTest, BodiesOverTheLimitAreRefusedWith413) {
  start_server(1024);
  // {"pad":"xxx…"} padded to exactly `size` bytes.
  auto body_of_size = [](std::size_t size) { return R"({"pad":")" + std::string(size - 10, 'x') + R"("})"; };
  ASSERT_EQ(body_of_size(1024).size(), 1024u);
  const std::string refusal = "[SYS] Request body exceeds 1024 bytes";

  auto cli = client();
  auto at_limit = cli.Post("/api/invoke/echo", bearer(), body_of_size(1024), "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);

  auto over = cli.Post("/api/invoke/echo", bearer(), body_of_size(1025), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(Json::parse(over->body), refusal);

  // A chunked body declares no length; it is measured while it is read.
  const std::string big = body_of_size(1800);
  auto chunked = cli.Post(
      "/api/invoke/echo", bearer(),
      [&big](std::size_t, httplib::DataSink& sink) {
        for (std::size_t at = 0; at < big.size(); at += 100)
          sink.write(big.data() + at, std::min<std::size_t>(100, big.size() - at));
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(Json::parse(chunked->body), refusal);

  // Far over the limit, the server stops reading and closes after its answer.
  RawConnection raw(port_);
  std::string request = "POST /api/invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 16; ++i) request += "200\r\n" + std::string(512, ' ') + "\r\n";
  ASSERT_TRUE(raw.send_all(request + "0\r\n\r\n"));
  EXPECT_TRUE(raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 413 ")) << raw.received().substr(0, 200);

  auto after = cli.Post("/api/invoke/sum", bearer(), R"({"a":1,"b":1})", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "2");
}

TEST_F(WebServerTest, MalformedRequestsGetAnAnswerAndLeaveTheServerWorking) {
  start_server();
  const std::string auth = "Host: " + host() + "\r\nAuthorization: Bearer " + kToken + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 "},
      {"unknown method", "BREW / HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 400 "},
      {"huge request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 414 "},
      {"huge header", "GET / HTTP/1.1\r\n" + auth + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n", "HTTP/1.1 400 "},
      {"broken chunk size", "POST /api/invoke/echo HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
      {"multipart body",
       "POST /api/invoke/echo HTTP/1.1\r\n" + auth +
           "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 4\r\n\r\n--x-",
       "HTTP/1.1 400 "},
      {"wrong method", "GET /api/invoke/echo HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 404 "},
      // The body would be read before the page is served: a stranger could
      // trickle one in for ever.
      {"page request with a body", "GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send_all(c.request));
    const std::string answer = raw.read_until("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 200);
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
  }
  // A client that promises a body and goes away half-way.
  {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.send_all("POST /api/invoke/echo HTTP/1.1\r\n" + auth + "Content-Length: 100\r\n\r\n{\"a\":"));
  }
  auto res = client().Post("/api/invoke/sum", bearer(), R"({"a":20,"b":22})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "42");
}

TEST_F(WebServerTest, EventStreamCarriesEachEventWithIncreasingIds) {
  start_server();
  EventStreamClient stream(port_, bearer());
  ASSERT_EQ(stream.wait_status(), 200);
  EXPECT_EQ(stream.content_type(), "text/event-stream");

  app_.events.emit("engine-log",
                   Json{{"message", "[SYS] Hello\nworld"}, {"log_type", "info"}, {"timestamp", "10:00:00"}});
  app_.events.emit("p2p-node-ready", nullptr);
  app_.events.emit("integrity-repair-start", "big mod.scs");
  app_.events.emit("p2p-heartbeat", Json::array({Json::array({"ab", true})}));

  ASSERT_EQ(stream.wait_frames(4).size(), 4u);
  EXPECT_EQ(stream.text(),
            "id: 1\nevent: engine-log\n"
            "data: {\"message\":\"[SYS] Hello\\nworld\",\"log_type\":\"info\",\"timestamp\":\"10:00:00\"}\n\n"
            "id: 2\nevent: p2p-node-ready\ndata: null\n\n"
            "id: 3\nevent: integrity-repair-start\ndata: \"big mod.scs\"\n\n"
            "id: 4\nevent: p2p-heartbeat\ndata: [[\"ab\",true]]\n\n");

  // A second stream, with the token in the URL as the page's EventSource sends
  // it, sees only what is emitted after it opened, with ids that go on rising.
  EventStreamClient second(port_, {}, "/api/events?token=" + kToken);
  ASSERT_EQ(second.wait_status(), 200);
  app_.events.emit("mod-folder-changed", nullptr);
  const auto frames = second.wait_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 5u);
  EXPECT_EQ(frames[0].event, "mod-folder-changed");
  EXPECT_EQ(ids_of(stream.wait_frames(5)), id_range(1, 5));
}

TEST_F(WebServerTest, ReconnectingClientGetsWhatItMissed) {
  start_server();
  for (int i = 1; i <= 5; ++i) app_.events.emit("download-progress", Json{{"filename", "a.scs"}, {"progress", i * 20}});

  httplib::Headers resume = bearer();
  resume.emplace("Last-Event-ID", "3");
  EventStreamClient resumed(port_, resume);
  ASSERT_EQ(resumed.wait_status(), 200);
  auto frames = resumed.wait_frames(2);
  EXPECT_EQ(ids_of(frames), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(frames.at(0).data, R"({"filename":"a.scs","progress":80})");
  app_.events.emit("mod-folder-changed", nullptr);
  EXPECT_EQ(ids_of(resumed.wait_frames(3)), (std::vector<std::uint64_t>{4, 5, 6}));

  // An id this server never gave out comes from before a restart: all kept
  // events are news to that client.
  httplib::Headers from_before_restart = bearer();
  from_before_restart.emplace("Last-Event-ID", "9999");
  EventStreamClient restarted(port_, from_before_restart);
  ASSERT_EQ(restarted.wait_status(), 200);
  EXPECT_EQ(ids_of(restarted.wait_frames(6)), id_range(1, 6));

  // Without Last-Event-ID nothing old is replayed; a malformed one counts as none.
  httplib::Headers garbled = bearer();
  garbled.emplace("Last-Event-ID", "3x");
  EventStreamClient fresh(port_, garbled);
  ASSERT_EQ(fresh.wait_status(), 200);
  app_.events.emit("p2p-node-ready", nullptr);
  EXPECT_EQ(ids_of(fresh.wait_frames(1)), (std::vector<std::uint64_t>{7}));
}

TEST_F(WebServerTest, ReplayReachesBackOnlyAsFarAsTheRing) {
  start_server();
  const std::uint64_t ring = shell::web_internal::EventStreamLimits{}.replay_events();
  for (std::uint64_t i = 1; i <= ring + 44; ++i) app_.events.emit("engine-log", Json{{"message", std::to_string(i)}});
  httplib::Headers resume = bearer();
  resume.emplace("Last-Event-ID", "1");
  EventStreamClient resumed(port_, resume);
  ASSERT_EQ(resumed.wait_status(), 200);
  // An id older than the ring gets what is kept: the newest `ring` events.
  const auto frames = resumed.wait_frames(ring);
  EXPECT_EQ(ids_of(frames), id_range(45, ring + 44));
}

TEST_F(WebServerTest, ClientThatStopsReadingIsDroppedWithoutHoldingUpEmitOrOthers) {
  start_server();
  EventStreamClient healthy(port_, bearer());
  ASSERT_EQ(healthy.wait_status(), 200);

  // A small receive window, so the server's writes to this client soon block.
  RawConnection stalled(port_, 4096);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send_all("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken +
                               "\r\n\r\n"));
  ASSERT_TRUE(stalled.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));

  // Far more than the stalled client's queue and socket buffers hold. The
  // emitter never waits for it; the healthy client is let to keep up.
  constexpr std::uint64_t kEvents = 4000;
  const Json payload = std::string(8192, 'x');
  for (std::uint64_t id = 1; id <= kEvents; ++id) {
    app_.events.emit("engine-log", payload);
    if (id % 200 == 0) {
      ASSERT_EQ(healthy.wait_count(id), id);
    }
  }
  EXPECT_EQ(ids_of(healthy.wait_frames(kEvents)), id_range(1, kEvents));

  // The stalled client's stream ends: it got a gap-free prefix and then the
  // server closed the connection.
  ASSERT_TRUE(stalled.read_until_closed());
  const std::string& raw = stalled.received();
  const auto frames = parse_frames(dechunk(raw.substr(raw.find("\r\n\r\n") + 4)));
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.size(), kEvents);
  EXPECT_EQ(ids_of(frames), id_range(1, frames.size()));
}

TEST_F(WebServerTest, ClientDroppedForBeingSlowResumesWithoutLoss) {
  start_server();
  RawConnection stalled(port_, 4096);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send_all("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken +
                               "\r\n\r\n"));
  ASSERT_TRUE(stalled.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));

  // As many events as the ring holds: more than the socket buffers, the batch
  // being written and the queue together, so the stalled client is dropped.
  const std::uint64_t events = shell::web_internal::EventStreamLimits{}.replay_events();
  const Json payload = std::string(16384, 'x');
  for (std::uint64_t i = 0; i < events; ++i) app_.events.emit("engine-log", payload);

  ASSERT_TRUE(stalled.read_until_closed());
  const std::string& raw = stalled.received();
  const auto got = parse_frames(dechunk(raw.substr(raw.find("\r\n\r\n") + 4)));
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), events);
  ASSERT_EQ(ids_of(got), id_range(1, got.size()));

  // Reconnecting at once with the last id it got, it is replayed every event
  // it missed, and the stream goes on from there.
  httplib::Headers resume = bearer();
  resume.emplace("Last-Event-ID", std::to_string(got.back().id));
  EventStreamClient resumed(port_, resume);
  ASSERT_EQ(resumed.wait_status(), 200);
  app_.events.emit("mod-folder-changed", nullptr);
  EXPECT_EQ(ids_of(resumed.wait_frames(events + 1 - got.size())), id_range(got.size() + 1, events + 1));
}

TEST_F(WebServerTest, EventStreamsAreLimitedPerClientAndInAll) {
  start_server();
  const shell::web_internal::EventStreamLimits limits;
  ASSERT_EQ(limits.open_streams, 2 * limits.open_streams_per_client);
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  auto open_from = [&](const char* source) {
    auto stream = std::make_unique<RawConnection>(port_, std::nullopt, source);
    EXPECT_TRUE(stream->send_all(request));
    return stream;
  };
  // The end of a chunked body: the server ended that stream.
  const std::string ended = "\r\n0\r\n\r\n";

  // One client up to its limit.
  std::vector<std::unique_ptr<RawConnection>> page;
  for (std::size_t i = 0; i < limits.open_streams_per_client; ++i) {
    page.push_back(open_from("127.0.0.1"));
    ASSERT_TRUE(page.back()->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 ")) << i;
  }
  // The page reconnects while the server still holds its old streams: it is
  // let in, and the client's oldest stream ends.
  for (std::size_t i = 0; i < 2; ++i) {
    page.push_back(open_from("127.0.0.1"));
    ASSERT_TRUE(page.back()->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 ")) << i;
    EXPECT_NE(page[i]->read_until(ended).find(ended), std::string::npos) << i;
  }
  // Another client takes the rest; one more stream of a third is refused.
  std::vector<std::unique_ptr<RawConnection>> other;
  for (std::size_t i = 0; i < limits.open_streams - limits.open_streams_per_client; ++i) {
    other.push_back(open_from("127.0.0.2"));
    ASSERT_TRUE(other.back()->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 ")) << i;
  }
  auto third = open_from("127.0.0.3");
  EXPECT_TRUE(third->read_until("\r\n\r\n").starts_with("HTTP/1.1 503 ")) << third->received();
  EXPECT_NE(third->read_until("streams\"").find("\"[SYS] Too many event streams\""), std::string::npos);

  // The streams still open carry the next event; the ended ones got nothing.
  app_.events.emit("mod-folder-changed", nullptr);
  for (std::size_t i = 2; i < page.size(); ++i) {
    EXPECT_NE(page[i]->read_until("mod-folder-changed").find("event: mod-folder-changed"), std::string::npos) << i;
  }
  for (const auto& stream : other) {
    EXPECT_NE(stream->read_until("mod-folder-changed").find("event: mod-folder-changed"), std::string::npos);
  }
  // Commands still have threads of their own.
  auto call = client().Post("/api/invoke/sum", bearer(), R"({"a":1,"b":2})", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body, "3");
}

// The attacks that froze the web API of a running node, each while a good
// client calls: the connections are held until the good call is answered.
TEST_F(WebServerTest, GoodCallIsAnsweredWhileHostileConnectionsAreHeld) {
  start_server();
  const std::string head_start = "POST /api/invoke/sum HTTP/1.1\r\nHost: " + host() + "\r\n";
  struct Case {
    std::string name;
    std::size_t connections;
    std::string first;  // sent at once
    std::string drip;   // then again and again, until the good call is answered
  };
  const std::vector<Case> cases = {
      {"idle connections", 256, "", ""},
      {"slowloris", 40, head_start, "X-Slow: 1\r\n"},
      {"half request heads", 15, head_start.substr(0, 20), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> hostile;
    for (std::size_t i = 0; i < c.connections; ++i) {
      hostile.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(hostile.back()->connected()) << i;
      if (!c.first.empty()) hostile.back()->send_all(c.first);
    }
    std::atomic<bool> answered{false};
    std::thread dripping([&] {
      while (!answered && !c.drip.empty()) {
        // A connection the server has closed fails its send; that is all.
        for (auto& connection : hostile) connection->send_all(c.drip);
        std::this_thread::sleep_for(100ms);
      }
    });
    auto good = client();
    good.set_read_timeout(kPatience);
    auto res = good.Post("/api/invoke/sum", bearer(), R"({"a":2,"b":3})", "application/json");
    answered = true;
    dripping.join();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "5");
  }
}

TEST_F(WebServerTest, RequestHeadHasOneDeadlineHoweverItIsSent) {
  start_server(1 << 20, "", [](shell::WebServerOptions& options) { options.head_deadline = 500ms; });
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string first;          // sent at once
    bool drip;                  // then a byte of a header line that never ends, every 50 ms
    std::string answer_prefix;  // what the server sends before it closes
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false, ""},
      {"half a head", request.substr(0, 20), false, ""},
      // Every read gets a byte in good time: only a deadline for the whole
      // head ends this one.
      {"a byte now and then", "GET / HTTP/1.1\r\nX-Slow: ", true, ""},
      {"a kept-alive connection's next head", request + request.substr(0, 20), true, "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(raw.send_all(c.first));
    }
    std::atomic<bool> closed{false};
    std::thread dripping([&] {
      while (c.drip && !closed && raw.send_all("a")) std::this_thread::sleep_for(50ms);
    });
    const bool closed_by_server = raw.read_until_closed();
    closed = true;
    dripping.join();
    EXPECT_TRUE(closed_by_server);
    if (c.answer_prefix.empty()) {
      EXPECT_EQ(raw.received(), "");
    } else {
      EXPECT_TRUE(raw.received().starts_with(c.answer_prefix)) << raw.received().substr(0, 100);
    }
  }
  auto res = client().Post("/api/invoke/sum", bearer(), R"({"a":1,"b":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "2");
}

TEST_F(WebServerTest, WaitingConnectionsAreCappedPerClientAndInAllTheOldestGivingWay) {
  start_server(1 << 20, "", [](shell::WebServerOptions& options) {
    options.waiting_connections_per_client = 3;
    options.waiting_connections = 5;
    // Only the caps close connections here.
    options.head_deadline = 60s;
  });
  // Each connection sends the start of a request head, and the rest only to
  // show that the server still holds it: then it gets its answer.
  const std::string start = "POST /api/invoke/sum HTTP/1.1\r\n";
  const std::string rest = "Host: " + host() + "\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Length: 13\r\nConnection: close\r\n\r\n{\"a\":1,\"b\":2}";
  auto answers = [&](RawConnection& connection) {
    return connection.send_all(rest) && connection.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 ");
  };
  struct Case {
    std::string name;
    std::vector<const char*> sources;  // in the order the connections are made
    std::size_t closed;                // the oldest this many give way, the rest still answer
  };
  const std::vector<Case> cases = {
      // The fourth and fifth are over the client's limit.
      {"one client", {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 2},
      // The sixth is over the total.
      {"several clients", {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 1},
      // The fifth is its client's fourth (the oldest of that client goes),
      // the seventh is over the total (the oldest of all goes).
      {"both at once", {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const char* source : c.sources) {
      connections.push_back(std::make_unique<RawConnection>(port_, std::nullopt, source));
      ASSERT_TRUE(connections.back()->connected()) << source;
      ASSERT_TRUE(connections.back()->send_all(start));
    }
    // A new client that sends its head at once gets in meanwhile.
    auto newcomer = client().Post("/api/invoke/sum", bearer(), R"({"a":2,"b":2})", "application/json");
    ASSERT_TRUE(newcomer) << httplib::to_string(newcomer.error());
    EXPECT_EQ(newcomer->body, "4");
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (i < c.closed) {
        EXPECT_TRUE(connections[i]->read_until_closed()) << i;
        EXPECT_EQ(connections[i]->received(), "") << i;
      } else {
        EXPECT_TRUE(answers(*connections[i])) << i;
      }
    }
  }
}

TEST_F(WebServerTest, StopEndsStreamsAndAnswersPendingCalls) {
  start_server();
  EventStreamClient stream(port_, bearer());
  ASSERT_EQ(stream.wait_status(), 200);

  std::optional<httplib::Result> pending;
  std::thread caller([&] {
    auto cli = client();
    pending.emplace(cli.Post("/api/invoke/wait_long", bearer(), "{}", "application/json"));
  });
  ASSERT_TRUE(wait_long_call_started());

  server_->stop();
  caller.join();
  EXPECT_TRUE(stream.wait_finished());
  ASSERT_TRUE(pending.has_value() && *pending);
  EXPECT_EQ((*pending)->status, 503);
  EXPECT_EQ(Json::parse((*pending)->body), "[SYS] The web server is stopping");

  // Nothing listens any more, and a second stop is harmless.
  auto after = client().Get("/");
  EXPECT_FALSE(after);
  server_->stop();
}

TEST_F(WebServerTest, StartRefusesWhatWouldOpenTheApi) {
  shell::WebServerOptions no_token;
  no_token.listen = {"127.0.0.1", 0};
  shell::WebServer without_token(dispatcher_, app_.events, no_token);
  auto refused = without_token.start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "[SYS] The web API needs an access token");

  shell::WebServerOptions everywhere;
  everywhere.listen = {"0.0.0.0", 0};
  everywhere.token = kToken;
  shell::WebServer on_all_interfaces(dispatcher_, app_.events, everywhere);
  auto refused_address = on_all_interfaces.start();
  ASSERT_FALSE(refused_address.ok());
  EXPECT_EQ(refused_address.error(), "[SYS] Refusing non-loopback listen address: 0.0.0.0");

  // A port in use is reported, not ignored.
  start_server();
  shell::WebServerOptions same_port;
  same_port.listen = {"127.0.0.1", port_};
  same_port.token = kToken;
  shell::WebServer second(dispatcher_, app_.events, same_port);
  auto busy = second.start();
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().starts_with("[SYS] Cannot listen on 127.0.0.1:" + std::to_string(port_) + ": "))
      << busy.error();
}

// ---------------------------------------------------------------------------
// The event streams on their own, where the moment of a drop is exact.

using shell::web_internal::EventStreamLimits;
using shell::web_internal::EventStreams;

void publish_logs(EventStreams& streams, std::size_t count, std::size_t payload_bytes = 16) {
  for (std::size_t i = 0; i < count; ++i) streams.publish("engine-log", Json(std::string(payload_bytes, 'x')));
}

// Takes what the stream has now, expecting `expected`; the frames taken.
std::vector<SseFrame> take(EventStreams& streams, EventStreams::Stream& stream, EventStreams::Next expected) {
  std::string out;
  EXPECT_EQ(streams.wait_next(stream, out, 0ms), expected);
  return parse_frames(out);
}

TEST(EventStreams, ClientDroppedAtTheQueueLimitComesBackWithoutLoss) {
  const EventStreamLimits limits;
  EventStreams streams(limits);
  auto slow = streams.open("127.0.0.1", std::nullopt);
  ASSERT_TRUE(slow);

  // The browser got event 1. Then its thread takes a batch of a full queue's
  // worth and the write stalls: none of that batch reaches the browser.
  publish_logs(streams, 1);
  ASSERT_EQ(ids_of(take(streams, *slow, EventStreams::Next::frames)), id_range(1, 1));
  publish_logs(streams, limits.queued_events);
  ASSERT_EQ(take(streams, *slow, EventStreams::Next::frames).size(), limits.queued_events);
  // Its queue fills and the next event drops it.
  publish_logs(streams, limits.queued_events + 1);
  take(streams, *slow, EventStreams::Next::dropped);
  streams.close(*slow);
  // Events go on while it reconnects.
  publish_logs(streams, limits.queued_events - 1);
  const std::uint64_t published = 1 + limits.queued_events + (limits.queued_events + 1) + (limits.queued_events - 1);

  auto resumed = streams.open("127.0.0.1", 1);
  ASSERT_TRUE(resumed);
  // A long replay does not count against the queue: the next event does not
  // drop the resumed client before its thread takes the replay.
  publish_logs(streams, 1);
  EXPECT_EQ(ids_of(take(streams, *resumed, EventStreams::Next::frames)), id_range(2, published + 1));
}

TEST(EventStreams, RingKeepsThreeQueuesOfBytesAndNoMore) {
  EventStreamLimits limits;
  limits.queued_events = 1000;
  limits.queued_bytes = 10'000;
  EventStreams streams(limits);
  // Frames of about 1 KB: the byte limit binds long before the count.
  publish_logs(streams, 200, 1000);
  auto all = streams.open("127.0.0.1", 0);
  ASSERT_TRUE(all);
  std::string out;
  ASSERT_EQ(streams.wait_next(*all, out, 0ms), EventStreams::Next::frames);
  const auto frames = parse_frames(out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(ids_of(frames), id_range(frames.front().id, 200));
  const std::size_t first_frame = out.find("\n\n") + 2;
  // Enough for everything a client dropped by bytes can lack, and at most one
  // frame more than that.
  EXPECT_GE(out.size(), limits.replay_bytes());
  EXPECT_LT(out.size() - first_frame, limits.replay_bytes());
}

// ---------------------------------------------------------------------------
// Listen address

TEST(ListenAddress, AcceptsOnlyLoopbackWithAPort) {
  struct Case {
    std::string input;
    std::optional<std::pair<std::string, std::uint16_t>> parsed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:58365", std::pair<std::string, std::uint16_t>{"127.0.0.1", 58365}, ""},
      {"127.1.2.3:80", std::pair<std::string, std::uint16_t>{"127.1.2.3", 80}, ""},
      {"127.255.255.254:0", std::pair<std::string, std::uint16_t>{"127.255.255.254", 0}, ""},
      {"localhost:8080", std::pair<std::string, std::uint16_t>{"127.0.0.1", 8080}, ""},
      {" 127.0.0.1:65535 ", std::pair<std::string, std::uint16_t>{"127.0.0.1", 65535}, ""},
      {"0.0.0.0:1", std::nullopt, "[SYS] Refusing non-loopback listen address: 0.0.0.0"},
      {"192.168.1.2:1", std::nullopt, "[SYS] Refusing non-loopback listen address: 192.168.1.2"},
      {"128.0.0.1:1", std::nullopt, "[SYS] Refusing non-loopback listen address: 128.0.0.1"},
      {"[::]:1", std::nullopt, "[SYS] Refusing non-loopback listen address: ::"},
      {"[::1]:1", std::nullopt, "[SYS] IPv6 listen addresses are not supported; use 127.0.0.1:58365"},
      {":58365", std::nullopt, "[SYS] Refusing non-loopback listen address: (all interfaces)"},
      {"127.0.0.1", std::nullopt, "[SYS] Listen address needs a port (HOST:PORT): 127.0.0.1"},
      {"127.0.0.1:", std::nullopt, "[SYS] Listen address needs a port (HOST:PORT): 127.0.0.1:"},
      {"[::1]", std::nullopt, "[SYS] Listen address needs a port (HOST:PORT): [::1]"},
      {"127.0.0.1:65536", std::nullopt, "[SYS] Invalid port in listen address: 127.0.0.1:65536"},
      {"127.0.0.1:123456", std::nullopt, "[SYS] Invalid port in listen address: 127.0.0.1:123456"},
      {"127.0.0.1:-1", std::nullopt, "[SYS] Invalid port in listen address: 127.0.0.1:-1"},
      {"127.0.0.1:8o", std::nullopt, "[SYS] Invalid port in listen address: 127.0.0.1:8o"},
      {"127.1:80", std::nullopt,
       "[SYS] Invalid listen address, expected a loopback address and port such as 127.0.0.1:58365: 127.1:80"},
      {"0177.0.0.1:80", std::nullopt,
       "[SYS] Invalid listen address, expected a loopback address and port such as 127.0.0.1:58365: 0177.0.0.1:80"},
      {"127.0.0.256:80", std::nullopt,
       "[SYS] Invalid listen address, expected a loopback address and port such as 127.0.0.1:58365: 127.0.0.256:80"},
      {"example.com:80", std::nullopt,
       "[SYS] Invalid listen address, expected a loopback address and port such as 127.0.0.1:58365: example.com:80"},
      {"garbage", std::nullopt, "[SYS] Listen address needs a port (HOST:PORT): garbage"},
      {"", std::nullopt, "[SYS] Empty listen address; expected HOST:PORT such as 127.0.0.1:58365"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.input + "'");
    auto parsed = shell::parse_listen_address(c.input);
    if (c.parsed) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->host, c.parsed->first);
      EXPECT_EQ(parsed->port, c.parsed->second);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Token file

bool is_lower_hex_token(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

mode_t permissions_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Only the token file itself: no temporary sibling may be left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(WebToken, IsCreatedPrivateAndReused) {
  testing::TempDir dir;
  const fs::path config = dir / "nested" / "config";
  auto first = shell::load_or_create_web_token(config);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(is_lower_hex_token(first.value())) << first.value();
  EXPECT_EQ(permissions_of(config / "web_token"), 0600u);
  EXPECT_EQ(testing::read_file(config / "web_token"), first.value() + "\n");
  EXPECT_EQ(names_in(config), std::vector<std::string>{"web_token"});

  auto second = shell::load_or_create_web_token(config);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());

  testing::TempDir other;
  auto elsewhere = shell::load_or_create_web_token(other.path());
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_NE(elsewhere.value(), first.value());
}

TEST(WebToken, ModeIsExactlyOwnerReadWriteWhateverTheUmask) {
  testing::TempDir dir;
  const mode_t old_umask = ::umask(0377);
  auto token = shell::load_or_create_web_token(dir.path());
  ::umask(old_umask);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(permissions_of(dir / "web_token"), 0600u);
}

TEST(WebToken, MalformedFileIsReplaced) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short", "abc123"},
      {"63 characters", std::string(63, 'a')},
      {"65 characters", std::string(65, 'a')},
      {"not hex", std::string(63, 'a') + "g"},
      {"two tokens", kToken + " " + kToken},
      {"binary", std::string("\0\1\2", 3) + std::string(61, 'a')},
      {"huge", std::string(100000, 'a')},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    testing::write_file(dir / "web_token", content);
    auto token = shell::load_or_create_web_token(dir.path());
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_TRUE(is_lower_hex_token(token.value()));
    EXPECT_EQ(testing::read_file(dir / "web_token"), token.value() + "\n");
    EXPECT_EQ(permissions_of(dir / "web_token"), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"web_token"});
  }
}

TEST(WebToken, KeptTokenIsTrimmedAndMadePrivate) {
  testing::TempDir dir;
  testing::write_file(dir / "web_token", "  " + kToken + "\r\n\n");
  ::chmod((dir / "web_token").c_str(), 0644);
  auto token = shell::load_or_create_web_token(dir.path());
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token.value(), kToken);
  EXPECT_EQ(permissions_of(dir / "web_token"), 0600u);
}

TEST(WebToken, LinkInPlaceOfTheFileIsReplacedNotFollowed) {
  testing::TempDir dir;
  testing::write_file(dir / "elsewhere", kToken);
  fs::create_symlink(dir / "elsewhere", dir / "web_token");
  auto token = shell::load_or_create_web_token(dir.path());
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_NE(token.value(), kToken);
  EXPECT_FALSE(fs::is_symlink(dir / "web_token"));
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), kToken);
}

}  // namespace
}  // namespace kalvreth
