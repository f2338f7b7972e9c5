// The services that move files of state between members: git-bundle sync of context
// branches and update propagation (peer/sync.h, peer/propagate.h), and the pulls that
// use them from this side.
//
// Pulls (one thread while the network host runs), each to every live roster member of
// this node's subnets:
//   sync     when identity/sync-pull-now lies there (the daemon's pulse drops it every
//            sync pull period, a wake drops it too); asks each member for the "a-"
//            branches of the agents it advertises as synced to a subnet this node
//            shares with it (or does not say: an older build) and for the "p-"
//            branches this node holds.
//   update   when identity/update-check-now lies there (dropped every update check
//            period); asks each member for a release newer than the one known here, and
//            stages the first that passes every check.
// A trigger is taken only while the roster names another member; until then it waits.
// A round asks its members one after another on one broker client (one reader thread
// for the round); each turn releases the streams it read as it ends, so the round holds
// one member's streams at a time, and a member whose turn leaves that client unclean
// gets the next one anew. A member whose address names another node (net/roster_addr.h)
// is not dialled: "…_PULL_FAIL:{node}: dial: the address reached {id}, not this member".
// Each outcome is one line on standard error (the daemon's log):
//   SYNC_PULLED:{node}:{branch,...}   SYNC_DENIED:{node}:{branch,...}: {message}
//   SYNC_PULL_FAIL:{node}: {why}
//   UPDATE_STAGED:{node}: release {version} staged — run `qiv update apply`
//   UPDATE_OFFER_REJECTED:{node}: {why}   UPDATE_PULL_FAIL:{node}: {why}
// A staged release asks for consent (peer/update_notice.h): UPDATE_CONSENT_NOTIF:{id}.
// With full_auto_update it is applied at once instead:
//   UPDATE_APPLIED: release {n} installed at {path}, the applied message,
//   UPDATE_APPLIED_NOTIF:{id}, then DAEMON_BRAIN_RESTARTED: ... or DAEMON_CAVEAT: ...
//   UPDATE_AUTO_APPLY_FAIL: {why} — nothing applied (then the consent notification when
//   the program could not be replaced)
// With peer_pump false in daemon.json the pulse drops no triggers: only a wake or a
// user starts a pull.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "daemon/peer/dispatch.h"
#include "daemon/release/release.h"
#include "daemon/peer/context.h"
#include "daemon/local/stop_latch.h"
#include "platform/dir_watch.h"
#include "net/subreg_host.h"

namespace qiv::peer {

std::filesystem::path peer_state_dir(const Context& ctx);      // home/peer-state
std::filesystem::path sync_pull_trigger(const Context& ctx);    // identity/sync-pull-now
std::filesystem::path update_pull_trigger(const Context& ctx);  // identity/update-check-now

void add_exchange_services(dispatch::Services& services, const Context& ctx);

class Pulls {
 public:
  static std::unique_ptr<Pulls> start(Context ctx, std::shared_ptr<registryhost::RegistryHost> registry);
  ~Pulls();
  Pulls(const Pulls&) = delete;
  Pulls& operator=(const Pulls&) = delete;

  void sync_round();
  void update_round();

 private:
  Pulls(Context ctx, std::shared_ptr<registryhost::RegistryHost> registry)
      : ctx_(std::move(ctx)), registry_(std::move(registry)) {}
  void run();
  // Asks for consent to apply a release just staged, or applies it with full_auto_update.
  void after_staging(const std::string& peer, const release::ReleaseMetadata& meta);

  Context ctx_;
  std::shared_ptr<registryhost::RegistryHost> registry_;
  StopLatch stop_;
  std::unique_ptr<DirWatch> watch_;  // rings stop_ when a trigger, the roster or a subnet changes
  std::thread thread_;
};

}  // namespace qiv::peer
