// Attachments through the mesh loopback, against a raw PTY read in the same run, with a
// real daemon of the qiv binary on a temporary home root:
//   - keystroke to echo in `qiv rc` itself: the binary attached as controller on a
//     terminal (a PTY this bench types into), each key timed from its write until its
//     echo is on that terminal, p50 and p99 in three blocks of 100 keys, each block just
//     after 100 keys typed into a raw PTY running the same `cat` (the floor). Goal: p50 at
//     most 1.5 times the floor's plus 1 ms (the local path's round trip), p99 at most 5 ms;
//   - keystroke to echo on the attach records alone: one byte sent as an attach input
//     record until its echo comes back as an output record (the PTY's own echo of `cat`),
//     p50 and p99 over 300 keys, here (the mesh loopback) and from the other node of a
//     two-namespace pair (skipped, and said so, where namespaces cannot be made); the
//     pair's figure stands beside the round trip between its namespaces, measured by a
//     UDP echo of this bench's own (300 round trips just before the keys and 300 just
//     after). Goal across the pair: p50 at most that round trip plus 1 ms;
//   - keys behind the attach: 1,000 runs of `qiv rc` each reading one line from a file,
//     which it writes right behind its attach request before it ends; how many lines
//     the session never got (goal: none);
//   - output fan-out: a harness writing 16 MiB flat out, read by its driver alone, by 8
//     watchers and by 32, bytes per second as the slowest terminal
//     received it, beside the same 16 MiB read straight from a PTY the way the session's
//     output reader reads it (the same read size and coalescing: the floor), both timed
//     from the first byte (the harness's start and the floor's are not delivery), five
//     rounds of each taking turns, each just after a raw read. Goal (the median of the
//     rounds' ratios): 90 % of the raw rate per terminal for the driver alone and for 8
//     watchers, 80 % for 32. The load average is printed at the start and the end.
// The watchers are this bench's own threads speaking the attach protocol as `qiv rc` does
// (reading the session's output ring where the daemon offers one); QIV_RC_BENCH_VIEWERS=qiv
// makes them real `qiv rc <id> --view` processes instead, each writing into a pipe this
// bench reads (what a viewer off a terminal gets, its own reads and writes included), and
// =both runs each watcher round both ways, the processes' rounds labelled "[qiv rc]".
// QIV_RC_BENCH_FLOOD=color floods coloured text lines instead of zero bytes.
// QIV_RC_BENCH_ONLY=fanout runs the fan-out rounds alone (=keys: the rest alone; =pair:
// the two-node keys and their round-trip floor alone; =echo: the local keys alone);
// QIV_RC_BENCH_ROUNDS sets their number, QIV_RC_BENCH_SIZES (say "8,32") their sizes,
// QIV_RC_BENCH_MIB the flood's length; QIV_RC_BENCH_VERBOSE=1 says when each flood
// starts and ends, how each terminal fared, and per MiB what the flood cost each kind of the
// daemon's threads and the raw read's own thread (processor, run-queue wait, switches).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "daemon/peer/attach.h"
#include "mesh_util.h"
#include "proc_usage.h"
#include "proto/keys.h"
#include "store/nodeid.h"
#include "daemon/local/brain.h"
#include "daemon/local/transport_names.h"
#include "platform/base64.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/program_pair.h"
#include "term/pty.h"
#include "term/reader.h"

