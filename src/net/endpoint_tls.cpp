/*
 * Turns a node's Ed25519 key into a self-signed certificate, configures QUIC sessions that present
 * it, and reads the peer's key and protocol back from such a session. Credentials::create builds
 * the certificate once, and new_session then attaches it to each session it sets up. Both first go
 * through ensure_library, so neither depends on the caller having initialized GnuTLS. Once the
 * peer's certificate has arrived, peer_key reduces it to a node key; it judges only the kind of
 * key and leaves acceptance to the caller. Failures come back as error texts, with GnuTLS handles
 * released on the way out.
 */
#include "net/endpoint_tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <ctime>

#include <fmt/format.h>

namespace qiv::endpoint_tls {
namespace {

// QUIC needs TLS 1.3 and no middlebox compatibility mode.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

std::string tls_text(int rv) { return gnutls_strerror(rv); }

// Borrows the bytes without copying, so they must outlive the GnuTLS call that reads them. The
// const is cast away only because gnutls_datum_t has a non-const pointer.
gnutls_datum_t datum(const void* p, size_t n) {
  return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(p)), static_cast<unsigned>(n)};
}

}  // namespace

std::expected<void, std::string> ensure_library() {
  // A function-local static runs its initializer once even when threads race here, and keeps the
  // result: a failed start is reported to every later caller, not retried.
  static const int rv = [] { return gnutls_global_init(); }();
  if (rv < 0) return std::unexpected(fmt::format("tls library: {}", tls_text(rv)));
  return {};
}

Credentials& Credentials::operator=(Credentials&& o) noexcept {
  // Without this check a self-move would free the handle and then keep it.
  if (this != &o) {
    if (cred_) gnutls_certificate_free_credentials(cred_);
    cred_ = o.cred_;
    o.cred_ = nullptr;
  }
  return *this;
}

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<Credentials, std::string> Credentials::create(const identity::SecretKey& key) {
  if (auto lib = ensure_library(); !lib) return std::unexpected(lib.error());
  identity::PublicKey pub = identity::public_key(key);
  const auto& secret = identity::secret_bytes(key);

  gnutls_x509_privkey_t xkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Both handles start null, so this can run after any step, whether or not the later ones were
  // reached.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (xkey) gnutls_x509_privkey_deinit(xkey);
  };
  auto fail = [&](std::string_view what, int rv) {
    cleanup();
    return std::unexpected(fmt::format("{}: {}", what, tls_text(rv)));
  };

  int rv = gnutls_x509_privkey_init(&xkey);
  if (rv < 0) return fail("node key", rv);
  gnutls_datum_t x = datum(pub.bytes.data(), pub.bytes.size());
  gnutls_datum_t k = datum(secret.data(), secret.size());
  rv = gnutls_x509_privkey_import_ecc_raw(xkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return fail("node key", rv);

  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return fail("certificate", rv);
  unsigned char serial[16];
  randombytes_buf(serial, sizeof serial);
  // DER integers are signed, so a set top bit would read as negative: a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;  // a positive number
  std::string cn = identity::pubkey_hex(pub);
  time_t now = ::time(nullptr);
  // The key goes in before the signature, which covers it, and the certificate is its own issuer.
  // The chain stops at the first failure, leaving that step's code in rv for the message.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size())) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, xkey)) < 0 || (rv = gnutls_x509_crt_sign2(crt, crt, xkey, GNUTLS_DIG_SHA512, 0)) < 0)
    return fail("certificate", rv);

  Credentials out;
  rv = gnutls_certificate_allocate_credentials(&out.cred_);
  if (rv < 0) return fail("credentials", rv);
  rv = gnutls_certificate_set_x509_key(out.cred_, &crt, 1, xkey);
  if (rv < 0) return fail("credentials", rv);
  // The credentials hold their own copies of the certificate and key by now, so the local handles
  // can go.
  cleanup();
  return out;
}

std::expected<gnutls_session_t, std::string> new_session(Role role, const Credentials& cred,
                                                          const std::vector<std::string>& alpns,
                                                          gnutls_certificate_verify_function* verify) {
  if (auto lib = ensure_library(); !lib) return std::unexpected(lib.error());
  gnutls_session_t s = nullptr;
  unsigned flags = (role == Role::Server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return std::unexpected(fmt::format("tls session: {}", tls_text(rv)));
  auto fail = [&](int r) {
    gnutls_deinit(s);
    return std::unexpected(fmt::format("tls session: {}", tls_text(r)));
  };
  rv = role == Role::Server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  // This helper's result is not a GnuTLS error code, so it gets a fixed text instead of passing
  // through fail.
  if (rv != 0) {
    gnutls_deinit(s);
    return std::unexpected(std::string("tls session: QUIC setup failed"));
  }
  if ((rv = gnutls_priority_set_direct(s, PRIORITY, nullptr)) < 0) return fail(rv);
  // The session stores only the pointer: the credentials must outlive every session made from
  // them.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get())) < 0) return fail(rv);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) protos.push_back(datum(a.data(), a.size()));
  // A server ends the handshake when no protocol matches, and its own order decides between
  // several matches.
  unsigned alpn_flags = role == Role::Server ? GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE : 0;
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), alpn_flags)) < 0) return fail(rv);
  if (role == Role::Server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, verify);
  // The caller owns the raw session and must release it with gnutls_deinit.
  return s;
}

std::expected<identity::PublicKey, std::string> peer_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return std::unexpected(std::string("peer presented no X.509 certificate"));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return std::unexpected(std::string("peer presented no certificate"));

  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t pk = nullptr;
  gnutls_datum_t x{};
  auto cleanup = [&] {
    if (x.data) gnutls_free(x.data);
    if (pk) gnutls_pubkey_deinit(pk);
    if (crt) gnutls_x509_crt_deinit(crt);
  };
  std::expected<identity::PublicKey, std::string> out = std::unexpected(std::string("peer certificate does not hold an Ed25519 node key"));
  gnutls_ecc_curve_t curve{};
  // The first certificate is the peer's own. Size alone would not do: a P-256 key also has a
  // 32-byte x coordinate, so algorithm and curve are checked too. Any failed step leaves the error
  // set above in place.
  if (gnutls_x509_crt_init(&crt) >= 0 && gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_init(&pk) >= 0 && gnutls_pubkey_import_x509(pk, crt, 0) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    std::array<uint8_t, 32> bytes{};
    std::copy(x.data, x.data + 32, bytes.begin());
    if (auto key = identity::pubkey_from_bytes(bytes)) out = *key;
  }
  cleanup();
  return out;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(session, &d) < 0 || !d.data) return {};
  // The datum points into the session's memory, so the name is copied out.
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace qiv::endpoint_tls
