// The configuration store: the user's settings in one JSON file, and where all
// of the program's own files live (configuration, identity key, engine log,
// chat histories).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::config_manager {

inline constexpr std::string_view APP_IDENTIFIER = "com.quarvelund.kalvreth";
inline constexpr std::string_view CONFIG_FILE_NAME = "kalvreth_config.json";
inline constexpr std::string_view BACKUP_FILE_NAME = "kalvreth_config.bak";
inline constexpr std::string_view TEMP_FILE_NAME = "kalvreth_config.tmp";
inline constexpr std::string_view PORTABLE_MARKER = "portable.txt";

struct Friend {
  std::string nickname;
  std::string peer_id;
  bool operator==(const Friend&) const = default;
};

struct Config {
  std::string local_peer_id;
  std::string ats_path;
  std::string ets2_path;
  std::vector<Friend> friends;
  std::vector<Friend> blacklist;
  std::vector<std::string> ignored_files;
  bool friends_only = true;
  std::string language = "es";
  // Optional network keys, written back only when the file had them (absent
  // and empty mean different things):
  // "dht_bootstrap_nodes": "host:port" routers; absent: the product default
  // (the public mainline routers); empty: no DHT.
  std::optional<std::vector<std::string>> dht_bootstrap_nodes;
  // "relay_servers": "<relay node id>@host:port"; absent or empty: none.
  std::optional<std::vector<std::string>> relay_servers;
  // "relay_for_friends": whether this node relays for its friends; absent: true.
  std::optional<bool> relay_for_friends;
  // Keys this version does not know, kept as they are.
  Json other_keys = Json::object();
  bool operator==(const Config&) const = default;
};

Json to_json(const Config& c);
// Strict reader: the six list and path keys are required, friends_only and
// language default to true and "es", the network keys are optional, unknown
// keys are kept in other_keys (and written back by to_json). The error is the
// reader's message ("missing field `ats_path`", ...).
Result<Config> config_from_json(const Json& j);
// The file text: pretty JSON, two-space indent, no final line break.
std::string serialise(const Config& c);
Result<Config> parse(std::string_view text);

// The folder that holds every file of the program. Does not create it.
std::filesystem::path config_dir(App& app);
// The "chats" folder inside it, created with missing parents when absent
// (a failure to create is ignored).
std::filesystem::path chats_dir(App& app);

// Creates `dir` for the owner alone (0700) when it is missing; parents that
// are missing too get the system's usual mode. Failures are ignored: the
// write that follows reports them.
void create_private_folder(const std::filesystem::path& dir);

// Run once at start: the configuration folder holds the friend list, the
// identity key, the log and the chat histories, so no other local user may
// read it. A missing folder is created 0700; an existing one is tightened to
// 0700 when it is the per-user application-data folder (in portable mode or
// with a folder given on the command line it may be shared with other
// things, so only our own files in it are tightened). The configuration file
// with its backup and temporary siblings, the log, the hash cache file and
// the "chats" folder are tightened to owner-only wherever they are. Links are
// never followed. Nothing is reported: each step is best effort.
void protect_config_folder(App& app);

// Game folders found on this machine (only those that exist), as text.
struct GameFolders {
  std::string ats;
  std::string ets2;
};
GameFolders discover_game_folders(App& app);

// Never fails; may create or rewrite the configuration file.
Config load_config(App& app);
// The same load on the blocking pool, for tasks on the async workers.
runtime::Task<Config> load_config_async(App& app);
// Error: the system's text of the failing write or rename; the old file is
// then unchanged.
Status save_config(App& app, const Config& config);

// Deletes the chat history of every peer that is neither a friend nor
// blacklisted in `config` (compared exactly, as given).
void prune_chat_histories(App& app, const Config& config);

}  // namespace kalvreth::config_manager
