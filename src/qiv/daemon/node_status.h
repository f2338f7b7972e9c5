// `qiv daemon` and `qiv daemon status`: the node status view. The daemon's state and
// this node's id, the network endpoint's addresses, the relay server (connected or not,
// and the address it sees this node at), another daemon found proving this node's key
// (a copied home, "IDENTITY: key also in use at …") or a peer's key proven from two
// places ("IDENTITY: peer … proves its key from both …"), the member subnets each with its serving state
// and the peers connected in it, every live peer connection with its path (direct or
// relayed), and the local endpoints with the sessions the broker hosts for them; what is
// wrong with daemon.json, when anything is. Built from the daemon's answers and the
// stores; it never shows a
// seed or a code.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/local/msg.h"
#include "qiv/endpoint/local_rows.h"
#include "qiv/endpoint/rows.h"
#include "store/roster.h"

namespace qiv::nodestatus {

struct SubnetState {
  std::string name;
  bool detached = false;
  bool revoked = false;  // a member tombstoned this node's key there
};

struct NodeFacts {
  bool daemon_running = false;
  std::optional<msg::NetStatusReply> net;      // none: the daemon did not answer
  std::vector<msg::NetConnInfo> conns;         // held connections, oldest first
  std::vector<SubnetState> subnets;            // in store order
  roster::RosterStore roster;
  std::vector<rows::LocalPerchRow> endpoints;
  std::vector<rows::HostedRow> hosted;         // the broker's sessions of endpoints
  std::vector<std::string> config_problems;    // config::check of daemon.json
};

// The view, for standard output.
std::string render(const NodeFacts& f);

// Gathers the facts (asking the daemon within a short bound) and prints the view.
int status_handler();

}  // namespace qiv::nodestatus
