// The protocol router: see router.hpp.
#include "net/router.hpp"

#include <asio/co_spawn.hpp>
#include <cstdio>
#include <exception>

namespace kalvreth::net {

namespace {

using Handlers = std::map<std::string, Router::Handler>;

// A handler that throws has a bug; it is reported, and the other connections
// carry on.
void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[P2P] Protocol handler failed: %s\n", ex.what());
  }
}

// `table` is held only so that `handler`, one of its entries, lives as long
// as the connection it serves.
runtime::Task<void> run_handler([[maybe_unused]] std::shared_ptr<const Handlers> table, const Router::Handler* handler,
                                Connection connection) {
  co_await (*handler)(std::move(connection));
}

// Holds the endpoint only weakly, so that dropping the endpoint closes it
// and ends this loop.
runtime::Task<void> accept_loop(std::weak_ptr<Endpoint> weak_endpoint, std::shared_ptr<const Handlers> handlers,
                                asio::any_io_executor executor) {
  for (;;) {
    auto endpoint = weak_endpoint.lock();
    if (!endpoint) co_return;
    auto next = endpoint->accept();
    endpoint.reset();
    auto connection = co_await std::move(next);
    if (!connection.ok()) co_return;  // the endpoint closed
    const auto it = handlers->find(connection->alpn());
    // The endpoint accepts only our protocols; a missing handler cannot happen.
    if (it == handlers->end()) continue;
    asio::co_spawn(executor, run_handler(handlers, &it->second, std::move(connection).value()), report_failure);
  }
}

}  // namespace

Router& Router::accept(std::string alpn, Handler handler) {
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

std::vector<std::string> Router::protocols() const {
  std::vector<std::string> out;
  for (const auto& [alpn, handler] : handlers_) out.push_back(alpn);
  return out;
}

void Router::start(std::shared_ptr<Endpoint> endpoint, asio::any_io_executor executor) {
  if (started_) return;
  started_ = true;
  endpoint->set_protocols(protocols());
  auto handlers = std::make_shared<const Handlers>(handlers_);
  std::weak_ptr<Endpoint> weak = endpoint;
  asio::co_spawn(executor, accept_loop(weak, std::move(handlers), executor), report_failure);
}

}  // namespace kalvreth::net
