// This node's own mod files as the peer protocols see them: see local_files.hpp.
#include "services/p2p/local_files.hpp"

#include <utility>

#include "services/app.hpp"
#include "services/hash_cache.hpp"

namespace kalvreth::p2p::local_files {

runtime::Task<Result<file_scanner::ModFile>> file_info(App& app, std::string folder, std::string name) {
  // A complete file unchanged since it was last hashed is answered from the
  // hash cache; part files are always read.
  auto job = [&app, &folder, &name] {
    return hash_cache::file_info(app, folder, name, file_scanner::HashMode::WithBlocks);
  };
  co_return co_await runtime::run_blocking_result(app.runtime, std::move(job));
}

runtime::Task<Result<file_scanner::ModFile>> info_record(App& app, runtime::AsyncSemaphore& read_permits,
                                                         std::string folder, std::string name, std::stop_token stop) {
  auto known_job = [&app, &folder, &name] { return hash_cache::known_file_info(app, folder, name); };
  auto known = co_await runtime::run_blocking(app.runtime, std::move(known_job));
  if (known) co_return std::move(*known);
  auto permit = co_await read_permits.acquire();
  if (!permit) co_return Error{"[P2P] Node stopped"};
  if (stop.stop_requested()) co_return Error{file_scanner::HASHING_STOPPED};
  // Whoever held the permit before may have read this very file.
  auto read_job = [&app, &folder, &name, &stop] { return hash_cache::read_file_info(app, folder, name, stop); };
  co_return co_await runtime::run_blocking_result(app.runtime, std::move(read_job));
}

}  // namespace kalvreth::p2p::local_files
