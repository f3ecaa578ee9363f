// The TLS side of a node: see tls_context.hpp.
#include "net/tls_context.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include "net/gnutls_keys.hpp"

namespace kalvreth::net::detail {

namespace {

// TLS 1.3 only (QUIC needs it), AES-GCM first because it has hardware support
// almost everywhere; the compatibility mode has no place in QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// GnuTLS reports errors as negative numbers; zero and positive returns both count as success here.
Status check(int rv) {
  if (rv < 0) return Error{gnutls_text(rv)};
  return ok_status();
}

// A self-signed certificate for `key`. Its only job is to carry the public key
// (the CertificateVerify message proves that the peer holds the secret), so
// the names and dates are for people who look at it.
Status make_certificate(X509PrivateKey& key, const std::optional<NodeId>& shown_key, X509Certificate& crt) {
  if (auto s = check(gnutls_x509_crt_init(&crt.crt)); !s.ok()) return s;
  std::uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  serial[0] &= 0x7F;  // a positive number
  const std::time_t now = std::time(nullptr);
  auto public_key = public_key_of(key);
  if (!public_key.ok()) return std::move(public_key).take_error();
  // The common name follows the key the certificate will carry: the shown key when there is one,
  // otherwise the public half of `key`.
  const std::string name = NodeId(shown_key ? shown_key->bytes() : public_key.value()).to_string();
  // From here each step runs only while `rv` is not negative, so the first failure skips the rest
  // and its code is the one reported.
  int rv = gnutls_x509_crt_set_version(crt.crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.crt, serial, sizeof(serial));
  // Starting a day in the past keeps the certificate valid for a reader whose clock runs up to 24
  // hours behind.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.crt, now - 24 * 3600);
  // 20 * 365 days is 7300 days, or 630720000 seconds; leap days are not counted, so it ends a few
  // days short of 20 calendar years.
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.crt, now + 20 * 365 * 24 * 3600LL);
  if (rv >= 0)
    rv = gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                       static_cast<unsigned>(name.size()));
  if (rv < 0) return Error{gnutls_text(rv)};
  // With a shown key the certificate carries that public key while the signature below is still
  // made with `key`, so the two do not belong together. Otherwise the public half is taken from
  // `key` itself.
  if (shown_key) {
    PublicKey other;
    if (auto s = import_public_key(shown_key->bytes(), other); !s.ok()) return s;
    rv = gnutls_x509_crt_set_pubkey(crt.crt, other.key);
  } else {
    rv = gnutls_x509_crt_set_key(crt.crt, key.key);
  }
  // The certificate is its own issuer, which makes it self-signed. Signing must stay last, because
  // the signature covers every field set above. GNUTLS_DIG_UNKNOWN leaves the digest to GnuTLS,
  // which picks the one that suits the key.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_UNKNOWN, 0);
  return check(rv);
}

// The settings both roles share. GnuTLS keeps a pointer to the credentials, not a copy, so the
// TlsContext that owns them must outlive every session made from it.
Status common_session_setup(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                            void* user_pointer) {
  if (auto s = check(gnutls_priority_set_direct(session, kPriority, nullptr)); !s.ok()) return s;
  gnutls_session_set_ptr(session, user_pointer);
  return check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials));
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::create(const SecretKey& key, const TlsFaults& faults) {
  ensure_gnutls();
  // The constructor is private, so std::make_unique cannot reach it. Owning the context from the
  // start lets the destructor free the credentials on each early return below.
  std::unique_ptr<TlsContext> ctx(new TlsContext());
  if (auto s = check(gnutls_certificate_allocate_credentials(&ctx->credentials_)); !s.ok())
    return std::move(s).take_error();
  // The credentials stay allocated but empty, so sessions can still be set up; they just have no
  // certificate to present.
  if (faults.no_certificate) return ctx;
  X509PrivateKey x509;
  if (auto s = import_seed(key.seed(), x509); !s.ok()) return std::move(s).take_error();
  X509Certificate crt;
  if (auto s = make_certificate(x509, faults.certificate_key, crt); !s.ok()) return std::move(s).take_error();
  // Must come before the key is set: the next call checks that certificate and key match, and
  // would refuse the mismatched pair.
  if (faults.certificate_key) gnutls_certificate_set_flags(ctx->credentials_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  if (auto s = check(gnutls_certificate_set_x509_key(ctx->credentials_, &crt.crt, 1, x509.key)); !s.ok())
    return std::move(s).take_error();
  return ctx;
}

// The pointer is still null when allocating the credentials failed in create().
TlsContext::~TlsContext() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// On success the caller owns the raw session and must release it with gnutls_deinit. The
// certificate credentials are attached here too, so a client can prove its identity when the
// server asks.
Result<gnutls_session_t> TlsContext::client_session(const std::string& alpn, void* user_pointer) {
  gnutls_session_t session = nullptr;
  if (auto s = check(gnutls_init(&session, GNUTLS_CLIENT)); !s.ok()) return std::move(s).take_error();
  // Once gnutls_init has succeeded, every failure has to leave through here, or the session would
  // leak.
  auto fail = [&session](Status s) -> Result<gnutls_session_t> {
    gnutls_deinit(session);
    return std::move(s).take_error();
  };
  // This ngtcp2 call returns no GnuTLS error code, so a fixed text is reported instead of going
  // through check().
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return fail(Error{"TLS: QUIC set-up failed"});
  if (auto s = common_session_setup(session, credentials_, user_pointer); !s.ok()) return fail(std::move(s));
  // The datum only borrows the name; GnuTLS copies it into the session. The const_cast is there
  // because gnutls_datum_t has no const form, not because anything is written.
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // Mandatory means that a server which shares no protocol with us ends the handshake in an error,
  // not in a connection without a protocol.
  if (auto s = check(gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY)); !s.ok())
    return fail(std::move(s));
  return session;
}

