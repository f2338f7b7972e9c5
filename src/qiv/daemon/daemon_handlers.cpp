#include "qiv/daemon/daemon_handlers.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "daemon/local/brain.h"
#include "daemon/local/config.h"
#include "daemon/session/resting.h"
#include "daemon/run/schedule.h"
#include "daemon/run/brain_supervisor.h"
#include "daemon/run/daemon_run.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/ready_notice.h"
#include "daemon/run/mesh.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/log_stamp.h"
#include "qiv/endpoint/endpoint_handlers.h"
#include "qiv/daemon/node_status.h"
#include "store/perch.h"
#include "store/spool_keeper.h"

namespace qiv::cli {
namespace {

// Through the C library's stderr, which a daemon writing into its log stamps (log_stamp.h).
void err(const std::string& s) { (void)std::fwrite(s.data(), 1, s.size(), stderr); }

// How long `daemon stop` waits for the daemon to let go of its sockets: well past the
// time the daemon gives itself to stop.
constexpr std::chrono::milliseconds kStopWait{10'000};
constexpr std::chrono::milliseconds kExitWithin{1'800};

}  // namespace

std::string_view brain_start_reason(std::string_view given) {
  if (given == "crash" || given == "update") return given;
  return "cold";
}

namespace {

void serves_already(const std::filesystem::path& home, const std::string& seed) {
  err(fmt::format("DAEMON_RUN_FAIL: a daemon already serves {} (its seed socket {} answers); `qiv daemon stop` "
                  "it first\n",
                  home.string(), seed));
}

int run(const daemon_cmd::Run& r) {
  logstamp::stamp_stderr_if_to(perch::home_root() / daemon::kDaemonLog);
  // Before any thread starts, and before the brain inherits the environment.
  auto ready = daemon::ReadyNotice::take_from_environment();
  // A first start writes and syncs the node key: begun first, it overlaps the most.
  auto node_key = daemon::begin_node_key(perch::home_root());
  auto exe = daemon::current_exe();
  if (!exe) {
    err(fmt::format("DAEMON_RUN_FAIL: {}\n", exe.error().message));
    return 1;
  }
  const auto home = perch::home_root();
  // A second daemon of a home that one already serves would start a brain on the
  // running broker and bind network ports before its own bind failed: refused first.
  if (const std::string seed = daemon::seed_socket_name(home.string()); daemon::is_up(seed)) {
    serves_already(home, seed);
    return 1;
  }
  // The seed socket is seen only from this network namespace: a daemon that serves the
  // home from another (a container sharing the home's volume) holds the home's lock
  // instead, for as long as it runs. One that is stopping lets go within its exit bound.
  (void)file::create_dirs(home);
  const auto lock_path = home / "daemon.lock";
  auto home_lock = file::lock_exclusive_within(lock_path, kExitWithin + std::chrono::milliseconds(1'200));
  if (!home_lock && home_lock.error().kind == IoKind::WouldBlock) {
    // Most often a daemon of this namespace that started at the same moment and won.
    if (const std::string seed = daemon::seed_socket_name(home.string()); daemon::is_up(seed)) {
      serves_already(home, seed);
      return 1;
    }
    err(fmt::format("DAEMON_RUN_FAIL: another daemon already serves {} (it holds {}; it may run in another network "
                    "namespace or container): stop it there first\n",
                    home.string(), lock_path.string()));
    return 1;
  }
  if (r.detached) err(fmt::format("DAEMON_DETACHED: pid {} home {}\n", ::getpid(), home.string()));
  daemon::BrainSupervisor brain(*exe, daemon::broker_socket_name(home.string()), home);
  daemon::ForegroundOptions options;
  options.brain = &brain;
  // However many peers and sessions it holds, the daemon is gone this soon after a stop.
  options.exit_within = kExitWithin;
  // The brain starts once the daemon serves: forking it earlier would slow every page
  // the starting daemon writes (copied on write until the child execs), and it connects
  // to the broker anyway.
  options.bound = [&ready] { ready.send(); };
  // Senders that spool while no listener holds a spool find its journal index mapped,
  // and a journal small: the keeper folds one as soon as a sender's mark finds it grown,
  // and the held ones grown by other writes within a minute. It sees spools come and go
  // from the kernel's change events; its full look over every perch is only a backstop,
  // each minute while some perch has no watch, else each ten. Like the brain and the
  // look at daemon.json, it waits until the daemon serves: no request needs it sooner.
  std::optional<spool::SpoolKeeper> spools;
  options.serving = [&brain, &spools, &home] {
    if (auto s = brain.start(); !s) err(fmt::format("BRAIN_SUPERVISOR_FAIL: {}\n", s.error().message));
    spools.emplace(perch::ulkery_root(), std::chrono::minutes(1), std::chrono::minutes(10));
    for (const auto& line : config::check(config::daemon_json_path(home))) err(line + "\n");
  };
  // Each beat suspends the hosted perches that stayed dormant past their threshold
  // (the perch's own, else daemon.json's auto_suspend_after_ms).
  // A perch gone dormant within the protection window is spared. The same beat asks
  // for sync pulls and update checks at their periods and rotates the seeds that came due.
  // A perch that comes due before the next beat gets a beat of its own at that moment.
  auto work = std::make_shared<schedule::PulseWork>(home);
  auto memo = std::make_shared<resting::SweepMemo>();
  memo->watch = true;  // an idle node's beat then reads no perch it was not told changed
  options.pulse = [work, memo]() -> std::optional<std::chrono::milliseconds> {
    const auto cfg = config::DaemonConfig::load(perch::home_root());
    const uint64_t now = resting::now_ms();
    (void)resting::auto_suspend_sweep(schedule::sweep_clock(now, cfg.protection_window_ms), cfg.auto_suspend_after_ms,
                                      rest_effects(), *memo);
    work->beat(std::chrono::steady_clock::now(), now);
    return schedule::until_due(memo->next_due, cfg.protection_window_ms, resting::now_ms());
  };
  options.net = mesh::daemon_net_options(home);
  // The feeds, rest events and pumps that let this node's endpoints reach other nodes.
  peer::Context peers{home};
  peers.resurface = rest_effects().resurface;  // a remote wake resurfaces as a local one does
  // Installed once the local sockets serve, so the start does not wait for them.
  options.net->peer_context = std::move(peers);
  options.node_key = std::move(node_key);
  auto done = daemon::run_foreground(home, std::move(options));
  brain.stop();  // already stopped, unless the daemon failed to start
  if (!done) {
    err(fmt::format("DAEMON_RUN_FAIL: {}\n", done.error().message));
    return 1;
  }
  return 0;
}

int start() {
  // This command ends once the daemon serves, so the daemon may be its child until then,
  // and, being this program, a fork of it: it starts as `qiv daemon run --detached`
  // would, with no second program start (its SIGPIPE ignored, as main has it).
  daemon::Starter starter;
  starter.exits_once_up = true;
  starter.run_here = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return run(daemon_cmd::Run{.detached = true});
  };
  if (auto r = daemon::ensure_daemon(std::move(starter)); !r) {
    err(fmt::format("DAEMON_START_FAIL: {}\n", r.error().message));
    return 1;
  }
  err(fmt::format("DAEMON_UP: {}\n", daemon::seed_socket_name()));
  return 0;
}

int stop() {
  const std::string seed = daemon::seed_socket_name();
  const auto marker = perch::home_root() / daemon::kStoppedMarker;
  if (!daemon::is_up(seed)) {
    // One that holds its seed socket runs (stopped, swamped): given the start window to
    // answer, as every command gives it, and stopped if it does; one that never does
    // was not asked, so is left unmarked.
    if (auto running = daemon::await_running(); running && !*running) {
      err(fmt::format("DAEMON_STOP_FAIL: {}\n", running->error().message));
      return 1;
    } else if (!running) {
      // Marked all the same: a daemon that just died is one a listener would otherwise
      // start again, against this stop.
      (void)file::touch(marker);
      err("DAEMON_NOT_RUNNING\n");
      return 0;
    }
  }
  // Stopped on purpose, whatever build the daemon is (one before the marker writes
  // none): written before the request, so that a listener never finds the daemon gone
  // without it.
  (void)file::touch(marker);
  // Done only once the daemon has let go of its sockets and ports, so that a start
  // right after this finds every one of them free.
  auto r = seedmap::stop_and_wait(seed, kStopWait);
  if (!r) {
    // The request was not taken: a daemon that still serves is left unmarked, so that
    // its death later is taken for one. (One that is gone meanwhile was stopping.)
    std::error_code ec;
    if (daemon::is_up(seed)) std::filesystem::remove(marker, ec);
    err(fmt::format("DAEMON_STOP_FAIL: {}\n", r.error().message));
    return 1;
  }
  // Past here the daemon said "stopping": it ends, late, and stays marked.
  if (r->first == seedmap::StopEnd::TimedOut) {
    err(fmt::format("DAEMON_STOP_FAIL: the daemon (pid {}) still holds its sockets {}s after the stop request\n",
                    r->second, kStopWait.count() / 1000));
    return 1;
  }
  // A daemon of an older build says nothing after "stopping": its seed service ends at
  // once, and a command right after this one finds the daemon gone.
  for (int i = 0; i < 200 && daemon::is_up(seed); ++i) std::this_thread::sleep_for(daemon::kStartPollInterval);
  err("DAEMON_STOPPED\n");
  return 0;
}

int brain(const daemon_cmd::Brain& b) {
  logstamp::stamp_stderr_if_to(perch::home_root() / daemon::kDaemonLog);
  std::string_view reason = brain_start_reason(b.start_reason);
  auto client = brain::connect_broker_retrying(daemon::broker_socket_name());
  if (!client) {
    err(fmt::format("BRAIN_CONNECT_FAIL: {}\n", client.error().message));
    return 1;
  }
  err(fmt::format("BRAIN_READY: pid {} generation {} start-reason {}\n", ::getpid(), b.generation, reason));
  // Idle until the broker goes away.
  while (client->next_event()) {
  }
  return 0;
}

}  // namespace

int daemon_handler(const Daemon& cmd) {
  if (!cmd.action || std::holds_alternative<daemon_cmd::Status>(*cmd.action)) {
    return nodestatus::status_handler();
  }
  return std::visit(
      [](const auto& a) -> int {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, daemon_cmd::Run>) return run(a);
        else if constexpr (std::is_same_v<T, daemon_cmd::Start>) return start();
        else if constexpr (std::is_same_v<T, daemon_cmd::Stop>) return stop();
        else if constexpr (std::is_same_v<T, daemon_cmd::Brain>) return brain(a);
        else return 1;
      },
      *cmd.action);
}

}  // namespace qiv::cli
