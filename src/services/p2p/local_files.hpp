// The peer protocols' view of this node's own mod files: the single-file
// record that INFO answers, that the delta and the downloader compare
// against. Runs on the blocking pool.
#pragma once

#include <stop_token>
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

// The record INFO answers: as file_info, but a file unchanged since it was
// last read (a part file included) is answered from memory at once, and
// reading waits for one of `read_permits` (App::info_reads). Cancelling the
// task ends that wait; once `stop` is requested (the requester has gone) the
// reading stops at the next block, with an error.
runtime::Task<Result<file_scanner::ModFile>> info_record(App& app, runtime::AsyncSemaphore& read_permits,
                                                         std::string folder, std::string name, std::stop_token stop);

}  // namespace kalvreth::p2p::local_files
