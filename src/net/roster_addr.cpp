#include "net/roster_addr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "net/endpoint_addr.h"
#include "proto/keys.h"

namespace qiv::rosteraddr {

std::optional<std::string> reached_other(std::string_view meant, std::string_view reached) {
  // Node ids are hex, which a hand-edited file may write in capitals.
  if (std::ranges::equal(reached, meant, [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
    return std::nullopt;
  return fmt::format("the address reached {}, not this member", reached);
}

std::expected<Json, std::string> dial_addr(const roster::RosterStore& roster, const peeraddrs::PeerAddrStore& kept,
                                           std::string_view node) {
  auto key = identity::pubkey_from_hex(node);
  if (!key || node.size() != 64) return std::unexpected("not a node key");
  const Json* told = nullptr;
  for (const auto& e : roster.members)
    if (e.pubkey_hex == node && e.address && !e.address->is_null()) {
      told = &*e.address;
      break;
    }
  if (!told)
    if (auto it = kept.addrs.find(std::string(node)); it != kept.addrs.end()) told = &it->second;
  if (!told) return endpoint::addr_to_json(endpoint::EndpointAddr{*key, {}});
  // What does not read as an address is the dial's to refuse, with its own words.
  if (auto a = endpoint::addr_from_json(*told))
    if (auto wrong = reached_other(node, identity::pubkey_hex(a->id))) return std::unexpected(std::move(*wrong));
  return *told;
}

}  // namespace qiv::rosteraddr
