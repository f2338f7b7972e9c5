// Does a daemon's memory grow under a day of light use? A lab of six namespaces
// (tests/e2e/lab.h) on the default configuration: nodes 0-3 form a subnet and keep up
// steady light traffic of every kind, node 4 is a member that does nothing, node 5 a
// daemon alone with no subnet and no traffic (the two floors). Each active node, every
// few seconds, does the next of: a send to the next node's listener, a send to its spool
// (an endpoint whose listener is away; the spools are drained every ten minutes), a
// subnet notification, a small push and its fetch back, an attach to the next node's
// hosted shell and a detach, `endpoint list`, `daemon status`.
//
// Every QIV_SOAK_SAMPLE_S seconds (60) one line per daemon process:
//   t_s node role pid rss_anon_kib threads fds arena_b in_use_b mmapped_b free_b
// (the last three from glibc's mallinfo2() called in the process by gdb: the bytes the
// allocator holds from the system, the bytes handed out, the bytes free in its heaps).
// At the end (QIV_SOAK_MIN minutes, 60) each daemon is made to call malloc_trim(0) and
// sampled again, "trimmed" in the first column: what RSS falls back is the allocator's
// high-water mark, what stays is in use. With QIV_SOAK_HEAPTRACK=<prefix> node 1's daemon
// runs under heaptrack (as qiv-dyn, which loads the C library heaptrack hooks) and writes
// its profile to <prefix>.zst. Needs root and gdb; never run by the tests.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lab.h"
#include "proc_usage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qiv::testing::Lab;
using qiv::testing::RunOptions;
using Clock = std::chrono::steady_clock;

constexpr int kActive = 4;    // nodes 0..3 carry the traffic
constexpr int kIdleMember = 4;
constexpr int kAlone = 5;

int int_from_env(const char* name, int fallback) {
  const char* e = std::getenv(name);
  return e && *e ? std::atoi(e) : fallback;
}

int fd_count(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// mallinfo2()'s arena, uordblks + hblkhd and fordblks, read by gdb in the process (its
// struct goes back through the hidden pointer of a call returning it by value); after a
// malloc_trim(0) when `trim`. -1s when gdb could not.
struct Heap {
  long long arena = -1, in_use = -1, mapped = -1, free = -1;
};

Heap heap_of(pid_t pid, bool trim) {
  // The program's symbols load before the attach: the process stops only for the calls.
  // Its own file, through /proc, even when a build has replaced the one at its path since.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<std::string> argv{"gdb", "-nx", "-batch", exe, "-ex", "attach " + std::to_string(pid), "-ex",
                                "set $b = (unsigned long*)malloc(80)"};
  if (trim) argv.insert(argv.end(), {"-ex", "call (int)malloc_trim(0)"});
  argv.insert(argv.end(), {"-ex", "call (void)((void(*)(void*))mallinfo2)($b)", "-ex",
                           "printf \"HEAP %lu %lu %lu %lu\\n\", $b[0], $b[7], $b[4], $b[8]", "-ex",
                           "call (void)free($b)", "-ex", "detach"});
  RunOptions o;
  o.timeout_ms = 120000;
  auto r = qiv::testing::run(argv, o);
  std::smatch m;
  Heap h;
  if (std::regex_search(r.out, m, std::regex("HEAP ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)"))) {
    h.arena = std::stoll(m[1]);
    h.in_use = std::stoll(m[2]);
    h.mapped = std::stoll(m[3]);
    h.free = std::stoll(m[4]);
  }
  return h;
}

bool is_brain(pid_t pid) {
  return qiv::testing::contains(qiv::testing::file_or_empty("/proc/" + std::to_string(pid) + "/cmdline"),
                                std::string("brain"));
}

