// The relay program's command line and allow file: each flag read into its
// option with the defaults beside, bad values refused with the flag named,
// the DHT flags refused by a build without the DHT, and an allow file's bad
// line named by its number.
#include "app/relay_options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.hpp"

namespace kalvreth::lib {
namespace {

// Both ids have 64 digits. The first is one repeated letter, easy to cut or lengthen in the tests
// below; the second mixes upper and lower case.
const std::string kIdA(64, 'a');
const std::string kIdB = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

TEST(RelayArguments, DefaultsAndEveryFlag) {
  // The second argument tells the parser whether the DHT is built in, so one test program can
  // check both kinds of build.
  auto only_listen = parse_relay_arguments({"--listen", "0.0.0.0:3478"}, true);
  ASSERT_TRUE(only_listen.ok()) << only_listen.error();
  EXPECT_EQ(only_listen->listen, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 3478));
  EXPECT_EQ(only_listen->key_file, std::filesystem::path("kalvreth-relay.key"));
  EXPECT_FALSE(only_listen->allow_file);
  EXPECT_EQ(only_listen->rate_kib_per_second, 1024u);
  EXPECT_EQ(only_listen->max_clients, 1024u);
  EXPECT_EQ(only_listen->calls_per_minute, 60u);
  EXPECT_EQ(only_listen->handshakes_per_second, 20.0);
  EXPECT_FALSE(only_listen->dht);
  EXPECT_TRUE(only_listen->dht_peers.empty());
  EXPECT_FALSE(only_listen->dht_open_routing);

  // --rate stands before --listen to show that the order is free, and the numbers differ from the
  // defaults above, so a flag that was read but not stored would be noticed.
  auto all = parse_relay_arguments(
      {"--rate", "256", "--listen", "127.0.0.1:0", "--key-file", "k.key", "--allow", "friends.txt", "--max-clients",
       "3", "--calls-per-minute", "5", "--handshakes-per-second", "2"},
      true);
  ASSERT_TRUE(all.ok()) << all.error();
  // Port 0 is accepted for listening, where it lets the system choose; the table of bad arguments
  // shows it refused for a peer.
  EXPECT_EQ(all->listen, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(all->key_file, std::filesystem::path("k.key"));
  EXPECT_EQ(all->allow_file, std::filesystem::path("friends.txt"));
  EXPECT_EQ(all->rate_kib_per_second, 256u);
  EXPECT_EQ(all->max_clients, 3u);
  EXPECT_EQ(all->calls_per_minute, 5u);
  EXPECT_EQ(all->handshakes_per_second, 2.0);
  EXPECT_FALSE(all->dht);
}

TEST(RelayArguments, TheDhtFlags) {
  const auto at = [](const char* ip, std::uint16_t port) {
    return asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), port);
  };
  // The arguments here are only the DHT part; the loop puts the required --listen in front of
  // them.
  struct Case {
    std::vector<std::string> args;
    std::optional<asio::ip::udp::endpoint> dht;
    std::vector<asio::ip::udp::endpoint> peers;
    bool open_routing;
  };
  const std::vector<Case> cases = {
      {{"--dht", "10.0.0.1:6881"}, at("10.0.0.1", 6881), {}, false},
      {{"--dht", "0.0.0.0:0", "--dht-open-routing"}, at("0.0.0.0", 0), {}, true},
      // Peers in their order, the flags in any order (--dht after its peers too).
      {{"--dht-peer", "10.0.0.3:7000", "--dht-open-routing", "--dht", "10.0.0.1:6881", "--dht-peer", "10.0.0.2:6881"},
       at("10.0.0.1", 6881),
       {at("10.0.0.3", 7000), at("10.0.0.2", 6881)},
       true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--listen", "10.0.0.1:3478"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto got = parse_relay_arguments(args, true);
    ASSERT_TRUE(got.ok()) << got.error();
    // The second argument is the value of the row's first flag. It differs in each row, so it
    // serves as the label of a failure.
    EXPECT_EQ(got->dht, c.dht) << c.args[1];
    EXPECT_EQ(got->dht_peers, c.peers) << c.args[1];
    EXPECT_EQ(got->dht_open_routing, c.open_routing) << c.args[1];
    EXPECT_EQ(got->listen, at("10.0.0.1", 3478));
  }
}

TEST(RelayArguments, BadArgumentsNameTheirFlag) {
  // The error is a piece of the expected message, looked up anywhere in the text, so wording
  // around it may change without breaking the test.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The rows sit at the edges of each rule: 65536 is one above the largest port, 0 one below the
  // smallest rate, and "12x" starts as a number but does not end as one. A flag at the end of the
  // line lacks its value, while "" is a value that is empty, and the two give different messages.
  const std::vector<Case> cases = {
      {{}, "--listen IP:PORT is required"},
      {{"--rate", "10"}, "--listen IP:PORT is required"},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "localhost:1"}, "--listen: not an IPv4 address"},
      {{"--listen", "::1:1"}, "--listen: not an IPv4 address"},
      {{"--listen", "10.0.0.1"}, "--listen: expected IP:PORT"},
      {{"--listen", "10.0.0.1:65536"}, "--listen: bad port"},
      {{"--listen", "10.0.0.1:-1"}, "--listen: bad port"},
      {{"--listen", "10.0.0.1:1", "--rate", "0"}, "--rate: expected a whole number from 1"},
      {{"--listen", "10.0.0.1:1", "--max-clients", "12x"}, "--max-clients: expected a whole number"},
      {{"--listen", "10.0.0.1:1", "--calls-per-minute", ""}, "--calls-per-minute: expected a whole number"},
      {{"--listen", "10.0.0.1:1", "--handshakes-per-second", "99999999"}, "--handshakes-per-second: expected"},
      {{"--listen", "10.0.0.1:1", "--allow", ""}, "--allow: needs a file"},
      {{"--listen", "10.0.0.1:1", "--dhtx", "10.0.0.2:1"}, "unknown argument: --dhtx"},
      {{"--listen", "10.0.0.1:1", "--dht"}, "--dht needs a value"},
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2"}, "--dht: expected IP:PORT"},
      {{"--listen", "10.0.0.1:1", "--dht", "host:6881"}, "--dht: not an IPv4 address"},
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:70000"}, "--dht: bad port"},
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:1", "--dht", "10.0.0.2:2"}, "--dht: given twice"},
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:1", "--dht-peer"}, "--dht-peer needs a value"},
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:1", "--dht-peer", "10.0.0.3"}, "--dht-peer: expected IP:PORT"},
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:1", "--dht-peer", "10.0.0.3:0"}, "--dht-peer: a peer's port"},
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:1", "--dht-peer", "10.0.0.x:1"}, "--dht-peer: not an IPv4"},
      {{"--listen", "10.0.0.1:1", "--dht-peer", "10.0.0.3:1"}, "--dht-peer needs --dht IP:PORT"},
      {{"--listen", "10.0.0.1:1", "--dht-open-routing"}, "--dht-open-routing needs --dht IP:PORT"},
      {{"--listen", "10.0.0.1:1", "--dht-open-routing", "--dht-peer", "10.0.0.3:1"},
       "--dht-open-routing needs --dht IP:PORT"},
      // The flag alone is no value for the one before it.
      {{"--listen", "10.0.0.1:1", "--dht", "--dht-open-routing"}, "--dht: expected IP:PORT"},
  };
  for (const auto& c : cases) {
    // Parsed as a build with the DHT, so the DHT rows fail for their values and not for the
    // missing feature.
    auto got = parse_relay_arguments(c.args, true);
    // The ASSERT also guards the next line, which reads an error that exists only on failure.
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}

