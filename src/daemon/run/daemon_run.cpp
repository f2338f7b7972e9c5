#include "daemon/run/daemon_run.h"
#include "daemon/run/mesh.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/run/brain_supervisor.h"
#include "daemon/broker/net_hold.h"
#include "daemon/broker/broker_perch.h"
#include "daemon/session/digesthub.h"
#include "daemon/shell/drivehub.h"
#include "daemon/shell/hub_tunnel.h"
#include "daemon/run/peer_install.h"
#include "daemon/local/config.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport.h"
#include "daemon/local/transport_names.h"
#include "proto/keys.h"
#include "store/nodeid.h"
#include "platform/file.h"
#include "platform/thread_name.h"

namespace qiv::daemon {

namespace {

// The write end of the wake-up pipe, for the signal handler.
std::atomic<int> g_wake_fd{-1};

extern "C" void on_stop_signal(int) {
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    int saved = errno;
    char b = 's';
    (void)!::write(fd, &b, 1);
    errno = saved;
  }
}

// SIGINT and SIGTERM write to a pipe while it is installed; the previous handlers
// come back when it is dropped.
class StopSignals {
 public:
  static IoResult<std::unique_ptr<StopSignals>> install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error_from_errno(errno));
    auto s = std::unique_ptr<StopSignals>(new StopSignals(Fd(fds[0]), Fd(fds[1])));
    g_wake_fd.store(s->write_.get());
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &s->old_int_);
    ::sigaction(SIGTERM, &sa, &s->old_term_);
    return s;
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_wake_fd.store(-1);
  }
  // Wakes wait() from another thread: this instance's own pipe, so that two daemons
  // run in one process (tests) stop one at a time.
  void wake() {
    char b = 's';
    (void)!::write(write_.get(), &b, 1);
  }
  void wait() {
    char b;
    while (::read(read_.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  StopSignals(Fd r, Fd w) : read_(std::move(r)), write_(std::move(w)) {}
  Fd read_, write_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The home root the daemon serves, as the directory it was at the start: a home that was
// removed (or removed and made anew, a stranger to this daemon's state) ends the daemon,
// which would otherwise serve a home nobody has and make parts of it again.
class HomeWatch {
 public:
  explicit HomeWatch(const std::filesystem::path& home) : home_(home) {
    struct stat st {};
    known_ = ::stat(home.c_str(), &st) == 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  bool gone() const {
    if (!known_) return false;  // never seen: nothing to compare with
    struct stat st {};
    if (::stat(home_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return st.st_dev != dev_ || st.st_ino != ino_;
  }

 private:
  std::filesystem::path home_;
  bool known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether a bind that found its address held should wait: nothing answers on the seed
// socket, so what holds it is a daemon on its way out (a live one answers, and is left
// alone).
bool held_by_a_stopping_daemon(const std::string& home) {
  return !seedmap::ping(seed_socket_name(home), std::chrono::milliseconds(200));
}

// Runs `bind` until it succeeds, fails otherwise than with its address held, or
// kBindRetryFor has passed. Once this daemon serves the seed socket itself (`seed_ours`)
// the daemon before it has let go of its name, and is on its way out whatever holds.
template <class Bind, class InUse>
auto bind_retrying(const std::string& home, Bind&& bind, InUse&& in_use, bool seed_ours = false) {
  const auto until = std::chrono::steady_clock::now() + kBindRetryFor;
  for (;;) {
    auto r = bind();
    if (r || !in_use(r.error()) || std::chrono::steady_clock::now() >= until ||
        (!seed_ours && !held_by_a_stopping_daemon(home)))
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

IoResult<transport::LocalListener> bind_local(const std::string& home, const std::string& name) {
  return bind_retrying(home, [&] { return transport::bind(name); },
                       [](const IoError& e) { return e.kind == IoKind::AddrInUse; });
}

// The most a stop waits, once the sessions have ended, for the answers it owes peers and
// for peers to acknowledge what was written to them last: a round trip on any working
// path, and a message's hand-off, are far shorter.
constexpr std::chrono::milliseconds kAnswersArrive{500};

// Ends the process once `within` has passed, whatever part of the stop is still winding
// down; the endpoint has been closed before this is armed.
void arm_exit_watch(std::chrono::milliseconds within) {
  std::thread([within] {
    name_this_thread("qiv-exitwatch");
    std::this_thread::sleep_for(within);
    fmt::print(stderr, "DAEMON_STOP_FORCED: parts of the daemon were still stopping after {} ms; exiting now\n",
               within.count());
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
}

}  // namespace

std::expected<std::shared_ptr<nethost::NetHost>, std::string> start_net_host(const std::filesystem::path& home_root,
                                                                               NetOptions options) {
  auto key = nodeid::load_or_create_at(home_root / "identity" / "node.key");
  if (!key) return std::unexpected(key.error().message());
  nethost::NetHostConfig cfg;
  cfg.relay = mesh::relay_choice_of(config::DaemonConfig::load(home_root));
  cfg.secret_key = *key;
  cfg.bind_mode = options.bind_mode;
  cfg.no_local_discovery = options.no_local_discovery;
  cfg.gate = std::move(options.gate);
  cfg.accept_gate = std::move(options.accept_gate);
  cfg.pairing = std::move(options.pairing);
  cfg.pair_joiner = std::move(options.pair_joiner);
  // A fixed port may still be held by the daemon before this one, on its way out.
  const std::string in_use = std::strerror(EADDRINUSE);
  auto start = [&] {
    return bind_retrying(
        home_root.string(), [&] { return nethost::NetHost::start(cfg); },
        [&](const std::string& e) { return e.find(in_use) != std::string::npos; }, options.seed_served);
  };
  // Ports the system picks: the last run's first, where the members will look for this
  // node, waited for as a fixed port is (the daemon before this one may still hold it); a
  // port another program took meanwhile leaves the choice to the system.
  if (cfg.bind_mode.tag == endpoint::BIND_DEFAULT) {
    if (auto port = mesh::previous_port(home_root / "identity" / "roster.json",
                                        identity::pubkey_hex(identity::public_key(*key)))) {
      cfg.bind_mode = {endpoint::BIND_PORT, *port};
      if (auto host = start()) return host;
      cfg.bind_mode = options.bind_mode;
    }
  }
  return start();
}

std::jthread begin_node_key(const std::filesystem::path& home_root) {
  const auto path = home_root / "identity" / "node.key";
  // A key that is there needs no thread: the network host reads it (and says what is
  // wrong with one it cannot read).
  if (::access(path.c_str(), F_OK) == 0) return {};
  // The key is written at once, so that a reader who finds none waits for it from the
  // readiness notice on; its sync and its link into place go on beside the start.
  auto making = nodeid::begin_key(path);
  if (!making) {
    fmt::print(stderr, "node key not created: {}\n", making.error().message());
    return {};
  }
  auto make_key = [](nodeid::KeyInMaking m) {
    if (auto key = nodeid::finish_key(std::move(m)); !key)
      fmt::print(stderr, "node key not created: {}\n", key.error().message());
  };
  auto shared = std::make_shared<nodeid::KeyInMaking>(std::move(*making));
  try {
    return std::jthread([shared, make_key] { make_key(std::move(*shared)); });
  } catch (const std::system_error&) {
    make_key(std::move(*shared));
    return {};
  }
}

IoResult<> run_foreground(const std::filesystem::path& home_root, ForegroundOptions options) {
  const std::string home = home_root.string();
  // Stream data crosses the broker in frames of up to 16 MiB (a file transfer's chunks,
  // a few MiB each way per MiB moved): buffers of that size stay in the heap for reuse
  // instead of being mapped afresh, and every page faulted in again, for each frame.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // The daemon's threads mostly sleep; each that ever allocated would otherwise keep an
  // arena of its own (up to eight per core), and what is freed in one stays there for it
  // alone: in a large mesh, dozens of arenas held a few hundred KiB to MiBs each. Yet the
  // threads serving clients at once (one per sender) each allocate on every message,
  // and with four arenas they queued for each other's arena locks (about 0.4 sleeps on
  // one per message with 32 senders, more than on the endpoint's lock). Eight leave the
  // receiver's switches per message where sixteen did (1.0 at 32 senders) and the
  // message rates alike, while every arena keeps its own high-water mark of transient
  // buffers: under light traffic a daemon with eight stays about 0.6 MiB lower (see
  // "qiv_bench_soak" in docs/development.md).
  ::mallopt(M_ARENA_MAX, 8);
  // Every gate that checks this node's identity needs the key to exist from the first
  // start on, so it exists before the daemon says it serves. A first start writes and
  // syncs it while the sockets are bound.
  std::jthread key_maker = std::move(options.node_key);
  if (!key_maker.joinable()) key_maker = begin_node_key(home_root);
  auto signals = StopSignals::install();
  if (!signals) return std::unexpected(signals.error());

  // The local sockets are served first and the network host started behind them, so
  // that local commands answer at once: the broker holds a promise of the host from its
  // first request, and a network request made while the host starts waits for it. The
  // host outlives the broker, which is shut down and dropped before it.
  std::shared_ptr<nethost::NetHost> net;
  std::shared_ptr<broker::NetHostPromise> promised;
  std::shared_ptr<void> beside_net;  // dropped before the host, after the broker
  if (options.net) {
    promised = std::make_shared<broker::NetHostPromise>();
    options.broker.net_host_promised = promised;
  }

  BrainSupervisor* brain = options.brain;
  if (brain) options.broker.brain_restart = brain->restart_request();
  if (!options.broker.perch.input_backpressure)
    options.broker.perch.input_backpressure = broker::publish_input_backpressure;
  if (!options.broker.perch.driven_by) options.broker.perch.driven_by = broker::publish_perch_driven_by;
  if (!options.broker.perch.viewer_count) options.broker.perch.viewer_count = broker::publish_perch_viewer_count;
  if (options.broker.spool_root.empty()) options.broker.spool_root = home_root / "ulkery";
  // A session that starts or ends changes which endpoints the registry says have one
  // (told to the peer services this daemon runs, on the home they serve).
  if (!options.broker.hosted_changed && options.net)
    options.broker.hosted_changed = [trigger = options.net->peer_context.value_or(peer::Context{home_root}).advertise_trigger()] {
      registryhost::advertise_now_at(trigger);
    };
  auto broker = bind_retrying(
      home, [&] { return broker::Broker::bind_with(broker_socket_name(home), home_root / kEffectsLog, options.broker); },
      [](const IoError& e) { return e.kind == IoKind::AddrInUse; });
  if (!broker) return std::unexpected(broker.error());
  // The three hubs, each on its own socket and accept thread.
  struct Hub {
    transport::LocalListener listener;
    std::thread thread;
  };
  std::vector<Hub> hubs;
  for (const std::string& name : {drive_socket_name(home), tunnel_socket_name(home), digest_socket_name(home)}) {
    auto l = bind_local(home, name);
    if (!l) {
      (*broker)->shutdown();
      return std::unexpected(l.error());
    }
    hubs.push_back(Hub{std::move(*l), {}});
  }
  // The seed socket is bound last: a client that finds it bound (daemon::is_bound) takes
  // every other socket of the daemon as bound too.
  const std::string seed_name = seed_socket_name(home);
  auto seed_listener = bind_local(home, seed_name);
  if (!seed_listener) {
    (*broker)->shutdown();
    return std::unexpected(seed_listener.error());
  }
  // Whatever stop the daemon before this one made, this one serves now (removed only
  // once bound: a listener that looked in between would start a second daemon).
  std::error_code gone;
  if (!broker::acts_older_for(kStoppedMarker)) std::filesystem::remove(home_root / kStoppedMarker, gone);

  // Every socket takes connections into its queue from its bind on, so the daemon says
  // it serves now: its threads start right after. A first start's node key may still be
  // being synced: it is linked into place only once it is on disk, a reader that finds
  // none while it is made waits for it, and the network host, the first to hand this
  // node's identity to anyone outside (pairing, invites, peers that pin it), starts only
  // once it is there.
  if (options.bound) options.bound();

  std::thread accept_thread;
  std::thread seed_thread;
  auto stop_hubs = [&] {
    for (auto& h : hubs) ::shutdown(h.listener.fd(), SHUT_RDWR);  // wakes its accept loop
    for (auto& h : hubs)
      if (h.thread.joinable()) h.thread.join();
    for (auto& h : hubs) h.listener = transport::LocalListener();  // the name is free
  };
  auto waiters = std::make_shared<seedmap::StopWaiters>();
  std::thread dispatch_thread;
  std::atomic<bool> dispatch_stop{false};
  std::thread pulse_thread;
  std::mutex pulse_mu;
  std::condition_variable pulse_cv;
  bool pulse_stop = false;
  auto stop_pulse = [&] {
    {
      std::lock_guard lock(pulse_mu);
      pulse_stop = true;
    }
    pulse_cv.notify_all();
    if (pulse_thread.joinable()) pulse_thread.join();
  };
  // Undoes a start that could not make one of its threads.
  auto abandon = [&] {
    if (promised) promised->keep(net);
    stop_pulse();
    stop_hubs();
    dispatch_stop = true;
    if (net) net->wake_arrival_waiters();
    if (dispatch_thread.joinable()) dispatch_thread.join();
    (*broker)->shutdown();
    if (accept_thread.joinable()) accept_thread.join();
    if (seed_thread.joinable()) {
      (void)seedmap::stop(seed_name);
      seed_thread.join();
    }
  };
  try {
    // Each beat first looks at the home: once it is gone the daemon stops as on a stop
    // request, before a beat could write into it.
    pulse_thread = std::thread([&, beat = options.pulse, watch = HomeWatch(home_root), s = signals->get()] {
      name_this_thread("qiv-pulse");
      std::unique_lock lock(pulse_mu);
      std::optional<std::chrono::milliseconds> sooner;
      for (;;) {
        // Bounded both ways: a period of 0 would spin, one near 2^64 ms overflow the clock.
        auto period = std::chrono::milliseconds(
            std::min<uint64_t>(config::DaemonConfig::load(home_root).pulse_period.count(), 86'400'000));
        if (sooner) period = std::min(period, *sooner);
        period = std::clamp(period, std::chrono::milliseconds(50), std::chrono::milliseconds(86'400'000));
        if (pulse_cv.wait_for(lock, period, [&] { return pulse_stop; })) return;
        if (watch.gone()) {
          fmt::print(stderr, "DAEMON_HOME_GONE: {} was removed; the daemon stops\n", home);
          std::fflush(stderr);
          s->wake();
          return;
        }
        lock.unlock();
        if (beat) sooner = beat();
        lock.lock();
      }
    });
    accept_thread = std::thread([b = *broker] {
      name_this_thread("qiv-broker");
      (void)b->serve();
    });
    hubs[0].thread = std::thread([l = &hubs[0].listener] {
      name_this_thread("qiv-drivehub");
      (void)drivehub::serve_listener(*l, std::make_shared<drivehub::DriveHub>());
    });
    hubs[1].thread = std::thread([l = &hubs[1].listener] {
      name_this_thread("qiv-tunnelhub");
      (void)tunnelhub::serve_listener(*l, std::make_shared<tunnelhub::TunnelHub>());
    });
    hubs[2].thread = std::thread([l = &hubs[2].listener, ulkery = home_root / "ulkery"] {
      name_this_thread("qiv-digesthub");
      (void)digesthub::serve_listener(*l, std::make_shared<digesthub::DigestHub>(ulkery));
    });
    seed_thread = std::thread([l = std::move(*seed_listener), seed_name, waiters, s = signals->get()]() mutable {
      name_this_thread("qiv-seedmap");
      (void)seedmap::serve_listener(std::move(l), std::make_shared<seedmap::SeedMap>(), seed_name, waiters);
      s->wake();  // a stop request ends the daemon
    });
  } catch (const std::system_error& e) {
    abandon();
    return io_fail(IoKind::Other, e.what());
  }
  if (options.serving) options.serving();
  if (key_maker.joinable()) key_maker.join();
  if (options.net) {
    // A host started without services of its own, or asked to, serves this node's peer
    // services.
    if (!options.net->services || options.net->peer_context) {
      // A driving attach's keys go straight to the broker of this process.
      peer::Context ctx = options.net->peer_context.value_or(peer::Context{home_root});
      if (!ctx.session_input)
        ctx.session_input = [weak = std::weak_ptr<broker::Broker>(*broker)](
                                uint64_t session, uint64_t op, std::string bytes, std::function<bool()> left,
                                std::optional<std::chrono::steady_clock::time_point> room_until) {
          auto b = weak.lock();
          return b && b->deliver_input(session, op, std::move(bytes), std::move(left), room_until);
        };
      if (!ctx.hosted_endpoints)
        ctx.hosted_endpoints = [weak = std::weak_ptr<broker::Broker>(*broker)] {
          auto b = weak.lock();
          return b ? b->hosted_endpoints() : std::vector<std::string>{};
        };
      if (auto r = peer::install(*options.net, std::move(ctx)); !r)
        fmt::print(stderr, "PEER_SERVICES_FAIL: {}\n", r.error());
    }
    auto services = std::move(options.net->services);
    auto whole_services = std::move(options.net->whole_services);
    auto on_start = std::move(options.net->on_start);
    options.net->seed_served = true;
    auto started = start_net_host(home_root, std::move(*options.net));
    if (started)
      net = *started;
    else
      fmt::print(stderr, "network host not started: {}\n", started.error());
    promised->keep(net);  // the requests waiting for it go on now
    if (net && on_start) beside_net = on_start(net);
    try {
      if (net) {
        auto whole = std::make_shared<dispatch::Whole>();
        // Waited for a little: a message's record and its end come together, and are seen
        // one after the other.
        whole->take = [net](uint64_t stream_id, std::string first_line) {
          return net->take_whole(stream_id, dispatch::WHOLE_WAIT, std::move(first_line));
        };
        whole->answer = [net](uint64_t stream_id, std::string_view answer) {
          return net->answer_whole(stream_id, answer);
        };
        whole->services = std::move(whole_services);
        dispatch_thread = std::thread([&dispatch_stop, services, socket = broker_socket_name(home), net,
                                       whole = std::shared_ptr<const dispatch::Whole>(std::move(whole))] {
          name_this_thread("qiv-dispatch");
          // Woken by the host as a peer's stream brings bytes or ends, as a stream's thread
          // ends and at the stop, and its streams listed by the host itself: it sleeps
          // until one of those or a deadline of its own, the minute being only a backstop.
          uint64_t seen = 0;
          auto wait = [&](std::chrono::milliseconds max) { seen = net->wait_arrival(seen, max); };
          auto list = [&] { return net->list_unread_inbound(); };
          // A stream's threads may outlive this loop: the host goes with them.
          auto peek = [net](uint64_t stream_id) { return net->take_first_line(stream_id); };
          auto wake = [net] { net->wake_arrival_waiters(); };
          // The host's thread that stored a message looks at the streams itself: one
          // hand-off between threads fewer per message.
          auto offer = [net](std::function<bool()> pass) { net->set_arrival_pass(std::move(pass)); };
          if (auto r = dispatch::run(socket, services, dispatch_stop, std::chrono::minutes(1), wait, list, peek, wake,
                                     whole, offer);
              !r)
            fmt::print(stderr, "dispatcher ended: {}\n", r.error().message);
          net->set_arrival_pass(nullptr);
        });
      }
    } catch (const std::system_error& e) {
      abandon();
      return io_fail(IoKind::Other, e.what());
    }
  }
  (*signals)->wait();

  const auto stop_began = std::chrono::steady_clock::now();
  // Before any socket goes: a listener that finds the daemon gone without this file takes
  // it for dead and starts it again.
  if (!broker::acts_older_for(kStoppedMarker)) (void)file::touch(home_root / kStoppedMarker);
  // A process bound to end soon gives its sessions what is left of that time.
  auto sessions_bound = [&] {
    auto bound = std::chrono::milliseconds(3000);
    if (!options.exit_within) return bound;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_began + *options.exit_within * 3 / 4 -
                                                                      std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(100), bound);
  };
  // The network first: peers see this node go at once, every dial, open, send and wait
  // on a peer in progress here fails now instead of at its bound (so no part below
  // waits on the network), and the UDP ports are free, whoever still holds the host.
  // From the first moment no new peer stream is taken, so a sender hears at once that
  // its message was not. Only the hosted sessions end before the close, within their
  // bound; then the streams already taken get their answers out (a message taken is
  // acknowledged, not left for its sender to try again), and what the sessions'
  // subscribers' writers put on peer streams last (the exit record, for a terminal on
  // another node) is given a moment to be acknowledged: else that terminal loses its
  // connection before it learns the session ended. A connection owed nothing then
  // closes as stopping, which its peer reads as "whatever I wait for was not taken".
  if (net) {
    net->stop_taking();
    const auto bound = sessions_bound();
    const auto by = std::chrono::steady_clock::now() + bound;
    (*broker)->end_sessions(bound);
    const auto closed = net->close_answered(std::min(by, std::chrono::steady_clock::now() + kAnswersArrive));
    if (closed.owing > 0)
      fmt::print(stderr, "DAEMON_STOP_OWING: {} of {} peer connections closed with an answer still owed\n",
                 closed.owing, closed.owing + closed.stopping);
    net->wake_arrival_waiters();
  }
  if (options.exit_within)
    arm_exit_watch(std::max(std::chrono::milliseconds(0),
                            *options.exit_within - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - stop_began)));
  // The brain next: it is the broker's client, and a broker gone under it would look to
  // the supervisor like a crash to restart from.
  if (brain) brain->stop();
  (void)seedmap::stop(seed_name);  // no effect when it already stopped
  seed_thread.join();
  stop_pulse();
  stop_hubs();
  dispatch_stop = true;  // seen at once, before the broker goes
  if (net) net->wake_arrival_waiters();
  if (dispatch_thread.joinable()) dispatch_thread.join();
  (*broker)->shutdown(sessions_bound());
  accept_thread.join();
  (*broker)->release_listener();
  beside_net.reset();
  waiters->released();
  return {};
}

}  // namespace qiv::daemon
