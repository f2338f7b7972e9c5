/*
 * Builds and reads the bytes of the relay protocol: frames on the TCP stream, the relay URL, the
 * signed hello, and the UDP probe with its answer. Apart from tcp_session(), which sets up a TLS
 * session, the functions work on the strings they are given and touch no socket. Readers check
 * lengths before they index, and report a malformed input through their return value.
 */
#include "net/relay_wire.h"

#include <fmt/format.h>

#include <charconv>

namespace qiv::relay {

namespace {
constexpr std::string_view SCHEME = "qivrelay://";
constexpr std::string_view HELLO_LABEL = "qiv-relay/hello/0";
// Removes every protocol version and adds back TLS 1.3 alone, so a peer without it fails the
// handshake.
constexpr const char* PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
}  // namespace

// The length covers head and body together and goes out high byte first: 300 becomes 0, 0, 1, 44.
// The sum must stay within MAX_BODY, or take_frame_view() on the other side refuses the frame.
void append_frame(std::string& out, uint8_t type, std::string_view head, std::string_view body) {
  const uint32_t n = static_cast<uint32_t>(head.size() + body.size());
  char h[FRAME_HEAD] = {static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(h, FRAME_HEAD);
  out.append(head);
  out.append(body);
}

// Needs pos <= buf.size(), as the subtraction is unsigned. pos moves only when a whole frame is
// returned, so a caller can append more bytes and call again: a 3-byte body at pos 0 needs 8 bytes
// and leaves pos at 8.
std::expected<std::optional<FrameView>, std::string> take_frame_view(std::string_view buf, size_t& pos) {
  if (buf.size() - pos < FRAME_HEAD) return std::optional<FrameView>();
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + pos);
  const uint32_t n = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
  // Checked before waiting for the body, so an oversized length is refused from the header alone
  // instead of being buffered for.
  if (n > MAX_BODY) return std::unexpected(fmt::format("relay frame of {} bytes is over the limit", n));
  if (buf.size() - pos < FRAME_HEAD + n) return std::optional<FrameView>();
  FrameView f{p[0], buf.substr(pos + FRAME_HEAD, n)};
  pos += FRAME_HEAD + n;
  return std::optional<FrameView>(f);
}

// Copies the body, so the frame stays valid after buf changes or is freed, unlike a FrameView.
std::expected<std::optional<Frame>, std::string> take_frame(const std::string& buf, size_t& pos) {
  auto v = take_frame_view(buf, pos);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<Frame>();
  return std::optional<Frame>(Frame{(*v)->type, std::string((*v)->body)});
}

std::expected<RelayUrl, std::string> parse_url(std::string_view url) {
  auto bad = [&](std::string_view why) { return std::unexpected(fmt::format("relay url `{}`: {}", url, why)); };
  if (!url.starts_with(SCHEME)) return bad("expected qivrelay://<host>:<port>/<server key>");
  std::string_view rest = url.substr(SCHEME.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no server key after the address");
  std::string_view hostport = rest.substr(0, slash), key = rest.substr(slash + 1);
  RelayUrl out;
  std::string_view port;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return bad("an IPv6 host needs [address]:port");
    // For "[::1]:443" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    out.host = std::string(hostport.substr(1, close - 1));
    port = hostport.substr(close + 2);
  } else {
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    out.host = std::string(hostport.substr(0, colon));
    port = hostport.substr(colon + 1);
  }
  if (out.host.empty()) return bad("no host");
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Parsing into an unsigned lets 70000 be rejected here rather than wrap in the uint16_t; the end
  // check refuses trailing characters such as "443x".
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return bad("the port is not 1 to 65535");
  out.port = static_cast<uint16_t>(p);
  auto k = identity::pubkey_from_hex(key);
  if (!k) return bad(fmt::format("server key: {}", k.error().message()));
  out.key = *k;
  return out;
}

std::string format_url(std::string_view host, uint16_t port, const identity::PublicKey& key) {
  // A colon can only mean an IPv6 address here, and the brackets keep its colons apart from the
  // port's when parse_url() reads it back.
  const bool v6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}{}{}{}:{}/{}", SCHEME, v6 ? "[" : "", host, v6 ? "]" : "", port, identity::pubkey_hex(key));
}

// Signer and verifier must build identical bytes. No separators are needed, because the label and
// key have fixed lengths and the challenge is the rest.
std::string hello_message(const identity::PublicKey& server, std::string_view challenge) {
  std::string m(HELLO_LABEL);
  m.append(reinterpret_cast<const char*>(server.bytes.data()), server.bytes.size());
  m.append(challenge);
  return m;
}

// On success the caller owns the session and must deinit it; cred has to outlive it, since GnuTLS
// keeps a pointer to the credentials. On failure nothing is left to free.
std::expected<gnutls_session_t, std::string> tcp_session(endpoint_tls::Role role, const endpoint_tls::Credentials& cred,
                                                         int fd) {
  if (auto lib = endpoint_tls::ensure_library(); !lib) return std::unexpected(lib.error());
  gnutls_session_t s = nullptr;
  const unsigned flags = (role == endpoint_tls::Role::Server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK |
                         GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return std::unexpected(fmt::format("tls session: {}", gnutls_strerror(rv)));
  if ((rv = gnutls_priority_set_direct(s, PRIORITY, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get())) < 0) {
    gnutls_deinit(s);
    return std::unexpected(fmt::format("tls session: {}", gnutls_strerror(rv)));
  }
  gnutls_transport_set_int(s, fd);
  return s;
}

std::string udp_probe(std::string_view id12) {
  std::string p(UDP_MAGIC);
  p.push_back('\x01');
  p.append(id12.substr(0, 12));
  p.resize(PROBE_LEN, '\0');
  return p;
}

std::string udp_answer(std::string_view probe, std::string_view addr) {
  if (probe.size() < PROBE_LEN || !probe.starts_with(UDP_MAGIC) || probe[4] != '\x01') return {};
  std::string a(UDP_MAGIC);
  a.push_back('\x02');
  a.append(probe.substr(5, 12));
  // 4 magic bytes, 1 type byte and 12 id bytes make 17, leaving 47 for the address, so the answer
  // is at most 64 bytes, the least a probe may have.
  a.append(addr.substr(0, PROBE_LEN - 17));
  return a;
}

std::optional<std::pair<std::string, std::string>> read_udp_answer(std::string_view d) {
  if (d.size() < 17 || !d.starts_with(UDP_MAGIC) || d[4] != '\x02') return std::nullopt;
  return std::pair{std::string(d.substr(5, 12)), std::string(d.substr(17))};
}

}  // namespace qiv::relay
