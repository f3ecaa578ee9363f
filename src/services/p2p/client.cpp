// The client side of the peer protocols and the swarm download: see client.hpp.
#include "services/p2p/client.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <tuple>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "services/app.hpp"
#include "services/chat_history.hpp"
#include "services/config_manager.hpp"
#include "services/game_guard.hpp"
#include "services/logger.hpp"
#include "services/p2p/local_files.hpp"
#include "services/p2p/node.hpp"
#include "services/p2p/protocol.hpp"
#include "services/p2p/reply_reader.hpp"

namespace kalvreth::p2p::client {

namespace {

using file_scanner::ModFile;
using runtime::Task;

constexpr const char* kNodeNotInitialized = "[P2P] Node not initialized";

// ---- one request on one stream

Task<Result<std::string>> exchange(net::Connection connection, std::string request, std::size_t limit) {
  auto stream = co_await connection.open_bi();
  if (!stream.ok()) co_return Error{stream.error()};
  // A server takes the request from its first read and may answer, and stop
  // our sending side, before our end of stream has gone out: the reply counts
  // then, not the refused end.
  Status sent = co_await stream->write_all(request);
  if (sent.ok()) sent = co_await stream->finish();
  auto reply = co_await stream->read_to_end(limit);
  if (!reply.ok() && !sent.ok()) co_return std::move(sent).take_error();
  co_return reply;
}

// Read as it streams in: a reply costs memory in proportion to its records,
// whatever its nesting or its other keys.
Result<std::vector<ModFile>> parse_file_list(const std::string& reply) {
  return reply_reader::read_mod_files(reply);
}

// ---- a friend without the file

// A friend that lacks the file, or has no folder for the game, answers INFO
// with no bytes at all (or, from older nodes, an empty list): not a reply to
// parse, but an answer in itself.
bool is_blank(const std::string& reply) {
  return reply.find_first_not_of(" \t\r\n") == std::string::npos;
}

Error not_available(const std::string& friend_label, const std::string& name) {
  return Error{"[P2P] File not available from " + friend_label + ": " + name};
}

Result<ModFile> first_record(Result<std::string> reply, const std::string& friend_label, const std::string& name) {
  if (!reply.ok()) return std::move(reply).take_error();
  if (is_blank(reply.value())) return not_available(friend_label, name);
  auto files = parse_file_list(reply.value());
  if (!files.ok()) return std::move(files).take_error();
  if (files->empty()) return not_available(friend_label, name);
  return std::move(files->front());
}

// How a friend is named in messages: its nickname, else its peer id.
std::string friend_label(const config_manager::Config& config, const net::NodeId& id) {
  const std::string peer_id = id.to_string();
  for (const auto& entry : config.friends) {
    if (text::trim(entry.peer_id) == peer_id && !text::trim(entry.nickname).empty()) return text::trim(entry.nickname);
  }
  return peer_id;
}

Task<Result<std::vector<ModFile>>> inventory_exchange(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id,
                                                      std::string game) {
  auto connecting = endpoint->connect(id, std::string(INVENTORY_ALPN));
  auto connection = co_await std::move(connecting);
  if (!connection.ok()) co_return std::move(connection).take_error();
  auto request = exchange(connection.value(), protocol::list_request(game), LIST_REPLY_LIMIT);
  auto reply = co_await std::move(request);
  if (!reply.ok()) co_return std::move(reply).take_error();
  co_return parse_file_list(reply.value());
}

Task<Result<ModFile>> info_exchange(net::Connection connection, std::string game, std::string name, std::string label) {
  if (label.empty()) label = connection.remote_node_id().to_string();
  auto request = exchange(std::move(connection), protocol::info_request(game, name), INFO_REPLY_LIMIT);
  co_return first_record(co_await std::move(request), label, name);
}

Task<Result<ModFile>> remote_info_exchange(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id, std::string game,
                                           std::string name, std::string label) {
  auto connecting = endpoint->connect(id, std::string(INVENTORY_ALPN));
  auto connection = co_await std::move(connecting);
  if (!connection.ok()) co_return std::move(connection).take_error();
  auto request = info_exchange(connection.value(), std::move(game), std::move(name), std::move(label));
  co_return co_await std::move(request);
}

Task<Status> chat_exchange(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id, std::string payload) {
  auto connecting = endpoint->connect(id, std::string(CHAT_ALPN));
  auto connection = co_await std::move(connecting);
  if (!connection.ok()) co_return std::move(connection).take_error();
  auto stream = co_await connection->open_bi();
  if (!stream.ok()) co_return std::move(stream).take_error();
  if (auto written = co_await stream->write_all(payload); !written.ok()) co_return written;
  if (auto finished = co_await stream->finish(); !finished.ok()) co_return finished;
  // Received or stopped: either way the peer has dealt with the message.
  (void)co_await stream->stopped();
  co_return ok_status();
}

// ---- helpers of the commands

using NodeGuard = runtime::Slot<std::shared_ptr<Node>>::Guard;

std::shared_ptr<Node> node_of(NodeGuard& guard) {
  return guard->has_value() ? guard->value() : nullptr;
}

float percent(std::uint64_t part, std::uint64_t whole) {
  return static_cast<float>(part) / static_cast<float>(whole) * 100.0F;
}

// ---- the part file of a download

// The part file held open for the whole download; block tasks that outlive a
// failed command still write through it, so it closes with its last user.
class PartFile {
 public:
  explicit PartFile(file_io::File file) : file_(std::move(file)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // A download that succeeds closes the file itself and checks the result;
  // on every other path the download has already failed for its own reason.
  ~PartFile() { (void)close(); }

  std::intptr_t fd() const { return file_.handle(); }
  file_io::ErrorCode status(file_io::FileStatus& out) const { return file_io::status(file_, out); }
  Status close() {
    if (auto e = file_.close()) return Error{file_io::error_text(e)};
    return ok_status();
  }

 private:
  file_io::File file_;
};

struct OpenedPart {
  std::unique_ptr<PartFile> file;
  bool had_content = false;  // worth hashing for blocks already there
  bool created = false;      // by this download
};

// Opens (creating, never truncating) and sizes the part file, after checking
// that the mod folder's file system can take what the part file still lacks
// (sized part files are sparse here, but not on every file system, and the
// blocks fill them in any case). Only a regular file (links followed) is
// taken as the part file: a device or FIFO in its place is refused.
Result<OpenedPart> open_part_file(platform::Platform& platform, const std::string& folder, const std::string& path,
                                  std::uint64_t size) {
  file_io::FileStatus st;
  const bool present = file_io::status(path, st) == 0;
  if (present && !st.regular) return Error{file_scanner::NOT_A_REGULAR_FILE};
  const std::uint64_t held = present ? st.allocated : 0;
  if (size > held) {
    auto free = platform.free_space(folder);
    if (!free.ok()) return std::move(free).take_error();
    if (size - held > free.value()) {
      return Error{"[FS] Not enough free space: " + text::human_size(size - held) + " needed, " +
                   text::human_size(free.value()) + " free"};
    }
  }
  OpenedPart part;
  part.had_content = present && st.size > 0;
  file_io::File file;
  if (auto e = file_io::open(path, file_io::Mode::read_write_keep, file)) return Error{file_io::error_text(e)};
  part.created = !present;
  Status sized = ok_status();
  file_io::FileStatus opened;
  if (auto e = file_io::status(file, opened)) {
    sized = Error{file_io::error_text(e)};
  } else if (!opened.regular) {
    sized = Error{file_scanner::NOT_A_REGULAR_FILE};
  } else if (auto resized = file_io::resize(file, size)) {
    sized = Error{file_io::error_text(resized)};
  }
  if (!sized.ok()) {
    (void)file.close();
    if (part.created) (void)file_io::remove(path);
    return std::move(sized).take_error();
  }
  part.file = std::make_unique<PartFile>(std::move(file));
  return part;
}

// ---- what the page sees of a download: its id, its cancel flag, its bytes

struct DownloadTag {
  std::string id;
  transfers::CancelFlag cancel;
};

Error cancelled(const std::string& filename) {
  return Error{"[P2P] Download cancelled: " + filename};
}

// A part file that this download created is removed again when the download
// fails before any block went into it: a record of a huge size then leaves
// no huge file behind. One that was there before, or that holds blocks,
// stays for the next attempt.
class NewPartFile {
 public:
  NewPartFile(std::string path, bool created) : path_(std::move(path)), created_(created) {}
  NewPartFile(const NewPartFile&) = delete;
  NewPartFile& operator=(const NewPartFile&) = delete;
  ~NewPartFile() {
    if (created_ && !holds_blocks_()) (void)file_io::remove(path_);
  }
  // Tells how to learn, when the download ends, whether blocks went in.
  void watch(std::function<bool()> holds_blocks) { holds_blocks_ = std::move(holds_blocks); }
  // The part file is the download's result (or gone already): leave it.
  void keep() {
    created_ = false;
    holds_blocks_ = nullptr;
  }

