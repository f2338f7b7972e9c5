#include "daemon/local/daemon_start.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "daemon/local/config.h"
#include "daemon/local/launch.h"
#include "daemon/local/ready_notice.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport.h"
#include "daemon/local/transport_names.h"
#include "platform/program_pair.h"
#include "platform/utf8.h"
#include "store/perch.h"
#include "store/proc.h"

namespace qiv::daemon {

std::vector<std::string> detached_daemon_args() { return {"daemon", "run", "--detached"}; }

bool is_up(std::string_view seed_socket) { return seedmap::ping(seed_socket, kPingReadLimit).has_value(); }
bool is_up() { return is_up(seed_socket_name()); }

bool is_bound() { return transport::connect(seed_socket_name()).has_value(); }

namespace {
std::atomic<bool> bound_at_start{false};
}  // namespace

bool is_bound_noted() {
  const bool bound = is_bound();
  bound_at_start.store(bound, std::memory_order_relaxed);
  return bound;
}

namespace {

constexpr std::string_view kNoService = "no controllable service on Linux (none is registered; the daemon runs detached)";

class ManualManager final : public ServiceManager {
 public:
  bool installed() override { return false; }
  bool active() override { return false; }
  IoResult<> start() override { return io_fail(IoKind::Other, std::string(kNoService)); }
  IoResult<> stop() override { return io_fail(IoKind::Other, std::string(kNoService)); }
  std::string_view kind() override { return "manual"; }
  std::optional<std::string> logon_task() override { return std::nullopt; }
};

void print_err(const std::string& s) {
  if (!s.empty()) (void)fd_write_all(STDERR_FILENO, s.data(), s.size());
}

}  // namespace

std::unique_ptr<ServiceManager> service_manager() { return std::make_unique<ManualManager>(); }

IoResult<> wait_until_up(const std::function<bool()>& ping,
                         const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::chrono::milliseconds waited{0};
  while (waited < kStartWindow) {
    if (ping()) return {};
    sleep(kStartPollInterval);
    waited += kStartPollInterval;
  }
  return io_fail(IoKind::TimedOut, "daemon did not come up within the start window");
}

IoResult<> wait_until_up(ReadyWait* ready) {
  const std::string name = seed_socket_name();
  if (!ready)
    return wait_until_up([&] { return is_up(name); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  // The notice comes the moment the daemon serves; a ping confirms it, since anyone may
  // send one. A daemon that found another already serving exits without a word, so the
  // ping also runs each kNoticeSlice without one.
  const auto until = std::chrono::steady_clock::now() + kStartWindow;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A notice the launched daemon itself sent needs no ping to confirm it.
    if (ready->wait(std::min(left, kNoticeSlice)) && ready->vouched()) return {};
    if (is_up(name)) return {};
  }
  return io_fail(IoKind::TimedOut, "daemon did not come up within the start window");
}

IoResult<std::string> running_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return io_fail(IoKind::NotFound, fmt::format("cannot find the running executable: {}", ec.message()));
  // A program replaced on disk since it started (an applied update) reads as
  // "{path} (deleted)": the path is where the program now lies.
  std::string text = utf8::lossy(p.string());
  constexpr std::string_view kReplaced = " (deleted)";
  if (text.ends_with(kReplaced)) text.resize(text.size() - kReplaced.size());
  return text;
}

IoResult<std::string> current_exe() {
  auto running = running_exe();
  if (!running) return running;
  return program_pair::user_program(*running);
}

namespace {
std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

IoResult<uint32_t> spawn_detached(const std::string& exe, const deelevate::Context& ctx, std::string& err,
                                  Starter starter) {
  const auto args = detached_daemon_args();
  auto dropped = deelevate::spawn_unelevated(exe, args, ctx);
  if (!dropped)
    return io_fail(IoKind::Other, fmt::format("DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would "
                                              "deny unelevated clients); run qiv from an unelevated shell",
                                              dropped.error().message));
  if (*dropped) {
    err += fmt::format("DAEMON_LAUNCH_VIA_UNELEVATED: pid {}\n", **dropped);
    return **dropped;
  }
  if (ctx.elevated) err += "ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated token\n";
  // The daemon is exe itself, the front the user runs: it runs the daemon in its own
  // image (front.h), with no hand-over to its companion.
  LaunchOptions options{ctx.log_file, ctx.env, {}, starter.exits_once_up, {}};
  // The daemon's program is this very one when the front itself starts it.
  if (starter.exits_once_up && starter.run_here)
    if (auto running = running_exe(); running && *running == exe) options.run_here = std::move(starter.run_here);
  auto pid = launch_via_ladder(
      exe, args, env_value("QIV_FORCE_LAUNCH_RUNG"), env_value("QIV_LAUNCH_RUNG_MARKER"),
      [&](LaunchRung r, std::string_view e, const std::vector<std::string>& a) { return try_rung(r, e, a, options); },
      err);
  if (!pid) return std::unexpected(pid.error());
  return *pid;
}

namespace {

// The home root must exist for the log; one created here for a dropped daemon belongs
// to the user it runs as, so the daemon can write its files there.
void prepare_home(deelevate::Context& ctx) {
  std::error_code ec;
  const std::filesystem::path home = ctx.home_root;
  bool existed = std::filesystem::exists(home, ec);
  if (!existed && std::filesystem::create_directories(home, ec) && ctx.elevated && ctx.target)
    (void)::chown(home.c_str(), ctx.target->uid, ctx.target->gid);
  if (std::filesystem::is_directory(home, ec)) ctx.log_file = (home / kDaemonLog).string();
}

}  // namespace

IoResult<> spawn_detached(ReadyWait* ready, Starter starter) {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  auto ctx = deelevate::current_context();
  prepare_home(ctx);
  if (ready) ctx.env.push_back({std::string(kNotifySocketEnv), ready->notify_socket()});
  std::string err;
  auto r = spawn_detached(*exe, ctx, err, starter);
  print_err(err);
  if (!r) return std::unexpected(r.error());
  if (ready) ready->expect_from(static_cast<pid_t>(*r));
  return {};
}

std::optional<uint32_t> running_pid() {
  auto held = transport::connect(seed_socket_name());
  if (!held) return held.error().kind == IoKind::TimedOut ? std::optional<uint32_t>(0) : std::nullopt;
  const auto cred = held->peer();
  return cred && cred->pid > 0 ? static_cast<uint32_t>(cred->pid) : 0;
}

namespace {
constexpr std::string_view kUnanswering = "daemon is running (pid {}) but not answering";
}  // namespace

std::string unanswering_text(uint32_t pid) {
  return fmt::format(fmt::runtime(kUnanswering), pid ? std::to_string(pid) : std::string("unknown"));
}

std::string not_up_text(const IoError& e) {
  return e.code == kNotAnswering ? e.message : std::string("daemon did not come up");
}

std::optional<IoResult<>> await_running() {
  const std::string name = seed_socket_name();
  const auto until = std::chrono::steady_clock::now() + kStartWindow;
  for (;;) {
    const auto pid = running_pid();
    if (!pid) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(IoError{IoKind::TimedOut, unanswering_text(*pid), kNotAnswering});
    if (seedmap::ping(name, std::min(left, kPingReadLimit))) return IoResult<>{};
    std::this_thread::sleep_for(kStartPollInterval);
  }
}

IoResult<> ensure_daemon(Starter starter) {
  if (is_up()) return {};
  if (auto running = await_running()) return *running;
  // Names another user took first never free themselves, and a daemon started now could
  // not bind them: say so at once rather than wait out the start window.
  if (auto free = transport::check_names_free({seed_socket_name(), broker_socket_name(), drive_socket_name(),
                                               digest_socket_name(), tunnel_socket_name()});
      !free)
    return io_fail(free.error().kind, fmt::format("{} — another user took this home root's daemon socket names; "
                                                  "stop that process (or use another QIV_HOME)",
                                                  free.error().message));
  auto ready = ReadyWait::open();
  ReadyWait* notice = ready ? &*ready : nullptr;
  auto manager = service_manager();
  if (manager->installed()) {
    if (auto started = manager->start(); !started) {
      print_err(fmt::format("DAEMON_SERVICE_START_FALLBACK: {} — starting a manual daemon\n", started.error().message));
      if (auto r = spawn_detached(notice, starter); !r) return r;
    }
  } else if (auto r = spawn_detached(notice, starter); !r) {
    return r;
  }
  auto up = wait_until_up(notice);
  // The command that started the daemon says, once, what its daemon.json costs it.
  if (up)
    for (const auto& line : config::check(config::daemon_json_path(perch::home_root()))) print_err(line + "\n");
  return up;
}

IoResult<> ensure_daemon_quietly() {
  if (bound_at_start.exchange(false, std::memory_order_relaxed) || is_bound()) return {};
  auto ready = ReadyWait::open();
  ReadyWait* notice = ready ? &*ready : nullptr;
  auto manager = service_manager();
  if (!manager->installed() || !manager->start()) {
    auto exe = current_exe();
    if (!exe) return std::unexpected(exe.error());
    auto ctx = deelevate::current_context();
    prepare_home(ctx);
    if (notice) ctx.env.push_back({std::string(kNotifySocketEnv), notice->notify_socket()});
    std::string err;
    auto r = spawn_detached(*exe, ctx, err);
    if (!r) return io_fail(r.error().kind, err.empty() ? r.error().message : err + r.error().message);
    if (notice) notice->expect_from(static_cast<pid_t>(*r));
  }
  return wait_until_up(notice);
}

namespace {

using SysTime = std::chrono::system_clock::time_point;

// When the daemon behind the connection started, read while a pidfd shows it running
// (where the kernel has pidfds): the pid is then the daemon's, not that of a process
// that took it since.
std::optional<SysTime> peer_started(const transport::LocalStream& held) {
  const auto cred = held.peer();
  if (!cred || cred->pid <= 0) return std::nullopt;
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, cred->pid, 0)));
  auto started = proc::started_at(static_cast<uint32_t>(cred->pid));
  pollfd ended{process.get(), POLLIN, 0};
  if (process && ::poll(&ended, 1, 0) != 0) return std::nullopt;
  return started;
}

