// TLS 1.3 for the peer endpoint: each side presents a self-signed X.509 certificate
// over its Ed25519 node key, and TLS's own CertificateVerify proves it holds the secret
// half. The peer's identity is the public key inside its certificate; nothing else in
// the certificate (names, dates, the self-signature) is trusted or needed.
#pragma once

#include <gnutls/gnutls.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/keys.h"

namespace qiv::endpoint_tls {

// Initializes the TLS library once per process (the qiv executable skips the library's
// own start-up constructor); every function here that needs the library calls it.
std::expected<void, std::string> ensure_library();

// The certificate and key of one endpoint, shared by all its sessions.
class Credentials {
 public:
  static std::expected<Credentials, std::string> create(const identity::SecretKey& key);
  Credentials(Credentials&& o) noexcept : cred_(o.cred_) { o.cred_ = nullptr; }
  Credentials& operator=(Credentials&& o) noexcept;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  Credentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

enum class Role { Client, Server };

// A session configured for QUIC (no tickets, no early data, TLS 1.3 only) that requires
// a certificate from the peer and offers `alpns` in order (a client offers exactly one).
// `verify` runs once the peer's certificate has arrived; returning non-zero aborts the
// handshake.
std::expected<gnutls_session_t, std::string> new_session(Role role, const Credentials& cred,
                                                          const std::vector<std::string>& alpns,
                                                          gnutls_certificate_verify_function* verify);

// The Ed25519 key of the peer's certificate; an error text when the peer sent none or a
// certificate over another kind of key.
std::expected<identity::PublicKey, std::string> peer_key(gnutls_session_t session);

// The negotiated protocol identifier; empty when none was.
std::string selected_alpn(gnutls_session_t session);

}  // namespace qiv::endpoint_tls
