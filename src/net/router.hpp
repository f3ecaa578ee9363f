// The protocol router: hands every incoming connection to the handler
// registered for the protocol (ALPN) its handshake named, each in a task of
// its own. Handshakes naming any other protocol fail. Public header of src/net.
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/connection.hpp"
#include "net/endpoint.hpp"
#include "runtime/sync.hpp"

namespace kalvreth::net {

class Router {
 public:
  // A handler is called once per connection and runs until it is done with
  // it. The handler object lives as long as the router's accept loop, so a
  // handler may be a lambda that forwards its captures to a coroutine
  // function (never a coroutine lambda with captures itself).
  using Handler = std::function<runtime::Task<void>(Connection)>;

  // Registers (or replaces) the handler of `alpn`; only before start().
  Router& accept(std::string alpn, Handler handler);
  std::vector<std::string> protocols() const;

  // Tells the endpoint which protocols to accept and starts the accept loop
  // on `executor`. The loop ends when the endpoint closes.
  void start(std::shared_ptr<Endpoint> endpoint, asio::any_io_executor executor);

 private:
  std::map<std::string, Handler> handlers_;
  bool started_ = false;
};

}  // namespace kalvreth::net
