// Integrity checks and the background repair of ".part" files: see
// integrity_manager.hpp.
#include "services/integrity_manager.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "net/connection.hpp"
#include "net/identity.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/file_scanner.hpp"
#include "services/game_guard.hpp"
#include "services/inventory_manager.hpp"
#include "services/p2p/client.hpp"
#include "services/p2p/node.hpp"

namespace kalvreth::integrity_manager {

namespace {

using file_scanner::ModFile;
using runtime::Task;

constexpr std::string_view kPartExtension = ".part";

// ---- finding the ".part" files

// The final names of the ".part" files in `folder`, in listing order: regular
// files whose extension is exactly "part" (lower case) and whose name without
// it is non-empty valid UTF-8. A folder that cannot be listed has none.
std::vector<std::string> list_part_files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(path_from_utf8(folder), ec);
  if (ec) return names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::filesystem::path& path = it->path();
    if (path_to_utf8(path.extension()) != kPartExtension) continue;
    std::string stem = path_to_utf8(path.stem());
    if (stem.empty() || !text::is_valid_utf8(stem)) continue;
    names.push_back(std::move(stem));
  }
  return names;
}

// ---- repairing one file

struct Source {
  net::Connection connection;
  ModFile record;
};

// What the block fetches of one file share. They all ask the first source.
struct Repair {
  Repair(App& a, net::Connection c, std::string g, std::string n, std::string p, std::uint64_t file_size,
         std::chrono::steady_clock::duration pause)
      : app(a),
        connection(std::move(c)),
        game(std::move(g)),
        name(std::move(n)),
        part_path(std::move(p)),
        size(file_size),
        pause_after_write(pause) {}

  App& app;
  const net::Connection connection;
  const std::string game;
  const std::string name;
  const std::string part_path;
  // The reference record's: every block must have exactly its length.
  const std::uint64_t size;
  const std::chrono::steady_clock::duration pause_after_write;
  runtime::AsyncSemaphore limiter{REPAIR_FETCH_PERMITS};
};

// Signals the waiting repair when a block fetch ends, however it ends.
class FetchEnded {
 public:
  explicit FetchEnded(std::shared_ptr<runtime::AsyncSemaphore> signal) : signal_(std::move(signal)) {}
  FetchEnded(const FetchEnded&) = delete;
  FetchEnded& operator=(const FetchEnded&) = delete;
  ~FetchEnded() { signal_->release(); }

 private:
  std::shared_ptr<runtime::AsyncSemaphore> signal_;
};

// One missing block: fetched once, written only when its hash is right. A
// block that fails stays missing until a later pass.
Task<void> fetch_missing_block(std::shared_ptr<Repair> repair, std::uint64_t index, std::string expected,
                               std::shared_ptr<runtime::AsyncSemaphore> ended) {
  const FetchEnded signal(std::move(ended));
  auto permit = co_await repair->limiter.acquire();
  if (!permit) co_return;
  auto request = p2p::client::fetch_block(repair->connection, repair->game, repair->name, index);
  auto bytes = co_await std::move(request);
  if (!bytes.ok()) co_return;
  if (file_scanner::hash_bytes(bytes.value()) != expected) co_return;
  // Even with the right hash, a block of another length than its place
  // would move the end of the file.
  if (bytes->size() != file_scanner::block_length(repair->size, index)) co_return;
  const std::string& path = repair->part_path;
  const std::string& data = bytes.value();
  auto write = [&path, index, &data] { return file_scanner::write_block(path, index, data); };
  const Status written = co_await runtime::run_blocking_result(repair->app.runtime, std::move(write));
  if (!written.ok()) co_return;
  // The permit stays taken for the pause, so writes reach the disk spaced out.
  co_await runtime::sleep_for(repair->pause_after_write);
}

// The friends that have the file, in the order of the configuration, each
// with its open connection. Every friend is asked.
Task<std::vector<Source>> find_sources(App& app, net::Endpoint& endpoint, const std::string& game,
                                       const std::string& name) {
  std::vector<Source> sources;
  const auto config = co_await config_manager::load_config_async(app);
  for (const auto& entry : config.friends) {
    auto id = net::parse_node_id(entry.peer_id);
    if (!id.ok()) continue;
    auto connecting = endpoint.connect(id.value(), std::string(p2p::INVENTORY_ALPN));
    auto connection = co_await runtime::with_timeout(std::move(connecting), REPAIR_CONNECT_LIMIT);
    if (!connection.ok()) continue;
    auto asking = p2p::client::fetch_file_info(connection.value(), game, name);
    auto record = co_await std::move(asking);
    if (!record.ok()) continue;
    sources.push_back(Source{std::move(connection).value(), std::move(record).value()});
  }
  co_return sources;
}

