// Node identity: Ed25519 against the RFC 8032 vectors, the node-id text form
// and its parser, the hexadecimal decoder and the key file rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "net/identity.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::net {
namespace {

using testing::is_owner_only_file;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Adjacent literals join with nothing between them, so the three pieces form the 128 digits of one
// 64-byte Ed25519 signature.
constexpr std::string_view kEmptyMessageSignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5"
    "141438e7a100b";

// Takes the seed through decode_hex and secret_key_from_bytes, so the tests built on it exercise
// both. The check is EXPECT because gtest's ASSERT macros need a function returning void.
SecretKey rfc_key() {
  auto seed = decode_hex(kSeedHex);
  auto key = secret_key_from_bytes(seed.value());
  EXPECT_TRUE(key.ok());
  return key.value();
}

TEST(Identity, PublicKeyAndSignatureMatchRfc8032) {
  const SecretKey key = rfc_key();
  EXPECT_EQ(key.public_key().to_string(), kPublicHex);
  EXPECT_EQ(key.to_hex(), kSeedHex);
  // Test 1 of the RFC signs the empty message, hence the empty span. Ed25519 signing uses no
  // randomness, so the result can be compared digit for digit with the published signature.
  const Signature sig = sign(key, {});
  EXPECT_EQ(text::hex_lower(sig), kEmptyMessageSignatureHex);
  EXPECT_TRUE(verify_signature(key.public_key(), {}, sig));
}

TEST(Identity, SignatureFailsForOtherMessageOrSigner) {
  const SecretKey key = rfc_key();
  const SecretKey other = generate_secret_key().value();
  const std::string message = "announce 58364";
  // A view into message, which must therefore outlive it and stay unchanged while the checks run.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  Signature sig = sign(key, bytes);
  EXPECT_TRUE(verify_signature(key.public_key(), bytes, sig));
  EXPECT_FALSE(verify_signature(other.public_key(), bytes, sig));
  EXPECT_FALSE(verify_signature(key.public_key(), bytes.first(bytes.size() - 1), sig));
  // Flips the lowest bit of one signature byte. This comes last because it spoils sig for the
  // checks above, which need it intact.
  sig[10] ^= 1;
  EXPECT_FALSE(verify_signature(key.public_key(), bytes, sig));
}

TEST(Identity, GeneratedKeysDiffer) {
  const SecretKey a = generate_secret_key().value();
  const SecretKey b = generate_secret_key().value();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_NE(a.to_hex(), b.to_hex());
}

TEST(Identity, SecretKeyNeedsExactly32Bytes) {
  // One byte either side of 32, nothing at all, and double the length. The filler 7 is the same
  // throughout, so only the length can cause the refusal.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> bytes(n, 7);
    auto key = secret_key_from_bytes(bytes);
    ASSERT_FALSE(key.ok()) << n;
    EXPECT_EQ(key.error(), "[P2P] Invalid Key");
  }
}

TEST(NodeIdParser, AcceptsBothCasesAndGivesLowerCaseText) {
  auto lower = parse_node_id(kPublicHex);
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->to_string(), kPublicHex);
  // Both spellings must give equal ids, and to_string must not remember the case that was typed.
  auto upper = parse_node_id(text::to_upper_ascii(kPublicHex));
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper.value(), lower.value());
  EXPECT_EQ(upper->to_string(), kPublicHex);
}

