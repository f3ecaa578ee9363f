// The router's port mapping: see port_mapping.hpp. The UPnP IGD client is
// miniupnpc; its API changed GetValidIGD between versions 17 and 18.
#include "services/port_mapping.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <optional>

#include "runtime/stop.hpp"
#include "services/app.hpp"
#include "services/logger.hpp"

namespace kalvreth::port_mapping {
namespace {

constexpr const char* GATEWAY_DEVICE_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// The multicast hop limit miniupnpc uses by default.
constexpr unsigned char DISCOVERY_TTL = 2;
// The standard SSDP group that the search goes to.
constexpr std::string_view DISCOVERY_GROUP = "239.255.255.250";
constexpr std::uint16_t DISCOVERY_PORT = 1900;

// The local end of a UDP socket bound to 0.0.0.0:0 and connected to
// host:port, or nothing when a step fails. Connecting a UDP socket only looks
// the route up, as a send from it would; nothing is sent.
std::optional<asio::ip::udp::endpoint> route_source(std::string_view host, std::uint16_t port) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  asio::ip::address_v4 address;
  if (!ec) address = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) socket.connect(asio::ip::udp::endpoint(address, port), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local;
}
// miniupnpc's search waits its whole delay, whatever answers, and cannot be
// cut short. The wait is spent in searches of at most this long: a program
// told to stop is held for one of them at most, and a router (asked to answer
// within a second, the search's MX) is found within a second or two.
constexpr std::chrono::milliseconds DISCOVERY_SLICE{1000};

std::string upnp_failure_text(int code) {
  if (const char* text = strupnperror(code)) return text;
  return "UPnP error " + std::to_string(code);
}

class MiniupnpcGateway final : public Gateway {
 public:
  MiniupnpcGateway() {
    std::memset(&urls_, 0, sizeof urls_);
    std::memset(&data_, 0, sizeof data_);
  }
  ~MiniupnpcGateway() override { FreeUPNPUrls(&urls_); }
  MiniupnpcGateway(const MiniupnpcGateway&) = delete;
  MiniupnpcGateway& operator=(const MiniupnpcGateway&) = delete;

  // Chooses the first usable gateway among the devices that answered.
  bool select_from(UPNPDev* devices) {
    char lan_address[64] = {};
#if MINIUPNPC_API_VERSION >= 18
    // 1: connected, 2: private external address, 3: not connected, 4: not a gateway.
    char wan_address[64] = {};
    const int found =
        UPNP_GetValidIGD(devices, &urls_, &data_, lan_address, sizeof lan_address, wan_address, sizeof wan_address);
    return found >= 1 && found <= 3;
#else
    // 1: connected, 2: not connected, 3: not a gateway.
    const int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan_address, sizeof lan_address);
    return found == 1 || found == 2;
#endif
  }

  Status add_port_mapping(const MappingRequest& request) override {
    const std::string external_port = std::to_string(request.external_port);
    const std::string internal_port = std::to_string(request.internal_port);
    const std::string lease = std::to_string(request.lease_seconds);
    const int code = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, external_port.c_str(),
                                         internal_port.c_str(), request.internal_client.c_str(),
                                         request.description.c_str(), request.protocol.c_str(), nullptr, lease.c_str());
    if (code != UPNPCOMMAND_SUCCESS) return Error{upnp_failure_text(code)};
    return ok_status();
  }

  std::optional<std::string> external_address() override {
    char address[64] = {};  // the call writes at most 16 bytes
    if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, address) != UPNPCOMMAND_SUCCESS) {
      return std::nullopt;
    }
    if (address[0] == '\0') return std::nullopt;
    return std::string(address);
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
};

class MiniupnpcFinder final : public GatewayFinder {
 public:
  Result<std::unique_ptr<Gateway>> find(std::chrono::milliseconds wait) override {
    // With no route for the search (no network at all), miniupnpc's send
    // fails and the library prints the error on the console by itself: a
    // search that cannot leave is not started.
    if (!route_source(DISCOVERY_GROUP, DISCOVERY_PORT)) return Error{"no route to the discovery group"};
    int error = 0;
    UPNPDev* devices = nullptr;
    for (auto left = wait; devices == nullptr && left > std::chrono::milliseconds::zero(); left -= DISCOVERY_SLICE) {
      if (runtime::stop_requested()) return Error{std::string(runtime::STOPPING_TEXT)};
      const auto slice = std::min(left, DISCOVERY_SLICE);
      devices = upnpDiscoverDevice(GATEWAY_DEVICE_TYPE, static_cast<int>(slice.count()), nullptr, nullptr,
                                   UPNP_LOCAL_PORT_ANY, 0, DISCOVERY_TTL, &error);
    }
    if (devices == nullptr) return Error{"no gateway answered the search (error " + std::to_string(error) + ")"};
    auto gateway = std::make_unique<MiniupnpcGateway>();
    const bool usable = gateway->select_from(devices);
    freeUPNPDevlist(devices);
    if (!usable) return Error{"no device that answered is a usable gateway"};
    return std::unique_ptr<Gateway>(std::move(gateway));
  }
};

}  // namespace

std::string local_address(std::string_view probe_host, std::uint16_t probe_port) {
  const auto local = route_source(probe_host, probe_port);
  if (!local) return std::string(FALLBACK_ADDRESS);
  return local->address().to_string();
}

std::unique_ptr<GatewayFinder> make_upnp_finder() {
  return std::make_unique<MiniupnpcFinder>();
}

Report map_port(App& app, GatewayFinder& finder, std::uint16_t port, const Options& options) {
  Report report;
  report.local_address = local_address(options.probe_host, options.probe_port);
  auto gateway = finder.find(options.discovery_wait);
  // A program that is closing asks the router for nothing more and reports
  // nothing.
  if (runtime::stop_requested()) return report;
  if (!gateway.ok()) {
    // Why discovery failed is not the user's concern: every reason reads the same.
    report.outcome = Outcome::Unavailable;
    logger::info(app, UNAVAILABLE_LINE);
    return report;
  }
  MappingRequest request;
  request.external_port = port;
  request.internal_port = port;
  request.internal_client = report.local_address;
  if (auto added = gateway.value()->add_port_mapping(request); added.ok()) {
    report.outcome = Outcome::Active;
    logger::success(app, std::string(ACTIVE_PREFIX) + report.local_address);
  } else {
    report.outcome = Outcome::Rejected;
    report.failure = added.error();
    logger::info(app, std::string(REJECTED_PREFIX) + report.failure);
  }
  // Asked after the log line, so a slow answer delays nothing the user sees.
  report.external_address = gateway.value()->external_address();
  return report;
}

void start_with(App& app, std::shared_ptr<GatewayFinder> finder, std::uint16_t port, Options options,
                ReportSink on_done) {
  // The discovery blocks for its whole wait: it belongs on the blocking pool,
  // never on a worker or the caller's thread.
  auto job = [&app, finder = std::move(finder), port, options = std::move(options), on_done = std::move(on_done)]() {
    const Report report = map_port(app, *finder, port, options);
    if (on_done) on_done(report);
  };
  asio::post(app.runtime.blocking_pool(), std::move(job));
}

void start(App& app, std::uint16_t port, ReportSink on_done) {
  start_with(app, make_upnp_finder(), port, Options{}, std::move(on_done));
}

bool start_for_node(App& app, std::uint16_t bound_port, std::uint16_t primary_port, ReportSink on_done) {
  if (bound_port != primary_port) return false;
  start(app, bound_port, std::move(on_done));
  return true;
}

}  // namespace kalvreth::port_mapping
