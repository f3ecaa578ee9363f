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

}  // namespace kalvreth::p2p::local_files
