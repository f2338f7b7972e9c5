// The daemon's peer services: what the inbound stream dispatcher runs for each class of
// stream, and the pumps that carry this node's own registry records and notification
// rows to the other members of its subnets.
//
//   WanFeed, NotifFeed, RegistryFeed   the feeds (peer/feeds.h)
//   Rest                               rest events over the net (peer/resthost.h), with
//                                      the daemon configuration's auto-suspend default
//   Sync, Update                       git-bundle sync and update propagation
//                                      (peer/exchange.h)
//   RosterFeed                         roster members and tombstones a member hands on
//                                      (peer/rosterfeed.h)
//   ShellLink                          an owner's shell actions from another node
//                                      (peer/linkserve.h) behind the control gate
//                                      (access::control_refused_at); a refusal is
//                                      logged as "SHELL_LINK_REFUSED:" with the lines
//                                      that would let the peer in
//   the other classes                  answered by nobody yet: the dispatcher reports
//                                      them as failed
//
// Pumps (one thread, while the network host runs): at every tick this node's local
// endpoints are read; when they changed, when the advertise-now trigger lies in
// identity/, or when the registry pump period passed, one advertise round sends each
// live roster member what it lacks of this node's records (registryhost::advertise with
// the pumps' ledger: the changes, the whole when the member asks or cannot say, and
// label lines alone every few periods, registryhost::heartbeat_spacing, that keep this
// node heard); a peer whose connection is
// new (it restarted or came back) gets all its feeds whole at the next tick, and what of
// them did not go out is tried again on that connection while it lasts, CATCH_UP_RETRY
// later and twice as late after each failure, never later than a registry pump period.
// Ticks come every 250 ms without the kernel's watches. With them, a change in the home root,
// identity/ or ulkery/ and a connection made, closed or replaced each bring a tick at
// once; between those the thread sleeps until the next period is due, and ticks every
// second only while it advertises some local endpoint, whose process may end without a
// file saying so. A member
// with no connection held is sent nothing by the rounds: dialling one that is down would
// hold the thread for the dial's bound, and the peer pump connects it, whereupon its
// new connection is caught up. The heard table goes to heard.meta with each round when
// it changed. Nodes not heard from within the eviction window
// lose their instances. Every notification pump period, or at once when the
// notify-now trigger lies in identity/, every member receives the rows of the subnets it
// shares (dismissed ones included, so a dismissal travels). `peer_pump: false` in
// daemon.json stops both pumps; the services still serve.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "daemon/broker/broker_net.h"
#include "daemon/peer/dispatch.h"
#include "daemon/peer/context.h"
#include "daemon/local/stop_latch.h"
#include "platform/dir_watch.h"
#include "net/subreg_advertise.h"
#include "net/subreg_host.h"
#include "platform/json.h"

namespace qiv::peer {

// How soon a catch-up that did not all go out is first tried again.
inline constexpr std::chrono::milliseconds CATCH_UP_RETRY{500};

// The registry host of this node (its id from identity/node.key), holding what the
// registry files kept of the subnets the node holds.
std::shared_ptr<registryhost::RegistryHost> make_registry_host(const Context& ctx, std::string node_id);

// The network host of this process once it runs: the services that can read a peer's
// stream from it in memory (transfers) do so instead of over their broker connection.
class HostSlot {
 public:
  void set(std::weak_ptr<broker::NetHostOps> host) {
    std::lock_guard l(mu_);
    host_ = std::move(host);
  }
  std::shared_ptr<broker::NetHostOps> get() {
    std::lock_guard l(mu_);
    return host_.lock();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<broker::NetHostOps> host_;
};

std::shared_ptr<const dispatch::Services> make_services(const Context& ctx,
                                                        std::shared_ptr<registryhost::RegistryHost> registry,
                                                        std::shared_ptr<HostSlot> host = nullptr);
// The services the dispatcher runs in this process on a stream the host holds whole:
// the message feed, each message handed to its listener through a hand-off pipe of its
// own (see peer/wan_piped.h), or in turn when no pipe could be started.
std::map<dispatch::InboundKind, dispatch::WholeService> make_whole_services(
    const Context& ctx, std::shared_ptr<registryhost::RegistryHost> registry);

// The address to dial a node by, from this home's roster and kept addresses
// (net/roster_addr.h); an error for a node id that is not a node key or an address told
// of another node.
std::expected<Json, std::string> dial_addr_for(const Context& ctx, std::string_view node);

// identity/notify-now: asks the notification pump to push at once.
std::filesystem::path notify_trigger_path(const Context& ctx);

// Sends one finished feed to a peer over the network host: one stream, the lines, the
// end, on the connection the host keeps to the peer (it dials when it holds none).
class FeedSender {
 public:
  FeedSender(Context ctx, std::shared_ptr<broker::NetHostOps> net) : ctx_(std::move(ctx)), net_(std::move(net)) {}
  bool send(std::string_view peer, std::string_view lines);
  broker::NetHostOps& net() { return *net_; }

 private:
  Context ctx_;
  std::shared_ptr<broker::NetHostOps> net_;
};

class Pumps {
 public:
  static std::unique_ptr<Pumps> start(Context ctx, std::shared_ptr<broker::NetHostOps> net,
                                      std::shared_ptr<registryhost::RegistryHost> registry);
  ~Pumps();
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;

  // One advertise round now (also what the thread runs); the number of peers it reached.
  size_t advertise_round();
  // One notification push now; the number of peers it reached.
  size_t notif_round();
  // The peers on a connection not yet caught up (whatever a round sent on it) get this
  // node's registry records and notification rows now: a peer that restarted or came
  // back is current without waiting for a period. A connection whose feeds did not all
  // go out is tried again once its retry is due (see above). The number of peers caught
  // up.
  size_t catch_up_round();

 private:
  Pumps(Context ctx, std::shared_ptr<broker::NetHostOps> net, std::shared_ptr<registryhost::RegistryHost> registry);
  void run();
  size_t advertise_round(const registryhost::LocalInstances& wanted);

  // When the first catch-up that did not all go out is to be tried again.
  std::optional<std::chrono::steady_clock::time_point> next_catch_up();
  registryhost::RoundClock round_clock() const;  // now, with the configured period and heartbeat
  std::set<std::string, std::less<>> connected_peers();

  Context ctx_;
  std::shared_ptr<registryhost::RegistryHost> registry_;
  FeedSender sender_;
  std::mutex ledger_mu_;  // a round at a time: the thread's, or a caller's
  registryhost::FeedLedger ledger_;
  // The connections still owed their catch-up, by connection id: when to try again, and
  // how many tries failed. Dropped once the connection is no longer listed.
  struct Owed {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point due;
  };
  std::mutex owed_mu_;
  std::map<uint64_t, Owed> owed_;
  // The connections listed that were caught up. A round's feed that went on a new
  // connection first (the notification rows came due as it connected) settles nothing:
  // it carried only what that round sends.
  std::set<uint64_t> caught_up_;
  StopLatch stop_;
  // Rings stop_ when the home, identity/, ulkery/ or the registry directory change.
  std::unique_ptr<DirWatch> watch_;
  std::atomic<uint64_t> changes_{1};  // counts the changes but the registry directory's
  std::atomic<uint64_t> registry_files_{1};  // counts the registry directory's
  uint64_t presence_watch_ = 0;        // rings stop_ as connections come and go (0: none)
  // The perches as last read, kept by the kernel's word, once a subnet is held: the
  // thread's own, made and dropped by it.
  std::unique_ptr<info::PerchRecords> perches_;
  std::thread thread_;
};

}  // namespace qiv::peer