Result<gnutls_session_t> TlsContext::server_session(const std::vector<std::string>& alpns, void* user_pointer) {
  gnutls_session_t session = nullptr;
  // No session tickets: a resumed handshake would skip the client's
  // certificate, and the certificate is the peer's identity.
  if (auto s = check(gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET)); !s.ok())
    return std::move(s).take_error();
  auto fail = [&session](Status s) -> Result<gnutls_session_t> {
    gnutls_deinit(session);
    return std::move(s).take_error();
  };
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return fail(Error{"TLS: QUIC set-up failed"});
  if (auto s = common_session_setup(session, credentials_, user_pointer); !s.ok()) return fail(std::move(s));
  // Requires the client to present a certificate, but does not judge whose it is; that is left to
  // the connection's key check.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // With nothing registered yet, offer a name no client asks for, so every
  // handshake fails at ALPN instead of being accepted without a protocol.
  static const std::string kNone = "kalvreth/none";
  const std::vector<std::string> offered = alpns.empty() ? std::vector<std::string>{kNone} : alpns;
  // These entries point into the strings of `offered`, so `offered` must stay alive and unchanged
  // until gnutls_alpn_set_protocols has copied them.
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : offered) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  // Server precedence makes the order of `alpns` decide when several names match: with "a", "b"
  // here and a client offering "b", "a", the result is "a".
  if (auto s = check(gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                               GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE));
      !s.ok())
    return fail(std::move(s));
  return session;
}

// Builds a new certificate on each call, with a fresh serial and dates, so two calls for one key
// give different certificates around the same public key.
Result<PemIdentity> pem_identity(const SecretKey& key) {
  X509PrivateKey x509;
  if (auto s = import_seed(key.seed(), x509); !s.ok()) return std::move(s).take_error();
  X509Certificate crt;
  if (auto s = make_certificate(x509, std::nullopt, crt); !s.ok()) return std::move(s).take_error();
  // Both start as null so that the gnutls_free calls below are harmless for an export that failed
  // or never ran.
  gnutls_datum_t cert_pem{nullptr, 0};
  gnutls_datum_t key_pem{nullptr, 0};
  int rv = gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_PEM, &cert_pem);
  if (rv >= 0)
    rv = gnutls_x509_privkey_export2_pkcs8(x509.key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_pem);
  PemIdentity out;
  // The text is copied into `out` before GnuTLS's buffers are freed. The private key is exported
  // without a password, so `private_key` holds the secret in readable form.
  if (rv >= 0) {
    out.certificate.assign(reinterpret_cast<char*>(cert_pem.data), cert_pem.size);
    out.private_key.assign(reinterpret_cast<char*>(key_pem.data), key_pem.size);
  }
  // Freed before the error check, so that a failed second export does not leak the first one's
  // buffer.
  gnutls_free(cert_pem.data);
  gnutls_free(key_pem.data);
  if (rv < 0) return Error{gnutls_text(rv)};
  return out;
}

}  // namespace kalvreth::net::detail
