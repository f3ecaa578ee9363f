// This node's own mod files as the peer protocols see them: see local_files.hpp.
#include "services/p2p/local_files.hpp"

#include <utility>

#include "services/app.hpp"

namespace kalvreth::p2p::local_files {

runtime::Task<Result<file_scanner::ModFile>> file_info(App& app, std::string folder, std::string name) {
  auto job = [&folder, &name] {
    return file_scanner::file_info(folder, name, file_scanner::HashMode::WithBlocks);
  };
  co_return co_await runtime::run_blocking_result(app.runtime, std::move(job));
}

}  // namespace kalvreth::p2p::local_files
