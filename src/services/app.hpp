// The application handle that every service and command receives: the
// runtime, the platform, the event emitter, where the configuration folder is,
// the shared state slots, the inventory caches and the hash cache. One per
// running program (tests build their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "services/events.hpp"
#include "services/hash_cache.hpp"
#include "services/inventory_caches.hpp"
#include "services/transfers.hpp"

namespace kalvreth {

namespace p2p {
class Node;
}
class DirectoryWatcher;

// The two shared slots. Each is an optional value behind a FIFO async mutex
// behind a shared pointer, so tasks can keep their own copy of the slot.
struct AppState {
  std::shared_ptr<runtime::Slot<std::shared_ptr<p2p::Node>>> node =
      std::make_shared<runtime::Slot<std::shared_ptr<p2p::Node>>>();
  std::shared_ptr<runtime::Slot<std::shared_ptr<DirectoryWatcher>>> watcher =
      std::make_shared<runtime::Slot<std::shared_ptr<DirectoryWatcher>>>();
};

struct App {
  App(runtime::Runtime& rt, platform::Platform& pf) : runtime(rt), platform(pf) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  runtime::Runtime& runtime;
  platform::Platform& platform;
  EventHub events;
  // When set, the configuration folder is exactly this folder (the headless
  // program's --config-dir); otherwise the portable / per-user rules apply.
  std::optional<std::filesystem::path> fixed_config_dir;
  AppState state;
  // Network settings from the command line (kalvreth-node's --dht-bootstrap
  // and --relay); each replaces its configuration key when set, an empty
  // list included.
  struct NetworkFlags {
    std::optional<std::vector<std::string>> dht_bootstrap_nodes;
    std::optional<std::vector<std::string>> relay_servers;
  } network_flags;
  // The DHT bootstrap list when neither a flag nor the configuration names
  // one; nullopt: the product's (p2p::DEFAULT_DHT_BOOTSTRAP, the public
  // mainline routers). Tests make it empty, so that no test reaches out.
  std::optional<std::vector<std::string>> default_dht_bootstrap;
  InventoryCaches inventory;
  // Hashes of unchanged mod files, loaded from the configuration folder on first use.
  kalvreth::hash_cache::HashCache hash_cache;
  // The close hook runs once, whichever gets there first: the window, a stop
  // signal or the stop deadline (lib::on_close_requested).
  std::once_flag close_hook_once;
  // Cancel flags of running downloads and good-block counts of part files.
  transfers::Transfers transfers;
  // The UDP port the running node is bound to, 0 before it has started. Kept
  // outside the node slot so that the port check never waits behind a download.
  std::atomic<std::uint16_t> node_port{0};
  // Received chat messages are announced and stored in the order they came
  // in: a later message's history append never overtakes an earlier one's.
  runtime::AsyncMutex chat_arrivals;
  // Hashes of part files (and other files the hash cache does not keep) that
  // stand still, in memory only: what INFO answers for them.
  kalvreth::hash_cache::FileHashMemo hash_memo;
  // Peers' INFO requests that must read a file (a part file whose download
  // goes on, a file not hashed before), at one time for the whole program.
  // Each reads up to a whole file on two cores; one at a time leaves the
  // node's other work (LIST answers, configuration reads on the blocking
  // pool) a core and the rest of the pool, whatever the number of requests.
  runtime::AsyncSemaphore info_reads{1};
};

}  // namespace kalvreth