// The ascending indices of the reference blocks that `local` lacks or holds
// with another hash.
std::vector<std::uint64_t> missing_blocks(const std::vector<std::string>& reference,
                                          const std::vector<std::string>& local) {
  std::vector<std::uint64_t> missing;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (i >= local.size() || local[i] != reference[i]) missing.push_back(i);
  }
  return missing;
}

// Starts one fetch per missing block and waits for all of them, in the order
// they were started.
Task<void> fetch_missing_blocks(std::shared_ptr<Repair> repair, const std::vector<std::string>& reference,
                                const std::vector<std::uint64_t>& missing) {
  std::vector<std::shared_ptr<runtime::AsyncSemaphore>> ended;
  ended.reserve(missing.size());
  for (const std::uint64_t index : missing) {
    auto signal = std::make_shared<runtime::AsyncSemaphore>(0);
    ended.push_back(signal);
    repair->app.runtime.spawn(fetch_missing_block(repair, index, reference[index], std::move(signal)));
  }
  for (auto& signal : ended) (void)co_await signal->acquire();
}

// Moves the verified file to its final name, replacing an older copy.
Task<bool> move_into_place(const std::string& part_path, const std::string& final_path,
                           std::chrono::steady_clock::duration pause_after_failure) {
  for (int attempt = 0; attempt < RENAME_ATTEMPTS; ++attempt) {
    if (file_io::rename_replace(part_path, final_path) == 0) co_return true;
    co_await runtime::sleep_for(pause_after_failure);
  }
  co_return false;
}

// Once a repair has been announced, it ends either "finished" or with this
// event and the reason, so that the interface never waits for it forever.
void report_failed_repair(App& app, const std::string& name, const std::string& reason) {
  app.events.emit("integrity-repair-failed", Json{{"name", name}, {"error", reason}});
}

Task<void> repair_with_node(App& app, p2p::Node& node, const std::string& game, const std::string& folder,
                            const std::string& name, const IntegrityTimings& timings) {
  auto finding = find_sources(app, *node.endpoint(), game, name);
  std::vector<Source> sources = co_await std::move(finding);
  if (sources.empty()) co_return;
  app.events.emit("integrity-repair-start", Json(name));

  const ModFile& reference = sources.front().record;
  // Nothing may be written from a record without a usable block list: a list
  // shorter or longer than the file would leave blocks unfetched or write past
  // its end.
  if (auto shape = p2p::client::check_record(reference); !shape.ok()) {
    report_failed_repair(app, name, shape.error());
    co_return;
  }
  const std::vector<std::string>& reference_blocks = *reference.blocks;

  const std::string final_path = path_to_utf8(path_from_utf8(folder) / path_from_utf8(name));
  const std::string part_path = final_path + std::string(kPartExtension);

  // Always the ".part" file's own bytes: a complete file of the same name, or
  // hashes remembered from earlier, say nothing about what the part holds.
  auto scan_part = [&part_path]() -> std::vector<std::string> {
    auto scanned = file_scanner::scan_file(part_path, file_scanner::HashMode::WithBlocks);
    if (!scanned.ok() || !scanned->blocks) return {};
    return std::move(*scanned->blocks);
  };
  const std::vector<std::string> local = co_await runtime::run_blocking(app.runtime, std::move(scan_part));

  const std::vector<std::uint64_t> missing = missing_blocks(reference_blocks, local);
  app.transfers.parts.record(game, name,
                             {reference_blocks.size() - missing.size(), reference_blocks.size(), reference.size});
  if (!missing.empty()) {
    auto repair = std::make_shared<Repair>(app, sources.front().connection, game, name, part_path, reference.size,
                                           timings.pause_after_write);
    auto fetching = fetch_missing_blocks(std::move(repair), reference_blocks, missing);
    co_await std::move(fetching);
  }

  // Only a part file of exactly the record's size may become the file; one
  // of another size cannot have the record's hash and fails as a mismatch.
  auto hash_part = [&part_path, size = reference.size]() -> Result<file_scanner::FileHashes> {
    std::error_code ec;
    const auto on_disk = std::filesystem::file_size(path_from_utf8(part_path), ec);
    if (ec || on_disk != size) {
      return Error{"[FS] Final hash mismatch."};
    }
    return file_scanner::hash_file(part_path, false);
  };
  auto hashed = co_await runtime::run_blocking_result(app.runtime, std::move(hash_part));
  // A mismatch leaves the part file for a later pass.
  if (!hashed.ok()) {
    report_failed_repair(app, name, hashed.error());
    co_return;
  }
  if (hashed->file_hash != reference.hash) {
    report_failed_repair(app, name, "[FS] Final hash mismatch.");
    co_return;
  }

  auto moving = move_into_place(part_path, final_path, timings.pause_after_failed_rename);
  if (!co_await std::move(moving)) {
    report_failed_repair(app, name, "[FS] Could not move " + name + " into place");
    co_return;
  }
  app.transfers.parts.forget(game, name);
  co_await inventory_manager::update_caches(app);
  app.events.emit("integrity-repair-finished", Json(name));
}

