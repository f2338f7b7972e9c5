// Attachments through the mesh loopback, against a raw PTY read in the same run, with a
// real daemon of the qiv binary on a temporary home root:
//   - keystroke to echo: one byte sent as an attach input record until its echo comes back
//     as an output record (the PTY's own echo of `cat`), p50 and p99 over 300 keys;
//   - output throughput: a harness writing 16 MiB flat out, read by 1 and by 32 attached
//     terminals (one driver, the rest watchers), bytes per second as the slowest of them
//     received it, beside the same 16 MiB read straight from a PTY (the floor). Goal: an
//     attachment carries at least 80 % of the raw rate.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/attach.h"
#include "daemon/brain.h"
#include "daemon/transport_names.h"
#include "platform/base64.h"
#include "term/pty.h"

namespace {

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFlood = 16 << 20;

int run_qiv(const std::vector<std::string>& args, const fs::path& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0);
    ::dup2(n, 1);
    ::dup2(n, 2);
    std::vector<std::string> words{QIV_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(QIV_BINARY, argv.data());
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
  ndjson::RecvBuffer lines;
};

// Op ids of this run, from a random base as `qiv rc` mints them: the broker answers an op
// id it has seen with the stream that op opened, so every attachment needs its own.
uint64_t next_op() {
  static uint64_t next = (uint64_t{std::random_device{}()} << 31 | std::random_device{}()) & ((uint64_t{1} << 62) - 1);
  return next++;
}

// Ends the attachment as `qiv rc` does, so its server on the daemon ends too.
void finish(Attachment& a) { (void)a.client.net_stream_send(a.stream, "", std::nullopt, true); }

std::optional<Attachment> attach_to(const std::string& endpoint, wire::AttachIntent intent) {
  auto c = brain::BrainClient::connect_pumped(daemon::broker_socket_name(), brain::now_stamp(), 10s);
  if (!c) return std::nullopt;
  auto sessions = c->sessions();
  if (!sessions) return std::nullopt;
  std::optional<uint64_t> session;
  for (const auto& s : *sessions)
    if (s.endpoint == endpoint) session = s.session_id;
  if (!session) return std::nullopt;
  auto d = c->net_dial_loopback();
  if (!d) return std::nullopt;
  auto stream = attach::open_remote(*c, d->conn_id, *session, 0, next_op(), intent);
  if (!stream || !c->subscribe_stream(*stream, 0)) return std::nullopt;
  return Attachment{std::move(*c), *stream, {}};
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
      for (auto& rec : ndjson::read_record<wire::AttachRecord>(a.lines, ev->data)) {
        if (const auto* o = std::get_if<wire::AttachOutput>(&rec)) {
          auto bytes = base64::decode(o->data_b64);
          any = true;
          last = Clock::now();
          if (bytes && until(*bytes)) return true;
        } else if (std::holds_alternative<wire::AttachExit>(rec)) {
          return until(std::string());
        }
      }
    } else if (ev->as<msg::NetStreamEof>()) {
      return false;
    }
  }
  return false;
}