namespace {

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The flood's bytes: 16 MiB, or QIV_RC_BENCH_MIB of them (a longer flood to profile).
const int64_t kFlood = [] {
  const char* mib = std::getenv("QIV_RC_BENCH_MIB");
  return int64_t{mib && std::atoi(mib) > 0 ? std::atoi(mib) : 16} << 20;
}();

std::string load() {
  std::string line;
  std::getline(std::ifstream("/proc/loadavg"), line);
  return line + "\n";
}

// The qiv binary of every daemon here, the local rounds' and the pair's: this build's, or
// QIV_RC_BENCH_QIV (another build's, for an A/B run of the same bench against an older binary).
const char* qiv_binary() {
  const char* other = std::getenv("QIV_RC_BENCH_QIV");
  return other && *other ? other : QIV_BINARY;
}

// Standard input from `input` when given, else /dev/null.
int run_qiv(const std::vector<std::string>& args, const fs::path& cwd, const fs::path* input = nullptr) {
  const char* bin = qiv_binary();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(input ? ::open(input->c_str(), O_RDONLY) : n, 0);
    ::dup2(n, 1);
    ::dup2(n, 2);
    std::vector<std::string> words{bin};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(bin, argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Attachment {
  brain::BrainClient client;
  uint64_t stream = 0;
  wire::AttachReader reader;
  std::optional<attach::RingView> ring;  // as `qiv rc` maps it
  std::string copied;
};

// Op ids of this run, from a random base as `qiv rc` mints them: the broker answers an op
// id it has seen with the stream that op opened, so every attachment needs its own.
uint64_t next_op() {
  static uint64_t next = (uint64_t{std::random_device{}()} << 31 | std::random_device{}()) & ((uint64_t{1} << 62) - 1);
  return next++;
}

// Ends the attachment as `qiv rc` does, so its server on the daemon ends too.
void finish(Attachment& a) { (void)a.client.net_stream_send(a.stream, "", std::nullopt, true); }

// Connected as `qiv rc` connects: the caller's thread reads its events from the socket
// itself, a controller's as a viewer's.
std::optional<Attachment> attach_to(const std::string& endpoint, wire::AttachIntent intent) {
  auto c = brain::BrainClient::connect_bounded(daemon::broker_socket_name(), brain::now_stamp(), 10s);
  if (!c) return std::nullopt;
  auto sessions = c->sessions();
  if (!sessions) return std::nullopt;
  std::optional<uint64_t> session;
  for (const auto& s : *sessions)
    if (s.endpoint == endpoint) session = s.session_id;
  if (!session) return std::nullopt;
  auto d = c->net_dial_loopback();
  if (!d) return std::nullopt;
  auto ring =  // as `qiv rc --view` maps it; a driver gets the bytes
      intent == wire::AttachIntent::Viewer ? attach::RingView::map(daemon::broker_socket_name(), *session) : std::nullopt;
  // As `qiv rc` attaches: raw output records on raw stream frames.
  auto stream = attach::open_remote(*c, d->conn_id, *session, 0, next_op(), intent, std::nullopt, true, false,
                                    ring.has_value());
  if (!stream || !c->subscribe_stream(*stream, 0, true)) return std::nullopt;
  return Attachment{std::move(*c), *stream, {}, std::move(ring), {}};
}

// Output bytes of the attachment until `until` says stop or the session ends; false on error.
// Also stops once output has come and then nothing for a second (a watcher that fell
// behind is put back on live output and never sees the chunks it missed).
template <class F>
bool read_output(Attachment& a, F&& until, std::chrono::seconds limit = 60s) {
  auto end = Clock::now() + limit;
  bool any = false;
  auto last = Clock::now();
  while (Clock::now() < end) {
    auto ev = a.client.read_event(100ms);
    if (!ev) {
      if (ev.error().kind != IoKind::TimedOut) {
        std::fprintf(stderr, "attachment on stream %llu: read failed: %s\n",
                     static_cast<unsigned long long>(a.stream), ev.error().message.c_str());
        return false;
      }
      if (any && Clock::now() - last > 1s) return true;
      continue;
    }
    if (const auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == a.stream) {
      bool done = false;
      auto chunk = [&](std::string_view bytes) {
        any = true;
        last = Clock::now();
        done = until(bytes);
        return !done;
      };
      a.reader.feed(
          ev->data,
          [&](wire::AttachRecord&& rec) {
            if (const auto* o = std::get_if<wire::AttachOutput>(&rec)) {
              auto bytes = base64::decode(o->data_b64);
              return bytes ? chunk(*bytes) : true;
            }
            if (const auto* g = std::get_if<wire::AttachRingOutput>(&rec))  // one the ring lost is not counted
              return a.ring && (a.copied.clear(), a.ring->take(*g, a.copied)) ? chunk(a.copied) : true;
            if (std::holds_alternative<wire::AttachExit>(rec)) {
              done = until(std::string_view());
              return false;
            }
            return true;
          },
          [&](uint64_t, std::string_view bytes) { return chunk(bytes); });
      if (done) return true;
    } else if (ev->as<msg::NetStreamEof>()) {
      return false;
    }
  }
  return false;
}

// CPU seconds (user + system) one process has used so far; 0 once it has gone.
double process_cpu_secs(pid_t pid) { return double(qiv::bench::process_cpu_ns(pid)) / 1e9; }

// CPU seconds (user + system) the daemon's processes of `home` have used so far: a cost
// the machine's load does not change much, so two binaries compare by it even on a
// busy machine. `others` (the watchers' own `qiv rc` processes) are not the daemon's.
std::vector<pid_t> daemon_pids(const fs::path& home, const std::set<pid_t>& others = {}) {
  std::vector<pid_t> out;
  for (pid_t pid : qiv::testing::pids_of_home(home)) {
    if (others.count(pid)) continue;
    // A process that ended since it was listed fails the read: it is passed over.
    auto read = file::read_all("/proc/" + std::to_string(pid) + "/comm");
    if (!read) continue;
    // The daemon runs as the static front's companion (its name and "-dyn") or, in a
    // build without the pair (or a copy without its companion), as the front itself:
    // named as the binary under test is (QIV_RC_BENCH_QIV may be a copy, `qiv-A`), as
    // the kernel keeps a name, at most 15 characters.
    static const std::string front = fs::path(qiv_binary()).filename().string().substr(0, 15);
    static const std::string companion =
        program_pair::companion_of(fs::path(qiv_binary()).filename().string()).substr(0, 15);
    std::string name = *read;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != front && name != companion) continue;
    out.push_back(pid);
  }
  return out;
}
double daemon_cpu_secs(const fs::path& home, const std::set<pid_t>& others = {}) {
  double secs = 0;
  for (pid_t pid : daemon_pids(home, others)) secs += process_cpu_secs(pid);
  return secs;
}

// Under QIV_RC_BENCH_VERBOSE, what a flood cost each kind of thread (by name), per MiB of
// the flood: its processor time, its wait in a run queue, and its switches. The raw read's
// own thread is shown the same way, so the session's reader is set against it.
bool verbose() { return std::getenv("QIV_RC_BENCH_VERBOSE") != nullptr; }

// Now as HH:MM:SS.micros of the day (UTC), to line the rounds up with a trace.
std::string wall_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long day = ts.tv_sec % 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%06ld", day / 3600, day / 60 % 60, day % 60, ts.tv_nsec / 1000);
  return buf;
}

double own_cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A `qiv rc <endpoint> --view` of its own, its output into a pipe (read end `out`), its
// input /dev/null: a watcher as a person runs it, off a terminal.
struct ViewerProcess {
  pid_t pid = -1;
  Fd out;
};
std::optional<ViewerProcess> spawn_viewer(const std::string& endpoint, const fs::path& cwd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(p[0]), write_end(p[1]);
  const char* bin = qiv_binary();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0);
    ::dup2(write_end.get(), 1);
    ::dup2(n, 2);
    ::execl(bin, bin, "rc", endpoint.c_str(), "--view", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return ViewerProcess{pid, std::move(read_end)};
}

void end_viewer(ViewerProcess& v) {
  if (v.pid <= 0) return;
  ::kill(v.pid, SIGTERM);
  ::waitpid(v.pid, nullptr, 0);
  v.pid = -1;
}

// The viewer's output until `until` says stop; also stops after a second without any
// once output has come, or at `limit`.
template <class F>
void read_viewer(ViewerProcess& v, F&& until, std::chrono::seconds limit = 60s) {
  const auto end = Clock::now() + limit;
  std::string buf(size_t{1} << 16, '\0');
  bool any = false;
  while (Clock::now() < end) {
    pollfd p{v.out.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, any ? 1000 : 100);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && any) return;
    if (n == 0) continue;
    const ssize_t got = ::read(v.out.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    any = true;
    if (until(std::string_view(buf.data(), size_t(got)))) return;
  }
}

// The flood's writer as a shell command: zero bytes, or with QIV_RC_BENCH_FLOOD=color lines
// of coloured text (the escapes a terminal's reader scans for).
std::string flood_command() {
  const char* flood = std::getenv("QIV_RC_BENCH_FLOOD");
  if (flood && std::string(flood) == "color")
    return "yes \"$(printf '\\033[32mgreen text of a line\\033[0m and some plain words after it.')\" | head -c " +
           std::to_string(kFlood);
  return "head -c " + std::to_string(kFlood) + " /dev/zero";
}

double raw_pty_rate() {
  term::PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "stty raw -echo; " + flood_command()};
  auto s = term::pty_spawn(std::move(c), term::pty_size(30, 100));
  if (!s) return 0;
  auto r = (*s)->take_reader();
  // Read as the session's output reader reads: a read of kReadSize of what was written
  // (a wait for output only when there is none), then every read the kernel hands
  // over while more has been written, up to a chunk of kChunkMax.
  std::string buf(term::kChunkMax, '\0');
  uint64_t total = 0;
  std::optional<Clock::time_point> t0;  // the first byte's arrival: the rounds are timed from theirs
  qiv::bench::ThreadUse use0;
  for (bool ended = false; !ended;) {
    size_t len = 0;
    auto first = r->read_written(buf.data(), term::kReadSize);
    if (!first) break;
    if (*first) {
      if (**first == 0) break;
      len = **first;
    } else {
      auto n = r->read(buf.data(), term::kReadSize);
      if (!n && n.error().kind == IoKind::Interrupted) continue;
      if (!n || *n == 0) break;
      len = *n;
    }
    if (!t0) {
      t0 = Clock::now();
      if (verbose()) use0 = qiv::bench::thread_use("/proc/thread-self");
    }
    while (len < buf.size()) {
      auto more = r->read_written(buf.data() + len, buf.size() - len);
      if (!more || !*more) break;
      if (**more == 0) {
        ended = true;
        break;
      }
      len += **more;
    }
    total += len;
  }
  const double secs = t0 ? std::chrono::duration<double>(Clock::now() - *t0).count() : 0;
  if (verbose() && total > 0) {
    std::fprintf(stderr, "raw PTY read, per MiB:\n");
    print_use("reading thread", qiv::bench::since(qiv::bench::thread_use("/proc/thread-self"), use0),
              double(total) / (1 << 20));
  }
  (*s)->wait();
  return secs > 0 ? double(total) / secs : 0;
}

