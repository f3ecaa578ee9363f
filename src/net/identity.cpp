// Node identity, signatures and the key file: see identity.hpp.
#include "net/identity.hpp"

#include <array>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/secure_random.hpp"
#include "common/text.hpp"
#include "net/gnutls_keys.hpp"

namespace kalvreth::net {

namespace {

// Returns 0 to 15, or -1 for anything else, so a valid zero digit stays distinct from an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is quoted and other bytes are shown as numbers, so a line break reads "byte
// 0x0a" and does not break up the message. The unsigned cast keeps bytes from 0x80 up from giving
// a negative index.
std::string describe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("byte 0x") + digits[u >> 4] + digits[u & 0x0F];
}

// Writes the new key file so that it appears complete or not at all, and never
// over a file that appeared since the metadata check: the text goes to a
// private temporary file, which is then hard-linked to the final name (the
// link fails when the name exists).
enum class Created { yes, already_there, failed };

// Tells apart three outcomes because the caller treats them differently: `already_there` means
// another instance's key must be used, while `failed` leaves the caller with its unsaved key.
Created create_key_file(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  // The error is not examined: if the folder is still missing, opening the temporary file fails
  // next.
  std::filesystem::create_directories(path.parent_path(), ec);
  // A name of this attempt's own, so two starts never share the temporary file.
  std::array<std::uint8_t, 8> tag{};
  if (!fill_secure_random(tag.data(), tag.size()).ok()) return Created::failed;
  std::filesystem::path temp = path;
  temp += ".";
  temp += text::hex_lower(tag);
  temp += ".tmp";
  file_io::File file;
  if (file_io::open(temp, file_io::Mode::write_truncate, file, {.owner_only = true}) != 0) return Created::failed;
  (void)file_io::restrict_to_owner(file);  // in case a stale temporary file of ours was reused
  // The content is synced before the link below, so the final name is not given to text that is
  // still unwritten. A failure in any of the three steps leaves `written` false.
  bool written = file_io::write(file, content) == 0;
  written = written && file_io::sync(file) == 0;
  // close() stands on the left of && so that it runs even after a failed write.
  written = file.close() == 0 && written;
  Created outcome = Created::failed;
  if (written) {
    const file_io::ErrorCode linked = file_io::link_new(temp, path);
    if (linked == 0) {
      outcome = Created::yes;
    } else if (file_io::is_already_there(linked)) {
      outcome = Created::already_there;
    } else if (file_io::is_no_hard_links(linked)) {
      // A file system without hard links: a rename is the closest we can get.
      std::error_code exists_ec;
      // A rename would replace an existing file, hence the existence check just before it. After a
      // successful rename the temporary name is gone, so this returns past the removal below.
      if (!std::filesystem::exists(path, exists_ec) && file_io::rename_replace(temp, path) == 0) return Created::yes;
    }
  }
  (void)file_io::remove(temp);
  // Reached with the temporary file removed, whether it was linked, lost to another instance or
  // failed.
  return outcome;
}

}  // namespace

std::string NodeId::to_string() const {
  return text::hex_lower(bytes_);
}

Result<NodeId> parse_node_id(std::string_view text) {
  // Checked first because the loop below relies on it: with 64 characters, i / 2 stays within the
  // 32 bytes.
  if (text.size() != 2 * KEY_SIZE) {
    return Error{"invalid node id: expected 64 hexadecimal characters, got " + std::to_string(text.size())};
  }
  std::array<std::uint8_t, KEY_SIZE> bytes{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) {
      return Error{"invalid node id: " + describe_char(text[i]) + " at position " + std::to_string(i) +
                   " is not a hexadecimal digit"};
    }
    // An even position sets the high half and the odd one after it adds the low half: "a7" first
    // stores 0xa0, then 0xa7.
    bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : bytes[i / 2] | v);
  }
  return NodeId(bytes);
}

// Each copy of a key wipes its own seed. gnutls_memset is used because a compiler may drop an
// ordinary memset on memory that is about to die.
SecretKey::~SecretKey() {
  gnutls_memset(seed_.data(), 0, seed_.size());
}

std::string SecretKey::to_hex() const {
  return text::hex_lower(seed_);
}

