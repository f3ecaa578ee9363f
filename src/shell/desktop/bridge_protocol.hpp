// What the window's bridge says on the wire, without any GTK: the page's
// message {id, cmd, args}, the reply {id, ok, value} as JSON text, and the
// script that hands a batch of events to window.__kalvrethEmit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace kalvreth::shell::desktop {

struct BridgeCall {
  std::int64_t id = 0;
  std::string cmd;
  Json args = Json::object();
};

// Reads one message of the page. A missing `args` is an empty object; `id`
// is the page's reply identifier, echoed in the reply.
inline Result<BridgeCall> parse_call(std::string_view json_text) {
  Json message = Json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return Error{"[UI] The message is not an object"};
  BridgeCall call;
  if (auto it = message.find("id"); it != message.end() && it->is_number_integer()) call.id = it->get<std::int64_t>();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return Error{"[UI] The message names no command"};
  call.cmd = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return Error{"[UI] The arguments of " + call.cmd + " are not an object"};
    call.args = std::move(*args);
  }
  return call;
}

// {"id":<id>,"ok":<bool>,"value":<result or error text>} with the value
// already serialised (the dispatcher's reply keeps large results as text).
inline std::string reply_text(std::int64_t id, bool ok, std::string_view value_json) {
  std::string out;
  out.reserve(value_json.size() + 40);
  out += "{\"id\":";
  out += std::to_string(id);
  out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
  out += value_json;
  out += '}';
  return out;
}

inline std::string reply_text(std::int64_t id, const CommandReply& reply) {
  const std::string value = reply.serialised();
  return reply_text(id, reply.ok, std::string_view(value));
}

// The same for a value the shell makes itself (a chosen folder, an error text).
inline std::string value_reply_text(std::int64_t id, bool ok, const Json& value) {
  const std::string text = to_compact(value);
  return reply_text(id, ok, std::string_view(text));
}

struct QueuedEvent {
  std::string name;          // as JSON text, e.g. "\"engine-log\""
  std::string payload_json;  // compact JSON
};

inline QueuedEvent make_event(const std::string& name, const Json& payload) {
  return QueuedEvent{to_compact(Json(name)), to_compact(payload)};
}

// One script for a batch of events, delivered in order. JSON is a JavaScript
// expression, so the payload arrives as a value (a string payload as a
// string). Events before the page has set up __kalvrethEmit are dropped, as
// an event nobody listens to is lost; one failing handler does not stop the
// rest of the batch.
inline std::string emit_script(const std::vector<QueuedEvent>& events) {
  std::size_t size = 200;
  for (const auto& e : events) size += e.name.size() + e.payload_json.size() + 4;
  std::string script;
  script.reserve(size);
  script +=
      "(function(e,q){if(typeof e!==\"function\")return;for(var i=0;i<q.length;i++){try{e(q[i][0],q[i][1]);}"
      "catch(x){console.error(\"[UI] Event \"+q[i][0]+\" failed:\",x);}}})(window.__kalvrethEmit,[";
  bool first = true;
  for (const auto& e : events) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += e.name;
    script += ',';
    script += e.payload_json;
    script += ']';
  }
  script += "]);";
  return script;
}

// The window's title for the page's document title. The window keeps the
// program's own title; what the page puts before its name ("(2) 45% ·
// Kalvreth": unread messages, a batch's progress) goes before it, so the
// taskbar shows them too. Anything else the document calls itself is not
// shown.
inline std::string window_title_for(std::string_view page_title, std::string_view own_title) {
  constexpr std::string_view name = "Kalvreth";
  std::string title(own_title);
  if (page_title.size() <= name.size() || !page_title.ends_with(name)) return title;
  const std::string_view prefix = page_title.substr(0, page_title.size() - name.size());
  // Short figures only: the page's own prefix is a few characters.
  if (prefix.size() > 40 || prefix.find_first_of("\n\r") != std::string_view::npos) return title;
  return std::string(prefix) + title;
}

}  // namespace kalvreth::shell::desktop
