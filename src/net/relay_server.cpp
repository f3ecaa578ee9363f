// The relay server's sessions: one per client connection, from its
// registration on the control stream to its end (closed, replaced or idle),
// with the datagram handler that forwards its packets.
#include "net/relay_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <list>
#include <mutex>

#include "net/relay_protocol.hpp"
#include "net/relay_table.hpp"
#include "net/token_bucket.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth::net {

namespace {

using runtime::Task;
using Clock = std::chrono::steady_clock;
using Outbox = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

// Control messages waiting for a client's stream. A client that reads too
// slowly loses calls beyond this, rather than making the relay hold them.
constexpr std::size_t kOutboxMessages = 32;
// One read of the control stream: a few messages at most.
constexpr std::size_t kReadChunk = 2048;
// How long a refusal waits for the client to take it before the close.
constexpr auto kRefusalLinger = std::chrono::seconds(2);
// Control messages a registered client may send: a keep-alive now and then
// and its calls need a few a minute; a client far over this is closed
// rather than served message by message.
constexpr double kControlMessagesPerSecond = 10;
constexpr double kControlMessageBurst = 100;

// A registered client's connection as the table sees it.
class ConnectionLink final : public detail::RelayLink {
 public:
  ConnectionLink(Connection conn, const asio::any_io_executor& executor)
      : outbox(executor, kOutboxMessages), conn_(std::move(conn)) {}

  bool send_datagram(std::span<const std::uint8_t> datagram) override { return conn_.send_datagram(datagram); }
  bool post(std::string message) override { return outbox.try_send(asio::error_code{}, std::move(message)); }
  void close(const std::string& reason) override { conn_.close(0, reason); }

  Outbox outbox;

 private:
  Connection conn_;
};

// The next control message; an error when the stream ends or fails, or the
// message is malformed.
Task<Result<relay::Message>> next_message(Stream stream, relay::MessageReader& reader) {
  for (;;) {
    auto message = reader.next();
    if (!message.ok()) co_return Error{message.error()};
    if (*message) co_return std::move(**message);
    auto bytes = co_await stream.read(kReadChunk);
    if (!bytes.ok()) co_return Error{bytes.error()};
    if (!*bytes) co_return Error{"the client ended its control stream"};
    reader.feed(**bytes);
  }
}

// Writes what the table queued for the client, in order, until the session
// closes the queue or the stream fails.
Task<void> write_outbox(std::shared_ptr<ConnectionLink> link, Stream stream) {
  for (;;) {
    auto [ec, message] = co_await link->outbox.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!(co_await stream.write_all(message)).ok()) {
      link->close("the control stream failed");
      co_return;
    }
  }
}

// Closes the client's connection once it is idle; ends when the session's
// registration does.
Task<void> watch_idle(std::shared_ptr<detail::RelayTable> table, Connection conn, NodeId id, std::uint64_t ticket,
                      Clock::duration every) {
  for (;;) {
    co_await runtime::sleep_for(every);
    switch (table->liveness(id, ticket, Clock::now())) {
      case detail::RelayTable::Liveness::active:
        continue;
      case detail::RelayTable::Liveness::idle:
        conn.close(0, "idle");
        co_return;
      case detail::RelayTable::Liveness::gone:
        co_return;
    }
  }
}

Task<void> refuse(Connection conn, Stream stream, std::string reason) {
  const std::string message = relay::encode(relay::Refused{reason});
  if ((co_await stream.write_all(message)).ok() && (co_await stream.finish()).ok()) {
    auto taken = runtime::with_timeout(stream.stopped(), kRefusalLinger);
    (void)co_await std::move(taken);
  }
  conn.close(0, reason);
}

}  // namespace