// p50 and p99 of a sorted list of milliseconds.
struct Spread {
  size_t n = 0;
  double p50 = 0, p99 = 0;
};
Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms.size(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// 300 keys, each sent once its predecessor's echo came back; prints `name`'s p50 and p99.
Spread keystrokes(Attachment& a, const char* name) {
  std::this_thread::sleep_for(300ms);  // the role settles before the first key
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    const char key = char('a' + i % 26);
    auto t0 = Clock::now();
    if (!attach::send_input(a.client, a.stream, std::string(1, key), next_op())) break;
    if (!read_output(a, [&](std::string_view b) { return b.find(key) != std::string_view::npos; }, 10s)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (ms.size() < 300) std::printf("%s: only %zu of 300 keys came back\n", name, ms.size());
  const Spread s = spread(std::move(ms));
  if (s.n > 0) std::printf("%s: n=%zu p50_ms=%.3f p99_ms=%.3f\n", name, s.n, s.p50, s.p99);
  std::fflush(stdout);
  return s;
}

// Reads the terminal's output until `key` is in it, for at most `limit`; false when it
// did not come (or the terminal ended).
bool await_echo(term::PtyReader& r, char key, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{r.fd(), POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    auto n = r.read(buf, sizeof buf);
    if (!n && n.error().kind == IoKind::Interrupted) continue;
    if (!n || *n == 0) return false;
    if (std::string_view(buf, *n).find(key) != std::string_view::npos) return true;
  }
}

// Keys typed on a terminal (the master side of `s`), each once its predecessor's echo
// came back on it. Keys are typed until one echoes first: the program behind the
// terminal is then ready, and what it printed before is read past.
Spread type_keys(term::PtySurface& s, term::PtyReader& r, int keys) {
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) up = s.write_input("z") && await_echo(r, 'z', 100ms);
  if (!up) return {};
  std::vector<double> ms;
  for (int i = 0; i < keys; ++i) {
    const char key = char('a' + i % 25);  // never "z", the warm-up key
    auto t0 = Clock::now();
    if (!s.write_input(std::string(1, key)) || !await_echo(r, key, 10s)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return spread(std::move(ms));
}

// The same `cat` under a PTY of its own: the echo floor.
Spread raw_pty_echo(int keys) {
  term::PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "stty -icanon; exec cat >/dev/null"};
  auto s = term::pty_spawn(std::move(c), term::pty_size(30, 100));
  if (!s) return {};
  auto r = (*s)->take_reader();
  if (!r) return {};
  Spread out = type_keys(**s, *r, keys);
  (*s)->kill();
  (void)(*s)->wait();
  return out;
}

// `qiv rc <endpoint>` on a terminal this bench types into, ended with the detach keys.
Spread qiv_rc_echo(const std::string& endpoint, const fs::path& home, int keys) {
  term::PtyCommand c;
  c.program = qiv_binary();
  c.args = {"rc", endpoint};
  c.set_env("QIV_HOME", home.string());
  auto s = term::pty_spawn(std::move(c), term::pty_size(30, 100));
  if (!s) return {};
  auto r = (*s)->take_reader();
  if (!r) return {};
  // Keys typed before `qiv rc` made its terminal raw would be echoed by the terminal
  // itself, at once: the keys wait for the raw mode.
  bool raw = false;
  for (int i = 0; i < 1000 && !raw; ++i) {
    struct termios t{};
    raw = ::tcgetattr(r->fd(), &t) == 0 && (t.c_lflag & ECHO) == 0;
    if (!raw) std::this_thread::sleep_for(10ms);
  }
  Spread out = raw ? type_keys(**s, *r, keys) : Spread{};
  (void)(*s)->write_input("\x02" "d");
  (void)(*s)->wait();
  return out;
}

// The floor and `qiv rc` taking turns, three blocks of 100 keys each, so a busy moment
// of the machine falls on both.
void rc_keystrokes(const fs::path& home) {
  std::vector<double> floor_p50, rc_p50;
  constexpr int kBlocks = 3, kKeys = 100;
  Spread worst_rc{}, worst_floor{};
  for (int b = 0; b < kBlocks; ++b) {
    Spread f = raw_pty_echo(kKeys);
    // A session of its own each time: an attach replays what the session showed before,
    // and an echo of an earlier block would pass for this block's.
    const std::string id = "echo-rc" + std::to_string(b);
    if (run_qiv({"endpoint", "run", "--adapter", "echo", "--id", id, "--start"}, home) != 0) {
      std::printf("keystroke_echo_qiv_rc: could not start %s\n", id.c_str());
      return;
    }
    Spread q = qiv_rc_echo(id, home, kKeys);
    if (f.n == 0 || q.n == 0) {
      std::printf("keystroke_echo_qiv_rc: block %d failed (floor %zu keys, qiv rc %zu keys)\n", b, f.n, q.n);
      return;
    }
    floor_p50.push_back(f.p50);
    rc_p50.push_back(q.p50);
    worst_floor.p99 = std::max(worst_floor.p99, f.p99);
    worst_rc.p99 = std::max(worst_rc.p99, q.p99);
    std::printf("keystroke block %d: raw PTY p50_ms=%.3f p99_ms=%.3f; qiv rc p50_ms=%.3f p99_ms=%.3f\n", b, f.p50, f.p99,
                q.p50, q.p99);
  }
  const double f50 = qiv::bench::median(floor_p50), q50 = qiv::bench::median(rc_p50);
  const bool p50_met = q50 <= 1.5 * f50 + 1.0, p99_met = worst_rc.p99 <= 5.0;
  std::printf(
      "keystroke_echo_raw_pty: p50_ms=%.3f p99_ms=%.3f (median of %d blocks' p50, worst block's p99)\n"
      "keystroke_echo_qiv_rc: p50_ms=%.3f p99_ms=%.3f; %.1fx the raw PTY's p50; goal p50 <= 1.5x floor + 1 ms: %s; "
      "goal p99 <= 5 ms: %s\n",
      f50, worst_floor.p99, kBlocks, q50, worst_rc.p99, f50 > 0 ? q50 / f50 : 0.0, p50_met ? "met" : "NOT MET",
      p99_met ? "met" : "NOT MET");
  std::fflush(stdout);
}

// Attach after attach with a line of input right behind the request and then the end
// of input (`qiv rc` reading a file): how many of the lines the session never got.
void keys_behind_attaches(const fs::path& home, int attaches) {
  const fs::path got = home / "kept.txt";
  const std::string id = "keeper1";
  if (run_qiv({"endpoint", "run", "--adapter", "keeper", "--id", id, "--start"}, home) != 0) {
    std::printf("keys_behind_attach: could not start %s\n", id.c_str());
    return;
  }
  const fs::path in = home / "line.txt";
  int failed = 0;
  for (int i = 0; i < attaches; ++i) {
    write(in, "key-" + std::to_string(i) + "\n");
    if (run_qiv({"rc", id}, home, &in) != 0) ++failed;
  }
  // The last lines may still be on their way into the session.
  int lost = attaches;
  for (int wait = 0; wait < 100 && lost > 0; ++wait) {
    std::ifstream f(got);
    std::set<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.insert(line);
    lost = 0;
    for (int i = 0; i < attaches; ++i) lost += lines.count("key-" + std::to_string(i)) ? 0 : 1;
    if (lost > 0) std::this_thread::sleep_for(100ms);
  }
  std::printf("keys_behind_attach: %d of %d attaches lost their line (%d attaches failed); goal 0: %s\n", lost,
              attaches, failed, lost == 0 && failed == 0 ? "met" : "NOT MET");
  std::fflush(stdout);
}

// ---- the round trip between the pair's namespaces, measured by a UDP echo of our own ----

constexpr uint16_t kEchoPort = 47199;
constexpr std::string_view kEchoEnd = "end";

std::optional<sockaddr_in> echo_address(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEchoPort);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// Run inside node B's namespace: sends every datagram back to its sender, until one
// says "end" or nothing came for a minute.
int udp_echo_server(const std::string& ip) {
  auto at = echo_address(ip);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!at || !fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0)
    return std::fprintf(stderr, "udp echo: cannot bind %s:%u\n", ip.c_str(), kEchoPort), 1;
  timeval idle{60, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  char buf[64];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || std::string_view(buf, size_t(n)) == kEchoEnd) return 0;
    (void)::sendto(fd.get(), buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
}

// `count` round trips of an 8-byte datagram to the echo at `ip`, each sent once its
// predecessor came back: the floor a key's trip across the pair is set against. The
// echo may still be starting: datagrams are sent until one comes back (for 10 s) first.
Spread udp_round_trips(const std::string& ip, int count) {
  auto at = echo_address(ip);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!at || !fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0) return {};
  // One datagram out and its own echo back, for at most `limit`.
  auto trip = [&](uint64_t n, std::chrono::milliseconds limit) {
    if (::send(fd.get(), &n, sizeof n, 0) != sizeof n) return false;
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      uint64_t got = 0;
      if (::recv(fd.get(), &got, sizeof got, 0) == sizeof got && got == n) return true;
    }
  };
  uint64_t n = 0;
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) up = trip(++n, 100ms);
  if (!up) return {};
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!trip(++n, 2s)) continue;  // a datagram lost: the next one is timed instead
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return spread(std::move(ms));
}

