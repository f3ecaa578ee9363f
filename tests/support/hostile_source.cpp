// The lying source: see hostile_source.hpp.
#include "support/hostile_source.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <stdexcept>
#include <utility>

#include "common/json.hpp"
#include "net/connection.hpp"
#include "net/router.hpp"
#include "net/stream.hpp"
#include "services/p2p/node.hpp"
#include "services/p2p/protocol.hpp"
#include "support/peer_nodes.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::testing {

// Plays a scripted peer: the constructor binds an endpoint and starts a router whose handler runs
// one coroutine per connection, which in turn spawns one per stream. Each stream carries a single
// request, which is logged in the shared State and answered with whatever the current script
// returns. Tests change the script and read the log from their own thread, so both are touched
// only under the State mutex. The functions in `lies` build reply texts for scripts, truthful or
// malformed.
struct HostileSource::State {
  std::mutex mu;
  HostileScript script;
  std::vector<std::string> requests;
};

namespace {

using namespace std::chrono_literals;
using runtime::Task;

// One request, as the real server takes it: the first read of the stream.
Task<void> serve_lie(std::shared_ptr<HostileSource::State> state, net::Stream stream) {
  auto reading = stream.read(p2p::protocol::MAX_REQUEST_BYTES);
  auto request = co_await runtime::with_timeout(std::move(reading), 10s);
  // A timed-out or failed read ends here, before the request is logged, so requests() and count()
  // do not show it.
  if (!request.ok() || !request.value()) co_return;
  const std::string text = **request;
  const auto fields = p2p::protocol::split_request(text);
  HostileScript script;
  {
    // The script is copied so that its callbacks run without the lock and may call back into this
    // source. Each request therefore runs a fresh copy: state a callback captures by value does
    // not carry over to the next request, so a counter must be captured by reference or pointer.
    std::lock_guard g(state->mu);
    state->requests.push_back(text);
    script = state->script;
  }
  const std::string& verb = fields[0];
  // Missing fields get defaults instead of an error: a bare "LIST" calls list("ATS").
  const std::string game = fields.size() > 1 ? fields[1] : "ATS";
  const std::string name = fields.size() > 2 ? fields[2] : "";
  std::string reply;
  if (verb == "LIST") {
    reply = script.list(game);
  } else if (verb == "INFO") {
    reply = script.info(game, name);
  } else if (verb == "DATA" && fields.size() >= 4) {
    reply = script.data(game, name, p2p::protocol::read_block_index(fields[3]));
  }
  // An empty reply writes nothing and goes straight to finish(), so the peer sees a stream that
  // ends with no bytes.
  if (!reply.empty()) {
    auto writing = stream.write_all(reply);
    if (!(co_await std::move(writing)).ok()) co_return;
  }
  (void)co_await stream.finish();
  // Kept until the peer has it all, so that nothing is cut short.
  (void)co_await runtime::with_timeout(stream.stopped(), 30s);
}

// Streams are served in detached tasks, so one that waits out its time limit does not delay the
// next. The loop ends at the first failed accept.
Task<void> serve_connection(std::shared_ptr<HostileSource::State> state, net::Connection connection) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream.ok()) co_return;
    asio::co_spawn(executor, serve_lie(state, std::move(stream).value()), asio::detached);
  }
}

}  // namespace

HostileSource::HostileSource() : HostileSource(Options{}) {}

HostileSource::HostileSource(Options options) : state_(std::make_shared<State>()) {
  auto key = options.key ? std::move(*options.key) : net::generate_secret_key().value();
  net::EndpointOptions endpoint_options(std::move(key));
  endpoint_options.bind_address = options.bind;
  if (!options.local_discovery) endpoint_options.local_discovery.reset();
  auto bound = net::Endpoint::bind(std::move(endpoint_options));
  if (!bound.ok()) throw std::runtime_error("hostile source: bind: " + bound.error());
  endpoint_ = bound.value();
  net::Router router;
  // The handler captures the shared state and not `this`, so a task still holding it keeps the
  // script and log alive.
  router.accept(std::string(p2p::INVENTORY_ALPN),
                [state = state_](net::Connection c) { return serve_connection(state, std::move(c)); });
  router.start(endpoint_, runtime_.executor());
}

HostileSource::~HostileSource() {
  // The endpoint closes while the runtime can still run the tasks that use it; the runtime stops
  // before the members are destroyed.
  endpoint_->close();
  runtime_.stop();
}

