// The command surface between the interface page and the back end: a call is
// (command name, JSON argument object) and gets exactly one reply, the JSON
// result or an error text. The shells (window, web API) only see this class
// and the event hub.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth {

struct App;

// What a handler produces on success: a JSON value, or JSON text that is
// already serialised (large lists kept as text, answered without a copy).
struct CommandResult {
  CommandResult(Json v) : value(std::move(v)) {}
  explicit CommandResult(std::shared_ptr<const std::string> json_text) : text(std::move(json_text)) {}
  Json value;
  std::shared_ptr<const std::string> text;
};

struct CommandReply {
  bool ok = false;
  // The command's result, or the error text as a JSON string. When `text` is
  // set it holds the result already serialised and `value` is unused.
  Json value;
  std::shared_ptr<const std::string> text;

  // The reply as compact JSON text, as the shells send it.
  std::string serialised() const { return text ? *text : to_compact(value); }
  // The reply as a JSON value (parses `text` when set).
  Json as_json() const { return text ? Json::parse(*text) : value; }
};

class Dispatcher {
 public:
  using AsyncHandler = std::function<runtime::Task<Result<CommandResult>>(App&, const Json& args)>;
  using SyncHandler = std::function<Result<CommandResult>(App&, const Json& args)>;
  using ReplyFn = std::function<void(CommandReply)>;

  explicit Dispatcher(App& app);

  // Names the page may call; any other name is refused before a handler runs.
  void permit(std::string name);
  // Asynchronous commands run as tasks on the runtime; dispatch returns at once.
  void add_async(std::string name, AsyncHandler handler);
  // Synchronous commands run on the calling thread and reply before dispatch returns.
  void add_sync(std::string name, SyncHandler handler);

  // Replies through `reply` exactly once, possibly from a worker thread.
  void dispatch(const std::string& name, Json args, ReplyFn reply);

  // Convenience for programs and tests: dispatch and wait for the reply, with
  // the result as a JSON value. Must not be called from a runtime worker thread.
  CommandReply call(const std::string& name, Json args);

 private:
  App& app_;
  std::set<std::string> permitted_;
  std::map<std::string, AsyncHandler> async_;
  std::map<std::string, SyncHandler> sync_;
};

}  // namespace kalvreth
