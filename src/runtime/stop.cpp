// The process-wide stop request: see stop.hpp.
#include "runtime/stop.hpp"

#include <atomic>

namespace kalvreth::runtime {
namespace {

// Only a flag: what a job gives up is its own business, so no ordering with
// other memory is needed.
std::atomic<bool> g_stop_requested{false};

}  // namespace

void request_stop() {
  g_stop_requested.store(true, std::memory_order_relaxed);
}

bool stop_requested() {
  return g_stop_requested.load(std::memory_order_relaxed);
}

void clear_stop_request() {
  g_stop_requested.store(false, std::memory_order_relaxed);
}

}  // namespace kalvreth::runtime
