// The headless program's own commands: see node_commands.hpp.
#include "app/node_commands.hpp"

#include <string>

#include "app/args.hpp"
#include "app/dispatcher.hpp"
#include "services/app.hpp"
#include "services/folder_browser.hpp"

namespace kalvreth::lib {
namespace {

// Lists sub-folders only, never files; the folder is read on the blocking pool.
runtime::Task<Result<CommandResult>> list_directories(App& app, const Json& a) {
  auto path = args::get(a, "list_directories", "path", json_read::as_string);
  if (!path.ok()) co_return std::move(path).take_error();
  auto job = [requested = std::move(path).value()]() {
    return folder_browser::list_subfolders(requested, folder_browser::home_folder());
  };
  auto listing = co_await runtime::run_blocking_result(app.runtime, std::move(job));
  if (!listing.ok()) co_return std::move(listing).take_error();
  co_return folder_browser::to_json(listing.value());
}

}  // namespace

void register_node_commands(Dispatcher& d) {
  d.permit("list_directories");
  d.add_async("list_directories", list_directories);
}

}  // namespace kalvreth::lib
