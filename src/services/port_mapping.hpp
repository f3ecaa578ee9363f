// The router's port mapping: once per run of a primary node, in the
// background, ask the home router by UPnP IGD to forward the node's UDP port
// to this computer, and tell the outcome in the engine log only. Also reads the
// router's external address, for the node's own use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::port_mapping {

inline constexpr std::string_view DESCRIPTION = "Kalvreth P2P";
inline constexpr std::string_view PROTOCOL = "UDP";
inline constexpr std::chrono::milliseconds DISCOVERY_WAIT{10000};
// Connecting a UDP socket only picks the route; nothing is sent to it.
inline constexpr std::string_view ROUTE_PROBE_HOST = "8.8.8.8";
inline constexpr std::uint16_t ROUTE_PROBE_PORT = 80;
inline constexpr std::string_view FALLBACK_ADDRESS = "127.0.0.1";

inline constexpr std::string_view UNAVAILABLE_LINE = "[NET] UPnP unavailable (Incompatible router).";
inline constexpr std::string_view ACTIVE_PREFIX = "[NET] UPnP Active: ";
inline constexpr std::string_view REJECTED_PREFIX = "[NET] UPnP failed (Rejected): ";

// The local IPv4 address used towards `probe_host`, in dotted form: the local
// end of a UDP socket bound to 0.0.0.0:0 and connected there. FALLBACK_ADDRESS
// when the bind, the connect or the read of the address fails.
std::string local_address(std::string_view probe_host = ROUTE_PROBE_HOST, std::uint16_t probe_port = ROUTE_PROBE_PORT);

// One AddPortMapping request.
struct MappingRequest {
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  std::string internal_client;
  std::string protocol{PROTOCOL};
  std::string description{DESCRIPTION};
  std::uint32_t lease_seconds = 0;  // no expiry
};

// A gateway found by discovery.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // Error: the client's description of the failure.
  virtual Status add_port_mapping(const MappingRequest& request) = 0;
  // The router's address on the Internet side, or nothing.
  virtual std::optional<std::string> external_address() = 0;
};

// The UPnP IGD client's discovery.
class GatewayFinder {
 public:
  virtual ~GatewayFinder() = default;
  // Waits at most `wait` for an answer, less once the program is told to
  // stop (runtime::stop_requested). Error: no usable gateway, for any reason.
  virtual Result<std::unique_ptr<Gateway>> find(std::chrono::milliseconds wait) = 0;
};

// miniupnpc: an SSDP search for an InternetGatewayDevice:1 from any local
// address and a system-chosen port, repeated every second until a device
// answers or the wait is over, then the device's description. Fails at once
// when the search has no route to leave by.
std::unique_ptr<GatewayFinder> make_upnp_finder();

enum class Outcome { Unavailable, Active, Rejected };

struct Report {
  Outcome outcome = Outcome::Unavailable;
  std::string local_address;
  // The router's failure description (Rejected only).
  std::string failure;
  // Read from a gateway that was found, whatever the mapping's outcome.
  std::optional<std::string> external_address;
};

struct Options {
  std::chrono::milliseconds discovery_wait = DISCOVERY_WAIT;
  std::string probe_host{ROUTE_PROBE_HOST};
  std::uint16_t probe_port = ROUTE_PROBE_PORT;
};

// The whole operation, blocking: local address, discovery, the mapping of
// `port` to the same port of this computer, and exactly one of the three
// engine-log lines (unavailable and rejected as "info", active as "success").
// A program that is stopping gets no mapping and no line.
Report map_port(App& app, GatewayFinder& finder, std::uint16_t port, const Options& options = {});

using ReportSink = std::function<void(const Report&)>;

// Starts map_port on the runtime's blocking pool and returns at once; the
// caller gets nothing back but, when given, `on_done` with the report (on a
// pool thread) once the operation has ended.
void start(App& app, std::uint16_t port, ReportSink on_done = {});
void start_with(App& app, std::shared_ptr<GatewayFinder> finder, std::uint16_t port, Options options,
                ReportSink on_done);

// For the node start: a node that bound the primary port maps it; a
// secondary instance on another port asks nothing. True when started.
bool start_for_node(App& app, std::uint16_t bound_port, std::uint16_t primary_port, ReportSink on_done = {});

}  // namespace kalvreth::port_mapping
