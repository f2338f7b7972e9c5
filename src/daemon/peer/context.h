// Where the daemon's peer services find this node's files. Every path is derived from
// one home root given at start, so a service never depends on the process environment
// for where it reads and writes (two daemons in one test process stay apart).
#pragma once

#include <array>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/peer/access_gate.h"

#include "net/subreg_host.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/visibility.h"

namespace qiv::peer {

using Path = std::filesystem::path;

struct Context {
  Path home;
  // Hands an endpoint woken from another node its notifications again, as a local wake
  // does. Set by the command line that runs the daemon (resurfacing sends through the
  // message road, which lives above the daemon); none: a remote wake only moves the perch.
  std::function<void(std::string_view id)> resurface;
  // Hands a driving attach's keys to the session in this process (see
  // broker::Broker::deliver_input), so a key skips a hop through a broker connection;
  // none: they go over the attach server's connection.
  // `left`: whether the terminal that typed them has left (none: never known). False when
  // the session did not take them. `room_until`: how long they may wait for room (none:
  // the broker's own bound for one piece).
  std::function<bool(uint64_t session_id, uint64_t op_id, std::string bytes, std::function<bool()> left,
                     std::optional<std::chrono::steady_clock::time_point> room_until)>
      session_input;
  // The endpoints this node's broker holds sessions for (the registry says which of its
  // endpoints an attach can join); none: not known.
  std::function<std::vector<std::string>()> hosted_endpoints;

  Path ulkery_root() const { return home / "ulkery"; }
  Path identity_dir() const { return home / "identity"; }
  Path registry_dir() const { return identity_dir() / "registry"; }
  Path node_key() const { return identity_dir() / "node.key"; }
  Path subnet_path() const { return identity_dir() / "subnet.json"; }
  Path roster_path() const { return identity_dir() / "roster.json"; }
  Path visibility_path() const { return identity_dir() / "visibility.json"; }
  Path notifs_db() const { return identity_dir() / "notifs.db"; }
  Path epoch_path() const { return identity_dir() / "epoch"; }
  Path access_path() const { return identity_dir() / "trust" / "access.json"; }
  Path recent_outbound_path() const { return identity_dir() / "trust" / "recent-outbound.json"; }
  Path grants_path() const { return identity_dir() / "trust" / "grants.json"; }
  Path advertise_trigger() const { return identity_dir() / "advertise-now"; }
  // Peer transfers resolve below transfers/<endpoint>; their progress records lie in
  // transfers/ itself.
  Path transfers_dir() const { return home / "transfers"; }

  subnet::SubnetStore subnets() const { return subnet::SubnetStore::load_at(subnet_path()); }
  roster::RosterStore roster() const { return roster::RosterStore::load_at(roster_path()); }
  visibility::VisibilityStore visibility() const { return visibility::VisibilityStore::load_at(visibility_path()); }
  registryhost::MembershipView membership() const { return registryhost::membership_view_of(subnets(), roster()); }

  struct IntakePaths;
  // The files every message's intake asks about, built once per home and shared: a
  // path is split into its parts as it is built, which at every message cost more than
  // the checks that read them.
  std::shared_ptr<const IntakePaths> intake_paths() const;
};

struct Context::IntakePaths {
  std::string home;  // the home they were built from, as text
  Path ulkery_root;
  // Whether a peer is taken from: node.key, subnet.json, roster.json, attachment.json.
  std::array<Path, 4> membership;
  access::GateFiles gate;  // node.key, access.json, recent-outbound.json
};

}  // namespace qiv::peer