// Tells the echo at `ip` to end.
void end_udp_echo(const std::string& ip) {
  auto at = echo_address(ip);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (at && fd)
    (void)::sendto(fd.get(), kEchoEnd.data(), kEchoEnd.size(), 0, reinterpret_cast<const sockaddr*>(&*at), sizeof *at);
}

// The far side of the pair round, run inside node A's namespace (its broker socket is
// only there): attach to `endpoint` on the node at `addr` and time the keys, beside the
// round trip to the UDP echo at `echo_ip` (node B's address).
int pair_child(const std::string& endpoint, const std::string& addr, const std::string& echo_ip) {
  // Direct, as `qiv rc` connects (see attach_to).
  auto c = brain::BrainClient::connect_bounded(daemon::broker_socket_name(), brain::now_stamp(), 10s);
  if (!c) return std::fprintf(stderr, "pair: broker: %s\n", c.error().message.c_str()), 1;
  IoResult<msg::NetDialed> d = io_fail(IoKind::Other, "not dialled");
  for (int i = 0; i < 50 && !d; ++i) {
    d = c->net_dial(Json::parse(addr), std::nullopt);
    if (!d) std::this_thread::sleep_for(200ms);
  }
  if (!d) return std::fprintf(stderr, "pair: dial: %s\n", d.error().message.c_str()), 1;
  // Opened as `qiv rc` opens it: its keys given up should the client drop (a broker that
  // does not know the ask ignores it).
  auto stream =
      attach::open_remote(*c, d->conn_id, 0, 0, next_op(), wire::AttachIntent::Control, endpoint, true, true);
  if (!stream || !c->subscribe_stream(*stream, 0, true)) return std::fprintf(stderr, "pair: attach failed\n"), 1;
  Attachment a{std::move(*c), *stream, {}};
  // The round trip's floor before and after the keys, so a busy moment of the machine falls on both.
  const Spread before = udp_round_trips(echo_ip, 300);
  const Spread keys = keystrokes(a, "keystroke_echo_pair");
  const Spread after = udp_round_trips(echo_ip, 300);
  finish(a);
  end_udp_echo(echo_ip);
  if (before.n == 0 || after.n == 0) {
    std::printf("round_trip_pair: no echo came back; the key figure stands without its floor\n");
    return 0;
  }
  const double rtt50 = std::min(before.p50, after.p50), rtt99 = std::max(before.p99, after.p99);
  std::printf("round_trip_pair (UDP echo between the namespaces): p50_ms=%.3f p99_ms=%.3f (before the keys %.3f / %.3f, "
              "after %.3f / %.3f)\n",
              rtt50, rtt99, before.p50, before.p99, after.p50, after.p99);
  if (keys.n > 0)
    std::printf("keystroke_echo_pair vs floor: p50 %.3f ms = round trip + %.3f ms; goal <= one round trip + 1 ms: %s\n",
                keys.p50, keys.p50 - rtt50, keys.p50 <= rtt50 + 1.0 ? "met" : "NOT MET");
  std::fflush(stdout);
  return 0;
}

