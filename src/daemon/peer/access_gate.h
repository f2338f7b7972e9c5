// The inbound access gate: the one decision every peer service makes before it acts
// for a local endpoint (shell link, rest events, attach, file transfer, WAN messages),
// and the reply window that lets a message through when it answers the endpoint's own
// recent contact.
//
// The gate keeps no state of its own: the node key, the access whitelist and the recent
// outbound contacts are read again whenever the file changed (its stat differs, or it
// changed too shortly before it was last read to tell by its times), so an `qiv endpoint
// access` change applies at the next request; an unchanged file costs one stat a call. Neither function fails;
// they answer with a bool in every case:
//   - traffic from this node itself is never refused, whatever the whitelist says;
//   - a missing node key only disables that shortcut (the gate never creates a key);
//   - a missing whitelist opens every endpoint; a damaged one locks every endpoint
//     down (it may have held restrictions), except for messages in the reply window;
//   - missing or damaged outbound contacts open no reply window.
// Node ids are compared as exact text, as the network host reports them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::access {

// The files the gate reads. from_home() takes them from the data root at the time of
// the call (identity/node.key, identity/trust/access.json and
// identity/trust/recent-outbound.json).
struct GateFiles {
  std::filesystem::path node_key;
  std::filesystem::path access;
  std::filesystem::path recent_outbound;

  static GateFiles from_home();
};

// This node's id (the node key's public half as 64 lowercase hex digits); none when
// the key file is missing or does not hold a key.
std::optional<std::string> own_node_id();
std::optional<std::string> own_node_id_at(const std::filesystem::path& node_key);

// True means: do not serve `peer_node` for `endpoint`. Only the WAN message intake
// passes `reply_window` (from trust::recently_contacted); stream services pass false.
bool peer_refused(std::string_view endpoint, std::string_view peer_node, bool reply_window);
bool peer_refused_at(const GateFiles& files, std::string_view endpoint, std::string_view peer_node,
                     bool reply_window);

// Acting for an endpoint from another node (running its shells' commands, drives and
// relaunches; taking its terminal) asks more than sending it a message, so such a
// service does not take the whitelist's default-open answer. A peer is served when:
//   - it is this node itself; or
//   - the endpoint's entry lists the peer node; or
//   - the endpoint has no entry and this node's grant store holds a row
//     {capability, endpoint, this node's id} qualified by the peer node's id (only that
//     peer) or unqualified (every node this one admits to its mesh).
// An entry that does not list the peer refuses it whatever the grants say (a lock-down
// holds), and so does a damaged whitelist; without a node key no grant row can name
// this node, so only listed peers pass.
//   qiv endpoint access allow <endpoint> <node>          lists the peer
//   qiv grant add <capability> <endpoint> --qualifier <node>
inline constexpr std::string_view SHELL_LINK_CAPABILITY = "shell-link";

bool control_refused_at(const GateFiles& files, const std::filesystem::path& grants, std::string_view capability,
                        std::string_view endpoint, std::string_view peer_node);

}  // namespace qiv::access

namespace qiv::trust {

// True when `endpoint` contacted `node` at most access::REPLY_WINDOW_MS before now_ms
// (inclusive; a contact stamped after now_ms counts as just now).
bool recently_contacted(std::string_view endpoint, std::string_view node, uint64_t now_ms);
bool recently_contacted_at(const std::filesystem::path& recent_outbound, std::string_view endpoint,
                           std::string_view node, uint64_t now_ms);

}  // namespace qiv::trust
