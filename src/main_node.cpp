// kalvreth-node: the engine without a window. It runs the same set-up as the
// desktop program and serves the interface and its commands on a loopback
// web address; an always-on seed for a home server.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "app/node_commands.hpp"
#include "app/stop_control.hpp"
#include "common/utf8_path.hpp"
#include "net/endpoint.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "shell/assets/assets.hpp"
#include "shell/web/web_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kalvreth-node [--config-dir DIR] [--listen 127.0.0.1:PORT]\n"
    "                     [--dht-bootstrap HOST:PORT[,...]] [--relay ID@HOST:PORT[,...]]\n"
    "  --config-dir DIR   keep configuration, identity, log and chats in DIR\n"
    "  --listen ADDR      loopback address of the web interface (default 127.0.0.1:58365)\n"
    "  --dht-bootstrap L  DHT bootstrap nodes, replacing the configuration's\n"
    "                     \"dht_bootstrap_nodes\" (default: the public mainline\n"
    "                     routers); an empty value turns the DHT off\n"
    "  --relay L          relay servers as <relay node id>@a.b.c.d:port, replacing\n"
    "                     the configuration's \"relay_servers\"; empty: none\n";

struct Options {
  std::optional<std::filesystem::path> config_dir;
  std::string listen = "127.0.0.1:58365";
  std::optional<std::vector<std::string>> dht_bootstrap;
  std::optional<std::vector<std::string>> relays;
};

// "a,b,c" as its items; an empty text is an empty list.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Error text, or nothing when the arguments are good.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--config-dir") {
      auto v = value();
      if (!v || v->empty()) return "--config-dir needs a folder";
      out.config_dir = std::filesystem::absolute(kalvreth::path_from_utf8(*v));
    } else if (arg == "--listen") {
      auto v = value();
      if (!v) return "--listen needs an address such as 127.0.0.1:58365";
      out.listen = *v;
    } else if (arg == "--dht-bootstrap") {
      auto v = value();
      if (!v) return "--dht-bootstrap needs HOST:PORT[,...] (an empty value turns the DHT off)";
      out.dht_bootstrap = comma_list(*v);
    } else if (arg == "--relay") {
      auto v = value();
      if (!v) return "--relay needs ID@HOST:PORT[,...] (an empty value means none)";
      auto relays = comma_list(*v);
      for (const auto& relay : relays) {
        if (auto parsed = kalvreth::net::parse_relay_address(relay); !parsed.ok())
          return "--relay " + relay + ": " + parsed.error();
      }
      out.relays = std::move(relays);
    } else {
      return "unknown argument: " + arg;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  kalvreth::runtime::keep_block_buffers_mapped();
  const std::vector<std::string> args = kalvreth::platform::utf8_arguments(argc, argv);
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  if (auto problem = parse_options(args, options)) {
    std::fprintf(stderr, "kalvreth-node: %s\n%s", problem->c_str(), kUsage);
    return 2;
  }
  auto listen = kalvreth::shell::parse_listen_address(options.listen);
  if (!listen.ok()) {
    std::fprintf(stderr, "kalvreth-node: %s\n", listen.error().c_str());
    return 2;
  }

  // First of all: from here on a stop signal starts an orderly stop.
  kalvreth::lib::StopControl stop;
  kalvreth::platform::ignore_broken_pipes();

  kalvreth::runtime::Runtime runtime;
  auto platform = kalvreth::platform::make_native_platform();
  int exit_code = 0;
  {
    kalvreth::App app(runtime, *platform);
    app.fixed_config_dir = options.config_dir;
    app.network_flags.dht_bootstrap_nodes = options.dht_bootstrap;
    app.network_flags.relay_servers = options.relays;
    kalvreth::Dispatcher dispatcher(app);
    kalvreth::lib::register_commands(dispatcher);
    // A browser has no folder picker that yields a path: the page browses
    // folders through this program instead.
    kalvreth::lib::register_node_commands(dispatcher);

    const auto close_hook = [&app] { kalvreth::lib::on_close_requested(app); };
    stop.watch_signals([&stop, close_hook] { stop.begin(close_hook, 0); });

    // A stop during the set-up cuts its scan short; nothing is served then.
    kalvreth::lib::setup(app);

    if (!stop.begun()) {
      const auto config_dir = kalvreth::config_manager::config_dir(app);
      auto token = kalvreth::shell::load_or_create_web_token(config_dir);
      if (!token.ok()) {
        std::fprintf(stderr, "kalvreth-node: cannot create the access token in %s: %s\n",
                     kalvreth::path_to_utf8(config_dir).c_str(), token.error().c_str());
        exit_code = 1;
      } else {
        kalvreth::shell::WebServerOptions web;
        web.listen = listen.value();
        web.token = token.value();
        web.page_files = [](std::string_view path) -> std::optional<std::pair<std::string_view, std::string_view>> {
          const kalvreth::shell::Asset* asset = kalvreth::shell::find_asset(path);
          if (!asset) return std::nullopt;
          return std::pair{asset->content_type, asset->bytes};
        };
        kalvreth::shell::WebServer server(dispatcher, app.events, web);
        if (auto started = server.start(); !started.ok()) {
          std::fprintf(stderr, "kalvreth-node: cannot listen on %s: %s\n", options.listen.c_str(),
                       started.error().c_str());
          exit_code = 1;
        } else {
          // The token is a secret: standard output only, never the engine log.
          std::printf("Web UI: http://%s:%u/?token=%s\n", web.listen.host.c_str(), unsigned(server.port()),
                      token->c_str());
          std::fflush(stdout);
          stop.wait_until_begun();
        }
        server.stop();
      }
    }
    // Begun already by a signal, or begins now: either way the process ends
    // within the stop limit from here.
    stop.begin(close_hook, exit_code);
    close_hook();
    // Background tasks refer to the application: end them before it goes.
    runtime.stop();
    stop.finish();
  }
  return exit_code;
}
