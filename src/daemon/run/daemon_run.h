// The daemon process in the foreground: the broker and the seed map of one home root,
// until a signal or a stop request ends them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "daemon/broker/broker.h"
#include "daemon/peer/context.h"
#include "daemon/peer/dispatch.h"
#include "daemon/net/net_host.h"
#include "platform/io.h"

namespace qiv::daemon {

// The effect journal's file name; it lives in the home root.
inline constexpr std::string_view kEffectsLog = "effects.log";

// The network host the daemon starts once its local sockets serve: the node key of the home root
// (identity/node.key, created when missing), relays as daemon.json says, and these
// sockets and services.
struct NetOptions {
  endpoint::BindMode bind_mode;
  bool no_local_discovery = false;
  nethost::ConnGate gate;
  nethost::PairingService pairing;
  nethost::PairJoiner pair_joiner;
  // The services of the inbound stream dispatcher, which runs while the host does; none:
  // this node's peer services (feeds, rest events) and their pumps (peer/install.h).
  std::shared_ptr<const dispatch::Services> services;
  // The classes the dispatcher serves in this process when the host holds their stream
  // whole (see dispatch::Whole); none: every stream goes by `services`.
  std::map<dispatch::InboundKind, dispatch::WholeService> whole_services;
  // Called once the host runs; what it returns is kept until the broker has shut down
  // and dropped before the host (the services that run beside the host).
  std::function<std::shared_ptr<void>(const std::shared_ptr<nethost::NetHost>&)> on_start;
  // The acceptor's gate without a thread; empty: `gate` serves the acceptor too.
  nethost::AcceptGate accept_gate;
  // Set: this node's peer services (peer_install.h) are put in with it, in place of
  // `services`, once the local sockets serve. None: they are put in only when `services`
  // is empty, with the home root's context and no hooks.
  std::optional<peer::Context> peer_context;
  // The daemon already serves its seed socket: a port still held is waited for without
  // asking the seed socket whether a daemon before this one is stopping.
  bool seed_served = false;
};

class BrainSupervisor;

struct ForegroundOptions {
  broker::BrokerOptions broker;
  // The daemon's brain supervisor, when it runs one: its restart flag goes to the broker,
  // and it is stopped first when the daemon stops.
  BrainSupervisor* brain = nullptr;
  // Run on a thread of its own once every pulse period of daemon.json (read again
  // before each wait, so an edit takes effect at the next beat); empty: the beat only
  // looks at the home root. It may ask for its next beat sooner than the period (work
  // that comes due before then); never later.
  std::function<std::optional<std::chrono::milliseconds>()> pulse;
  // None: no network host, and the broker answers the network requests as disabled.
  std::optional<NetOptions> net;
  // The daemon process's own promise: once a stop has begun, the process ends within
  // this long, with an immediate exit if some thread will not finish in time (its
  // network endpoint, and with it its ports, closed first). None: the stop waits for
  // every part however long it takes (a daemon run inside another program).
  std::optional<std::chrono::milliseconds> exit_within;
  // Called once every local socket is bound, before the threads that accept on them
  // start (the readiness notice): a client that connects meanwhile waits in its socket's
  // queue for them. A first start's node key may still be being made then (readers
  // wait for it); it is whole and on disk before the network host starts.
  std::function<void()> bound;
  // Called once, when every local socket is bound and served, before the network host
  // starts.
  std::function<void()> serving;
  // The node key's creation, begun by the caller (begin_node_key); not joinable: begun
  // here.
  std::jthread node_key;
};

// Creates the node key of `home_root` when it is missing (a first start writes and
// syncs it) on a thread of its own, so that the rest of a start goes on meanwhile; a key
// that cannot be made is reported on standard error and the daemon runs without it. Not
// joinable: the key file is there, or no thread could be made (the key was made here).
std::jthread begin_node_key(const std::filesystem::path& home_root);

// How long a bind whose address is still held waits for it to come free: the daemon
// before this one may be letting go of it.
inline constexpr std::chrono::milliseconds kBindRetryFor{3000};

// Starts the network host of `home_root`; the node key's or the bind's error text. With
// ports the system picks, the port of the last run is tried first (mesh::previous_port).
std::expected<std::shared_ptr<nethost::NetHost>, std::string> start_net_host(const std::filesystem::path& home_root,
                                                                               NetOptions options);

// Runs the daemon of `home_root` on the calling thread, in this order: the broker binds
// "qiv-daemon-broker-{}.sock" and loads "effects.log", its accept loop starts on a
// thread of its own, the drive hub serves "qiv-daemon-drive-{}.sock", the seed map
// serves "qiv-daemon-seed-{}.sock" (once it is bound: `bound`; once every socket is
// served: `serving`), then, once the node key is there, when asked
// for, the peer services are installed and the network host starts (one that fails to
// start is reported on standard error and the daemon goes on without it), and the
// inbound stream dispatcher with it. Until the host is up, the broker's network requests
// wait for it (broker/net_hold.h).
// Returns on SIGINT or SIGTERM, once the seed socket was asked to stop, or at the first
// beat after the home root was removed ("DAEMON_HOME_GONE: ..." on standard error), after the
// hosted sessions were killed and every connection closed. A socket or journal that
// cannot be set up is returned as the error before anything is served; a socket still
// held (by the daemon before this one, stopping) is waited for up to kBindRetryFor.
//
// The stop ends the hosted sessions and gives peers a moment (at most half a second) to
// acknowledge what was written to them last, each terminal's exit record among it; then
// it closes the network endpoint (peers see the node go, every peer operation in
// progress fails at once, the UDP ports are free), then the brain, the seed
// map, the pulse, the hubs, the dispatcher, the broker and what runs beside the host;
// every listening socket is closed as its part ends. Those who asked for the stop over
// the seed socket hear "stopped" once all of that is done.
IoResult<> run_foreground(const std::filesystem::path& home_root, ForegroundOptions options = {});

}  // namespace qiv::daemon