 private:
  std::string path_;
  bool created_;
  std::function<bool()> holds_blocks_ = [] { return false; };
};

struct Download {
  Download(App& a, std::vector<net::Connection> s, std::string g, std::string f, std::unique_ptr<PartFile> p,
           std::uint64_t file_size, std::vector<bool> present, DownloadTag t)
      : app(a),
        sources(std::move(s)),
        game(std::move(g)),
        filename(std::move(f)),
        part(std::move(p)),
        size(file_size),
        total_blocks(present.size()),
        total_bytes(file_size),
        tag(std::move(t)),
        whole(file_size, std::move(present)) {}

  App& app;
  const std::vector<net::Connection> sources;
  const std::string game;
  // As the caller named the file: sent to the sources (which reduce it to
  // its last component) and shown in the progress event.
  const std::string filename;
  std::unique_ptr<PartFile> part;
  runtime::AsyncMutex part_mutex;
  std::atomic<std::uint64_t> done{0};
  // Blocks this download wrote into the part file.
  std::atomic<std::uint64_t> written{0};
  // The record's: every block must have exactly its length at its index.
  const std::uint64_t size;
  const std::uint64_t total_blocks;
  std::atomic<std::uint64_t> done_bytes{0};
  const std::uint64_t total_bytes;
  const DownloadTag tag;
  runtime::AsyncSemaphore permits{BLOCKS_IN_FLIGHT};
  // Taken under part_mutex as the blocks go in, so the end need not read the
  // whole part file again.
  file_scanner::InOrderFileHash whole;
};

// How one block task ended, for the command that waits for them in order.
struct BlockOutcome {
  Status status;
  runtime::AsyncSemaphore finished{0};
};

Task<Status> write_verified_block(Download& d, std::uint64_t index, const std::string& bytes) {
  auto guard = co_await d.part_mutex.lock();
  // On the blocking pool: the whole-file hash may read back blocks that were
  // in the part file before this one.
  auto write = [&d, file = d.part->fd(), index, &bytes]() -> Status {
    if (auto written = file_scanner::write_block_at(file, index, bytes); !written.ok()) return written;
    d.whole.add(file, index, bytes);
    return ok_status();
  };
  if (auto written = co_await runtime::run_blocking(d.app.runtime, std::move(write)); !written.ok()) co_return written;
  d.written.fetch_add(1);
  const std::uint64_t count = d.done.fetch_add(1) + 1;
  const std::uint64_t bytes_done = d.done_bytes.fetch_add(bytes.size()) + bytes.size();
  // Emitted under the file's lock, so one download's values only grow.
  d.app.events.emit("download-progress", Json{{"filename", d.filename},
                                              {"progress", percent(count, d.total_blocks)},
                                              {"download_id", d.tag.id},
                                              {"game", d.game},
                                              {"bytes_done", bytes_done},
                                              {"bytes_total", d.total_bytes}});
  co_return ok_status();
}

// The attempts at one block: its bytes once a source's reply matched the
// expected hash.
Task<Result<std::string>> fetch_verified_block(const Download& d, std::uint64_t index, const std::string& expected) {
  std::string last_error;
  const std::size_t n = d.sources.size();
  for (int attempt = 0; attempt < ATTEMPTS_PER_BLOCK; ++attempt) {
    if (d.tag.cancel->load()) co_return cancelled(d.filename);
    const std::size_t source = (index + static_cast<std::uint64_t>(attempt)) % n;
    auto request = fetch_block(d.sources[source], d.game, d.filename, index);
    auto bytes = co_await std::move(request);
    if (!bytes.ok()) {
      last_error =
          "[P2P] Block " + std::to_string(index) + " Error (Source " + std::to_string(source) + "): " + bytes.error();
      continue;
    }
    if (file_scanner::hash_bytes(bytes.value()) != expected) {
      last_error = "[P2P] Block " + std::to_string(index) + " hash mismatch (Source " + std::to_string(source) + ")";
      continue;
    }
    // Bytes that match a lying record's hash may still have another length
    // than the block's place in the file: written, they would move its end.
    const std::uint64_t length = file_scanner::block_length(d.size, index);
    if (bytes->size() != length) {
      last_error = "[P2P] Block " + std::to_string(index) + " length mismatch (Source " + std::to_string(source) +
                   "): " + std::to_string(bytes->size()) + " bytes, expected " + std::to_string(length);
      continue;
    }
    co_return bytes;
  }
  co_return Error{"[P2P] Block " + std::to_string(index) + " failed after swarm exhaustion: " + last_error};
}

Task<Status> fetch_one_block(std::shared_ptr<Download> d, std::uint64_t index, std::string expected) {
  auto permit = co_await d->permits.acquire();
  // Blocks in flight finish; the ones still waiting for a permit do not start.
  if (d->tag.cancel->load()) co_return cancelled(d->filename);
  // The block's pages in the part file are readied on the blocking pool
  // while its request is under way. The task waits for that job before it
  // writes and before it ends, so the job never outlives the open file.
  auto pages_ready = std::make_shared<runtime::AsyncSemaphore>(0);
  asio::post(d->app.runtime.blocking_pool(), [file = d->part->fd(), index, pages_ready] {
    file_scanner::prepare_block_pages(file, index);
    pages_ready->release();
  });
  auto fetching = fetch_verified_block(*d, index, expected);
  auto bytes = co_await std::move(fetching);
  (void)co_await pages_ready->acquire();
  if (!bytes.ok()) co_return std::move(bytes).take_error();
  co_return co_await write_verified_block(*d, index, bytes.value());
}

Task<void> run_block_task(std::shared_ptr<Download> d, std::uint64_t index, std::string expected,
                          std::shared_ptr<BlockOutcome> outcome) {
  try {
    auto task = fetch_one_block(std::move(d), index, std::move(expected));
    outcome->status = co_await std::move(task);
  } catch (const std::exception& e) {
    outcome->status = Error{std::string("[SYS] Block task failed: ") + e.what()};
  }
  outcome->finished.release();
}

// The blocks the download does not need to fetch. The part file's own
// matching blocks count first; a block that an older complete copy of the
// file already holds is copied into the part file (after checking the bytes
// read), so an update moves only its changed blocks over the network and the
// final check still sees every block in the part file.
struct LocalBlocks {
  std::vector<bool> present;
  std::uint64_t copied = 0;
};

LocalBlocks collect_local_blocks(const std::string& part_path, bool part_existed, const std::string& final_path,
                                 std::optional<std::vector<std::string>> complete_blocks, std::intptr_t part_fd,
                                 const std::vector<std::string>& wanted) {
  LocalBlocks local;
  local.present.assign(wanted.size(), false);
  if (part_existed) {
    auto part = file_scanner::scan_file(part_path, file_scanner::HashMode::WithBlocks);
    if (part.ok() && part->blocks) {
      for (std::size_t i = 0; i < wanted.size() && i < part->blocks->size(); ++i) {
        local.present[i] = (*part->blocks)[i] == wanted[i];
      }
    }
  }
  if (!complete_blocks) return local;
  for (std::size_t i = 0; i < wanted.size() && i < complete_blocks->size(); ++i) {
    if (local.present[i] || (*complete_blocks)[i] != wanted[i]) continue;
    auto bytes = file_scanner::read_block(final_path, i);
    if (!bytes.ok() || file_scanner::hash_bytes(bytes.value()) != wanted[i]) continue;
    file_scanner::prepare_block_pages(part_fd, i);
    if (!file_scanner::write_block_at(part_fd, i, bytes.value()).ok()) continue;
    local.present[i] = true;
    ++local.copied;
  }
  return local;
}

struct Sources {
  std::vector<net::Connection> connections;
  bool any_kept = false;  // some come from the node's idle sources
};

// With `use_idle`, a friend's connection kept from the last download is
// taken instead of a new one.
Task<Result<Sources>> connect_sources(Node& node, const std::vector<std::string>& peer_ids, bool use_idle) {
  Sources sources;
  const auto endpoint = node.endpoint();
  for (const auto& peer_id : peer_ids) {
    auto id = net::parse_node_id(peer_id);
    if (!id.ok()) continue;
    if (auto kept = use_idle ? node.take_idle_source(id.value()) : std::nullopt) {
      sources.connections.push_back(std::move(*kept));
      sources.any_kept = true;
      continue;
    }
    auto connecting = endpoint->connect(id.value(), std::string(INVENTORY_ALPN));
    auto connection = co_await std::move(connecting);
    if (connection.ok()) sources.connections.push_back(std::move(connection).value());
  }
  if (sources.connections.empty()) co_return Error{"[P2P] No active sources."};
  co_return sources;
}

Task<Status> download_locked(App& app, Node& node, std::vector<std::string> peer_ids, std::string game,
                             std::string filename, DownloadTag tag) {
  auto& platform = app.platform;
  auto game_check = [&platform] { return game_guard::is_game_running(platform); };
  if (co_await runtime::run_blocking(app.runtime, std::move(game_check))) {
    co_return Error{"[FS] Game running. Download blocked."};
  }

  auto connecting = connect_sources(node, peer_ids, true);
  auto sources = co_await std::move(connecting);
  if (!sources.ok()) co_return std::move(sources).take_error();
  if (tag.cancel->load()) co_return cancelled(filename);

  const auto config = co_await config_manager::load_config_async(app);
  auto label_of_first = [&config, &sources] {
    return friend_label(config, sources->connections.front().remote_node_id());
  };
  auto asking = fetch_file_info(sources->connections.front(), game, filename, label_of_first());
  auto record = co_await std::move(asking);
  if (!record.ok() && sources->any_kept) {
    // A kept connection may have lost its friend since the last download
    // without hearing of it: connect afresh, as if nothing had been kept.
    sources->connections.clear();
    auto reconnecting = connect_sources(node, peer_ids, false);
    sources = co_await std::move(reconnecting);
    if (!sources.ok()) co_return std::move(sources).take_error();
    auto asking_again = fetch_file_info(sources->connections.front(), game, filename, label_of_first());
    record = co_await std::move(asking_again);
  }
  if (!record.ok()) co_return std::move(record).take_error();
  if (auto shape = check_record(record.value()); !shape.ok()) co_return shape;
  if (tag.cancel->load()) co_return cancelled(filename);

  if (!protocol::is_game_key(game)) co_return Error{"[P2P] Unsupported game: " + game};
  const std::string folder = protocol::mod_folder(config, game);
  if (folder.empty()) co_return Error{"[CONFIG] Mod path for " + game + " is not set."};
  logger::info(app, "[P2P] Downloading " + filename + " for " + game + " to " + folder);

  const auto name = protocol::final_component(filename);
  if (!name) co_return Error{"[P2P] Invalid file name: " + filename};
  const std::string final_path = path_to_utf8(path_from_utf8(folder) / path_from_utf8(*name));
  const std::string part_path = final_path + ".part";

  auto open_job = [&platform, &folder, &part_path, &record] {
    return open_part_file(platform, folder, part_path, record->size);
  };
  auto opened = co_await runtime::run_blocking(app.runtime, std::move(open_job));
  if (!opened.ok()) co_return std::move(opened).take_error();
  NewPartFile new_part(part_path, opened->created);
  const bool part_existed = opened->had_content;
  const std::vector<std::string>& wanted = *record->blocks;

  // Only a complete copy may come from what is known about it; the part file
  // is always read, since this download (or a crashed one) wrote it.
  std::optional<std::vector<std::string>> complete_blocks;
  {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path_from_utf8(final_path), ec)) {
      auto lookup = local_files::file_info(app, folder, *name);
      auto complete = co_await std::move(lookup);
      if (complete.ok() && complete->name == *name) complete_blocks = complete->blocks;
    }
  }
  const std::intptr_t part_fd = opened->file->fd();
  auto collect = [&part_path, part_existed, &final_path, &complete_blocks, part_fd, &wanted] {
    return collect_local_blocks(part_path, part_existed, final_path, std::move(complete_blocks), part_fd, wanted);
  };
  const LocalBlocks local = co_await runtime::run_blocking(app.runtime, std::move(collect));
  if (local.copied > 0) {
    logger::info(
        app, "[P2P] " + std::to_string(local.copied) + " unchanged blocks of " + *name + " taken from the local copy");
  }

