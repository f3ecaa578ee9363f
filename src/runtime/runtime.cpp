// The async runtime: see runtime.hpp.
#include "runtime/runtime.hpp"

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kalvreth::runtime {

void keep_block_buffers_mapped() {
#if defined(__GLIBC__)
  // Allocations below 32 MiB (the largest threshold glibc takes) come from
  // the heap instead of a mapping of their own, and up to 256 MiB of freed
  // heap stays with the process. Setting either also stops glibc from moving
  // the thresholds by itself.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : workers_(workers), blocking_(blocking_threads) {}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[SYS] Background task failed: %s\n", ex.what());
    }
  });
}

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

std::string timeout_message(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return "Timed out after " + std::to_string(ms / 1000) + " s";
  return "Timed out after " + std::to_string(ms) + " ms";
}

}  // namespace kalvreth::runtime
