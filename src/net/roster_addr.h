// The address a node is dialled by, from what this machine was told of it: its roster
// address when one was recorded, else the one kept from pairing or from the peer pump's
// last connection to it (identity/peer-addrs.json), else the node id alone (the endpoint
// then uses what it has learned).
//
// A dial reaches the node its address names. An address that names another node (a
// roster entry or a kept path told of the wrong one) would carry to that node what was
// meant for this one (a message, a file, a shell's keys, this node's feeds) and file its
// answers under this one's name, so it is refused with the text of a dial that reached
// the wrong node, and the caller's dial fails as one would.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "store/peeraddrs.h"
#include "store/roster.h"

namespace qiv::rosteraddr {

// The address to dial `node` by; an error for a node id that is not a node key, or for
// an address told of another node.
std::expected<Json, std::string> dial_addr(const roster::RosterStore& roster, const peeraddrs::PeerAddrStore& kept,
                                           std::string_view node);

// "the address reached {reached}, not this member" when a dial meant for `meant`
// reached another node; none when it reached `meant`.
std::optional<std::string> reached_other(std::string_view meant, std::string_view reached);

}  // namespace qiv::rosteraddr