  auto download = std::make_shared<Download>(app, std::move(sources->connections), game, filename,
                                             std::move(opened->file), record->size, local.present, tag);
  new_part.watch([download, copied = local.copied] { return copied > 0 || download->written.load() > 0; });
  // What the part file holds, for the list of unfinished files; counted again
  // when the download stops short.
  auto remember_count = [&app, &game, &name, &download] {
    app.transfers.parts.record(game, *name, {download->done.load(), download->total_blocks, download->total_bytes});
  };
  std::vector<std::shared_ptr<BlockOutcome>> outcomes;
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (local.present[i]) {
      download->done.fetch_add(1);
      download->done_bytes.fetch_add(file_scanner::block_length(record->size, i));
      continue;
    }
    auto outcome = std::make_shared<BlockOutcome>();
    outcomes.push_back(outcome);
    asio::co_spawn(executor, run_block_task(download, i, wanted[i], outcome), asio::detached);
  }
  remember_count();
  for (auto& outcome : outcomes) {
    (void)co_await outcome->finished.acquire();
    if (!outcome->status.ok()) {
      remember_count();
      co_return outcome->status;
    }
  }

  // Every block is written. Whatever else touched the part file, only one of
  // exactly the record's size can become the file.
  file_io::FileStatus st;
  if (auto e = download->part->status(st)) co_return Error{file_io::error_text(e)};
  if (st.size != record->size) {
    co_return Error{"[FS] Part file size mismatch: " + std::to_string(st.size) + " bytes, expected " +
                    std::to_string(record->size)};
  }
  // The hash taken along the way covers the whole part file unless nothing
  // was fetched or it gave up; then the file is read.
  if (auto closed = download->part->close(); !closed.ok()) co_return closed;
  std::optional<std::string> whole_hash = download->whole.result();
  // The part file now holds the whole download, right or wrong.
  new_part.keep();
  // Every block task has ended: the sources carry no request any more.
  node.keep_idle_sources(download->sources);
  download.reset();
  if (!whole_hash) {
    auto hash_job = [&part_path] { return file_scanner::hash_file(part_path, false); };
    auto hashed = co_await runtime::run_blocking_result(app.runtime, std::move(hash_job));
    if (!hashed.ok()) co_return std::move(hashed).take_error();
    whole_hash = std::move(hashed->file_hash);
  }
  if (*whole_hash != record->hash) {
    std::error_code ignored;
    std::filesystem::remove(path_from_utf8(part_path), ignored);
    app.transfers.parts.forget(game, *name);
    co_return Error{"[FS] Final hash mismatch."};
  }
  if (auto e = file_io::rename_replace(part_path, final_path)) co_return Error{file_io::error_message(e)};
  app.transfers.parts.forget(game, *name);
  co_return ok_status();
}

}  // namespace

