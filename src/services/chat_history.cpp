// Chat histories: see chat_history.hpp.
#include "services/chat_history.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/file_names.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/utf8_path.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"

namespace kalvreth::chat_history {
namespace fs = std::filesystem;
namespace {

// One lock per peer file: an append reads, extends and rewrites the whole
// file, so two appends to the same file must not overlap.
std::mutex& peer_file_mutex(const fs::path& file) {
  // The registry lock covers only the lookup, so work on one peer's file does not hold up the
  // others. The reference stays valid after the lock is released because entries are never erased
  // and each mutex is held through its own pointer.
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> registry;
  std::lock_guard g(registry_mutex);
  auto& m = registry[file];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The peer id names the file: refuse anything that could leave the folder,
// and anything not every system stores alike (a Windows device name such as
// "CON" among them).
bool usable_as_file_name(const std::string& id) {
  // Checked before the suffix is added: "." would otherwise be judged as "..json", which is no
  // longer the special name.
  if (id.empty() || id == "." || id == "..") return false;
  // The test runs on the name with its suffix, the same one append creates on disk.
  return file_names::is_portable_name(id + ".json");
}

// Reads one history as a list. A missing or unreadable file gives an empty list, which is how a
// peer's first message starts a history.
std::vector<ChatPayload> read_history(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text.ok()) return {};
  Json j = Json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return {};
  auto records = payloads_from_json(j);
  // Reading is all or nothing: one malformed record makes the whole file count as empty.
  return records.ok() ? std::move(records).value() : std::vector<ChatPayload>{};
}

// Removes the history files of peers that are not friends beyond
// MAX_STRANGER_HISTORIES, those written longest ago first; `keep` (the file
// just written) always stays.
void cap_stranger_histories(const fs::path& dir, const std::vector<std::string>& friend_ids, const fs::path& keep) {
  // Scan and removal run as one step, so two strangers' messages handled at once do not count and
  // delete from the same listing.
  static std::mutex cap_mutex;
  std::lock_guard g(cap_mutex);
  struct Entry {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Entry> strangers;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    // The extension test leaves out the ".tmp" files that other peers' appends may be writing at
    // this moment.
    if (path.extension() != ".json" || path == keep) continue;
    if (std::find(friend_ids.begin(), friend_ids.end(), path_to_utf8(path.stem())) != friend_ids.end()) continue;
    std::error_code time_ec;
    // An append rewrites the whole file, so this is the time of the peer's latest stored message.
    // A file whose time cannot be read is not counted.
    const auto written = fs::last_write_time(path, time_ec);
    if (time_ec) continue;
    strangers.push_back({written, path});
  }
  // The file just written is one of the allowed number.
  if (strangers.size() < MAX_STRANGER_HISTORIES) return;
  // Equal times fall back to the path, which gives the order a definite result.
  std::sort(strangers.begin(), strangers.end(), [](const Entry& a, const Entry& b) {
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  // One place is reserved for `keep`, which is not in the list. With 100 other strangers the
  // excess is 100 - 99 = 1, so 99 remain and `keep` makes 100.
  const std::size_t excess = strangers.size() - (MAX_STRANGER_HISTORIES - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rm;
    fs::remove(strangers[i].path, rm);
  }
}

std::string render(const std::deque<ChatPayload>& records) {
  Json arr = Json::array();
  for (const auto& r : records) arr.push_back(to_json(r));
  return to_pretty(arr);
}

}  // namespace

Json to_json(const ChatPayload& p) {
  Json j = Json::object();
  j["sender"] = p.sender;
  j["message"] = p.message;
  j["timestamp"] = p.timestamp;
  j["peer_id"] = p.peer_id;
  return j;
}

Result<ChatPayload> payload_from_json(const Json& j) {
  if (!j.is_object()) return Error{"invalid type: " + json_read::describe(j) + ", expected struct ChatPayload"};
  ChatPayload p;
  // Pairs each key with the member it fills. The order decides which error is reported when
  // several fields are bad, and keys not named here are ignored.
  for (auto [key, field] : {std::pair{"sender", &p.sender}, std::pair{"message", &p.message},
                            std::pair{"timestamp", &p.timestamp}, std::pair{"peer_id", &p.peer_id}}) {
    auto v = json_read::string_field(j, key);
    if (!v.ok()) return std::move(v).take_error();
    *field = std::move(v).value();
  }
  return p;
}

Result<std::vector<ChatPayload>> payloads_from_json(const Json& j) {
  if (!j.is_array()) return Error{"invalid type: " + json_read::describe(j) + ", expected a sequence"};
  std::vector<ChatPayload> out;
  out.reserve(j.size());
  for (const Json& item : j) {
    auto p = payload_from_json(item);
    if (!p.ok()) return std::move(p).take_error();
    out.push_back(std::move(p).value());
  }
  return out;
}

namespace {

// Adds the record to its peer's file under that file's lock.
Status append_to_file(const fs::path& file, const fs::path& dir, const ChatPayload& record) {
  std::lock_guard g(peer_file_mutex(file));
  std::vector<ChatPayload> existing = read_history(file);
  // A deque because the loops below drop the oldest records from the front.
  std::deque<ChatPayload> records(std::make_move_iterator(existing.begin()), std::make_move_iterator(existing.end()));
  records.push_back(record);
  while (records.size() > MAX_RECORDS) records.pop_front();
  // The limit is measured on the rendered text, with its escapes and indentation, so the text is
  // rendered again after each removal.
  std::string text = render(records);
  // Stops at 10 records even if the text is still too long. Twelve very large records lose two,
  // and the remaining ten are written whatever their size.
  while (text.size() > MAX_TEXT_BYTES && records.size() > MIN_RECORDS_WHEN_CUTTING) {
    records.pop_front();
    text = render(records);
  }
  // The temporary name carries the peer id, so peers writing at the same time do not share one.
  // Two writes for the same peer are kept apart by the lock.
  return write_file_atomically(file, dir / path_from_utf8(record.peer_id + ".tmp"), text, /*private_file=*/true);
}

}  // namespace

// Stores the record first and looks at the stranger limit afterwards, so a failed write returns
// early and deletes nobody's history.
Status append(App& app, const ChatPayload& record) {
  if (!usable_as_file_name(record.peer_id)) return Error{"[CONFIG] Invalid chat peer id: " + record.peer_id};
  const fs::path dir = config_manager::chats_dir(app);
  const fs::path file = dir / path_from_utf8(record.peer_id + ".json");
  if (auto written = append_to_file(file, dir, record); !written.ok()) return written;
  // Outside the file's lock, which the next message of this peer waits for.
  const config_manager::Config config = config_manager::load_config(app);
  std::vector<std::string> friend_ids;
  // load_config returns ids as the file has them, and only save_config trims them. Trimming here
  // lets an entry with stray spaces still count as a friend.
  for (const auto& f : config.friends) friend_ids.push_back(text::trim(f.peer_id));
  if (std::find(friend_ids.begin(), friend_ids.end(), record.peer_id) == friend_ids.end()) {
    cap_stranger_histories(dir, friend_ids, file);
  }
  return ok_status();
}

ChatPayload received_record(const std::string& peer_id_text, std::string_view payload, std::string timestamp) {
  const std::string decoded = text::utf8_lossy(payload);
  const std::size_t bar = decoded.find('|');
  // Only the first bar separates: "a|b|c" gives "b|c", so a message may contain bars itself.
  return ChatPayload{peer_id_text, bar == std::string::npos ? std::string() : decoded.substr(bar + 1),
                     std::move(timestamp), peer_id_text};
}

std::vector<ChatPayload> get_chat_history(App& app) {
  const fs::path dir = config_manager::chats_dir(app);
  std::vector<ChatPayload> all;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return all;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway still returns the records gathered so far.
    if (ec) break;
    auto records = read_history(it->path());
    all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  // Timestamps compare as text, so the order is chronological only for a format that sorts that
  // way. Records with equal timestamps keep their order within a file.
  std::stable_sort(all.begin(), all.end(),
                   [](const ChatPayload& a, const ChatPayload& b) { return a.timestamp < b.timestamp; });
  return all;
}

void clear_chat_history(App& app) {
  const fs::path dir = config_manager::chats_dir(app);
  std::error_code ec;
  // The next append creates the folder again through chats_dir.
  fs::remove_all(dir, ec);
}

}  // namespace kalvreth::chat_history