// What the last look that found a daemon serving saw: when it started, and the stop
// marker then (none when absent).
std::mutex seen_mu;
std::optional<SysTime> seen_started;
std::optional<struct stat> seen_marker;

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The stop marker stands unless it is the very file a look found beside the serving
// daemon, untouched since, and was written before that daemon started (by more than
// the second a clock's steps could blur): a daemon of an older build leaves in place
// the marker of the stop before its start, which says nothing of how it ended. Every
// stop rewrites the marker, moving its time, so no clock (the file system's is not
// this machine's) can make a stop's marker pass for such a leftover.
bool stop_marked(const std::filesystem::path& marker) {
  struct stat now{};
  if (::stat(marker.c_str(), &now) != 0) return errno != ENOENT;
  std::lock_guard lock(seen_mu);
  if (!seen_started || !seen_marker || !same_file_state(now, *seen_marker)) return true;
  const auto written = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(now.st_mtim.tv_sec) + std::chrono::nanoseconds(now.st_mtim.tv_nsec)));
  return written + std::chrono::seconds(1) >= *seen_started;
}

}  // namespace

IoResult<DaemonLook> restart_if_died() {
  const auto marker = perch::home_root() / kStoppedMarker;
  if (auto held = transport::connect(seed_socket_name())) {
    auto started = peer_started(*held);
    struct stat st{};
    const bool marked = ::stat(marker.c_str(), &st) == 0;
    std::lock_guard lock(seen_mu);
    seen_started = started;
    seen_marker = marked ? std::optional(st) : std::nullopt;
    return DaemonLook::Serving;
  }
  // A home removed is a stop for good (no marker can be written in it); one that cannot
  // be looked at is left alone too.
  std::error_code ec;
  if (!std::filesystem::is_directory(perch::home_root(), ec)) return DaemonLook::HomeGone;
  if (stop_marked(marker)) return DaemonLook::Stopped;
  if (auto up = ensure_daemon_quietly(); !up) return std::unexpected(up.error());
  return DaemonLook::Started;
}

}  // namespace qiv::daemon