// ---- requests

Task<Result<std::vector<ModFile>>> fetch_inventory(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id,
                                                   std::string game) {
  auto task = inventory_exchange(std::move(endpoint), id, std::move(game));
  co_return co_await runtime::with_timeout(std::move(task), LIST_TIME_LIMIT);
}

Task<Result<ModFile>> fetch_file_info(net::Connection connection, std::string game, std::string name,
                                      std::string friend_label) {
  auto task = info_exchange(std::move(connection), std::move(game), std::move(name), std::move(friend_label));
  co_return co_await runtime::with_timeout(std::move(task), INFO_TIME_LIMIT);
}

Task<Result<ModFile>> fetch_remote_file_info(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id, std::string game,
                                             std::string name, std::string friend_label) {
  auto task = remote_info_exchange(std::move(endpoint), id, std::move(game), std::move(name), std::move(friend_label));
  co_return co_await runtime::with_timeout(std::move(task), INFO_TIME_LIMIT);
}

Task<Result<std::string>> fetch_block(net::Connection connection, std::string game, std::string name,
                                      std::uint64_t index) {
  auto task = exchange(std::move(connection), protocol::data_request(game, name, index), DATA_REPLY_LIMIT);
  co_return co_await runtime::with_timeout(std::move(task), DATA_TIME_LIMIT);
}