std::mutex out_mu;
void line(const std::string& s) {
  std::lock_guard l(out_mu);
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

void sample(const Lab& lab, const std::string& when, bool trim) {
  qiv::testing::each_parallel(
      lab.size(),
      [&](int i) {
        for (pid_t p : lab.daemon_pids(i)) {
          const bool brain = is_brain(p);
          // The brain holds a few hundred KiB and is not worth a stop.
          if (brain && trim) continue;
          const Heap h = brain ? Heap{} : heap_of(p, trim);
          line(fmt::format("{} n{} {} {} {} {} {} {} {} {} {}\n", when, i, brain ? "brain" : "daemon", p,
                           qiv::bench::status_of(p, "RssAnon:"), qiv::bench::status_of(p, "Threads:"), fd_count(p),
                           h.arena, h.in_use, h.mapped, h.free));
        }
      },
      lab.size());
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::puts("SKIP: network namespaces need root");
    return 0;
  }
  const int minutes = int_from_env("QIV_SOAK_MIN", 60);
  const int every_s = int_from_env("QIV_SOAK_SAMPLE_S", 60);
  Lab lab(6);
  if (!lab.ok()) {
    std::printf("SKIP: %s\n", lab.why().c_str());
    return 0;
  }
  if (lab.create_subnet(0, "lab").exit_code != 0 || !lab.start_all()) {
    std::puts("FAIL: the daemons did not start");
    return 1;
  }
  for (int j = 1; j <= kIdleMember; ++j)
    if (auto r = lab.join(j, 0, "lab"); r.exit_code != 0) {
      std::printf("FAIL: node %d did not join: %s\n", j, r.err.c_str());
      return 1;
    }
  // A listener l<i> and a hosted shell w<i> on each active node, and an endpoint sp<i>
  // whose listener has been and gone (sends to it are spooled).
  std::vector<std::unique_ptr<qiv::testing::Background>> listeners;
  const fs::path adapter = lab[0].home().parent_path() / "adapter-echo";
  fs::create_directories(adapter);
  qiv::testing::write_file(adapter / "run.sh", qiv::testing::qiv_binary() + " ready \"$1\" >/dev/null 2>&1 &\nexec cat\n");
  qiv::testing::write_file(adapter / "manifest.toml",
                           "[adapter]\nname = \"echo\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
                           "[session.self]\ncommand = \"sh " + (adapter / "run.sh").string() + " {id}\"\n");
  auto drain = [&](int i) {
    auto sp = qiv::testing::ready_listener(lab, i, "sp" + std::to_string(i));
    std::this_thread::sleep_for(5s);
  };
  for (int i = 0; i < kActive; ++i) {
    listeners.push_back(qiv::testing::ready_listener(lab, i, "l" + std::to_string(i)));
    drain(i);
    const std::string w = "w" + std::to_string(i);
    if (lab[i].qiv({"adapter", "add", adapter.string()}).exit_code != 0 ||
        lab[i].qiv({"endpoint", "run", "--adapter", "echo", "--id", w, "--start"}).exit_code != 0) {
      std::puts("FAIL: the hosted shell did not start");
      return 1;
    }
    for (int j = 0; j < kActive; ++j)
      if (j != i) (void)lab[i].qiv({"endpoint", "access", "allow", w, lab[j].id});
  }
  qiv::testing::within(60s, [&] {
    for (int i = 0; i < kActive; ++i)
      for (int j = 0; j < kActive; ++j)
        if (i != j && !qiv::testing::lists(lab, i, "w" + std::to_string(j), j)) return false;
    return true;
  });
  // Node 1's daemon again, under heaptrack, in the foreground of a process of the lab's.
  std::unique_ptr<qiv::testing::Background> profiled;
  if (const char* prefix = std::getenv("QIV_SOAK_HEAPTRACK"); prefix && *prefix) {
    (void)lab.stop(1);
    auto argv = lab[1].argv({"daemon", "run"}, {});
    auto at = std::find(argv.begin(), argv.end(), qiv::testing::qiv_binary());
    *at = (fs::path(qiv::testing::qiv_binary()).parent_path() / "qiv-dyn").string();
    argv.insert(at, {"heaptrack", "-o", prefix});
    profiled = std::make_unique<qiv::testing::Background>(argv, lab[1].home() / "heaptrack.out");
    qiv::testing::within(60s, [&] { return qiv::testing::contains(lab[1].qiv({"daemon", "status"}).out, "DAEMON: running"); });
  }
  // Traffic starts on a whole mesh: the first spooled sends are not to a node not yet met.
  qiv::testing::within(120s, [&] { return lab.whole(); });
  std::printf("# %d min, sample every %d s; nodes 0-%d active, n%d idle member, n%d alone\n", minutes, every_s,
              kActive - 1, kIdleMember, kAlone);
  std::puts("# t_s node role pid rss_anon_kib threads fds arena_b in_use_b mmapped_b free_b");

  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  std::atomic<bool> done{false};
  std::atomic<long> actions{0}, failures{0};
  std::vector<std::thread> traffic;
  for (int i = 0; i < kActive; ++i)
    traffic.emplace_back([&, i] {
      const int to = (i + 1) % kActive;
      const std::string at = "@" + lab[to].short_id();
      const fs::path small = lab[i].home() / "small.txt";
      qiv::testing::write_file(small, std::string(2000, 'x'));
      auto last_drain = Clock::now();
      for (long n = 0; !done; ++n) {
        const std::string tag = fmt::format("{}-{}", i, n);
        qiv::testing::RunResult r;
        switch (n % 8) {
          case 0: r = lab[i].qiv({"send", "l" + std::to_string(to) + at, "--from", "s" + std::to_string(i)}, "m" + tag); break;
          case 1: r = lab[i].qiv({"send", "sp" + std::to_string(to) + at, "--from", "s" + std::to_string(i)}, "q" + tag); break;
          case 2: r = lab[i].qiv({"subnet", "notify", "--target", "lab", "note " + tag}); break;
          case 3: r = lab[i].qiv({"send", "l" + std::to_string(to) + at, "--file", small.string(), "--as", "in/f" + tag}); break;
          case 4:
            r = lab[i].qiv({"send", "l" + std::to_string(to) + at, "--fetch", "in/f" + fmt::format("{}-{}", i, n - 1), "--as",
                            (lab[i].home() / "back.txt").string()});
            break;
          case 5: r = lab[i].qiv({"rc", "w" + std::to_string(to) + at}, "k" + tag + "\n\x02" "d"); break;
          case 6: r = lab[i].qiv({"endpoint", "list"}); break;
          case 7: r = lab[i].qiv({"daemon", "status"}); break;
        }
        ++actions;
        if (r.exit_code != 0) {
          if (failures++ < 20) line(fmt::format("# fail n{} step {}: {}", i, n % 8, r.err));
        }
        if (Clock::now() - last_drain > 10min) {
          drain(i);
          std::error_code ec;
          fs::remove_all(lab[to].home() / "transfers", ec);
          last_drain = Clock::now();
        }
        std::this_thread::sleep_for(3s);
      }
    });
  for (auto next = start; Clock::now() < end; next += std::chrono::seconds(every_s)) {
    std::this_thread::sleep_until(next);
    sample(lab, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()), false);
    line(fmt::format("# actions {} failures {}\n", actions.load(), failures.load()));
  }
  done = true;
  for (auto& t : traffic) t.join();
  sample(lab, "end", false);
  sample(lab, "trimmed", true);
  if (profiled) {
    (void)lab.stop(1);
    profiled->wait();
  }
  std::puts("# done");
  return 0;
}
