// Integrity checks: see integrity_manager.hpp.
#include "services/integrity_manager.hpp"

#include "services/app.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth::integrity_manager {

runtime::Task<Result<bool>> verify_file_hash(App& app, std::string path, std::string expected_hash) {
  auto job = [path, expected_hash]() -> Result<bool> {
    auto scanned = file_scanner::scan_file(path, file_scanner::HashMode::FileOnly);
    if (!scanned.ok()) return std::move(scanned).take_error();
    return scanned->hash == expected_hash;
  };
  co_return co_await runtime::run_blocking_result(app.runtime, std::move(job));
}

}  // namespace kalvreth::integrity_manager