double raw_pty_rate() {
  term::PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "stty raw -echo; exec head -c " + std::to_string(kFlood) + " /dev/zero"};
  auto s = term::pty_spawn(std::move(c), term::pty_size(30, 100));
  if (!s) return 0;
  auto r = (*s)->take_reader();
  std::string buf(8192, '\0');
  uint64_t total = 0;
  auto t0 = Clock::now();
  for (;;) {
    auto n = r->read(buf.data(), buf.size());
    if (!n && n.error().kind == IoKind::Interrupted) continue;
    if (!n || *n == 0) break;
    total += *n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (*s)->wait();
  return double(total) / secs;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qiv-rc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  ::setenv("QIV_HOME", home.c_str(), 1);
  write(home / "daemon.json", R"({"bind_mode":"loopback","no_local_discovery":true})" "\n");
  write(home / "src" / "echo" / "manifest.toml",
        "[adapter]\nname = \"echo\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
        "[session.self]\ncommand = \"sh -c \\\"stty -icanon; exec cat >/dev/null\\\"\"\n");
  write(home / "src" / "flood" / "manifest.toml",
        "[adapter]\nname = \"flood\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
        "[session.self]\ncommand = \"sh -c \\\"stty raw -echo; while [ ! -e go-{id} ]; do sleep 0.005; done; head -c " +
            std::to_string(kFlood) + " /dev/zero; sleep 600\\\"\"\n");
  auto cleanup = [&] {
    (void)run_qiv({"daemon", "stop"}, home);
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  if (run_qiv({"adapter", "add", (home / "src" / "echo").string()}, home) != 0 ||
      run_qiv({"adapter", "add", (home / "src" / "flood").string()}, home) != 0 ||
      run_qiv({"endpoint", "run", "--adapter", "echo", "--id", "echo1", "--start"}, home) != 0) {
    std::fprintf(stderr, "setup failed\n");
    cleanup();
    return 1;
  }

  // Keystroke to echo.
  {
    auto a = attach_to("echo1", wire::AttachIntent::Control);
    if (!a) {
      std::fprintf(stderr, "attach failed\n");
      cleanup();
      return 1;
    }
    std::this_thread::sleep_for(300ms);  // the role settles before the first key
    std::vector<double> ms;
    for (int i = 0; i < 300; ++i) {
      const char key = char('a' + i % 26);
      auto t0 = Clock::now();
      if (!attach::send_input(a->client, a->stream, std::string(1, key), next_op())) break;
      if (!read_output(*a, [&](const std::string& b) { return b.find(key) != std::string::npos; }, 10s)) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    finish(*a);
    std::sort(ms.begin(), ms.end());
    if (ms.size() < 300) std::printf("keystroke_echo: only %zu of 300 keys came back\n", ms.size());
    if (!ms.empty())
      std::printf("keystroke_echo_local: n=%zu p50_ms=%.3f p99_ms=%.3f\n", ms.size(), ms[ms.size() / 2],
                  ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  }

  const double raw = raw_pty_rate();
  std::printf("raw_pty_read: %.1f MiB/s (floor)\n", raw / (1 << 20));
  int round = 0;
  for (int readers : {1, 32}) {
    const std::string id = "flood" + std::to_string(++round);
    if (run_qiv({"endpoint", "run", "--adapter", "flood", "--id", id, "--start"}, home) != 0) break;
    std::vector<Attachment> as;
    for (int i = 0; i < readers; ++i) {
      auto a = attach_to(id, i == 0 ? wire::AttachIntent::Control : wire::AttachIntent::Viewer);
      if (!a) break;
      as.push_back(std::move(*a));
    }
    if (int(as.size()) != readers) {
      std::printf("throughput_%d: attach failed\n", readers);
      continue;
    }
    std::this_thread::sleep_for(500ms);
    std::vector<double> secs(as.size(), 0);
    std::vector<uint64_t> got(as.size(), 0);
    std::vector<Clock::time_point> last(as.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (size_t i = 0; i < as.size(); ++i)
      ts.emplace_back([&, i] {
        ++ready;
        read_output(as[i], [&](const std::string& b) {
          got[i] += b.size();
          last[i] = Clock::now();
          return got[i] >= uint64_t(kFlood);
        });
      });
    while (ready < int(as.size())) std::this_thread::sleep_for(1ms);
    const Clock::time_point t0 = Clock::now();
    write(home / ("go-" + id), "");
    for (auto& t : ts) t.join();
    for (auto& a : as) finish(a);
    for (size_t i = 0; i < as.size(); ++i)
      if (got[i] > 0) secs[i] = std::chrono::duration<double>(last[i] - t0).count();
    if (std::getenv("QIV_RC_BENCH_VERBOSE"))
      for (size_t i = 0; i < as.size(); ++i)
        std::fprintf(stderr, "reader %zu stream %llu: %llu bytes in %.2f s\n", i,
                     static_cast<unsigned long long>(as[i].stream), static_cast<unsigned long long>(got[i]), secs[i]);
    double slowest = *std::max_element(secs.begin(), secs.end());
    uint64_t least = *std::min_element(got.begin(), got.end());
    double rate = double(least) / slowest;
    std::printf("attach_throughput_%d: %.1f MiB/s per terminal (slowest; %llu of %lld bytes), %.0f%% of raw\n",
                readers, rate / (1 << 20), static_cast<unsigned long long>(least), static_cast<long long>(kFlood),
                100.0 * rate / raw);
  }
  cleanup();
  return 0;
}
