// Chat histories: see chat_history.hpp.
#include "services/chat_history.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json_read.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"

namespace kalvreth::chat_history {
namespace fs = std::filesystem;
namespace {

// One lock per peer file: an append reads, extends and rewrites the whole
// file, so two appends to the same file must not overlap.
std::mutex& peer_file_mutex(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> registry;
  std::lock_guard g(registry_mutex);
  auto& m = registry[file];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The peer id names the file: refuse anything that could leave the folder.
bool usable_as_file_name(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::vector<ChatPayload> read_history(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text.ok()) return {};
  Json j = Json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return {};
  auto records = payloads_from_json(j);
  return records.ok() ? std::move(records).value() : std::vector<ChatPayload>{};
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

Status append(App& app, const ChatPayload& record) {
  if (!usable_as_file_name(record.peer_id)) return Error{"[CONFIG] Invalid chat peer id: " + record.peer_id};
  const fs::path dir = config_manager::chats_dir(app);
  const fs::path file = dir / (record.peer_id + ".json");
  std::lock_guard g(peer_file_mutex(file));

  std::vector<ChatPayload> existing = read_history(file);
  std::deque<ChatPayload> records(std::make_move_iterator(existing.begin()), std::make_move_iterator(existing.end()));
  records.push_back(record);
  while (records.size() > MAX_RECORDS) records.pop_front();
  std::string text = render(records);
  while (text.size() > MAX_TEXT_BYTES && records.size() > MIN_RECORDS_WHEN_CUTTING) {
    records.pop_front();
    text = render(records);
  }
  return write_file_atomically(file, dir / (record.peer_id + ".tmp"), text);
}

std::vector<ChatPayload> get_chat_history(App& app) {
  const fs::path dir = config_manager::chats_dir(app);
  std::vector<ChatPayload> all;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return all;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto records = read_history(it->path());
    all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const ChatPayload& a, const ChatPayload& b) { return a.timestamp < b.timestamp; });
  return all;
}

void clear_chat_history(App& app) {
  const fs::path dir = config_manager::chats_dir(app);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace kalvreth::chat_history
