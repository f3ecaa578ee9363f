// The peer protocols' view of this node's own mod files: the single-file
// record that INFO answers, that the delta and the downloader compare
// against. Runs on the blocking pool.
#pragma once

#include <string>

#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::p2p::local_files {

// The record of `name` in `folder` with the file hash and every block hash:
// the complete file when it exists (from the hash cache when unchanged), else
// its part file (always read).
runtime::Task<Result<file_scanner::ModFile>> file_info(App& app, std::string folder, std::string name);

}  // namespace kalvreth::p2p::local_files
