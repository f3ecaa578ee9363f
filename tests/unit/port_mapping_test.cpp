// Port mapping: the three outcomes and their log lines, the fields of the
// request, the local address, and that start() never waits, over a fake
// gateway. RouterPresent runs against a real router daemon, RouterAbsent
// without one and against a router that answers the search and then sends
// garbage or nothing: tests/integration/upnp_router_test.sh sets up their
// namespaces and runs them; on their own they are skipped. Every test that
// touches the network runs only in a namespace that cannot reach beyond this
// machine.
#include "services/port_mapping.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "services/p2p/node.hpp"
#include "support/test_app.hpp"

namespace kalvreth {
namespace {

using namespace port_mapping;
using namespace std::chrono_literals;
using testing::TestApp;

// ---- the environment

std::string read_text(const std::string& path) {
  // A path that cannot be opened gives an empty string and no error, so loopback_only() then
  // counts no interfaces and answers false.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the loopback interface exists: nothing sent here can leave the machine.
bool loopback_only() {
  // The kernel prints one interface per line, its name before a colon, for the network namespace
  // of the process that reads the file.
  std::istringstream dev(read_text("/proc/net/dev"));
  std::string line;
  int interfaces = 0;
  bool has_lo = false;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    // The two heading lines hold no colon and drop out here, so they are not counted as
    // interfaces.
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    // The names are padded on the left: in "    lo: 1234" start is 4 and colon is 6, which cuts
    // out "lo".
    const std::string name = line.substr(start, colon - start);
    ++interfaces;
    has_lo = has_lo || name == "lo";
  }
  // Both conditions are needed: lo beside eth0 counts 2 and fails, and so does a single interface
  // of another name.
  return interfaces == 1 && has_lo;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// expand in the test body itself, ahead of the first use of the network.
#define REQUIRE_LOOPBACK_ONLY() \
  if (!loopback_only()) GTEST_SKIP() << "needs a network namespace with only lo (scripts/netns-run.sh)"

// getenv gives null for an unset variable, and a std::string must not be built from null. Callers
// cannot tell an unset variable from an empty one.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- a gateway that the test controls

struct FakeGateway : Gateway {
  // Unset, the gateway accepts the mapping; set, it is the error text that add_port_mapping()
  // returns.
  std::optional<std::string> refusal;
  std::optional<std::string> external = "203.0.113.9";
  // Points at the vector of the finder that made this gateway, not owned. It has to be set before
  // the first request, which uses it without a check, and the finder has to outlive the gateway.
  std::vector<MappingRequest>* requests = nullptr;

  Status add_port_mapping(const MappingRequest& request) override {
    // Recorded before the refusal is looked at, so a rejected mapping still counts as one request.
    requests->push_back(request);
    if (refusal) return Error{*refusal};
    return ok_status();
  }
  std::optional<std::string> external_address() override { return external; }
};

// Hands out a new gateway per search, with its own copy of the settings but the finder's own
// request list. The tests can therefore read the requests after map_port() is done with the
// gateway.
struct FakeFinder : GatewayFinder {
  bool found = true;
  std::optional<std::string> refusal;
  std::optional<std::string> external = "203.0.113.9";
  std::vector<MappingRequest> requests;
  std::vector<std::chrono::milliseconds> waits;
  // When set, find() blocks until the future is ready.
  std::shared_future<void> gate;

  Result<std::unique_ptr<Gateway>> find(std::chrono::milliseconds wait) override {
    // The wait is noted and not slept, so a test with a long discovery wait still ends at once
    // unless the gate is set.
    waits.push_back(wait);
    // A default-made shared_future has no state and must not be waited on, hence the valid() check
    // for tests that set no gate.
    if (gate.valid()) gate.wait();
    if (!found) return Error{"nobody answered"};
    auto gateway = std::make_unique<FakeGateway>();
    gateway->refusal = refusal;
    gateway->external = external;
    gateway->requests = &requests;
    // The caller becomes the owner of the gateway, through the base type that the interface names.
    return std::unique_ptr<Gateway>(std::move(gateway));
  }
};

struct LogLine {
  std::string message;
  std::string type;
};

std::vector<LogLine> log_lines(TestApp& t) {
  std::vector<LogLine> lines;
  // Other recorded events are passed over, so a count of these lines is a count of log lines
  // alone.
  for (const auto& e : t.recorder.named("engine-log")) {
    lines.push_back({e.payload["message"].get<std::string>(), e.payload["log_type"].get<std::string>()});
  }
  return lines;
}

// A probe address that always routes: the loopback network.
Options loopback_probe() {
  Options options;
  options.probe_host = "127.0.0.1";
  // Differs from the default of 10000ms, so a test that finds 250ms in the finder's waits knows
  // that the option was handed on.
  options.discovery_wait = 250ms;
  return options;
}

// ---- over the fake gateway

TEST(PortMappingTest, DefaultsAreTheProductValues) {
  // The numbers are written out here and not taken from the header, so a changed default fails
  // this test.
  const Options options;
  EXPECT_EQ(options.discovery_wait, 10000ms);
  EXPECT_EQ(options.probe_host, "8.8.8.8");
  EXPECT_EQ(options.probe_port, 80);
}

TEST(PortMappingTest, ThreeOutcomesEachWithExactlyItsLine) {
  // One row per outcome. The requests column tells the two failures apart: a refusal comes after
  // one request, a missing gateway after none.
  struct Case {
    std::string label;
    bool found;
    std::optional<std::string> refusal;
    Outcome outcome;
    std::string line;
    std::string type;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"mapped", true, std::nullopt, Outcome::Active, "[NET] UPnP Active: 127.0.0.1", "success", 1},
      {"refused", true, "ConflictInMappingEntry", Outcome::Rejected,
       "[NET] UPnP failed (Rejected): ConflictInMappingEntry", "info", 1},
      {"no gateway", false, std::nullopt, Outcome::Unavailable, "[NET] UPnP unavailable (Incompatible router).", "info",
       0},
  };
  for (const auto& c : cases) {
    // A fresh application and finder for each row, so that the counts of lines and requests below
    // start from zero.
    TestApp t;
    FakeFinder finder;
    finder.found = c.found;
    finder.refusal = c.refusal;
    const auto report = map_port(t.app, finder, 41234, loopback_probe());
    EXPECT_EQ(report.outcome, c.outcome) << c.label;
    EXPECT_EQ(report.local_address, "127.0.0.1") << c.label;
    // Without a refusal the failure text has to be empty, also when no gateway was found: that
    // outcome carries no reason of its own.
    EXPECT_EQ(report.failure, c.refusal.value_or("")) << c.label;
    // The external address is read from any gateway that was found.
    EXPECT_EQ(report.external_address, c.found ? std::optional<std::string>("203.0.113.9") : std::nullopt) << c.label;
    const auto lines = log_lines(t);
    // The ASSERT leaves the test before lines[0] is read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << c.label;
    EXPECT_EQ(lines[0].message, c.line) << c.label;
    EXPECT_EQ(lines[0].type, c.type) << c.label;
    EXPECT_EQ(finder.requests.size(), c.requests) << c.label;
    // Compares the whole list, which checks two things: the wait was handed on unchanged, and the
    // finder was asked once, with no second try after a failure.
    EXPECT_EQ(finder.waits, std::vector<std::chrono::milliseconds>{250ms}) << c.label;
  }
}

TEST(PortMappingTest, RequestCarriesTheMappingFields) {
  TestApp t;
  FakeFinder finder;
  // A gateway that does not know its external address: the request is still made, and the report
  // leaves the address empty.
  finder.external = std::nullopt;
  const auto report = map_port(t.app, finder, 58364, loopback_probe());
  ASSERT_EQ(finder.requests.size(), 1u);
  const auto& r = finder.requests[0];
  EXPECT_EQ(r.protocol, "UDP");
  EXPECT_EQ(r.external_port, 58364);
  // The one port passed to map_port() has to appear on both sides of the mapping.
  EXPECT_EQ(r.internal_port, 58364);
  EXPECT_EQ(r.internal_client, "127.0.0.1");
  // Zero asks the router for a mapping that does not expire.
  EXPECT_EQ(r.lease_seconds, 0u);
  EXPECT_EQ(r.description, "Kalvreth P2P");
  EXPECT_FALSE(report.external_address);
}

TEST(PortMappingTest, LocalAddressFallsBackWithoutARoute) {
  REQUIRE_LOOPBACK_ONLY();
  // No route to the Internet: the mapping is asked for 127.0.0.1.
  EXPECT_EQ(local_address(), "127.0.0.1");
  // Text that is no address and a port of zero have to end in the same fallback as a missing
  // route, not in an error.
  EXPECT_EQ(local_address("not an address", 80), "127.0.0.1");
  EXPECT_EQ(local_address("8.8.8.8", 0), "127.0.0.1");
  TestApp t;
  FakeFinder finder;
  // The probe address stays at its default, unlike in loopback_probe(), so map_port() itself has
  // to go through the fallback.
  Options options;
  options.discovery_wait = 1ms;
  map_port(t.app, finder, 58364, options);
  ASSERT_EQ(finder.requests.size(), 1u);
  EXPECT_EQ(finder.requests[0].internal_client, "127.0.0.1");
}

// The finder is held at its gate until the test releases it. If start_with() waited for the
// search, the test would not get as far as the release.
TEST(PortMappingTest, StartReturnsBeforeTheDiscoveryEnds) {
  TestApp t;
  auto finder = std::make_shared<FakeFinder>();
  std::promise<void> release;
  // Set before start_with(), because find() reads the gate once the search runs.
  finder->gate = release.get_future().share();
  std::promise<Report> done;
  // The callback refers to a promise on this stack, which is why the test waits for the report
  // below before it returns.
  start_with(t.app, finder, 58364, loopback_probe(), [&done](const Report& r) { done.set_value(r); });
  // The discovery is still waiting, and the caller is already back.
  auto result = done.get_future();
  // With the gate closed no report can have been made, so a timeout is the expected result here.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(log_lines(t).empty());
  release.set_value();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get().outcome, Outcome::Active);
  // Waits for the line instead of reading it at once, so the test does not depend on whether the
  // report or the log line arrives first.
  EXPECT_TRUE(t.recorder.wait_for_log("[NET] UPnP Active: 127.0.0.1", 5s));
}

TEST(PortMappingTest, SecondaryNodeStartsNothing) {
  TestApp t;
  bool called = false;
  // The two ports differ, which makes this a secondary node: the call answers false, and the pause
  // gives a wrongly started search time to show itself.
  EXPECT_FALSE(start_for_node(t.app, 50123, 58364, [&called](const Report&) { called = true; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(called);
  EXPECT_TRUE(log_lines(t).empty());
}

// With no network at all the search cannot even be sent: the outcome is
// the log line alone, and nothing of the UPnP library's own reaches the console.
TEST(PortMappingTest, RealClientWithoutAnyRouterIsUnavailable) {
  REQUIRE_LOOPBACK_ONLY();
  TestApp t;
  Options options;
  options.discovery_wait = 300ms;
  ::testing::internal::CaptureStderr();
  const auto report = map_port(t.app, *make_upnp_finder(), 58364, options);
  // The capture covers the stderr descriptor itself, so output printed by C code inside the
  // library would be caught too.
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.outcome, Outcome::Unavailable);
  const auto lines = log_lines(t);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[NET] UPnP unavailable (Incompatible router).");
  EXPECT_EQ(console, "");
}

// ---- against a real router daemon (set up by tests/integration/upnp_router_test.sh)

struct RouterEntry {
  std::string client;
  std::string port;
  std::string description;
};

// Asks the router, with miniupnpc directly, for its mapping of a UDP port.
std::optional<RouterEntry> router_entry(std::uint16_t port) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(2000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  // Null stands for a failed search as well as for no answer, so a test that expects no entry
  // should also have seen the router answer.
  if (!devices) return std::nullopt;
  UPNPUrls urls;
  IGDdatas data;
  // FreeUPNPUrls() below runs even when no gateway was found. It frees the pointers in this
  // struct, so they have to start as null.
  std::memset(&urls, 0, sizeof urls);
  char lan[64] = {};
#if MINIUPNPC_API_VERSION >= 18
  // From this API version on the call also takes a buffer for the router's outer address. It is
  // filled and not used here.
  char wan[64] = {};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan, wan, sizeof wan);
#else
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
#endif
  // The list is no longer needed once the gateway is chosen: urls and data hold their own copies.
  freeUPNPDevlist(devices);
  std::optional<RouterEntry> entry;
  // Zero means that no gateway was found and a negative value is an error; in both cases there is
  // no control URL to ask.
  if (found > 0) {
    // The query below is given no buffer sizes, so these arrays have to be large enough for
    // whatever the library may write.
    char client[64] = {}, internal_port[16] = {}, description[128] = {}, enabled[8] = {}, lease[32] = {};
    const std::string external = std::to_string(port);
    if (UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, external.c_str(), "UDP", nullptr,
                                         client, internal_port, description, enabled, lease) == UPNPCOMMAND_SUCCESS) {
      entry = RouterEntry{client, internal_port, description};
    }
  }
  FreeUPNPUrls(&urls);
  return entry;
}

// Skipping in SetUp() also skips the test body, so the tests can rely on the addresses and the
// port read here.
struct RouterPresent : ::testing::Test {
  void SetUp() override {
    if (env_or_empty("KALVRETH_UPNP_ROUTER") != "present")
      GTEST_SKIP() << "run by tests/integration/upnp_router_test.sh";
    node_address = env_or_empty("KALVRETH_UPNP_NODE_ADDRESS");
    external_address = env_or_empty("KALVRETH_UPNP_EXTERNAL_ADDRESS");
    // std::stoi throws on empty text, so the variable has to be set whenever the router is
    // declared present.
    denied_port = static_cast<std::uint16_t>(std::stoi(env_or_empty("KALVRETH_UPNP_DENIED_PORT")));
  }
  Options quick() {
    Options options;
    // Enough for a router in the same set of namespaces, and shorter than the default of ten
    // seconds.
    options.discovery_wait = 2000ms;
    return options;
  }
  std::string node_address, external_address;
  std::uint16_t denied_port = 0;
};

TEST_F(RouterPresent, MapsThePortAgainAtEveryStart) {
  // The second round asks for a mapping that the router already holds from the first. It has to
  // succeed in the same way, as it would after a restart of the program.
  for (int start = 0; start < 2; ++start) {
    TestApp t;
    // The finder is a temporary that lives until the end of the full expression, so it is there
    // for the whole call.
    const auto report = map_port(t.app, *make_upnp_finder(), 58364, quick());
    EXPECT_EQ(report.outcome, Outcome::Active) << report.failure;
    EXPECT_EQ(report.local_address, node_address);
    EXPECT_EQ(report.external_address, external_address);
    const auto lines = log_lines(t);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[NET] UPnP Active: " + node_address);
    EXPECT_EQ(lines[0].type, "success");
  }
  // The router is asked only now, after both rounds, so this is the entry that the repeated
  // request left behind.
  const auto entry = router_entry(58364);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->client, node_address);
  EXPECT_EQ(entry->port, "58364");
  EXPECT_EQ(entry->description, "Kalvreth P2P");
}

