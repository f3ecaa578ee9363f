// The interface every discovery service implements: the local network first,
// internet-wide services and relays later. A service tells others where this
// node is, and looks for other nodes when asked; what it finds goes into the
// endpoint's address book. Public header of src/net.
#pragma once

#include <asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "net/identity.hpp"

namespace kalvreth::net {

class Discovery {
 public:
  virtual ~Discovery() = default;
  // This node is now reachable on `port` of these addresses (empty: all of
  // the machine's addresses). Called once the endpoint is bound.
  virtual void publish(std::uint16_t port, const std::vector<asio::ip::address>& addresses) = 0;
  // Someone wants to reach `id`: look for it. Called again (about once a
  // second) while a connect is still waiting.
  virtual void resolve(const NodeId& id) = 0;
  // Why the last search for `id` found nothing, when it has finished
  // without an answer ("no DHT record found"); empty otherwise. A dial that
  // runs out of time names it.
  virtual std::string failure(const NodeId& id) {
    (void)id;
    return {};
  }
  // Stops the service; called when the endpoint closes.
  virtual void close() = 0;
};

}  // namespace kalvreth::net