const net::NodeId& HostileSource::id() const {
  return endpoint_->node_id();
}

std::string HostileSource::id_text() const {
  return id().to_string();
}

asio::ip::udp::endpoint HostileSource::address() const {
  return endpoint_->local_address();
}

void HostileSource::set_script(HostileScript script) {
  std::lock_guard g(state_->mu);
  state_->script = std::move(script);
}

void HostileSource::set_list(decltype(HostileScript::list) list) {
  std::lock_guard g(state_->mu);
  state_->script.list = std::move(list);
}

void HostileSource::set_info(decltype(HostileScript::info) info) {
  std::lock_guard g(state_->mu);
  state_->script.info = std::move(info);
}

void HostileSource::set_data(decltype(HostileScript::data) data) {
  std::lock_guard g(state_->mu);
  state_->script.data = std::move(data);
}

std::vector<std::string> HostileSource::requests() {
  std::lock_guard g(state_->mu);
  return state_->requests;
}

std::size_t HostileSource::count(std::string_view verb) {
  std::lock_guard g(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->requests) {
    // The verb must be the whole first field: "LIST" counts "LIST" and "LIST|ATS" but not
    // "LISTING".
    if (r.starts_with(verb) && (r.size() == verb.size() || r[verb.size()] == '|')) ++n;
  }
  return n;
}

void HostileSource::introduce_to(PeerNode& node, bool as_friend) {
  // Needs a started node, because node() is null before PeerNode::start().
  node.node()->endpoint()->address_book().add_manual(id(), address());
  if (as_friend) {
    const std::string friend_id = id_text();
    node.edit_config([&](config_manager::Config& c) { c.friends.push_back({"hostile", friend_id}); });
  }
}

namespace lies {

file_scanner::ModFile record_of(const std::string& name, std::string_view content) {
  file_scanner::ModFile f;
  f.name = name;
  f.size = content.size();
  f.hash = file_scanner::hash_bytes(content);
  f.blocks.emplace();
  for (std::uint64_t i = 0; i < file_scanner::block_count(content.size()); ++i) {
    // Hashes the same slices that block_of hands out, so a DATA script built on block_of matches
    // this record.
    f.blocks->push_back(file_scanner::hash_bytes(block_of(content, i)));
  }
  return f;
}

std::string reply_of(const std::vector<file_scanner::ModFile>& records) {
  return to_compact(file_scanner::to_json(records));
}

std::string block_of(std::string_view content, std::uint64_t index) {
  const std::uint64_t start = index * file_scanner::BLOCK_SIZE;
  // An index past the end gives an empty string, which as a reply reads as a refusal; substr would
  // throw for a start beyond the end. The last block may be shorter than BLOCK_SIZE.
  if (start >= content.size()) return {};
  return std::string(content.substr(start, file_scanner::BLOCK_SIZE));
}

std::string nested_arrays(std::size_t bytes) {
  return std::string(bytes, '[');
}

std::string empty_objects(std::size_t bytes) {
  // With bytes = 10 the text grows from 3 to 7 characters, another step would need 11, and the
  // bracket makes 8. Below 4 the result is still "[{}]".
  std::string out = "[{}";
  out.reserve(bytes + 4);
  while (out.size() + 4 <= bytes) out += ",{}";
  out += "]";
  return out;
}

std::string padded_record(std::size_t bytes) {
  // The text stops inside the array of "x"; the final "]}]" closes that array, the record and the
  // list.
  std::string out = R"([{"name":"padded.scs","size":0,"hash":"","state":"local","x":[[])";
  out.reserve(bytes + 8);
  while (out.size() + 3 + 4 <= bytes) out += ",[]";
  out += "]}]";
  return out;
}

std::string minimal_records(std::size_t bytes) {
  const std::string one = R"({"name":"","size":0,"hash":"","state":""})";
  std::string out = "[" + one;
  // A record is 41 characters, so each further one costs 42 with its comma. For bytes = 100 the
  // result holds two records in 85 characters.
  out.reserve(bytes + one.size() + 2);
  while (out.size() + one.size() + 2 <= bytes) out += "," + one;
  out += "]";
  return out;
}

std::string garbage(std::size_t bytes, unsigned seed) {
  return random_bytes(bytes, seed);
}

}  // namespace lies

}  // namespace kalvreth::testing