// Derives the public key from the seed through GnuTLS, so the two halves of a SecretKey belong
// together. Being the class's friend, this is the way to build one from raw bytes.
Result<SecretKey> secret_key_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != KEY_SIZE) return Error{std::string(INVALID_KEY)};
  detail::Key32 seed{};
  std::memcpy(seed.data(), bytes.data(), KEY_SIZE);
  detail::X509PrivateKey key;
  if (auto imported = detail::import_seed(seed, key); !imported.ok()) return std::move(imported).take_error();
  auto pub = detail::public_key_of(key);
  if (!pub.ok()) return std::move(pub).take_error();
  SecretKey out(seed, NodeId(pub.value()));
  // `out` holds its own copy by now, so the local one can be cleared.
  gnutls_memset(seed.data(), 0, seed.size());
  return out;
}

Result<SecretKey> generate_secret_key() {
  detail::ensure_gnutls();
  detail::Key32 seed{};
  // GNUTLS_RND_KEY is the generator meant for long-term secrets.
  if (const int rv = gnutls_rnd(GNUTLS_RND_KEY, seed.data(), seed.size()); rv < 0)
    return Error{detail::gnutls_text(rv)};
  auto key = secret_key_from_bytes(seed);
  gnutls_memset(seed.data(), 0, seed.size());
  return key;
}

// Has no error result: when a step fails, the returned signature is left all zeros.
Signature sign(const SecretKey& key, std::span<const std::uint8_t> message) {
  detail::X509PrivateKey x509;
  detail::PrivateKey priv;
  Signature out{};
  if (!detail::import_seed(key.seed(), x509).ok()) return out;
  if (gnutls_privkey_init(&priv.key) < 0) return out;
  // With the copy flag `priv` does not depend on `x509`, so the order in which the two are
  // destroyed does not matter.
  if (gnutls_privkey_import_x509(priv.key, x509.key, GNUTLS_PRIVKEY_IMPORT_COPY) < 0) return out;
  gnutls_datum_t data{const_cast<std::uint8_t*>(message.data()), static_cast<unsigned>(message.size())};
  gnutls_datum_t sig{nullptr, 0};
  if (gnutls_privkey_sign_data2(priv.key, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig) < 0) return out;
  // The copy is made only at the exact size, which keeps it within the fixed 64-byte array.
  if (sig.size == SIGNATURE_SIZE) std::memcpy(out.data(), sig.data, SIGNATURE_SIZE);
  gnutls_free(sig.data);
  return out;
}

// A key that cannot be imported counts as a failed verification, the same as a signature that does
// not match.
bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message, const Signature& signature) {
  detail::PublicKey pub;
  if (!detail::import_public_key(signer.bytes(), pub).ok()) return false;
  gnutls_datum_t data{const_cast<std::uint8_t*>(message.data()), static_cast<unsigned>(message.size())};
  gnutls_datum_t sig{const_cast<std::uint8_t*>(signature.data()), static_cast<unsigned>(signature.size())};
  return gnutls_pubkey_verify_data2(pub.key, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig) >= 0;
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // All characters are checked before the length, so "abz" reports 'z' at position 2 and not an
  // odd number of digits. The second loop can then use hex_value without testing for -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      return Error{"Invalid character " + describe_char(text[i]) + " at position " + std::to_string(i)};
    }
  }
  if (text.size() % 2 != 0) return Error{"Odd number of digits"};
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Two digits make one byte: "1f" gives 1 << 4 | 15, which is 31. Empty text skips the loop and
    // yields an empty vector.
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return out;
}

Result<SecretKey> read_key_file(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content.ok()) return std::move(content).take_error();
  const std::string trimmed = text::trim(content.value());
  // `trimmed` is a separate string, so the file's buffer can be cleared before decoding.
  gnutls_memset(content.value().data(), 0, content.value().size());
  auto bytes = decode_hex(trimmed);
  if (!bytes.ok()) return std::move(bytes).take_error();
  // Valid hexadecimal of the wrong length is caught here: 62 digits decode to 31 bytes and give
  // INVALID_KEY, as does an empty file.
  auto key = secret_key_from_bytes(bytes.value());
  gnutls_memset(bytes.value().data(), 0, bytes.value().size());
  return key;
}

Result<SecretKey> load_or_create_key_file(const std::filesystem::path& path) {
  file_io::FileStatus status;
  // Zero means the metadata could be read. From then on any problem with the content is returned
  // as an error, and no new key is made.
  if (file_io::status(path, status) == 0) return read_key_file(path);
  auto key = generate_secret_key();
  if (!key.ok()) return key;
  // If another instance created the file since the check above, the key generated here is dropped
  // and the file's key is returned.
  if (create_key_file(path, key->to_hex()) == Created::already_there) return read_key_file(path);
  return key;
}

}  // namespace kalvreth::net
