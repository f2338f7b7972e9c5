// The handlers of `qiv subnet`: the status view (bare and `status [name] [--nodes]`),
// `create` and `show-code` with their elevation gate, and the gates that `join`,
// `leave`, `prune` and `revoke` check before anything else.
//
// A handler reads the stores afresh, builds its texts, and returns what to print; the
// subnet store is saved (before anything is printed) only when a freshly minted subnet
// is shown, so a refused or failed call leaves the file as it was. What this node cannot
// do without the network (joining through a member, carrying a revocation to the other
// members) is refused as such, never answered with a fake success.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "daemon/local/deelevate.h"
#include "platform/io.h"
#include "qiv/subnet/elevation.h"
#include "qiv/subnet/probe.h"
#include "qiv/tree.h"

namespace qiv::subnetcmd {

// How recently a peer must have been heard to read online while the daemon gives no
// connection list (the rows are then last-known gossip).
inline constexpr uint64_t FRESH_WINDOW_MS = 33'000;
// The peer pump's heartbeat age above which it reads as stalled.
inline constexpr uint64_t PUMP_STALL_MS = 30'000;
// The bound of one node probe, and how many run at once.
inline constexpr std::chrono::milliseconds PROBE_CEILING{2'000};
inline constexpr size_t PROBE_CAP = 8;
// How long the node view waits for the broker's network status.
inline constexpr std::chrono::milliseconds NET_STATUS_BOUND{2'000};

struct Context {
  elevation::Elevation level = elevation::Elevation::Unknown;
  uint64_t now_secs = 0;  // the code's time
  uint64_t now_ms = 0;    // the heard table's and the pump's time
  bool daemon_running = false;
  bool color = false;  // styles the status view's code spans
  // Whether the daemon's peer endpoint is bound; asked only by the node view. None: not.
  std::function<bool()> net_bound;
  // The peer connections the bound endpoint holds (peer ids, oldest first) and the peer
  // pump's last tick (Unix ms); none when it is not bound. Asked only by the node view,
  // in place of net_bound when set.
  struct NetView {
    std::vector<std::pair<uint64_t, std::string>> conns;
    std::optional<uint64_t> pump_tick_ms;
    // The peers heard on a connection within IN_TOUCH_HEARD_MS (every peer listed, from
    // a daemon that does not say when it heard them).
    std::set<std::string, std::less<>> heard_lately;
  };
  std::function<std::optional<NetView>()> net_conns;
  // Answers whether a node the host holds a connection to answers over it: the probe
  // item is the node and "{connection id} {subnet}". None: the connection alone counts.
  probe::Probe probe;
  // The user a root process was elevated from (sudo, pkexec). A store this process
  // saves in that user's home root is handed to the user, so that the user's own
  // commands and daemon can still read it.
  std::optional<deelevate::DropTarget> requester;
  // Starts the daemon when it is down, after create or show-code has shown a code: a
  // joiner can only pair with a machine whose daemon serves the pairing. Empty: nothing.
  std::function<IoResult<>()> ensure_daemon;
};

// The process's own: its elevation (and, when root, who asked for it), the clocks, the daemon's seed-socket ping, colour
// from standard output, the broker's net status, and a probe over the connection the
// daemon holds to a node (a node reads offline when no daemon runs).
Context current_context();

struct Printed {
  int exit_code = 0;
  std::string out;  // payload: views and joining material
  std::string err;  // result lines
};

Printed run(const cli::Subnet& cmd, const Context& ctx);

// run() with current_context(), its texts written to standard output and error.
int subnet_handler(const cli::Subnet& cmd);

}  // namespace qiv::subnetcmd