Task<Status> send_chat_message(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id, std::string nickname,
                               std::string message) {
  auto task = chat_exchange(std::move(endpoint), id, nickname + "|" + message);
  co_return co_await std::move(task);
}

Status check_record(const ModFile& record) {
  if (!record.blocks) return Error{"[P2P] Missing blocks"};
  const std::uint64_t expected = file_scanner::block_count(record.size);
  if (record.blocks->size() != expected) {
    return Error{"[P2P] Block list does not match the file size (" + std::to_string(record.blocks->size()) +
                 " blocks for " + std::to_string(record.size) + " bytes)"};
  }
  if (record.size > MAX_FILE_SIZE) return Error{"[P2P] Invalid file size: " + std::to_string(record.size)};
  return ok_status();
}

// ---- commands

namespace {

// Keeps a download's id registered for as long as the command runs.
class Registered {
 public:
  Registered(transfers::DownloadRegistry& registry, std::string id) : registry_(registry) {
    std::tie(tag_.id, tag_.cancel) = registry_.begin(std::move(id));
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered() { registry_.end(tag_.id, tag_.cancel); }
  const DownloadTag& tag() const { return tag_; }

 private:
  transfers::DownloadRegistry& registry_;
  DownloadTag tag_;
};

}  // namespace

Task<Status> download_p2p(App& app, std::vector<std::string> peer_ids, std::string game, std::string filename,
                          std::string download_id) {
  // Registered before the wait for the node, so that a download still queued
  // behind another can be cancelled too.
  const Registered registered(app.transfers.downloads, std::move(download_id));
  auto guard = co_await app.state.node->lock();
  auto node = node_of(guard);
  if (!node) co_return Error{kNodeNotInitialized};
  if (registered.tag().cancel->load()) co_return cancelled(filename);
  auto task = download_locked(app, *node, std::move(peer_ids), std::move(game), std::move(filename), registered.tag());
  co_return co_await std::move(task);
}

bool cancel_download(App& app, const std::string& download_id) {
  return app.transfers.downloads.cancel(download_id);
}

namespace {

Task<void> report_friend_inventory(App& app, std::shared_ptr<net::Endpoint> endpoint, net::NodeId id,
                                   std::string peer_id, std::string game) {
  auto request = fetch_inventory(std::move(endpoint), id, game);
  auto files = co_await std::move(request);
  if (!files.ok()) co_return;
  app.events.emit("peer-inventory-ready",
                  Json{{"game", game}, {"peer_id", peer_id}, {"files", file_scanner::to_json(files.value())}});
}

}  // namespace

Task<void> trigger_swarm_sync(App& app, std::string game) {
  auto guard = co_await app.state.node->lock();
  auto node = node_of(guard);
  if (!node) co_return;
  const auto config = co_await config_manager::load_config_async(app);
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& entry : config.friends) {
    auto id = net::parse_node_id(entry.peer_id);
    if (!id.ok()) continue;
    asio::co_spawn(executor, report_friend_inventory(app, node->endpoint(), id.value(), entry.peer_id, game),
                   asio::detached);
  }
}

