// What two nodes behind NATs say to open a direct path between them while a connection
// of theirs runs through a relay (net/relay_client.h).
//
// Over the relay each node sends the other its candidates: the addresses its endpoint's
// socket may be reached on (its own interface addresses, and the address the relay's
// UDP port saw its probe come from). Then each sends punches from that socket to every
// candidate of the other, at once: a punch leaving through a NAT opens the way back for
// the other's punches (the NAT takes them for answers). A punch that arrives names the
// address a direct path works from; the connection's dialer moves the QUIC connection
// there, and QUIC's own path validation decides (a forged punch cannot move it).
//
// A node whose direct path to the other went silent says so over the relay (path dead),
// so the other gives that path up at once too instead of waiting to notice by itself;
// the connection goes on over the relay. A build that does not know the message drops
// it as it drops any control message that is not candidates.
//
// All three begin with a zero byte, which no QUIC packet does (its fixed bit is
// set), so an endpoint that does not know them drops them as it drops any non-QUIC
// datagram.
//
//   candidates: "\0qivC" then up to MAX_CANDIDATES addresses as text, space-separated
//   punch:      "\0qivP", kind (1: ask, 2: answer), the sender's node key (32 bytes)
//   path dead:  "\0qivD"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint_addr.h"
#include "proto/keys.h"

namespace qiv::punch {

inline constexpr std::string_view CANDIDATES_MAGIC{"\0qivC", 5};
inline constexpr std::string_view PUNCH_MAGIC{"\0qivP", 5};
inline constexpr std::string_view DEAD_MAGIC{"\0qivD", 5};
inline constexpr size_t MAX_CANDIDATES = 8;
inline constexpr uint8_t PUNCH_ASK = 1;
inline constexpr uint8_t PUNCH_ANSWER = 2;
inline constexpr size_t PUNCH_LEN = 5 + 1 + 32;

// Whether a datagram is one of these messages rather than QUIC.
inline bool is_punch_wire(std::string_view d) { return d.size() >= 5 && d[0] == '\0' && d.substr(1, 3) == "qiv"; }

std::string candidates_message(const std::vector<endpoint::SockAddr>& addrs);
// What a node offers, most useful first, so that the cap (here and in every reader,
// which keeps the first MAX_CANDIDATES) costs the least: its reflexive addresses (where
// the relay sees it: through a NAT, the only ones that work; without one, its address on
// the way to the others), then its interface addresses taken from each family in turn,
// so that many of one family (IPv6 temporary addresses, container bridges) never crowd
// out the other. Each address once.
std::vector<endpoint::SockAddr> offer_order(const std::vector<endpoint::SockAddr>& reflexive,
                                            const std::vector<endpoint::SockAddr>& v4,
                                            const std::vector<endpoint::SockAddr>& v6);
// The candidates of a message (past MAX_CANDIDATES, or not addresses, dropped); none if
// it is not a candidates message.
std::optional<std::vector<endpoint::SockAddr>> read_candidates(std::string_view msg);

// The path-dead message, and whether a message is one (anything after the magic, which a
// later build may add, is ignored).
inline std::string dead_message() { return std::string(DEAD_MAGIC); }
inline bool is_dead_message(std::string_view msg) { return msg.starts_with(DEAD_MAGIC); }

struct Punch {
  uint8_t kind = 0;
  identity::PublicKey from;
};
std::string punch_packet(uint8_t kind, const identity::PublicKey& from);
std::optional<Punch> read_punch(std::string_view dgram);

}  // namespace qiv::punch