// The node slot stays locked for the whole repair, so downloads, chat and the
// heartbeat wait for it and never see a half-repaired file.
Task<void> repair_file(App& app, const std::string& game, const std::string& folder, const std::string& name,
                       const IntegrityTimings& timings) {
  auto guard = co_await app.state.node->lock();
  const std::shared_ptr<p2p::Node> node = guard->has_value() ? guard->value() : nullptr;
  if (!node) co_return;
  auto repairing = repair_with_node(app, *node, game, folder, name, timings);
  co_await std::move(repairing);
}

}  // namespace

runtime::Task<Result<bool>> verify_file_hash(App& app, std::string path, std::string expected_hash) {
  auto job = [path, expected_hash]() -> Result<bool> {
    auto scanned = file_scanner::scan_file(path, file_scanner::HashMode::FileOnly);
    if (!scanned.ok()) return std::move(scanned).take_error();
    return scanned->hash == expected_hash;
  };
  co_return co_await runtime::run_blocking_result(app.runtime, std::move(job));
}

std::vector<PartialFile> list_partial_files(App& app, const std::string& game, const std::string& folder) {
  std::vector<PartialFile> files;
  if (folder.empty()) return files;
  for (auto& name : list_part_files(folder)) {
    const std::filesystem::path path = path_from_utf8(folder) / path_from_utf8(name + std::string(kPartExtension));
    file_io::FileStatus st;
    if (file_io::status(path, st) != 0) continue;
    PartialFile file;
    file.name = std::move(name);
    file.size = st.size;
#ifndef _WIN32
    // Downloads size their part file at once and fill it block by block, so
    // the space the file takes on disk tells roughly how much is there (a
    // sized file is sparse here; on Windows it is not, and this says nothing).
    file.bytes_present = std::min(st.allocated, file.size);
#endif
    if (auto count = app.transfers.parts.find(game, file.name); count && count->size == file.size) {
      file.good_blocks = count->good_blocks;
      file.total_blocks = count->total_blocks;
    }
    files.push_back(std::move(file));
  }
  return files;
}

Json to_json(const PartialFile& file) {
  Json out = Json::object();
  out["name"] = file.name;
  out["size"] = file.size;
  out["bytes_present"] = file.bytes_present ? Json(*file.bytes_present) : Json(nullptr);
  out["good_blocks"] = file.good_blocks ? Json(*file.good_blocks) : Json(nullptr);
  out["total_blocks"] = file.total_blocks ? Json(*file.total_blocks) : Json(nullptr);
  return out;
}

runtime::Task<void> run_integrity_pass(App& app, IntegrityTimings timings) {
  const auto config = co_await config_manager::load_config_async(app);
  if (config.friends.empty()) co_return;
  const std::pair<std::string, std::string> games[] = {{"ATS", config.ats_path}, {"ETS2", config.ets2_path}};
  for (const auto& [game, folder] : games) {
    if (folder.empty()) continue;
    auto list = [&folder] { return list_part_files(folder); };
    const std::vector<std::string> names = co_await runtime::run_blocking(app.runtime, std::move(list));
    // One file after another, never in parallel.
    for (const auto& name : names) {
      co_await runtime::sleep_for(timings.pause_before_file);
      auto repairing = repair_file(app, game, folder, name, timings);
      co_await std::move(repairing);
    }
  }
}

runtime::Task<bool> run_scheduled_pass(App& app, IntegrityTimings timings) {
  auto& platform = app.platform;
  auto game_check = [&platform] { return game_guard::is_game_running(platform); };
  // A running game holds its mod archives open: leave the folders alone.
  if (co_await runtime::run_blocking(app.runtime, std::move(game_check))) co_return false;
  auto pass = run_integrity_pass(app, timings);
  co_await std::move(pass);
  co_return true;
}

runtime::Task<void> run_integrity_loop(App& app, IntegrityTimings timings) {
  for (;;) {
    co_await runtime::sleep_for(timings.period);
    auto scheduled = run_scheduled_pass(app, timings);
    (void)co_await std::move(scheduled);
  }
}

}  // namespace kalvreth::integrity_manager