TEST(NodeIdParser, RejectsEverythingElseWithAMessage) {
  const std::string id(kPublicHex);
  struct Case {
    std::string text;
    std::string message;
  };
  // Length is judged before digits: a space plus the full id has a bad character at position 0,
  // yet the error reports 65 characters. Nothing is trimmed. Positions count from zero, and a
  // newline is named by its byte value so that the message stays on one line.
  const Case cases[] = {
      {"", "invalid node id: expected 64 hexadecimal characters, got 0"},
      {id.substr(0, 62), "invalid node id: expected 64 hexadecimal characters, got 62"},
      {id + "0", "invalid node id: expected 64 hexadecimal characters, got 65"},
      {" " + id.substr(1), "invalid node id: ' ' at position 0 is not a hexadecimal digit"},
      {id.substr(0, 63) + "\n", "invalid node id: byte 0x0a at position 63 is not a hexadecimal digit"},
      {id.substr(0, 10) + "g" + id.substr(11), "invalid node id: 'g' at position 10 is not a hexadecimal digit"},
      {" " + id, "invalid node id: expected 64 hexadecimal characters, got 65"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_node_id(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(HexDecoder, DecodesOrNamesTheFault) {
  struct Case {
    std::string text;
    bool ok;
    std::string result;  // lower hex of the bytes, or the error
  };
  // An 0x prefix gets no special treatment: in "0x12" the 0 is a digit and the x at position 1 is
  // the fault. "abc" holds valid digits only, so its length is all that can be wrong.
  const Case cases[] = {
      {"", true, ""},
      {"00ff7F", true, "00ff7f"},
      {"abc", false, "Odd number of digits"},
      {"zz", false, "Invalid character 'z' at position 0"},
      {"0x12", false, "Invalid character 'x' at position 1"},
      {"12 3", false, "Invalid character ' ' at position 2"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_hex(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    // The result column is read according to ok: "00ff7F" decodes to three bytes and comes back as
    // "00ff7f", while a failing case compares the error text.
    EXPECT_EQ(c.ok ? text::hex_lower(decoded.value()) : decoded.error(), c.result) << c.text;
  }
}

// gtest builds a new fixture for each test, so no test sees a key file left by another. dir must
// stay declared before path, whose initialiser uses it.
class KeyFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "node_identity.key";
};

TEST_F(KeyFile, MissingFileIsCreatedPrivateWithLowerCaseHexOnly) {
  auto key = load_or_create_key_file(path);
  ASSERT_TRUE(key.ok()) << key.error();
  const std::string content = read_file(path);
  // Equality with the 64 digits also rules out a trailing newline.
  EXPECT_EQ(content, key->to_hex());
  EXPECT_EQ(content.size(), 64u);
  EXPECT_EQ(content, text::to_lower_ascii(content));
  if (!testing::running_under_wine()) {
    EXPECT_TRUE(is_owner_only_file(path));
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // The second call must read the file just written; generating a key again would give another
  // public key.
  auto again = load_or_create_key_file(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key(), key->public_key());
}

TEST_F(KeyFile, MissingFolderIsCreatedToo) {
  // Two levels of folders are missing here, not just the last one.
  const auto nested = dir / "a" / "b" / "node_identity.key";
  auto key = load_or_create_key_file(nested);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(read_file(nested), key->to_hex());
}

// White space is dropped at both ends only; a space between digits is an error, as
// BadFilesFailAndStayUntouched shows.
TEST_F(KeyFile, WhiteSpaceAndUpperCaseGiveTheSameId) {
  for (const std::string& content :
       {std::string(kSeedHex) + "\n", text::to_upper_ascii(kSeedHex), "  \t" + std::string(kSeedHex) + "\r\n  "}) {
    write_file(path, content);
    auto key = load_or_create_key_file(path);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(key->public_key().to_string(), kPublicHex);
    EXPECT_EQ(read_file(path), content) << "a readable key file is never rewritten";
  }
}

TEST_F(KeyFile, BadFilesFailAndStayUntouched) {
  const std::string seed(kSeedHex);
  struct Case {
    std::string content;
    std::string error;
  };
  // Whole bytes of the wrong count fail as a key: 62 digits make 31 bytes, 66 make 33. An empty
  // file counts as a bad key, not as a missing one, so no new identity replaces it. A bad
  // character is reported ahead of an odd length: the last case has 65 characters but names the
  // space at position 32.
  const Case cases[] = {
      {seed.substr(0, 62), "[P2P] Invalid Key"},
      {seed + "00", "[P2P] Invalid Key"},
      {"", "[P2P] Invalid Key"},
      {seed.substr(0, 63), "Odd number of digits"},
      {seed.substr(0, 20) + "q" + seed.substr(21), "Invalid character 'q' at position 20"},
      {seed.substr(0, 32) + " " + seed.substr(32), "Invalid character ' ' at position 32"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto key = load_or_create_key_file(path);
    ASSERT_FALSE(key.ok()) << c.content;
    EXPECT_EQ(key.error(), c.error);
    // Overwriting a damaged file would lose the node's identity for good, so the content must
    // survive the failed load.
    EXPECT_EQ(read_file(path), c.content);
  }
}

TEST_F(KeyFile, UnreadablePathFailsWithTheReadError) {
  std::filesystem::create_directory(path);  // metadata exists, reading fails
  auto key = load_or_create_key_file(path);
  ASSERT_FALSE(key.ok());
  // Only the presence of a message is checked, since its wording is not fixed here.
  EXPECT_FALSE(key.error().empty());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace kalvreth::net
