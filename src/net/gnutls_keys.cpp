// Ed25519 keys as GnuTLS objects: see gnutls_keys.hpp.
#include "net/gnutls_keys.hpp"

#include <cstring>
#include <mutex>

namespace kalvreth::net::detail {

namespace {

// PKCS#8 wrapping of a bare Ed25519 seed (RFC 8410): this fixed prefix, then
// the 32 seed bytes. GnuTLS imports private keys only in a container format.
constexpr std::uint8_t kPkcs8Ed25519Prefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Owns a buffer that GnuTLS allocated for an exported value, so that each return path hands it
// back through gnutls_free.
struct GnutlsFree {
  gnutls_datum_t datum{nullptr, 0};
  ~GnutlsFree() {
    if (datum.data) gnutls_free(datum.data);
  }
};

}  // namespace

void ensure_gnutls() {
  // Threads that arrive during the first call wait here until the initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

std::string gnutls_text(int code) {
  return std::string("TLS: ") + gnutls_strerror(code);
}

Status import_seed(const Key32& seed, X509PrivateKey& out) {
  ensure_gnutls();
  // 16 prefix bytes and 32 seed bytes make a 48-byte DER structure.
  std::uint8_t der[sizeof(kPkcs8Ed25519Prefix) + 32];
  std::memcpy(der, kPkcs8Ed25519Prefix, sizeof(kPkcs8Ed25519Prefix));
  std::memcpy(der + sizeof(kPkcs8Ed25519Prefix), seed.data(), seed.size());
  gnutls_datum_t datum{der, static_cast<unsigned>(sizeof(der))};
  int rv = gnutls_x509_privkey_init(&out.key);
  // Runs only when the init worked. The handle already belongs to `out`, whose destructor frees it
  // even when the import fails, so callers pass in an empty wrapper.
  if (rv == 0) rv = gnutls_x509_privkey_import2(out.key, &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  // Wiped before the error check so that both outcomes clear the stack copy; a plain memset on a
  // dying array could be optimised away.
  gnutls_memset(der, 0, sizeof(der));
  if (rv < 0) return Error{gnutls_text(rv)};
  return ok_status();
}

Result<Key32> public_key_of(const X509PrivateKey& key) {
  gnutls_ecc_curve_t curve{};
  GnutlsFree x;
  GnutlsFree k;
  // The y coordinate is passed as null because an Ed25519 public key is the single value x.
  const int rv = gnutls_x509_privkey_export_ecc_raw(key.key, &curve, &x.datum, nullptr, &k.datum);
  // The export also yields the secret part, which is wiped before GnutlsFree releases it.
  if (k.datum.data) gnutls_memset(k.datum.data, 0, k.datum.size);
  if (rv < 0) return Error{gnutls_text(rv)};
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.datum.size != 32) return Error{"TLS: not an Ed25519 key"};
  Key32 out{};
  std::memcpy(out.data(), x.datum.data, 32);
  return out;
}

Status import_public_key(const Key32& raw, PublicKey& out) {
  ensure_gnutls();
  // The datum type has no const form, hence the cast; the import only reads the bytes.
  gnutls_datum_t x{const_cast<std::uint8_t*>(raw.data()), 32};
  int rv = gnutls_pubkey_init(&out.key);
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(out.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv < 0) return Error{gnutls_text(rv)};
  return ok_status();
}

std::optional<Key32> ed25519_key_of_certificate(const gnutls_datum_t& der) {
  PublicKey pub;
  if (gnutls_pubkey_init(&pub.key) < 0) return std::nullopt;
  if (gnutls_pubkey_import_x509_raw(pub.key, &der, GNUTLS_X509_FMT_DER, 0) < 0) return std::nullopt;
  if (gnutls_pubkey_get_pk_algorithm(pub.key, nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  GnutlsFree x;
  // Asks for the value without a leading zero byte, since the check below accepts exactly 32 bytes
  // and the copy relies on that.
  if (gnutls_pubkey_export_ecc_raw2(pub.key, &curve, &x.datum, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) < 0)
    return std::nullopt;
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.datum.size != 32) return std::nullopt;
  Key32 out{};
  std::memcpy(out.data(), x.datum.data, 32);
  return out;
}

}  // namespace kalvreth::net::detail
