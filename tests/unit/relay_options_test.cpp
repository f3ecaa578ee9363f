// The relay program's command line and allow file: each flag read into its
// option with the defaults beside, bad values refused with the flag named,
// and an allow file's bad line named by its number.
#include "app/relay_options.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace kalvreth::lib {
namespace {

const std::string kIdA(64, 'a');
const std::string kIdB = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

TEST(RelayArguments, DefaultsAndEveryFlag) {
  auto only_listen = parse_relay_arguments({"--listen", "0.0.0.0:3478"});
  ASSERT_TRUE(only_listen.ok()) << only_listen.error();
  EXPECT_EQ(only_listen->listen, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 3478));
  EXPECT_EQ(only_listen->key_file, std::filesystem::path("kalvreth-relay.key"));
  EXPECT_FALSE(only_listen->allow_file);
  EXPECT_EQ(only_listen->rate_kib_per_second, 1024u);
  EXPECT_EQ(only_listen->max_clients, 1024u);
  EXPECT_EQ(only_listen->calls_per_minute, 60u);
  EXPECT_EQ(only_listen->handshakes_per_second, 20.0);

  auto all = parse_relay_arguments({"--rate", "256", "--listen", "127.0.0.1:0", "--key-file", "k.key", "--allow",
                                    "friends.txt", "--max-clients", "3", "--calls-per-minute", "5",
                                    "--handshakes-per-second", "2"});
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->listen, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(all->key_file, std::filesystem::path("k.key"));
  EXPECT_EQ(all->allow_file, std::filesystem::path("friends.txt"));
  EXPECT_EQ(all->rate_kib_per_second, 256u);
  EXPECT_EQ(all->max_clients, 3u);
  EXPECT_EQ(all->calls_per_minute, 5u);
  EXPECT_EQ(all->handshakes_per_second, 2.0);
}

TEST(RelayArguments, BadArgumentsNameTheirFlag) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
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
      {{"--listen", "10.0.0.1:1", "--dht", "10.0.0.2:1"}, "unknown argument: --dht"},
  };
  for (const auto& c : cases) {
    auto got = parse_relay_arguments(c.args);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}

TEST(RelayAllowList, CommentsBlankLinesAndCase) {
  const std::string text = "# friends\n\n  " + kIdA + "  \r\n" + kIdB + " # Bob's node\n\t\n#" + kIdA + "x\n" + kIdA;
  auto ids = parse_allow_list(text);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->size(), 2u);  // the first id twice, the second once
  EXPECT_TRUE(ids->contains(net::parse_node_id(kIdA).value()));
  EXPECT_TRUE(ids->contains(net::parse_node_id(kIdB).value()));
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
  std::ofstream(path) << kIdA << "\nnot an id\n";
  auto bad = read_allow_list(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("allow.txt line 2"), std::string::npos) << bad.error();
  std::ofstream(path) << kIdB << "\n";
  auto good = read_allow_list(path);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->size(), 1u);
  EXPECT_FALSE(read_allow_list(dir.path() / "missing.txt").ok());
}

}  // namespace
}  // namespace kalvreth::lib
