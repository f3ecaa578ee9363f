// The inventory server and the chat receiver: see handlers.hpp.
#include "services/p2p/handlers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "common/utf8_path.hpp"
#include "net/connection.hpp"
#include "net/stream.hpp"
#include "runtime/runtime.hpp"
#include "services/app.hpp"
#include "services/chat_history.hpp"
#include "services/config_manager.hpp"
#include "services/file_scanner.hpp"
#include "services/inventory_manager.hpp"
#include "services/logger.hpp"
#include "services/p2p/local_files.hpp"
#include "services/p2p/protocol.hpp"

namespace kalvreth::p2p::handlers {

namespace {

using runtime::Task;
using namespace std::chrono_literals;

constexpr auto kRequestReadLimit = 10s;

// Writes the whole reply and ends the stream; a peer that went away meanwhile
// is no concern of the server's.
Task<void> reply(net::Stream& stream, std::string_view bytes) {
  const auto written = co_await stream.write_all(bytes);
  if (!written.ok()) co_return;
  (void)co_await stream.finish();
}

Task<void> serve_list(App& app, net::Stream& stream, const std::string& peer, const std::vector<std::string>& f) {
  const std::string game = f.size() > 1 ? f[1] : "ATS";
  logger::info(app, "[P2P] LIST request from " + peer + ": " + game);
  if (!protocol::is_game_key(game)) co_return;
  auto cached = inventory_manager::cached_json(app, game);
  auto json = co_await std::move(cached);
  co_await reply(stream, *json);
}

// Ends once the requester has gone: it stopped the stream or the connection
// ended. Then `stop` tells the lookup to give up.
Task<void> watch_requester(net::Stream& stream, std::stop_source& stop) {
  auto waiting = stream.stopped();
  (void)co_await std::move(waiting);
  stop.request_stop();
}

Task<void> serve_info(App& app, net::Stream& stream, const std::string& peer, const std::vector<std::string>& f) {
  const std::string game = f.size() > 1 ? f[1] : "ATS";
  const std::string name = f.size() > 2 ? f[2] : "";
  logger::info(app, "[P2P] INFO request from " + peer + ": " + game + "/" + name);
  if (!protocol::is_game_key(game)) co_return;
  const auto config = co_await config_manager::load_config_async(app);
  const std::string folder = protocol::mod_folder(config, game);
  if (folder.empty()) co_return;
  const auto file = protocol::final_component(name);
  if (!file) co_return;
  // Reading a file may take long and waits for the node's read permit: a
  // requester that leaves meanwhile takes its lookup with it.
  std::stop_source stop;
  auto lookup = local_files::info_record(app, app.info_reads, folder, *file, stop.get_token());
  auto watch = watch_requester(stream, stop);
  using namespace asio::experimental::awaitable_operators;
  auto race = std::move(lookup) || std::move(watch);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return;
  const auto& record = std::get<0>(outcome);
  if (!record.ok()) co_return;
  Json one = Json::array();
  one.push_back(file_scanner::to_json(record.value()));
  const std::string text = one.dump();
  co_await reply(stream, text);
}

// Each peer's share of the block-read permits, one per peer id while any of
// its connections is open.
class PeerShares {
 public:
  std::shared_ptr<runtime::AsyncSemaphore> of(const std::string& peer) {
    std::lock_guard g(mu_);
    std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = shares_[peer];
    auto share = slot.lock();
    if (!share) {
      share = std::make_shared<runtime::AsyncSemaphore>(BLOCK_READS_PER_PEER);
      slot = share;
    }
    return share;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<runtime::AsyncSemaphore>> shares_;
};

struct BlockReads {
  std::shared_ptr<runtime::AsyncSemaphore> node;  // the node's permits
  std::shared_ptr<runtime::AsyncSemaphore> peer;  // this peer's share of them
};

Task<void> serve_data(App& app, const BlockReads& permits, net::Stream& stream, const std::string& peer,
                      const std::vector<std::string>& f) {
  const std::string& game = f[1];
  logger::info(app, "[P2P] DATA request from " + peer + ": " + game + "/" + f[2] + " (Block " + f[3] + ")");
  if (!protocol::is_game_key(game)) co_return;
  const auto config = co_await config_manager::load_config_async(app);
  const std::string folder = protocol::mod_folder(config, game);
  if (folder.empty()) co_return;
  // A block is read only once its reply can go into the stream's send
  // buffer: a peer that leaves its replies unread waits here, without a
  // permit, until the endpoint gives its stream up, and the permits stay
  // with requests that can be answered.
  auto room = stream.wait_writable(file_scanner::BLOCK_SIZE);
  if (!(co_await std::move(room)).ok()) co_return;
  // The permit bounds the block buffers the node holds for all its peers;
  // the peer's own share comes first, so its waiting requests queue there
  // and not in front of other peers'.
  auto share = co_await permits.peer->acquire();
  if (!share) co_return;
  auto permit = co_await permits.node->acquire();
  if (!permit) co_return;  // the node is shutting down
  const auto file = protocol::final_component(f[2]);
  if (!file) co_return;
  const std::uint64_t index = protocol::read_block_index(f[3]);
  const std::string path = path_to_utf8(path_from_utf8(folder) / path_from_utf8(*file));
  auto read = [&path, index]() -> Result<std::string> {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path_from_utf8(path), ec)) return Error{"not a regular file"};
    return file_scanner::read_block(path, index);
  };
  auto bytes = co_await runtime::run_blocking(app.runtime, std::move(read));
  if (!bytes.ok()) co_return;
  const auto written = co_await stream.write_all(bytes.value());
  permit.reset();
  share.reset();
  if (!written.ok()) co_return;
  (void)co_await stream.finish();
}

Task<void> serve_inventory_stream(App& app, BlockReads permits, std::string peer, net::Stream stream) {
  // Friends can be removed or blacklisted while their connection is open:
  // every request is checked again, silently.
  const auto config = co_await config_manager::load_config_async(app);
  if (check_shield(config, peer) != ShieldVerdict::accepted) co_return;
  auto reading = stream.read(protocol::MAX_REQUEST_BYTES);
  auto request = co_await runtime::with_timeout(std::move(reading), kRequestReadLimit);
  if (!request.ok() || !request.value()) co_return;
  const auto fields = protocol::split_request(**request);
  const std::string& verb = fields[0];
  if (verb == "LIST") {
    co_await serve_list(app, stream, peer, fields);
  } else if (verb == "INFO") {
    co_await serve_info(app, stream, peer, fields);
  } else if (verb == "DATA" && fields.size() >= 4) {
    co_await serve_data(app, permits, stream, peer, fields);
  }
  // Anything else gets no bytes: dropping the stream ends it empty.
}

// Logs a refusal at the connection level; true when the peer may go on.
bool admit(App& app, const config_manager::Config& config, const std::string& peer) {
  switch (check_shield(config, peer)) {
    case ShieldVerdict::blacklisted:
      logger::error(app, "[SHIELD] Connection BLOCKED (Blacklist): " + peer);
      return false;
    case ShieldVerdict::not_a_friend:
      logger::info(app, "[SHIELD] Connection REJECTED (Non-friend): " + peer);
      return false;
    case ShieldVerdict::accepted:
      return true;
  }
  return false;
}

Task<void> serve_inventory(App& app, std::shared_ptr<runtime::AsyncSemaphore> permits,
                           std::shared_ptr<PeerShares> shares, net::Connection connection) {
  const std::string peer = text::trim(connection.remote_node_id().to_string());
  const auto config = co_await config_manager::load_config_async(app);
  if (!admit(app, config, peer)) co_return;  // dropping the connection refuses it
  logger::success(app, "[P2P] Incoming connection from " + peer);
  const BlockReads reads{std::move(permits), shares->of(peer)};
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream.ok()) co_return;
    asio::co_spawn(executor, serve_inventory_stream(app, reads, peer, std::move(stream).value()), asio::detached);
  }
}

