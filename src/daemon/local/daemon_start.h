// Finding the daemon of the current home root, or starting it.
//
// The daemon answers a ping on its seed socket. When it does not, it is started in the
// background: through the platform's service manager when a service is registered
// (on Linux none ever is), else as a detached process of this executable with the
// arguments "daemon run --detached" (an elevated caller first tries to start it as the
// user it was elevated from, then the launch ladder). The started daemon sends a
// readiness notice the moment it serves (ready_notice.h): one the kernel says the
// launched process sent is taken as it is, any other is confirmed by one ping; without
// one the seed socket is pinged every 100 ms (every 25 ms when no notice socket could be
// made) until kStartWindow has passed: "daemon did not come up within the start
// window". A daemon that holds its seed socket's name runs, though it does not answer
// (stopped, swamped): none is started beside it (it could bind none of its names); it
// is given kStartWindow more to answer, then "daemon is running (pid {}) but not
// answering". Nothing is kept between calls; two callers that race may each start one,
// and the daemon's own bind settles which one serves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/local/deelevate.h"
#include "platform/io.h"

namespace qiv::daemon {

// The detached daemon's standard output and error, appended to, in the home root.
inline constexpr std::string_view kDaemonLog = "daemon.log";
// Written in the home root by a daemon as it begins a stop it was asked for (`qiv daemon
// stop`, SIGINT or SIGTERM), and by `qiv daemon stop` before it asks (a daemon of an
// older build writes none), and removed by the next daemon as it starts: a daemon that is
// gone without it, its home still there, died (killed -9, crashed).
inline constexpr std::string_view kStoppedMarker = "daemon.stopped";
// How long a ping waits for its reply.
inline constexpr std::chrono::milliseconds kPingReadLimit{2000};
inline constexpr std::chrono::milliseconds kStartPollInterval{25};
inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::chrono::milliseconds kNoticeSlice{100};

class ReadyWait;

// "daemon", "run", "--detached".
std::vector<std::string> detached_daemon_args();

// One ping on the seed socket; every failure (nothing listening, a broken stream, a
// reply other than pong, no reply within kPingReadLimit) answers no. Prints nothing.
bool is_up();
bool is_up(std::string_view seed_socket);
// The cheaper check of a hook call: a daemon of this home root's owner (or root) holds
// the seed socket, the last of its sockets it binds. Nothing is sent; the daemon's seed
// loop sees the connection end at once. A name only the kernel can hold for a live
// process, so a daemon that died is never taken for one that runs.
bool is_bound();
// is_bound, remembered when it holds: the first ensure_daemon_quietly after it then takes
// the daemon as up without a second connection (the daemon's seed loop woken once per
// hook call, not twice). Only the front asks it, microseconds before the command runs.
bool is_bound_noted();

// The process that holds the seed socket's name, answering or not: a live daemon (0
// when its queue is full, so that no connection says whose it is); nothing when no live
// process of this home root's owner (or root) holds it.
std::optional<uint32_t> running_pid();
// "daemon is running (pid {}) but not answering" ("(pid unknown)" for 0).
std::string unanswering_text(uint32_t pid);
// The code of the error (TimedOut, unanswering_text) of a daemon that runs and did not
// answer: no errno is behind it.
inline constexpr int kNotAnswering = -1;
// What a caller that says "daemon did not come up" says of ensure_daemon's failure: that,
// unless the daemon runs and did not answer, which is said as it is.
std::string not_up_text(const IoError& e);
// The daemon that holds the seed socket's name but did not answer a ping: waited for up
// to kStartWindow, and never replaced; the error is kNotAnswering's. Nothing when no live
// process holds the name (or the holder lets go of it meanwhile, a daemon on its way
// out): no daemon runs.
std::optional<IoResult<>> await_running();

// The platform's service layer.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual bool installed() = 0;
  virtual bool active() = 0;  // the second state query; nothing in the start path uses it
  virtual IoResult<> start() = 0;
  virtual IoResult<> stop() = 0;
  virtual std::string_view kind() = 0;
  virtual std::optional<std::string> logon_task() = 0;
};

// On Linux: the "manual" manager, with no service registered.
std::unique_ptr<ServiceManager> service_manager();

// Waits for the daemon: up to kStartWindow counted as the sum of the sleeps between
// pings (the pings' own time is not counted), so at most 200 pings, and a last sleep
// after the last failed one. TimedOut "daemon did not come up within the start window".
IoResult<> wait_until_up(const std::function<bool()>& ping,
                         const std::function<void(std::chrono::milliseconds)>& sleep);
// With a readiness notice socket the daemon was told of (or none: the 25 ms polls).
IoResult<> wait_until_up(ReadyWait* ready = nullptr);

// Starts one daemon process (does not wait for it); its process id. `err` receives the
// diagnostics (DAEMON_LAUNCH_VIA_..., ELEVATED_DAEMON); the real form prints them on
// standard error.
// Who starts the daemon. One that exits as soon as the daemon serves (`qiv daemon start`)
// says so: the daemon is then its child until it exits, started with one clone less, and,
// when the starter is the daemon's own program, forked from it to do `run_here` (the
// daemon's work; its exit code) with no second program start.
struct Starter {
  bool exits_once_up = false;
  std::function<int()> run_here;
};

IoResult<uint32_t> spawn_detached(const std::string& exe, const deelevate::Context& ctx, std::string& err,
                                  Starter starter = {});
// The daemon of this home root, told of `ready` when given.
IoResult<> spawn_detached(ReadyWait* ready = nullptr, Starter starter = {});

// The daemon is up when this returns success. When it is down and one of its five
// socket names is held by another user's listener, fails at once (PermissionDenied,
// naming the socket and the holder's uid) and starts nothing.
IoResult<> ensure_daemon(Starter starter = {});
// The same without a word on standard error while it goes well: for the api verbs,
// whose standard error a harness reads as their result. A bound seed socket (is_bound)
// counts as up without a ping, so a hook call costs the daemon no exchange. The diagnostics of a start that
// fails travel in the error.
IoResult<> ensure_daemon_quietly();

// What restart_if_died found: the daemon serving, started again by this call, left
// stopped as it was stopped on purpose, or left alone as its home is gone.
enum class DaemonLook { Serving, Started, Stopped, HomeGone };
// For a process that outlives many commands (a `qiv ready` listener): the daemon of this
// home root started again, as ensure_daemon_quietly starts it, when it is not bound, its
// home is there and it was not stopped on purpose (kStoppedMarker); nothing otherwise.
// The marker this process last found beside a serving daemon, unchanged since and
// written before that daemon started, is its older build's leftover, and does not
// count.
IoResult<DaemonLook> restart_if_died();

// The path of the running executable itself (where a program replaced on disk since it
// started now lies).
IoResult<std::string> running_exe();

// The path of the program the user runs: the running executable, or for the dynamic
// companion of the static front, the front beside it (program_pair.h). The daemon's
// children are started from it and an update replaces it.
IoResult<std::string> current_exe();

}  // namespace qiv::daemon