Task<Result<std::vector<ModFile>>> sync_with_friend(App& app, std::string peer_id, std::string game) {
  auto guard = co_await app.state.node->lock();
  auto node = node_of(guard);
  if (!node) co_return Error{kNodeNotInitialized};
  auto id = net::parse_node_id(peer_id);
  if (!id.ok()) co_return Error{"[P2P] Invalid ID: " + id.error()};
  auto request = fetch_inventory(node->endpoint(), id.value(), std::move(game));
  auto files = co_await std::move(request);
  if (!files.ok()) co_return Error{"[P2P] Fetch failed: " + files.error()};
  co_return files;
}

Task<Result<float>> get_file_delta(App& app, std::string peer_id, std::string game, std::string filename) {
  auto guard = co_await app.state.node->lock();
  auto node = node_of(guard);
  if (!node) co_return Error{kNodeNotInitialized};
  auto id = net::parse_node_id(peer_id);
  if (!id.ok()) co_return Error{"[P2P] Invalid ID: " + id.error()};
  const auto config = co_await config_manager::load_config_async(app);
  auto request = fetch_remote_file_info(node->endpoint(), id.value(), game, filename, friend_label(config, id.value()));
  auto remote = co_await std::move(request);
  if (!remote.ok()) co_return std::move(remote).take_error();
  if (!remote->blocks) co_return Error{"[P2P] Remote lacks blocks"};
  const std::string folder = game == "ATS" ? config.ats_path : config.ets2_path;
  std::vector<std::string> local;
  if (const auto name = protocol::final_component(filename)) {
    auto lookup = local_files::file_info(app, folder, *name);
    auto record = co_await std::move(lookup);
    if (record.ok() && record->blocks) local = std::move(*record->blocks);
  }
  const auto& blocks = *remote->blocks;
  if (blocks.empty()) co_return 100.0F;
  std::uint64_t matches = 0;
  for (std::size_t i = 0; i < blocks.size() && i < local.size(); ++i) {
    if (local[i] == blocks[i]) ++matches;
  }
  co_return percent(matches, blocks.size());
}

Task<Status> send_chat(App& app, std::string peer_id, std::string nickname, std::string message) {
  auto guard = co_await app.state.node->lock();
  auto node = node_of(guard);
  if (!node) co_return Error{kNodeNotInitialized};
  auto id = net::parse_node_id(peer_id);
  if (!id.ok()) co_return Error{"[P2P] Invalid ID: " + id.error()};
  // Stored before sending: a message that cannot be delivered stays in the
  // history all the same.
  const chat_history::ChatPayload record{"YO|" + nickname, message, text::local_time_hms(), peer_id};
  auto append = [&app, &record] { return chat_history::append(app, record).ok(); };
  (void)co_await runtime::run_blocking(app.runtime, std::move(append));
  auto task = send_chat_message(node->endpoint(), id.value(), std::move(nickname), std::move(message));
  co_return co_await runtime::with_timeout(std::move(task), CHAT_TIME_LIMIT);
}

}  // namespace kalvreth::p2p::client
