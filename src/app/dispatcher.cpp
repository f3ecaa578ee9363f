// Command dispatch: ACL check, synchronous or asynchronous run, one reply.
#include "app/dispatcher.hpp"

#include <future>

#include "services/app.hpp"

namespace kalvreth {
namespace {

CommandReply to_reply(Result<CommandResult> r) {
  // The error becomes a JSON string and text stays null, so serialised() renders the error from
  // value.
  if (!r.ok()) return CommandReply{false, Json(r.error()), nullptr};
  CommandResult result = std::move(r).value();
  return CommandReply{true, std::move(result.value), std::move(result.text)};
}

// Handler, arguments, reply and name are taken by value because dispatch returns while the task
// may still run; the frame keeps them alive, and the handler's args refer into it. The App is only
// referenced and must outlive the task.
runtime::Task<void> run_async(Dispatcher::AsyncHandler handler, App& app, Json args, Dispatcher::ReplyFn reply,
                              std::string name) {
  Result<CommandResult> result;
  try {
    result = co_await handler(app, args);
  } catch (const std::exception& e) {
    // A handler that throws is a bug; the page still gets its one reply.
    result = Error{"[SYS] Command " + name + " failed: " + e.what()};
  }
  // Outside the try block, so an exception from reply itself cannot lead to a second reply.
  reply(to_reply(std::move(result)));
}

}  // namespace

Dispatcher::Dispatcher(App& app) : app_(app) {}

void Dispatcher::permit(std::string name) {
  permitted_.insert(std::move(name));
}

void Dispatcher::add_async(std::string name, AsyncHandler handler) {
  // Adding a name again replaces its earlier handler.
  async_[std::move(name)] = std::move(handler);
}

void Dispatcher::add_sync(std::string name, SyncHandler handler) {
  sync_[std::move(name)] = std::move(handler);
}

void Dispatcher::dispatch(const std::string& name, Json args, ReplyFn reply) {
  if (!permitted_.contains(name)) {
    reply(CommandReply{false, Json("Command " + name + " not allowed by ACL")});
    return;
  }
  // Synchronous handlers are looked up first, so a name in both tables runs the synchronous one.
  if (auto it = sync_.find(name); it != sync_.end()) {
    Result<CommandResult> result;
    try {
      result = it->second(app_, args);
    } catch (const std::exception& e) {
      result = Error{"[SYS] Command " + name + " failed: " + e.what()};
    }
    reply(to_reply(std::move(result)));
    return;
  }
  if (auto it = async_.find(name); it != async_.end()) {
    app_.runtime.spawn(run_async(it->second, app_, std::move(args), std::move(reply), name));
    return;
  }
  reply(CommandReply{false, Json("Command " + name + " not found")});
}

CommandReply Dispatcher::call(const std::string& name, Json args) {
  // std::function needs a copyable callable and a promise can only be moved, so the callback holds
  // it through a shared pointer.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  dispatch(name, std::move(args), [promise](CommandReply r) { promise->set_value(std::move(r)); });
  CommandReply reply = future.get();
  // A result kept as text is parsed here, so callers find it in value in either case.
  if (reply.text) {
    reply.value = reply.as_json();
    reply.text.reset();
  }
  return reply;
}

}  // namespace kalvreth
