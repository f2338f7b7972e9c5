// The relay protocol: what a relay server and its clients say to each other over one
// TLS 1.3 connection on TCP, and the relay URL that names a server.
//
// A relay URL is "qivrelay://<host>:<port>/<64 hex: the server's Ed25519 key>"; a client
// accepts a server only if its certificate is over that key, so the URL alone is enough
// to reach and authenticate a relay.
//
// After the TLS handshake the server speaks first with a fresh challenge; the client
// answers with its node key and a signature over (label, server key, challenge). Until
// that answer checks out the server forwards nothing for the client and sends it nothing
// more. Then each side sends frames: a client's SEND names the node a QUIC datagram is
// for, the server hands it on as RECV naming the node it came from. The server only
// ever sees the datagrams' ciphertext.
//
// Frame: one type byte, a u32 big-endian body length, the body.
//
// The server also answers on UDP, on the port of its TCP listener, a small probe with the
// address the probe came from (the sender's reflexive address on that socket); the answer
// is never larger than the probe.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/endpoint_tls.h"
#include "proto/keys.h"

namespace qiv::relay {

enum FrameType : uint8_t {
  F_CHALLENGE = 1,  // server: 32 random bytes
  F_HELLO = 2,      // client: node key (32) + signature (64)
  F_WELCOME = 3,    // server: the client's address as the server sees it ("a.b.c.d:port")
  F_SEND = 4,       // client: destination node (32) + datagram
  F_RECV = 5,       // server: source node (32) + datagram
  F_GONE = 6,       // server: destination node (32) that is not connected
  F_PING = 7,       // either: any body, answered by F_PONG with the same body
  F_PONG = 8,
  // server, empty body, just before it closes a connection: the same node id proved
  // itself on a newer one, which took over. Two holders of one key (the meet endpoints
  // of two members, which share the meet id) would otherwise take it from each other
  // over and over; the client waits a while before it tries again.
  F_REPLACED = 9,
};

inline constexpr size_t FRAME_HEAD = 5;
inline constexpr size_t MAX_DATAGRAM = 65'536;
inline constexpr size_t MAX_BODY = 32 + MAX_DATAGRAM;

struct Frame {
  uint8_t type = 0;
  std::string body;
};

void append_frame(std::string& out, uint8_t type, std::string_view head, std::string_view body = {});

// A frame read in place: its body points into the buffer it was read from.
struct FrameView {
  uint8_t type = 0;
  std::string_view body;
};

// The first whole frame of buf[pos...], advancing pos past it; none while it is not all
// there; an error text for a body over MAX_BODY.
std::expected<std::optional<FrameView>, std::string> take_frame_view(std::string_view buf, size_t& pos);
std::expected<std::optional<Frame>, std::string> take_frame(const std::string& buf, size_t& pos);

struct RelayUrl {
  std::string host;  // as written, brackets of an IPv6 address removed
  uint16_t port = 0;
  identity::PublicKey key;
};
// "relay url `{}`: {why}" on anything but the form above.
std::expected<RelayUrl, std::string> parse_url(std::string_view url);
std::string format_url(std::string_view host, uint16_t port, const identity::PublicKey& key);

// The bytes a client signs to prove it holds its node key.
std::string hello_message(const identity::PublicKey& server, std::string_view challenge);

// A TLS 1.3 session over the TCP socket `fd` (non-blocking), with this side's
// certificate; the client requires none of the server beyond what it checks itself.
std::expected<gnutls_session_t, std::string> tcp_session(endpoint_tls::Role role, const endpoint_tls::Credentials& cred,
                                                         int fd);

// UDP probes for the reflexive address: "qivR" 0x01 + 12-byte id, padded to PROBE_LEN;
// answer "qivR" 0x02 + the same id + the address as text.
inline constexpr std::string_view UDP_MAGIC = "qivR";
inline constexpr size_t PROBE_LEN = 64;
std::string udp_probe(std::string_view id12);
std::string udp_answer(std::string_view probe, std::string_view addr);
// The id and address of an answer; none if it is not one.
std::optional<std::pair<std::string, std::string>> read_udp_answer(std::string_view dgram);

}  // namespace qiv::relay
