// Integrity of finished downloads: verify_file_hash re-reads a file and
// compares its hash with the expected one.
#pragma once

#include <string>

#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::integrity_manager {

// Hashes the file's bytes (never a cached value) and compares exactly,
// case-sensitively. Error: the text of a missing or unreadable file.
runtime::Task<Result<bool>> verify_file_hash(App& app, std::string path, std::string expected_hash);

}  // namespace kalvreth::integrity_manager
