// Internal to src/net: Ed25519 keys as GnuTLS objects (owning wrappers), shared
// by the identity code and the TLS set-up.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace kalvreth::net::detail {

// GnuTLS needs its global state once per process; every entry point of src/net
// that touches GnuTLS calls this first.
void ensure_gnutls();

std::string gnutls_text(int code);

struct X509PrivateKey {
  gnutls_x509_privkey_t key = nullptr;
  X509PrivateKey() = default;
  X509PrivateKey(const X509PrivateKey&) = delete;
  X509PrivateKey& operator=(const X509PrivateKey&) = delete;
  ~X509PrivateKey() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

struct PrivateKey {
  gnutls_privkey_t key = nullptr;
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() {
    if (key) gnutls_privkey_deinit(key);
  }
};

struct PublicKey {
  gnutls_pubkey_t key = nullptr;
  PublicKey() = default;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  ~PublicKey() {
    if (key) gnutls_pubkey_deinit(key);
  }
};

struct X509Certificate {
  gnutls_x509_crt_t crt = nullptr;
  X509Certificate() = default;
  X509Certificate(const X509Certificate&) = delete;
  X509Certificate& operator=(const X509Certificate&) = delete;
  ~X509Certificate() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

using Key32 = std::array<std::uint8_t, 32>;

// Loads a 32-byte Ed25519 seed (RFC 8032 secret) into `out`.
Status import_seed(const Key32& seed, X509PrivateKey& out);
Result<Key32> public_key_of(const X509PrivateKey& key);
// A GnuTLS public key object for a raw 32-byte Ed25519 key.
Status import_public_key(const Key32& raw, PublicKey& out);
// The raw Ed25519 key inside a DER certificate; nullopt for any other key type.
std::optional<Key32> ed25519_key_of_certificate(const gnutls_datum_t& der);

}  // namespace kalvreth::net::detail