// Two daemons in two network namespaces joined by a veth, their stores as pairing leaves
// them; node B runs the echo session and lets A drive it; A's side runs as a child in A's namespace.
void pair_keystrokes() {
  if (::geteuid() != 0) {
    std::printf("keystroke_echo_pair: skipped (network namespaces need root)\n");
    return;
  }
  qiv::testing::TwoMachines m(7);
  if (!m.ok()) {
    std::printf("keystroke_echo_pair: skipped (network namespaces could not be made here)\n");
    return;
  }
  qiv::testing::TempHome ha, hb;
  const qiv::testing::TempHome* homes[2] = {&ha, &hb};
  std::string ids[2], addrs[2];
  for (int i = 0; i < 2; ++i) {
    auto key = nodeid::load_or_create_at(homes[i]->path() / "identity" / "node.key");
    if (!key) return (void)std::printf("keystroke_echo_pair: skipped (no node key)\n");
    ids[i] = identity::pubkey_hex(identity::public_key(*key));
    addrs[i] = R"({"id":")" + ids[i] + R"(","addrs":[{"Ip":")" + m.address(i) + R"(:47100"}]})";
  }
  std::string roster = R"({"members":[)";
  for (int i = 0; i < 2; ++i)
    roster += std::string(i ? "," : "") + R"({"pubkey_hex":")" + ids[i] + R"(","subnet":"lab","label":")" +
              (i ? "beta" : "alpha") + R"(","machine_id":"","address":)" + addrs[i] +
              R"(,"last_seen":"2026-01-01T00:00:00Z","lease_epoch":1})";
  roster += R"(],"tombstones":[]})";
  std::vector<qiv::testing::Node> nodes;
  for (int i = 0; i < 2; ++i) {
    write(homes[i]->path() / "identity" / "subnet.json",
          R"({"subnets":[{"name":"lab","seed_hex":")" + std::string(40, '7') +
              R"(","epoch":1,"created":"2026-01-01T00:00:00Z"}]})");
    write(homes[i]->path() / "identity" / "roster.json", roster);
    nodes.push_back(m.node(i, *homes[i], R"({"bind_port":47100,"no_local_discovery":true})", qiv_binary()));
    if (nodes[i].run({"daemon", "start"}).exit_code != 0)
      return (void)std::printf("keystroke_echo_pair: skipped (a daemon did not start)\n");
  }
  const fs::path src = hb.path() / "src" / "echo";
  write(src / "manifest.toml",
        "[adapter]\nname = \"echo\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
        "[session.self]\ncommand = \"sh -c \\\"stty -icanon; exec cat >/dev/null\\\"\"\n");
  if (nodes[1].run({"adapter", "add", src.string()}).exit_code != 0 ||
      nodes[1].run({"endpoint", "run", "--adapter", "echo", "--id", "echo1", "--start"}).exit_code != 0 ||
      nodes[1].run({"endpoint", "access", "allow", "echo1", ids[0]}).exit_code != 0)
    return (void)std::printf("keystroke_echo_pair: setup on B failed\n");
  // The UDP echo the far side measures the round trip against, in B's namespace.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::execlp("ip", "ip", "netns", "exec", m.ns(1).c_str(), self.c_str(), "--udp-echo", m.address(1).c_str(), nullptr);
    ::_exit(127);
  }
  qiv::testing::RunOptions o;
  o.timeout_ms = 180'000;
  auto r = qiv::testing::run({"ip", "netns", "exec", m.ns(0), "env", "QIV_HOME=" + ha.path().string(),
                         self, "--pair-keys", "echo1", addrs[1], m.address(1)},
                        o);
  if (echo > 0) {
    // It ends on the far side's word; else (the far side failed early) it is ended here.
    end_udp_echo(m.address(1));
    ::kill(echo, SIGTERM);
    ::waitpid(echo, nullptr, 0);
  }
  std::fputs(r.out.c_str(), stdout);
  if (r.exit_code != 0) std::printf("keystroke_echo_pair: failed: %s\n", r.err.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--pair-keys") return pair_child(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::string(argv[1]) == "--udp-echo") return udp_echo_server(argv[2]);
  std::printf("load at start: %s", load().c_str());
  char tmpl[] = "/tmp/qiv-rc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  ::setenv("QIV_HOME", home.c_str(), 1);
  write(home / "daemon.json", R"({"bind_mode":"loopback","no_local_discovery":true})" "\n");
  write(home / "src" / "echo" / "manifest.toml",
        "[adapter]\nname = \"echo\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
        "[session.self]\ncommand = \"sh -c \\\"stty -icanon; exec cat >/dev/null\\\"\"\n");
  write(home / "flood.sh",
        "stty raw -echo\nwhile [ ! -e go-$1 ]; do sleep 0.005; done\n" + flood_command() + "\nsleep 600\n");
  write(home / "src" / "flood" / "manifest.toml",
        "[adapter]\nname = \"flood\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
        "[session.self]\ncommand = \"sh " + (home / "flood.sh").string() + " {id}\"\n");
  write(home / "src" / "keeper" / "manifest.toml",
        "[adapter]\nname = \"keeper\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
        "[session.self]\ncommand = \"sh -c \\\"while read l; do echo $l >> " + (home / "kept.txt").string() +
            "; done\\\"\"\n");
  auto cleanup = [&] {
    (void)run_qiv({"daemon", "stop"}, home);
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  if (run_qiv({"adapter", "add", (home / "src" / "echo").string()}, home) != 0 ||
      run_qiv({"adapter", "add", (home / "src" / "flood").string()}, home) != 0 ||
      run_qiv({"adapter", "add", (home / "src" / "keeper").string()}, home) != 0 ||
      run_qiv({"endpoint", "run", "--adapter", "echo", "--id", "echo1", "--start"}, home) != 0) {
    std::fprintf(stderr, "setup failed\n");
    cleanup();
    return 1;
  }

  const char* only_env = std::getenv("QIV_RC_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  if (only == "pair") {
    pair_keystrokes();
    cleanup();
    return 0;
  }
  if (only == "echo") {
    rc_keystrokes(home);
    if (auto a = attach_to("echo1", wire::AttachIntent::Control)) {
      keystrokes(*a, "keystroke_echo_local");
      finish(*a);
    }
    cleanup();
    return 0;
  }
  // Keystroke to echo: `qiv rc` on a terminal, then the attach records alone.
  if (only != "fanout") {
    rc_keystrokes(home);
    {
      auto a = attach_to("echo1", wire::AttachIntent::Control);
      if (!a) {
        std::fprintf(stderr, "attach failed\n");
        cleanup();
        return 1;
      }
      keystrokes(*a, "keystroke_echo_local");
      finish(*a);
    }
    pair_keystrokes();
    keys_behind_attaches(home, 1000);
  }
  if (only == "keys") {
    cleanup();
    return 0;
  }

  // Each round right after a raw read of its own (the machine's load moves the floor
  // from one second to the next), one terminal and 32 taking turns. The figure is the
  // median of the rounds' own ratios, as the endpoint benches take theirs: set against
  // the best floor of all rounds, the size with fewer rounds would be judged by a quieter
  // moment than any of its own. The best round against the best floor is shown beside it.
  const char* rounds_env = std::getenv("QIV_RC_BENCH_ROUNDS");
  const int kRounds = rounds_env && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 5;
  // Terminals per round: the driver alone, 8 watchers, 32 watchers (a session's most).
  std::vector<int> sizes{1, 8, 32};
  if (const char* s = std::getenv("QIV_RC_BENCH_SIZES"); s && *s) {
    sizes.clear();
    std::istringstream in(s);
    for (std::string n; std::getline(in, n, ',');)
      if (std::atoi(n.c_str()) > 0) sizes.push_back(std::atoi(n.c_str()));
  }
  // Watchers as threads of this bench, as `qiv rc --view` processes, or each round both ways.
  const char* viewers_env = std::getenv("QIV_RC_BENCH_VIEWERS");
  const std::string viewers = viewers_env ? viewers_env : "";
  struct Kind {
    int readers;
    bool processes;  // the watchers are `qiv rc --view` processes
  };
  std::vector<Kind> order;
  for (int i = 0; i < kRounds; ++i)
    for (int n : sizes) {
      if (n == 1 || viewers != "qiv") order.push_back({n, false});
      if (n > 1 && (viewers == "qiv" || viewers == "both")) order.push_back({n, true});
    }
  int round = 0;
  double best_raw = 0;
  std::vector<double> raws;  // every round's floor, for its median and spread
  // By size, and for the processes' rounds by minus the size.
  std::map<int, double> best;
  std::map<int, std::vector<double>> ratios;
  for (const auto [readers, processes] : order) {
    const int key = processes ? -readers : readers;
    const double raw = raw_pty_rate();
    best_raw = std::max(best_raw, raw);
    raws.push_back(raw);
    const std::string id = "flood" + std::to_string(++round);
    if (run_qiv({"endpoint", "run", "--adapter", "flood", "--id", id, "--start"}, home) != 0) break;
    std::vector<Attachment> as;
    std::vector<ViewerProcess> vs;
    for (int i = 0; i < readers; ++i) {
      if (processes) {
        auto v = spawn_viewer(id, home);
        if (!v) break;
        vs.push_back(std::move(*v));
        continue;
      }
      auto a = attach_to(id, readers == 1 ? wire::AttachIntent::Control : wire::AttachIntent::Viewer);
      if (!a) break;
      as.push_back(std::move(*a));
    }
    const size_t terminals = processes ? vs.size() : as.size();
    if (int(terminals) != readers) {
      std::printf("throughput_%d: attach failed\n", readers);
      for (auto& v : vs) end_viewer(v);
      continue;
    }
    // A process attaches on its own time, right after it maps the session's output ring: the flood waits
    // for every map (a late one took it from the replay ring at once: 18 %; 10 s at most), then a moment.
    for (auto by = Clock::now() + 10s; const auto& v : vs)
      while (!qiv::bench::maps_file(v.pid, "qiv-output-ring") && Clock::now() < by) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(processes ? 1500ms : 500ms);
    std::vector<double> secs(terminals, 0);
    std::vector<uint64_t> got(terminals, 0);
    std::vector<Clock::time_point> last(terminals), first(terminals), half(terminals);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (size_t i = 0; i < terminals; ++i)
      ts.emplace_back([&, i] {
        ++ready;
        auto count = [&](std::string_view b) {
          if (got[i] == 0) first[i] = Clock::now();
          const bool below = got[i] < uint64_t(kFlood) / 2;
          got[i] += b.size();
          last[i] = Clock::now();
          if (below && got[i] >= uint64_t(kFlood) / 2) half[i] = last[i];
          return got[i] >= uint64_t(kFlood);
        };
        if (processes)
          read_viewer(vs[i], count);
        else
          read_output(as[i], count);
      });
    while (ready < int(terminals)) std::this_thread::sleep_for(1ms);
    std::set<pid_t> viewer_pids;
    for (const auto& v : vs) viewer_pids.insert(v.pid);
    auto viewers_cpu = [&] {
      double secs = 0;
      for (pid_t pid : viewer_pids) secs += process_cpu_secs(pid);
      return secs;
    };
    const bool verbose = ::verbose();
    qiv::bench::ThreadUses threads0, threads1;
    if (verbose)
      for (pid_t pid : daemon_pids(home, viewer_pids)) qiv::bench::add_threads_of(pid, threads0);
    // Each viewer process's own figures over the flood, from the scheduler (exact).
    const auto run0 = qiv::bench::processes_run_figures(viewer_pids);
    const double cpu0 = daemon_cpu_secs(home, viewer_pids), own0 = own_cpu_secs() + viewers_cpu();
    const Clock::time_point t0 = Clock::now();
    write(home / ("go-" + id), "");
    if (verbose) std::fprintf(stderr, "flood %s starts at %s\n", id.c_str(), wall_clock().c_str());
    for (auto& t : ts) t.join();
    if (verbose) {
      std::fprintf(stderr, "flood %s read at %s; the daemon's threads per MiB of the flood:\n", id.c_str(),
                   wall_clock().c_str());
      for (pid_t pid : daemon_pids(home, viewer_pids)) qiv::bench::add_threads_of(pid, threads1);
      for (const auto& [name, use] : qiv::bench::used_between(threads0, threads1))
        if (use.run_ns > 0) print_use(name, use, double(kFlood) / (1 << 20));
    }
    const double daemon_cpu = daemon_cpu_secs(home, viewer_pids) - cpu0,
                 own_cpu = own_cpu_secs() + viewers_cpu() - own0;
    const auto run1 = qiv::bench::processes_run_figures(viewer_pids);
    for (auto& a : as) finish(a);
    for (auto& v : vs) end_viewer(v);
    // Timed from the first byte any terminal got, as the floor is timed from its own
    // first byte: the harness's start (it looks for its go file every few ms, and then
    // starts its writer) is no part of the delivery, and the floor's start is not either.
    Clock::time_point begun = Clock::time_point::max();
    for (size_t i = 0; i < terminals; ++i)
      if (got[i] > 0) begun = std::min(begun, first[i]);
    for (size_t i = 0; i < terminals; ++i)
      if (got[i] > 0) secs[i] = std::chrono::duration<double>(last[i] - begun).count();
    if (verbose)
      for (size_t i = 0; i < terminals; ++i)
        // When the first byte, half the flood and all of it came: a session read slowly
        // shows in every terminal alike, a terminal fed slowly in its own line.
        std::fprintf(stderr, "reader %zu stream %llu: %llu bytes in %.4f s (first byte %.4f s, half %.4f s)\n", i,
                     static_cast<unsigned long long>(processes ? uint64_t(vs[i].pid) : as[i].stream),
                     static_cast<unsigned long long>(got[i]), secs[i],
                     std::chrono::duration<double>(first[i] - t0).count(),
                     std::chrono::duration<double>(half[i] - t0).count());
    double slowest = *std::max_element(secs.begin(), secs.end());
    uint64_t least = *std::min_element(got.begin(), got.end());
    double rate = double(least) / slowest;
    // A terminal that lost output (a viewer put back on live output) did not keep up:
    // its round does not count for the summary.
    const bool whole = least >= uint64_t(kFlood);
    best[key] = std::max(best[key], whole ? rate : 0.0);
    ratios[key].push_back(whole ? rate / raw : 0.0);
    std::printf(
        "round %d, %d terminal(s)%s: %.1f MiB/s per terminal (slowest; %llu of %lld bytes%s); raw PTY read just "
        "before %.1f MiB/s: %.0f%%\n",
        round, readers, processes ? " [qiv rc]" : "", rate / (1 << 20), static_cast<unsigned long long>(least), static_cast<long long>(kFlood),
        whole ? "" : ", output lost", raw / (1 << 20), 100.0 * rate / raw);
    // Per MiB that reached a terminal: the daemon's CPU, and the terminals' (this process,
    // or the watchers' `qiv rc` processes).
    uint64_t delivered = 0;
    for (uint64_t g : got) delivered += g;
    const double mib = double(delivered) / (1 << 20);
    if (mib > 0)
      std::printf("round %d cpu: daemon %.2f ms per MiB delivered, terminals %.2f ms per MiB\n", round,
                  1000 * daemon_cpu / mib, 1000 * own_cpu / mib);
    // A viewer's cost per 16 MiB it wrote out: what one `qiv rc --view` takes of a flood.
    if (processes && delivered > 0) {
      const double per16 = double(16 << 20) / double(delivered);  // the viewers' sum, per viewer's 16 MiB
      std::printf("round %d viewer processes: %.2f ms CPU and %.1f wake-ups per viewer per 16 MiB\n", round,
                  1e-6 * double(run1.run_ns - run0.run_ns) * per16, double(run1.wakeups - run0.wakeups) * per16);
    }
    std::fflush(stdout);
  }
  std::printf("raw_pty_read: %.1f MiB/s (floor: the best of the rounds' reads)\n", best_raw / (1 << 20));
  if (!raws.empty())
    std::printf("raw_pty_read spread: median %.1f MiB/s, least %.1f, most %.1f over %zu rounds\n",
                qiv::bench::median(raws) / (1 << 20), *std::min_element(raws.begin(), raws.end()) / (1 << 20),
                best_raw / (1 << 20), raws.size());
  for (const auto& [key, rs] : ratios) {
    const int readers = std::abs(key);
    const double median = qiv::bench::median(rs);
    const double goal = readers > 8 ? 0.8 : 0.9;
    std::printf(
        "attach_fanout_%d_%s: %.0f%% of the raw PTY read per terminal (median of %zu rounds' ratios to the read "
        "just before; goal %.0f%%: %s); best round %.1f MiB/s per terminal, %.0f%% of the best floor\n",
        readers, readers == 1 ? "driver" : key < 0 ? "qiv_rc_view" : "watchers", 100.0 * median, rs.size(),
        100 * goal, median >= goal ? "met" : "NOT MET", best[key] / (1 << 20), 100.0 * best[key] / best_raw);
  }
  std::printf("load: %s", load().c_str());
  cleanup();
  return 0;
}