// ---- chat

Task<void> receive_chat(App& app, std::string peer, net::Stream stream) {
  const auto config = co_await config_manager::load_config_async(app);
  if (check_shield(config, peer) != ShieldVerdict::accepted) co_return;
  auto payload = co_await stream.read_to_end(MAX_CHAT_PAYLOAD);
  if (!payload.ok() || payload->empty()) co_return;
  const chat_history::ChatPayload record = chat_history::received_record(peer, payload.value(), text::local_time_hms());
  auto in_order = co_await app.chat_arrivals.lock();
  app.events.emit("chat-message-received", chat_history::to_json(record));
  auto append = [&app, &record] { return chat_history::append(app, record).ok(); };
  (void)co_await runtime::run_blocking(app.runtime, std::move(append));
}

Task<void> serve_chat(App& app, net::Connection connection) {
  // The sender is checked per message, when its payload is read.
  const std::string peer = text::trim(connection.remote_node_id().to_string());
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream.ok()) co_return;
    // The receiver never answers: its sending side ends empty at once.
    (void)co_await stream->finish();
    asio::co_spawn(executor, receive_chat(app, peer, std::move(stream).value()), asio::detached);
  }
}

}  // namespace

ShieldVerdict check_shield(const config_manager::Config& config, std::string_view peer_id_text) {
  for (const auto& entry : config.blacklist) {
    if (text::trim(entry.peer_id) == peer_id_text) return ShieldVerdict::blacklisted;
  }
  if (!config.friends_only) return ShieldVerdict::accepted;
  for (const auto& entry : config.friends) {
    if (text::trim(entry.peer_id) == peer_id_text) return ShieldVerdict::accepted;
  }
  return ShieldVerdict::not_a_friend;
}

net::Router::Handler inventory_handler(App& app, std::shared_ptr<runtime::AsyncSemaphore> block_read_permits) {
  return [&app, permits = std::move(block_read_permits), shares = std::make_shared<PeerShares>()](net::Connection c) {
    return serve_inventory(app, permits, shares, std::move(c));
  };
}

net::Router::Handler chat_handler(App& app) {
  return [&app](net::Connection c) { return serve_chat(app, std::move(c)); };
}

}  // namespace kalvreth::p2p::handlers
