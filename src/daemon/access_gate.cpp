/*
 * Decides whether a peer node is refused at an endpoint, and whether a node was contacted recently
 * enough to count as a reply. The functions ending in _at work on the paths they are given, while
 * the others fill in this home's paths and forward. Each call loads its stores anew and keeps
 * nothing between calls. Both refusal checks first let this node's own id through.
 */
#include "daemon/access_gate.h"

#include <algorithm>

#include "proto/keys.h"
#include "store/access.h"
#include "store/grants.h"
#include "store/nodeid.h"
#include "store/perch.h"

namespace qiv::access {

GateFiles GateFiles::from_home() {
  return GateFiles{perch::node_key_path(), perch::access_path(), perch::recent_outbound_path()};
}

std::optional<std::string> own_node_id() { return own_node_id_at(perch::node_key_path()); }

std::optional<std::string> own_node_id_at(const std::filesystem::path& node_key) {
  // Only reads: a gate that minted a key would give the node a new identity behind
  // its owner's back.
  auto key = nodeid::read_node_key_at(node_key);
  if (!key) return std::nullopt;
  return identity::pubkey_hex(identity::public_key(*key));
}

bool peer_refused(std::string_view endpoint, std::string_view peer_node, bool reply_window) {
  return peer_refused_at(GateFiles::from_home(), endpoint, peer_node, reply_window);
}

bool peer_refused_at(const GateFiles& files, std::string_view endpoint, std::string_view peer_node,
                     bool reply_window) {
  auto own = own_node_id_at(files.node_key);
  if (own && *own == peer_node) return false;
  return AccessStore::load_at(files.access).refuses(endpoint, peer_node, reply_window);
}

bool control_refused_at(const GateFiles& files, const std::filesystem::path& grants, std::string_view capability,
                        std::string_view endpoint, std::string_view peer_node) {
  auto own = own_node_id_at(files.node_key);
  if (own && *own == peer_node) return false;
  auto store = AccessStore::load_at(files.access);
  // A damaged store refuses before any lookup, so its entries are never relied on; only the node
  // itself has passed by now.
  if (store.damage) return true;
  // An entry settles the matter alone: a peer missing from its list is refused whatever the grants
  // say, and an empty list refuses every other node.
  if (const auto* e = store.entry(endpoint))
    return std::find(e->nodes.begin(), e->nodes.end(), peer_node) == e->nodes.end();
  // Grants are looked up under this node's own id, so without a key none can apply.
  if (!own) return true;
  auto rows = grants::GrantStore::load_at(grants);
  // Either row is enough to allow: one naming this peer, or one with no peer named.
  return !rows.contains(capability, endpoint, *own, peer_node) &&
         !rows.contains(capability, endpoint, *own, std::nullopt);
}

}  // namespace qiv::access

namespace qiv::trust {

bool recently_contacted(std::string_view endpoint, std::string_view node, uint64_t now_ms) {
  return recently_contacted_at(perch::recent_outbound_path(), endpoint, node, now_ms);
}

bool recently_contacted_at(const std::filesystem::path& recent_outbound, std::string_view endpoint,
                           std::string_view node, uint64_t now_ms) {
  return access::RecentOutbound::load_at(recent_outbound).contains(endpoint, node, now_ms, access::REPLY_WINDOW_MS);
}

}  // namespace qiv::trust