TEST_F(RouterPresent, RefusalIsLoggedWithTheRoutersReason) {
  TestApp t;
  const auto report = map_port(t.app, *make_upnp_finder(), denied_port, quick());
  EXPECT_EQ(report.outcome, Outcome::Rejected);
  const auto lines = log_lines(t);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[NET] UPnP failed (Rejected): Action not authorized");
  EXPECT_EQ(lines[0].type, "info");
  // The log line alone would not show that the router kept no mapping, so it is asked as well.
  EXPECT_FALSE(router_entry(denied_port));
}

TEST_F(RouterPresent, OnlyThePrimaryNodeAsks) {
  TestApp t;
  // 50124 is not the well-known port given beside it, so nothing starts; the call below passes
  // 50125 for both and has to start.
  EXPECT_FALSE(start_for_node(t.app, 50124, 58364));
  // The primary node, with the product's own discovery wait.
  std::promise<Report> done;
  ASSERT_TRUE(start_for_node(t.app, 50125, 50125, [&done](const Report& r) { done.set_value(r); }));
  auto result = done.get_future();
  // Well above the default discovery wait of ten seconds, so the limit is reached only if no
  // report comes.
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get().outcome, Outcome::Active);
  EXPECT_TRUE(router_entry(50125));
  EXPECT_FALSE(router_entry(50124));
  // Two nodes were started and one line is expected: the secondary one must not log even an
  // outcome.
  const auto lines = log_lines(t);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[NET] UPnP Active: " + node_address);
}