// A connection that has not registered yet, on the server's list for as
// long as it waits. When the list is full the oldest waiting connection is
// closed to make room: an honest client registers within a round trip, so
// only connections that hold back their registration are pushed out, and a
// crowd of them cannot keep newcomers away.
class RelayServer::Waiting {
 public:
  Waiting(RelayServer& server, const Connection& conn) : server_(&server) {
    Connection oldest;
    {
      std::lock_guard g(server.waiting_mu_);
      if (server.waiting_.size() >= std::max<std::size_t>(1, server.options_.max_unregistered)) {
        oldest = std::move(server.waiting_.front().second);
        server.waiting_.pop_front();
      }
      number_ = ++server.waiting_count_;
      server.waiting_.emplace_back(number_, conn);
    }
    // Its session sees the close and counts it.
    if (oldest) oldest.close(0, "too many connections waiting to register");
  }
  ~Waiting() { done(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  // Registered, or refused: no longer waiting.
  void done() {
    if (!server_) return;
    std::lock_guard g(server_->waiting_mu_);
    // Not found when it was pushed out.
    std::erase_if(server_->waiting_, [this](const auto& entry) { return entry.first == number_; });
    server_ = nullptr;
  }

 private:
  RelayServer* server_;
  std::uint64_t number_ = 0;
};

std::shared_ptr<RelayServer> RelayServer::create(RelayServerOptions options) {
  return std::shared_ptr<RelayServer>(new RelayServer(std::move(options)));
}

RelayServer::RelayServer(RelayServerOptions options)
    : options_(std::move(options)), table_(std::make_shared<detail::RelayTable>(options_)) {}

RelayServer::~RelayServer() = default;

Router::Handler RelayServer::handler() {
  return [self = shared_from_this()](Connection conn) { return serve_connection(self, std::move(conn)); };
}

void RelayServer::serve(const std::shared_ptr<Endpoint>& endpoint, asio::any_io_executor executor) {
  Router router;
  router.accept(std::string(relay::ALPN), handler());
  router.start(endpoint, std::move(executor));
}

RelayStats RelayServer::stats() const {
  return table_->stats();
}

Task<void> RelayServer::serve_connection(std::shared_ptr<RelayServer> self, Connection conn) {
  const auto& options = self->options_;
  auto& table = self->table_;
  Waiting waiting(*self, conn);

  // Registration: the first stream, and on it a Register, within the limit.
  const auto deadline = Clock::now() + options.register_timeout;
  auto accepted = runtime::with_timeout(conn.accept_bi(), options.register_timeout);
  auto stream = co_await std::move(accepted);
  if (!stream.ok()) {
    table->count_unregistered_closed();
    conn.close(0, "no registration");
    co_return;
  }
  relay::MessageReader reader;
  auto first_read = runtime::with_timeout(next_message(stream.value(), reader), deadline - Clock::now());
  auto first = co_await std::move(first_read);
  if (!first.ok() || !std::holds_alternative<relay::Register>(first.value())) {
    table->count_unregistered_closed();
    conn.close(0, first.ok() ? "expected a registration" : first.error());
    co_return;
  }

  // The id is the one the handshake proved: the client's certificate key.
  const NodeId id = conn.remote_node_id();
  if (options.allow && !options.allow(id)) {
    table->count_refused(relay::kNotAllowed);
    co_await refuse(conn, stream.value(), std::string(relay::kNotAllowed));
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<ConnectionLink>(conn, executor);
  // Queued first, so that it is the first message the client reads.
  (void)link->post(relay::encode(relay::Registered{conn.remote_address()}));
  const auto ticket = table->add(id, conn.remote_address(), link, Clock::now());
  if (!ticket) {
    link->outbox.close();
    table->count_refused(relay::kFull);
    co_await refuse(conn, stream.value(), std::string(relay::kFull));
    co_return;
  }
  waiting.done();

  std::weak_ptr<detail::RelayTable> weak_table = table;
  conn.on_datagram([weak_table, id, ticket = *ticket](std::span<const std::uint8_t> datagram) {
    if (auto t = weak_table.lock()) t->forward(id, ticket, datagram, Clock::now());
  });
  asio::co_spawn(executor, write_outbox(link, stream.value()), asio::detached);
  const auto idle_check = std::max<Clock::duration>(options.idle_timeout / 4, std::chrono::milliseconds(10));
  asio::co_spawn(executor, watch_idle(table, conn, id, *ticket, idle_check), asio::detached);

  // Serve control messages until the connection ends (closed by the client,
  // replaced, idle) or the client breaks the protocol.
  std::string reason;
  detail::TokenBucket control(kControlMessagesPerSecond, kControlMessageBurst, Clock::now());
  for (;;) {
    auto message = co_await next_message(stream.value(), reader);
    if (!message.ok()) {
      reason = message.error();
      break;
    }
    if (!control.take(1, Clock::now())) {
      reason = "too many control messages";
      break;
    }
    if (const auto* call = std::get_if<relay::Call>(&message.value())) {
      table->call(id, *ticket, *call, Clock::now());
      continue;
    }
    if (std::holds_alternative<relay::Register>(message.value())) {
      // Registered already: a client with nothing to send says it is still there.
      table->touch(id, *ticket, Clock::now());
      continue;
    }
    reason = "unexpected message on the control stream";
    break;
  }
  table->remove(id, *ticket);
  link->outbox.close();
  conn.on_datagram(nullptr);
  conn.close(0, reason);
}

}  // namespace kalvreth::net
