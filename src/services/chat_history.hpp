// Chat histories: one JSON file per peer in the "chats" folder, newest 100
// records and at most 512 KiB of text each, written through a temporary file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::chat_history {

inline constexpr std::size_t MAX_RECORDS = 100;
inline constexpr std::size_t MAX_TEXT_BYTES = 524'288;
inline constexpr std::size_t MIN_RECORDS_WHEN_CUTTING = 10;
// History files of peers that are not friends. With friends-only off anyone
// may send a message, and every new identity would otherwise add a file.
inline constexpr std::size_t MAX_STRANGER_HISTORIES = 100;

struct ChatPayload {
  std::string sender;
  std::string message;
  std::string timestamp;
  std::string peer_id;
  bool operator==(const ChatPayload&) const = default;
};

Json to_json(const ChatPayload& p);
Result<ChatPayload> payload_from_json(const Json& j);
Result<std::vector<ChatPayload>> payloads_from_json(const Json& j);

// Adds the record to its peer's history. Appends to one peer's file are
// serialised, so no record is lost when a sent and a received message arrive
// together. A peer that is not a friend may push the oldest history of
// another such peer out (MAX_STRANGER_HISTORIES). Error: the system's text
// (callers ignore it).
Status append(App& app, const ChatPayload& record);

// The record a received chat payload makes: the text after the first "|" is
// the message (empty without a "|"), invalid UTF-8 read as U+FFFD; sender
// and peer id are the sender's node id text.
ChatPayload received_record(const std::string& peer_id_text, std::string_view payload, std::string timestamp);

// Every record of every peer, sorted by timestamp text (stable).
std::vector<ChatPayload> get_chat_history(App& app);

// Removes the whole chats folder; failures are ignored.
void clear_chat_history(App& app);

}  // namespace kalvreth::chat_history