TEST_F(RouterPresent, TheNodeKeepsTheRoutersExternalAddress) {
  TestApp t;
  p2p::NodeOptions options;  // the well-known port: the primary node asks
  options.local_discovery.reset();
  auto node = t.runtime.block_on(p2p::start_node(t.app, options));
  ASSERT_TRUE(node.ok()) << node.error();
  ASSERT_FALSE(node.value()->is_secondary());
  EXPECT_FALSE(node.value()->external_address()) << "known before the router was asked";
  // There is no callback to wait on here, so the test polls the node until the address appears or
  // the time is up.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!node.value()->external_address() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  // If the deadline passed, the address is still empty and the comparison fails with a readable
  // message.
  EXPECT_EQ(node.value()->external_address(), external_address);
  EXPECT_TRUE(router_entry(p2p::P2P_PORT));
}

// A bad router on the node's own address: it answers the discovery search
// like a gateway, then its web server either sends garbage for the device
// description or accepts and never answers.
class BadRouter {
 public:
  enum class Web { Garbage, Silent };

  BadRouter(const std::string& address, Web web) : web_(web) {
    ::pipe(stop_);
    http_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one; getsockname() then writes it back into
    // the same struct for the URL below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::bind(http_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(http_, 8);
    socklen_t len = sizeof a;
    ::getsockname(http_, reinterpret_cast<sockaddr*>(&a), &len);
    location_ = "http://" + address + ":" + std::to_string(ntohs(a.sin_port)) + "/rootDesc.xml";

    ssdp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Has to be set before the bind, so that port 1900 can be shared with another discovery
    // listener that allows it.
    const int one = 1;
    ::setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address is left as any: the searches are sent to the multicast group and not to the
    // node's own address.
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ready_ = ::bind(ssdp_, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0;
    ip_mreq membership{};
    ::inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
    ::inet_pton(AF_INET, address.c_str(), &membership.imr_interface);
    // A failed bind skips the join through the &&, and ready() stays false.
    ready_ = ready_ && ::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    // Started last, when the sockets and the location that serve() uses are in place.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte in the pipe wakes poll() and ends serve(). The join comes before the closing, so no
  // descriptor is closed under the running thread, and held_ can be read without a lock.
  ~BadRouter() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    for (int fd : {ssdp_, http_, stop_[0], stop_[1]}) ::close(fd);
  }
  bool ready() const { return ready_; }
  int searches() const { return searches_; }
  int description_requests() const { return description_requests_; }

 private:
  void serve() {
    for (;;) {
      // The pipe is looked at first after each wake, so a stop wins over searches and connections
      // that are still waiting.
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {ssdp_, POLLIN, 0}, {http_, POLLIN, 0}};
      // A failed poll(), for example one interrupted by a signal, is simply repeated; the -1 means
      // that it waits without a time limit.
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) answer_search();
      if (fds[2].revents) answer_web();
    }
  }
  void answer_search() {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(ssdp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The length is tested first, so no string is built from a negative count. Other traffic on
    // the group, such as announcements, is neither answered nor counted.
    if (n <= 0 || std::string(buffer, n).find("M-SEARCH") == std::string::npos) return;
    ++searches_;
    const std::string type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    // The search target is repeated in ST and USN, and LOCATION leads the client to this object's
    // own web server, where the bad part begins.
    const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + type +
                              "\r\nUSN: uuid:00000000-0000-4000-8000-000000000000::" + type +
                              "\r\nEXT:\r\nSERVER: test/1 UPnP/1.1 test/1\r\nLOCATION: " + location_ + "\r\n\r\n";
    ::sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  void answer_web() {
    const int client = ::accept(http_, nullptr, nullptr);
    if (client < 0) return;
    // Counts accepted connections, whatever is asked over them, so silent and garbage mode count
    // alike.
    ++description_requests_;
    if (web_ == Web::Silent) {
      held_.push_back(client);  // open, and never a word
      return;
    }
    // The content does not matter, but it is read because closing a socket with unread input can
    // reset the connection and lose the reply.
    char request[4096];
    (void)::read(client, request, sizeof request);
    // Status and length are correct, so the client receives a complete HTTP answer and has to fail
    // on the description itself.
    const std::string body = "<root><device>\x01\xff<<<not a description";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(client, reply.data(), reply.size());
    ::close(client);
  }

  Web web_;
  int stop_[2] = {-1, -1};
  int http_ = -1;
  int ssdp_ = -1;
  bool ready_ = false;
  // Raised on the serving thread and read by the test while that thread still runs, hence atomic.
  std::atomic<int> searches_{0};
  std::atomic<int> description_requests_{0};
  std::string location_;
  std::vector<int> held_;
  std::thread thread_;
};

// Needs the value "absent" and not just a missing variable, so a plain run of the test program
// skips these tests too.
struct RouterAbsent : ::testing::Test {
  void SetUp() override {
    if (env_or_empty("KALVRETH_UPNP_ROUTER") != "absent")
      GTEST_SKIP() << "run by tests/integration/upnp_router_test.sh";
  }
};

TEST_F(RouterAbsent, DiscoveryWaitEndsInUnavailable) {
  TestApp t;
  Options options;
  options.discovery_wait = 1500ms;
  const auto report = map_port(t.app, *make_upnp_finder(), 58364, options);
  EXPECT_EQ(report.outcome, Outcome::Unavailable);
  // The local address has to be right although no gateway answered: it does not come from the
  // router.
  EXPECT_EQ(report.local_address, env_or_empty("KALVRETH_UPNP_NODE_ADDRESS"));
  const auto lines = log_lines(t);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[NET] UPnP unavailable (Incompatible router).");
  EXPECT_EQ(lines[0].type, "info");
}

TEST_F(RouterAbsent, GarbageOrSilenceFromTheRouterIsUnavailable) {
  for (const auto web : {BadRouter::Web::Garbage, BadRouter::Web::Silent}) {
    // In place before the client starts, so the first search already finds a listener.
    BadRouter router(env_or_empty("KALVRETH_UPNP_NODE_ADDRESS"), web);
    ASSERT_TRUE(router.ready());
    TestApp t;
    Options options;
    options.discovery_wait = 1000ms;
    // Off the test's thread, so that a client that never gives up fails the
    // test instead of hanging it.
    auto done = std::make_shared<std::promise<Report>>();
    auto result = done->get_future();
    std::thread([&t, options, done] {
      done->set_value(map_port(t.app, *make_upnp_finder(), 58364, options));
    }).detach();
    ASSERT_EQ(result.wait_for(120s), std::future_status::ready) << "the client never gave up";
    // These two counts show that the client found the router and connected to it. Without them, a
    // search that nobody heard would give the same Unavailable and pass.
    EXPECT_GT(router.searches(), 0);
    EXPECT_GT(router.description_requests(), 0);
    EXPECT_EQ(result.get().outcome, Outcome::Unavailable);
    const auto lines = log_lines(t);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[NET] UPnP unavailable (Incompatible router).");
  }
}

}  // namespace
}  // namespace kalvreth
