// Internal to src/net: the TLS side of a node. One self-signed Ed25519
// certificate per endpoint, shown to every peer in both roles; no certificate
// authority anywhere: a peer is who its key says, and the key is checked by
// the connection (pinned to the dialled node id, or taken as the remote id).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "net/identity.hpp"

namespace kalvreth::net::detail {

// Faults a test can ask for, to show that peers refuse them.
struct TlsFaults {
  // Put this public key into our certificate while signing with our own key
  // (a peer claiming an identity whose secret it lacks).
  std::optional<NodeId> certificate_key;
  // Present no certificate at all.
  bool no_certificate = false;
};

class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> create(const SecretKey& key, const TlsFaults& faults = {});
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Sessions for one connection; `user_pointer` is stored with
  // gnutls_session_set_ptr (the QUIC layer's connection reference).
  Result<gnutls_session_t> client_session(const std::string& alpn, void* user_pointer);
  Result<gnutls_session_t> server_session(const std::vector<std::string>& alpns, void* user_pointer);

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The certificate and private key of a key pair in PEM, as other TLS programs
// read them (used by the interoperability check).
struct PemIdentity {
  std::string certificate;
  std::string private_key;
};
Result<PemIdentity> pem_identity(const SecretKey& key);

}  // namespace kalvreth::net::detail
