// The command handlers of the interface: each decodes its arguments, calls
// the service that owns the work and encodes the result.
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "common/text.hpp"
#include "common/utf8_path.hpp"
#include "services/app.hpp"
#include "services/chat_history.hpp"
#include "services/config_manager.hpp"
#include "services/directory_watcher.hpp"
#include "services/file_scanner.hpp"
#include "services/game_guard.hpp"
#include "services/integrity_manager.hpp"
#include "services/inventory_manager.hpp"
#include "services/p2p/client.hpp"
#include "services/p2p/node.hpp"
#include "services/port_diagnostics.hpp"

namespace kalvreth::lib {
namespace {

using json_read::as_string;
using json_read::as_string_list;
using runtime::Task;

// Shorthand: decode `key` of the call `command`, or leave the handler with
// the invalid-args text.
#define KALVRETH_ARG(var, command, key, decode)                     \
  auto var##_arg = args::get(a, command, key, decode);              \
  if (!var##_arg.ok()) co_return std::move(var##_arg).take_error(); \
  [[maybe_unused]] auto var = std::move(var##_arg).value()

// Gives the configuration reader the form args::get expects of a decoder: one Json in, a Result
// out.
Result<config_manager::Config> as_config(const Json& v) {
  return config_manager::config_from_json(v);
}

// ---- application shell and configuration

Task<Result<CommandResult>> frontend_ready_cmd(App& app, const Json&) {
  // Awaited, so the page's reply goes out only after the rescan is done and mod-folder-changed has
  // been emitted.
  co_await frontend_ready(app);
  co_return Json(nullptr);
}

// Nothing is awaited here, but as a task the handler runs on the runtime and not on the thread
// that called dispatch.
Task<Result<CommandResult>> get_config(App& app, const Json&) {
  co_return config_manager::to_json(config_manager::load_config(app));
}

// The order matters: the merged configuration is saved first, and a failed save returns before any
// chat history is pruned or the inventory is rescanned.
Task<Result<CommandResult>> save_config(App& app, const Json& a) {
  KALVRETH_ARG(config, "save_config", "config", as_config);
  // The page edits the keys it shows; the keys it does not send (the
  // network settings, keys of newer versions) stay as the file has them.
  {
    const config_manager::Config stored = config_manager::load_config(app);
    // The raw object is needed beside the decoded one, because the decoded configuration cannot
    // tell a key that was left out from one sent with its default value. The lookup cannot fail,
    // as the macro above has already found the key.
    const Json& sent = a.at("config");
    // Presence decides, not content: a page that sends an empty list clears the stored nodes,
    // while one that leaves the key out keeps them.
    if (!sent.contains("dht_bootstrap_nodes")) config.dht_bootstrap_nodes = stored.dht_bootstrap_nodes;
    if (!sent.contains("relay_servers")) config.relay_servers = stored.relay_servers;
    if (!sent.contains("relay_for_friends")) config.relay_for_friends = stored.relay_for_friends;
    // A sent key wins over the stored one. With x and y in the file and only x sent, y is copied
    // back and x stays as it was decoded.
    for (const auto& [key, value] : stored.other_keys.items())
      if (!sent.contains(key)) config.other_keys[key] = value;
  }
  if (auto saved = config_manager::save_config(app, config); !saved.ok()) co_return std::move(saved).take_error();
  config_manager::prune_chat_histories(app, config);
  // The mod folder paths may have changed with this save, so the lists are refreshed before the
  // page gets its reply.
  co_await inventory_manager::update_caches(app);
  co_return Json(nullptr);
}

Task<Result<CommandResult>> open_config_folder(App& app, const Json&) {
  const std::string dir = path_to_utf8(config_manager::config_dir(app));
  // A folder name that is not valid UTF-8 is not handed on; open_path gets an empty string in its
  // place.
  const std::string path = text::is_valid_utf8(dir) ? dir : std::string();
  if (auto opened = app.platform.open_path(path); !opened.ok()) co_return std::move(opened).take_error();
  co_return Json(nullptr);
}

// ---- local mod files

Task<Result<CommandResult>> list_mod_files(App& app, const Json& a) {
  KALVRETH_ARG(game, "list_mod_files", "game", as_string);
  // The cached JSON text is this list already serialised: no copy, no render.
  auto json = co_await inventory_manager::cached_json(app, game);
  // The explicit constructor selects the text form of the result, and only the shared pointer
  // travels on to the reply.
  co_return CommandResult(std::move(json));
}

Task<Result<CommandResult>> verify_file_hash(App& app, const Json& a) {
  KALVRETH_ARG(path, "verify_file_hash", "path", as_string);
  // The texts given here are the JSON keys as the page spells them, in camel case, and they appear
  // in the error text; the C++ variable names do not.
  KALVRETH_ARG(expected, "verify_file_hash", "expectedHash", as_string);
  auto same = co_await integrity_manager::verify_file_hash(app, path, expected);
  if (!same.ok()) co_return std::move(same).take_error();
  // A hash that differs is a normal answer, false; an error is sent only when the check itself
  // could not be done.
  co_return Json(same.value());
}

Task<Result<CommandResult>> update_watcher_paths(App& app, const Json& a) {
  KALVRETH_ARG(paths, "update_watcher_paths", "paths", as_string_list);
  if (auto r = co_await directory_watcher::update_watcher_paths(app, paths); !r.ok())
    co_return std::move(r).take_error();
  co_return Json(nullptr);
}

// Registered as a synchronous command, so it runs on the thread that calls dispatch and holds it
// until the answer is there.
Result<CommandResult> is_game_running(App& app, const Json&) {
  return Json(game_guard::is_game_running(app.platform));
}

Task<Result<CommandResult>> delete_files_bulk(App& app, const Json& a) {
  KALVRETH_ARG(paths, "delete_files_bulk", "paths", as_string_list);
  // The game check is part of the job, so it runs right before the deletion and not before a
  // possible wait for a blocking thread. If the game is running, the job returns before it touches
  // any path. The paths are copied into the job, which then owns its list.
  auto job = [&app, paths]() -> Status {
    if (game_guard::is_game_running(app.platform)) return Error{"[FS] Game is running. Blocked deletion."};
    return game_guard::delete_files(paths);
  };
  auto deleted = co_await runtime::run_blocking_result(app.runtime, std::move(job));
  if (!deleted.ok()) co_return std::move(deleted).take_error();
  co_return Json(nullptr);
}

// ---- peer-to-peer: arguments are decoded first, as the command surface
// requires; the operations take the node slot themselves.

Result<CommandResult> null_or_error(Status status) {
  // These operations have no result of their own, so success is sent as JSON null and a failure
  // keeps its error text.
  if (!status.ok()) return std::move(status).take_error();
  return Json(nullptr);
}

Task<Result<CommandResult>> download_p2p(App& app, const Json& a) {
  KALVRETH_ARG(peer_ids, "download_p2p", "peerIds", as_string_list);
  KALVRETH_ARG(game, "download_p2p", "game", as_string);
  KALVRETH_ARG(filename, "download_p2p", "filename", as_string);
  // Optional: the page's name for this download, echoed in its progress
  // events and used by cancel_download.
  std::string download_id;
  // The key is tested first because the macro treats a missing key as an error. A missing
  // downloadId leaves the name empty, but one that is present and cannot be decoded still ends the
  // whole command.
  if (a.is_object() && a.contains("downloadId")) {
    KALVRETH_ARG(id, "download_p2p", "downloadId", as_string);
    // The decoded id lives only inside this block, so it is moved out to the outer variable.
    download_id = std::move(id);
  }
  // The strings are moved into the call, so they must not be used after it.
  auto task =
      p2p::client::download_p2p(app, std::move(peer_ids), std::move(game), std::move(filename), std::move(download_id));
  co_return null_or_error(co_await std::move(task));
}

// True when a download ran under the id; its blocks in flight still finish.
Task<Result<CommandResult>> cancel_download(App& app, const Json& a) {
  KALVRETH_ARG(id, "cancel_download", "downloadId", as_string);
  co_return Json(p2p::client::cancel_download(app, id));
}

// The part files of unfinished downloads in the game's mod folder.
Task<Result<CommandResult>> list_partial_files(App& app, const Json& a) {
  KALVRETH_ARG(game, "list_partial_files", "game", as_string);
  const auto config = co_await config_manager::load_config_async(app);
  // Only ATS and ETS2 have a configured folder. Any other game name is not refused here: the
  // listing is then called with an empty folder.
  const std::string folder = game == "ATS" ? config.ats_path : game == "ETS2" ? config.ets2_path : std::string();
  // Capturing game and folder by reference works because this coroutine waits for the job, and its
  // frame keeps both alive until the job is done. A job that is not awaited would need copies.
  auto job = [&app, &game, &folder] { return integrity_manager::list_partial_files(app, game, folder); };
  const auto files = co_await runtime::run_blocking(app.runtime, std::move(job));
  // Starting from an array makes an empty listing an empty JSON array and not null.
  Json out = Json::array();
  for (const auto& file : files) out.push_back(integrity_manager::to_json(file));
  co_return out;
}

Task<Result<CommandResult>> sync_with_friend(App& app, const Json& a) {
  KALVRETH_ARG(peer_id, "sync_with_friend", "peerId", as_string);
  KALVRETH_ARG(game, "sync_with_friend", "game", as_string);
  auto task = p2p::client::sync_with_friend(app, std::move(peer_id), std::move(game));
  auto files = co_await std::move(task);
  if (!files.ok()) co_return std::move(files).take_error();
  // The reply carries the list of files the sync returned, in the same JSON form the file scanner
  // defines.
  co_return file_scanner::to_json(files.value());
}

Task<Result<CommandResult>> trigger_swarm_sync(App& app, const Json& a) {
  KALVRETH_ARG(game, "trigger_swarm_sync", "game", as_string);
  auto task = p2p::client::trigger_swarm_sync(app, std::move(game));
  // The reply waits for the task to finish, so null tells the page that the sync has ended, not
  // that it has just begun.
  co_await std::move(task);
  co_return Json(nullptr);
}

Task<Result<CommandResult>> get_file_delta(App& app, const Json& a) {
  KALVRETH_ARG(peer_id, "get_file_delta", "peerId", as_string);
  KALVRETH_ARG(game, "get_file_delta", "game", as_string);
  KALVRETH_ARG(filename, "get_file_delta", "filename", as_string);
  auto task = p2p::client::get_file_delta(app, std::move(peer_id), std::move(game), std::move(filename));
  auto percent = co_await std::move(task);
  if (!percent.ok()) co_return std::move(percent).take_error();
  // The bare number is the reply, without an object around it.
  co_return Json(percent.value());
}

Task<Result<CommandResult>> send_chat(App& app, const Json& a) {
  KALVRETH_ARG(peer_id, "send_chat", "peerId", as_string);
  KALVRETH_ARG(nickname, "send_chat", "nickname", as_string);
  KALVRETH_ARG(message, "send_chat", "message", as_string);
  auto task = p2p::client::send_chat(app, std::move(peer_id), std::move(nickname), std::move(message));
  // The reply waits for the send to finish, so a failure reaches the page as this command's error.
  co_return null_or_error(co_await std::move(task));
}

// The endpoint's traffic since the node started.
Task<Result<CommandResult>> get_network_stats(App& app, const Json&) {
  auto stats = co_await p2p::network_stats(app);
  if (!stats.ok()) co_return std::move(stats).take_error();
  // The nested braces build an object with two members. The page reads these names, so renaming
  // one changes the interface.
  co_return Json{{"bytes_sent", stats->bytes_sent}, {"bytes_received", stats->bytes_received}};
}

// ---- port diagnostics

Task<Result<CommandResult>> check_port_status(App& app, const Json& a) {
  KALVRETH_ARG(port, "check_port_status", "port", json_read::as_u16);
  // A taken port costs two child processes (Windows) or a walk over /proc.
  const std::uint16_t node_port = app.node_port.load();
  auto job = [&app, port, node_port]() { return port_diagnostics::check_port_status(app.platform, port, node_port); };
  const auto status = co_await runtime::run_blocking(app.runtime, std::move(job));
  co_return port_diagnostics::to_json(status);
}

Result<CommandResult> kill_port_process(App& app, const Json& a) {
  // KALVRETH_ARG cannot be used here: it leaves with co_return, and this is a plain function that
  // must use return. The same holds for any other synchronous handler that takes arguments.
  auto pid = args::get(a, "kill_port_process", "pid", json_read::as_u32);
  if (!pid.ok()) return std::move(pid).take_error();
  if (auto killed = port_diagnostics::kill_port_process(app.platform, pid.value()); !killed.ok()) {
    return std::move(killed).take_error();
  }
  return Json(nullptr);
}

// ---- chat histories

Task<Result<CommandResult>> get_chat_history(App& app, const Json&) {
  Json out = Json::array();
  // The returned records live until the loop ends, and each is converted on its own. With no
  // records the reply is an empty array.
  for (const auto& record : chat_history::get_chat_history(app)) out.push_back(chat_history::to_json(record));
  co_return out;
}

Task<Result<CommandResult>> clear_chat_history(App& app, const Json&) {
  // Runs to its end without a suspension, so the reply is sent after the call has returned.
  chat_history::clear_chat_history(app);
  co_return Json(nullptr);
}

}  // namespace

// Each command stands in two places, the permitted names and the handler table, and the spelling
// must match. A name that is only permitted answers "not found"; a handler that is not permitted
// is refused as "not allowed by ACL". A new command needs both entries.
void register_commands(Dispatcher& d) {
  // The complete set the interface may call; anything else is refused.
  for (const char* name :
       {"frontend_ready",     "get_config",        "save_config",          "open_config_folder", "list_mod_files",
        "get_file_delta",     "verify_file_hash",  "update_watcher_paths", "is_game_running",    "delete_files_bulk",
        "download_p2p",       "sync_with_friend",  "trigger_swarm_sync",   "send_chat",          "get_chat_history",
        "clear_chat_history", "check_port_status", "kill_port_process",    "get_network_stats",  "cancel_download",
        "list_partial_files"}) {
    d.permit(name);
  }
  d.add_async("frontend_ready", frontend_ready_cmd);
  d.add_async("get_config", get_config);
  d.add_async("save_config", save_config);
  d.add_async("open_config_folder", open_config_folder);
  d.add_async("list_mod_files", list_mod_files);
  d.add_async("get_file_delta", get_file_delta);
  d.add_async("verify_file_hash", verify_file_hash);
  d.add_async("update_watcher_paths", update_watcher_paths);
  // One of the two synchronous commands here, with kill_port_process; their handlers return a
  // Result directly, while those given to add_async return a Task.
  d.add_sync("is_game_running", is_game_running);
  d.add_async("delete_files_bulk", delete_files_bulk);
  d.add_async("download_p2p", download_p2p);
  d.add_async("sync_with_friend", sync_with_friend);
  d.add_async("trigger_swarm_sync", trigger_swarm_sync);
  d.add_async("send_chat", send_chat);
  d.add_async("get_chat_history", get_chat_history);
  d.add_async("clear_chat_history", clear_chat_history);
  d.add_async("check_port_status", check_port_status);
  d.add_sync("kill_port_process", kill_port_process);
  d.add_async("get_network_stats", get_network_stats);
  d.add_async("cancel_download", cancel_download);
  d.add_async("list_partial_files", list_partial_files);
}

}  // namespace kalvreth::lib