TEST(RelayArguments, ABuildWithoutTheDhtRefusesItsFlags) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The last two rows lack --dht, which a build with the DHT reports as "needs --dht". Here the
  // missing feature has to be named instead, since adding --dht would not help.
  const std::vector<Case> cases = {
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:1"}, "--dht: DHT not built into this program"},
      {{"--listen", "10.0.0.1:1", "--dht-peer", "10.0.0.2:1"}, "--dht-peer: DHT not built into this program"},
      {{"--listen", "10.0.0.1:1", "--dht-open-routing"}, "--dht-open-routing: DHT not built into this program"},
  };
  for (const auto& c : cases) {
    auto got = parse_relay_arguments(c.args, false);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
  // The rest of the command line is read as in any build.
  auto plain = parse_relay_arguments({"--listen", "10.0.0.1:1", "--rate", "8"}, false);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->rate_kib_per_second, 8u);
}

TEST(RelayAllowList, CommentsBlankLinesAndCase) {
  // Seven lines: a comment, a blank one, an id between spaces with a carriage return, an id
  // followed by a comment, a lone tab, a commented-out id that would be invalid if it were read,
  // and the first id again without a final newline.
  const std::string text = "# friends\n\n  " + kIdA + "  \r\n" + kIdB + " # Bob's node\n\t\n#" + kIdA + "x\n" + kIdA;
  auto ids = parse_allow_list(text);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->size(), 2u);  // the first id twice, the second once
  // Looked up through parse_node_id(), so the test compares parsed ids and not their spelling.
  EXPECT_TRUE(ids->contains(net::parse_node_id(kIdA).value()));
  EXPECT_TRUE(ids->contains(net::parse_node_id(kIdB).value()));
  // An empty list is a valid result and not an error, whether the text is empty or holds only
  // comments.
  EXPECT_TRUE(parse_allow_list("").ok());
  EXPECT_TRUE(parse_allow_list("# nobody\n")->empty());
}

TEST(RelayAllowList, ABadLineIsNamed) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {kIdA + "\n" + kIdA.substr(1) + "\n", "line 2: invalid node id: expected 64"},
      {"\n\n" + kIdA + "g\n", "line 3: invalid node id"},
      {kIdA + " " + kIdA + "\n", "line 1: invalid node id"},
      {"x" + kIdA.substr(1), "line 1: invalid node id"},
  };
  for (const auto& c : cases) {
    auto got = parse_allow_list(c.text);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}

TEST(RelayAllowList, FromAFile) {
  kalvreth::testing::TempDir dir;
  const auto path = dir.path() / "allow.txt";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // it is read.
  std::ofstream(path) << kIdA << "\nnot an id\n";
  auto bad = read_allow_list(path);
  ASSERT_FALSE(bad.ok());
  // Read from a file, the message names the file as well as the line, which parse_allow_list()
  // alone cannot do.
  EXPECT_NE(bad.error().find("allow.txt line 2"), std::string::npos) << bad.error();
  // Opening the file again for writing empties it first, so the bad line is gone and one id
  // remains.
  std::ofstream(path) << kIdB << "\n";
  auto good = read_allow_list(path);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->size(), 1u);
  // A missing file has to be an error: taken as an empty list, it would hide a mistyped path.
  EXPECT_FALSE(read_allow_list(dir.path() / "missing.txt").ok());
}

}  // namespace
}  // namespace kalvreth::lib
