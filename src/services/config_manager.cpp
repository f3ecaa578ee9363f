// The configuration store: see config_manager.hpp.
#include "services/config_manager.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/utf8_path.hpp"
#include "services/app.hpp"
#include "services/hash_cache.hpp"
#include "services/logger.hpp"

namespace kalvreth::config_manager {
namespace fs = std::filesystem;
namespace {

// Saves all write the one temporary file name: two at the same moment would
// interfere, so steps from serialising to the rename run one at a time.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

using json_read::missing_field;
using json_read::string_field;

// Reads a required list of friends. The first entry that is not an object, or lacks a usable
// nickname or peer id, fails the whole list rather than being skipped.
Result<std::vector<Friend>> friend_list(const Json& obj, const std::string& key) {
  if (!obj.contains(key)) return Error{missing_field(key)};
  const Json& v = obj.at(key);
  if (!v.is_array()) return Error{"invalid type: " + json_read::describe(v) + ", expected a sequence"};
  std::vector<Friend> out;
  for (const Json& item : v) {
    if (!item.is_object()) return Error{"invalid type: " + json_read::describe(item) + ", expected struct Friend"};
    auto nickname = string_field(item, "nickname");
    if (!nickname.ok()) return std::move(nickname).take_error();
    auto peer_id = string_field(item, "peer_id");
    if (!peer_id.ok()) return std::move(peer_id).take_error();
    out.push_back(Friend{std::move(nickname).value(), std::move(peer_id).value()});
  }
  return out;
}

Json friends_to_json(const std::vector<Friend>& list) {
  Json arr = Json::array();
  for (const auto& f : list) {
    Json o = Json::object();
    o["nickname"] = f.nickname;
    o["peer_id"] = f.peer_id;
    arr.push_back(std::move(o));
  }
  return arr;
}

// Bytes that are not valid UTF-8 are replaced, so the result is always valid text for the
// settings.
std::string path_text(const fs::path& p) {
  return text::utf8_lossy(path_to_utf8(p));
}

// Looks for "<root>/<game_name>/mod" and returns the first that is a folder, or an empty string.
// The documents folder is tried before the extra roots, so it wins when both hold the game.
std::string find_game_folder(App& app, std::string_view game_name) {
  std::vector<fs::path> roots;
  if (auto docs = app.platform.documents()) roots.push_back(*docs);
  for (auto& r : app.platform.extra_game_data_roots()) roots.push_back(r);
  for (const auto& root : roots) {
    const fs::path candidate = root / std::string(game_name) / "mod";
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return path_text(candidate);
  }
  return {};
}

// The settings used when no usable file text exists: the member defaults plus the game folders
// found on this machine.
Config loaded_default(App& app) {
  Config c;
  const GameFolders found = discover_game_folders(app);
  c.ats_path = found.ats;
  c.ets2_path = found.ets2;
  return c;
}

}  // namespace

Json to_json(const Config& c) {
  Json j = Json::object();
  j["local_peer_id"] = c.local_peer_id;
  j["ats_path"] = c.ats_path;
  j["ets2_path"] = c.ets2_path;
  j["friends"] = friends_to_json(c.friends);
  j["blacklist"] = friends_to_json(c.blacklist);
  j["ignored_files"] = c.ignored_files;
  j["friends_only"] = c.friends_only;
  j["language"] = c.language;
  // An unset key is left out, while an empty list is written as an empty list, so the difference
  // survives a save and a reload.
  if (c.dht_bootstrap_nodes) j["dht_bootstrap_nodes"] = *c.dht_bootstrap_nodes;
  if (c.relay_servers) j["relay_servers"] = *c.relay_servers;
  if (c.relay_for_friends) j["relay_for_friends"] = *c.relay_for_friends;
  // Kept keys are added last and only where the name is still free. A "relay_servers" value of the
  // wrong type goes back unchanged while the typed member is unset, and gives way once that member
  // has a list.
  if (c.other_keys.is_object()) {
    for (const auto& [key, value] : c.other_keys.items())
      if (!j.contains(key)) j[key] = value;
  }
  return j;
}

// Reads the required keys first and stops at the first error, so the message names one problem
// even when there are several. No partly filled Config is returned.
Result<Config> config_from_json(const Json& j) {
  if (!j.is_object()) return Error{"invalid type: " + json_read::describe(j) + ", expected struct Config"};
  Config c;
  auto local = string_field(j, "local_peer_id");
  if (!local.ok()) return std::move(local).take_error();
  c.local_peer_id = std::move(local).value();
  auto ats = string_field(j, "ats_path");
  if (!ats.ok()) return std::move(ats).take_error();
  c.ats_path = std::move(ats).value();
  auto ets2 = string_field(j, "ets2_path");
  if (!ets2.ok()) return std::move(ets2).take_error();
  c.ets2_path = std::move(ets2).value();
  auto friends = friend_list(j, "friends");
  if (!friends.ok()) return std::move(friends).take_error();
  c.friends = std::move(friends).value();
  auto blacklist = friend_list(j, "blacklist");
  if (!blacklist.ok()) return std::move(blacklist).take_error();
  c.blacklist = std::move(blacklist).value();
  if (!j.contains("ignored_files")) return Error{missing_field("ignored_files")};
  auto ignored = json_read::as_string_list(j.at("ignored_files"));
  if (!ignored.ok()) return std::move(ignored).take_error();
  c.ignored_files = std::move(ignored).value();
  // Absent, this key and "language" keep their member defaults. Present with the wrong type, they
  // fail the whole read, unlike the network keys below.
  if (j.contains("friends_only")) {
    auto flag = json_read::as_bool(j.at("friends_only"));
    if (!flag.ok()) return std::move(flag).take_error();
    c.friends_only = flag.value();
  }
  if (j.contains("language")) {
    auto lang = json_read::as_string(j.at("language"));
    if (!lang.ok()) return std::move(lang).take_error();
    c.language = std::move(lang).value();
  }
  // The network keys are optional: a value of the wrong type is kept as it
  // is (in other_keys) rather than failing the whole file and its friends.
  for (const char* key : {"dht_bootstrap_nodes", "relay_servers"}) {
    if (!j.contains(key)) continue;
    auto list = json_read::as_string_list(j.at(key));
    if (!list.ok()) {
      // The typed member stays unset, so the program acts as if the key were absent while to_json
      // still writes the original value back.
      c.other_keys[key] = j.at(key);
      continue;
    }
    (std::string_view(key) == "relay_servers" ? c.relay_servers : c.dht_bootstrap_nodes) = std::move(list).value();
  }
  if (j.contains("relay_for_friends")) {
    if (auto flag = json_read::as_bool(j.at("relay_for_friends")); flag.ok()) {
      c.relay_for_friends = flag.value();
    } else {
      c.other_keys["relay_for_friends"] = j.at("relay_for_friends");
    }
  }
  // Must list every key read above. One left out would be copied into other_keys as well, and the
  // comparison of two Configs would see it there.
  static const std::set<std::string> known = {"local_peer_id", "ats_path",      "ets2_path",
                                              "friends",       "blacklist",     "ignored_files",
                                              "friends_only",  "language",      "dht_bootstrap_nodes",
                                              "relay_servers", "relay_for_friends"};
  for (const auto& [key, value] : j.items())
    if (!known.contains(key)) c.other_keys[key] = value;
  // Keeps an empty collection a JSON object rather than null, because the two would compare
  // unequal in Config's operator==.
  if (c.other_keys.empty()) c.other_keys = Json::object();
  return c;
}

std::string serialise(const Config& c) {
  return to_pretty(to_json(c));
}

// Malformed JSON is reported as an Error through the discarded value, not thrown.
Result<Config> parse(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error{"invalid JSON"};
  return config_from_json(j);
}

namespace {

struct ConfigLocation {
  fs::path dir;
  bool per_user = false;  // the application-data folder: ours alone
};

// Picks the folder by priority: a fixed folder, then the executable's folder if it holds the
// portable marker, then the per-user data folder, and last the current directory. It is worked out
// anew on each call, so adding or removing the marker changes the answer.
ConfigLocation config_location(App& app) {
  if (app.fixed_config_dir) return {*app.fixed_config_dir, false};
  if (auto exe = app.platform.executable_dir()) {
    std::error_code ec;
    if (fs::exists(*exe / PORTABLE_MARKER, ec)) return {*exe, false};
  }
  // The only case with per_user set, which lets protect_config_folder tighten the folder itself
  // and not just the files in it.
  if (auto data = app.platform.roaming_app_data()) return {*data / APP_IDENTIFIER, true};
  return {fs::path("."), false};
}

// Takes others' access away from `path` when it is a file (or folder, with
// `folder`) of ours; a link is left alone, so that nothing outside is
// changed through it.
void make_owner_only(const fs::path& path, bool folder) {
  (void)file_io::make_owner_only(path, folder);
}

}  // namespace

fs::path config_dir(App& app) {
  return config_location(app).dir;
}

void create_private_folder(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is left exactly as it is, mode included; tightening is the work of
  // protect_config_folder.
  if (fs::exists(dir, ec)) return;
  // Parents are made separately so that only the last folder gets the owner-only mode.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  (void)file_io::create_private_folder(dir);
}

fs::path chats_dir(App& app) {
  const fs::path config = config_dir(app);
  // Created before "chats", because otherwise the configuration folder would be made as a mere
  // parent, with the system's usual mode.
  create_private_folder(config);
  fs::path dir = config / "chats";
  create_private_folder(dir);
  return dir;
}

void protect_config_folder(App& app) {
  const ConfigLocation where = config_location(app);
  std::error_code ec;
  if (!fs::exists(where.dir, ec)) {
    create_private_folder(where.dir);
  } else if (where.per_user) {
    make_owner_only(where.dir, true);
  }
  // These names are tightened one by one even inside a per-user folder, so the files do not depend
  // on the folder's mode alone.
  for (const std::string_view name : {CONFIG_FILE_NAME, BACKUP_FILE_NAME, TEMP_FILE_NAME, logger::LOG_FILE_NAME,
                                      hash_cache::CACHE_FILE_NAME, hash_cache::CACHE_TEMP_FILE_NAME}) {
    make_owner_only(where.dir / name, false);
  }
  make_owner_only(where.dir / "chats", true);
}

GameFolders discover_game_folders(App& app) {
  return GameFolders{find_game_folder(app, "American Truck Simulator"),
                     find_game_folder(app, "Euro Truck Simulator 2")};
}

// Reads the file, falls back to defaults where needed, fills in missing game folders and saves
// only if something has to be written. It can therefore write to disk, and it takes the save lock
// through save_config.
Config load_config(App& app) {
  const fs::path dir = config_dir(app);
  const fs::path file = dir / CONFIG_FILE_NAME;
  const fs::path backup = dir / BACKUP_FILE_NAME;

  std::optional<std::string> text;
  std::error_code ec;
  // The backup is read only when the main file is absent. A main file that exists but cannot be
  // read leaves `text` unset, which leads to the defaults.
  if (fs::exists(file, ec)) {
    if (auto r = read_whole_file(file); r.ok()) text = std::move(r).value();
  } else if (fs::exists(backup, ec)) {
    if (auto r = read_whole_file(backup); r.ok()) text = std::move(r).value();
  }

  Config config;
  if (text && !text->empty()) {
    auto parsed = parse(*text);
    // Text that does not parse gives the defaults, which already include the game folders found.
    // Normally nothing is left to fill in below, so the existing file stays untouched until a
    // later save.
    config = parsed.ok() ? std::move(parsed).value() : loaded_default(app);
  } else {
    config = loaded_default(app);
  }

  bool filled = false;
  const GameFolders found = discover_game_folders(app);
  // Only an empty path is filled; one the user has set is kept even when another folder is found.
  if (config.ats_path.empty() && !found.ats.empty()) {
    config.ats_path = found.ats;
    filled = true;
  }
  if (config.ets2_path.empty() && !found.ets2.empty()) {
    config.ets2_path = found.ets2;
    filled = true;
  }
  // Also true after loading from the backup, which brings the main file back. The backup survives
  // that save, since save_config copies over it only when a main file exists.
  if (filled || !fs::exists(file, ec)) {
    (void)save_config(app, config);
  }
  return config;
}

// The lambda holds `app` by reference, so the App must outlive the task.
runtime::Task<Config> load_config_async(App& app) {
  auto load = [&app] { return load_config(app); };
  co_return co_await runtime::run_blocking(app.runtime, std::move(load));
}

Status save_config(App& app, const Config& config) {
  // Ids are trimmed in a copy: the file gets the clean form, while the caller's Config keeps its
  // own text.
  Config copy = config;
  for (auto& f : copy.friends) f.peer_id = text::trim(f.peer_id);
  for (auto& f : copy.blacklist) f.peer_id = text::trim(f.peer_id);

  const fs::path dir = config_dir(app);
  const fs::path file = dir / CONFIG_FILE_NAME;
  std::error_code ec;
  create_private_folder(dir);

  // Taken before the existence check, so the backup copy and the write that follows belong to the
  // same save.
  std::lock_guard g(save_mutex());
  // The backup holds the settings as they were before this save. A failed copy does not stop the
  // write.
  if (fs::exists(file, ec)) {
    const fs::path backup = dir / BACKUP_FILE_NAME;
    // An existing backup keeps its mode when copied over: it holds the same
    // friend list, so it is made owner-only too.
    if (fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec)) make_owner_only(backup, false);
  }
  return write_file_atomically(file, dir / TEMP_FILE_NAME, serialise(copy), /*private_file=*/true);
}

// Works from the Config it is given and does not load one, so a caller must pass the complete
// lists: with both empty, every peer's history is deleted.
void prune_chat_histories(App& app, const Config& config) {
  const fs::path dir = chats_dir(app);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Exact comparison without trimming, so an id with stray spaces does not match its file. Ids
  // that went through save_config are already trimmed on disk, but not in the caller's Config.
  auto listed = [](const std::vector<Friend>& list, const std::string& id) {
    for (const auto& f : list)
      if (f.peer_id == id) return true;
    return false;
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string stem = path_to_utf8(it->path().stem());
    // The path to delete is rebuilt from this text, so a name that is not valid UTF-8 is left
    // alone.
    if (!text::is_valid_utf8(stem)) continue;
    if (listed(config.friends, stem) || listed(config.blacklist, stem)) continue;
    // Uses its own error code, so a file that cannot be removed does not end the loop through
    // `ec`.
    std::error_code rm;
    fs::remove(dir / path_from_utf8(stem + ".json"), rm);
  }
}

}  // namespace kalvreth::config_manager
