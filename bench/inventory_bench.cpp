// How fast list_mod_files and a LIST reply are answered from the inventory
// caches with 2,000 files (they never scan). The reference in the same run is
// a plain copy of the same list and text, the least any answer must do.
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "services/app.hpp"
#include "services/file_scanner.hpp"
#include "services/inventory_manager.hpp"

using namespace kalvreth;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<file_scanner::ModFile> sample_files(std::size_t n) {
  std::vector<file_scanner::ModFile> files;
  for (std::size_t i = 0; i < n; ++i) {
    file_scanner::ModFile f;
    f.name = "mod_" + std::to_string(i) + ".scs";
    f.size = (i % 40 + 1) * file_scanner::BLOCK_SIZE;
    f.hash = file_scanner::hash_bytes(f.name);
    f.blocks = std::vector<std::string>(i % 40 + 1, f.hash);
    files.push_back(std::move(f));
  }
  return files;
}

template <class F>
double best_micros(int rounds, F&& f) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  runtime::Runtime rt(2, 2);
  auto platform = platform::make_native_platform();
  App app(rt, *platform);
  auto files = sample_files(2000);
  app.inventory.ats.files = std::make_shared<const std::vector<file_scanner::ModFile>>(files);
  const std::string json = to_compact(file_scanner::to_json(files));
  app.inventory.ats.json = std::make_shared<const std::string>(json);

  std::size_t sink = 0;
  const double copy_list = best_micros(50, [&] { sink += std::vector<file_scanner::ModFile>(files).size(); });
  const double copy_text = best_micros(50, [&] { sink += std::string(json).size(); });
  Dispatcher dispatcher(app);
  lib::register_commands(dispatcher);
  // list_mod_files through the dispatcher up to the reply text the shell sends.
  const double list_mod_files = best_micros(50, [&] {
    std::promise<std::size_t> done;
    dispatcher.dispatch("list_mod_files", Json{{"game", "ATS"}},
                        [&done](CommandReply r) { done.set_value(r.serialised().size()); });
    sink += done.get_future().get();
  });
  const double cached_json =
      best_micros(50, [&] { sink += rt.block_on(inventory_manager::cached_json(app, "ats"))->size(); });

  std::printf("2,000 files, %zu KiB of LIST text\n", json.size() / 1024);
  std::printf("list_mod_files, reply text included: %8.1f us   reference copy of the list: %8.1f us   ratio %.2f\n",
              list_mod_files, copy_list, list_mod_files / copy_list);
  std::printf("cached_json (a LIST reply's read):    %8.1f us   reference copy of the text: %8.1f us   ratio %.2f\n",
              cached_json, copy_text, cached_json / copy_text);
  rt.stop();
  return sink == 0;
}
