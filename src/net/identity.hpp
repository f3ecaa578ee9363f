// Node identity: the Ed25519 key pair a node is known by, the text form of a
// node id, signatures for announcements, and the key file that keeps the
// secret across runs. Public header of src/net.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kalvreth::net {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::string_view KEY_FILE_NAME = "node_identity.key";
inline constexpr std::string_view INVALID_KEY = "[P2P] Invalid Key";

// A node id is the node's Ed25519 public key. Its text form everywhere is the
// 32 bytes as 64 lower-case hexadecimal characters.
class NodeId {
 public:
  NodeId() = default;
  explicit NodeId(const std::array<std::uint8_t, KEY_SIZE>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, KEY_SIZE>& bytes() const { return bytes_; }
  std::string to_string() const;

  auto operator<=>(const NodeId&) const = default;

 private:
  std::array<std::uint8_t, KEY_SIZE> bytes_{};
};

// Accepts exactly 64 hexadecimal digits (either case), nothing around them.
Result<NodeId> parse_node_id(std::string_view text);

// The node's Ed25519 secret (the 32-byte seed of RFC 8032) with its public key.
// The seed is wiped from memory when the value is destroyed.
class SecretKey {
 public:
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const std::array<std::uint8_t, KEY_SIZE>& seed() const { return seed_; }
  const NodeId& public_key() const { return public_key_; }
  // The 64 lower-case hexadecimal characters of the seed, as the key file holds them.
  std::string to_hex() const;

 private:
  friend Result<SecretKey> secret_key_from_bytes(std::span<const std::uint8_t> bytes);
  SecretKey(const std::array<std::uint8_t, KEY_SIZE>& seed, const NodeId& public_key)
      : seed_(seed), public_key_(public_key) {}

  std::array<std::uint8_t, KEY_SIZE> seed_{};
  NodeId public_key_;
};

// A fresh key from the system's cryptographically secure random source.
Result<SecretKey> generate_secret_key();
// Exactly 32 bytes, else INVALID_KEY.
Result<SecretKey> secret_key_from_bytes(std::span<const std::uint8_t> bytes);

using Signature = std::array<std::uint8_t, SIGNATURE_SIZE>;
Signature sign(const SecretKey& key, std::span<const std::uint8_t> message);
bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message, const Signature& signature);

// Hexadecimal of either case. Errors name the first bad character and its
// position, or an odd number of digits.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Reads a key file: the whole file as text, surrounding white space removed,
// hexadecimal of either case, exactly 32 bytes (else INVALID_KEY). Errors are
// the read error, the decoder's error or INVALID_KEY; the file is never changed.
Result<SecretKey> read_key_file(const std::filesystem::path& path);

// The identity at start-up: when asking for the file's metadata fails (it is
// missing, or anything else), a new key is generated and written as 64
// lower-case hexadecimal characters without a line break; a failure to write
// is ignored and the new key is used all the same. Otherwise the file is read
// with read_key_file and a bad file is never replaced.
//
// The file holds the secret in the clear, so it is created readable by its
// owner only, and it is created without ever replacing a file that another
// instance wrote in the meantime (that instance's key is used then, so both
// share one identity as they share the folder).
Result<SecretKey> load_or_create_key_file(const std::filesystem::path& path);

}  // namespace kalvreth::net

template <>
struct std::hash<kalvreth::net::NodeId> {
  std::size_t operator()(const kalvreth::net::NodeId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};
