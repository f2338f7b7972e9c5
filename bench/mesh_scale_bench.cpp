// The mesh at scale, in a lab of network namespaces on one switch (tests/e2e/lab.h):
// for each size (3, 10, 25, 50 and 100 nodes unless QIV_MESH_SCALE_SIZES says other
// sizes, "3,10"), the nodes start on the default configuration, node 0 creates a subnet
// and every other node joins it with the code over local discovery; then one line per
// figure:
//   whole_<N>        seconds from the last join until every node lists every other
//                    connected (goal 30 s; bound 60 s, then the pairs still missing)
//   conns_<N>        connections per node against its connected peers, right after
//                    that wait and again after the idle spell (goal: equal, flat)
//   idle_cpu_<N>     CPU per node over an idle spell (QIV_MESH_SCALE_IDLE_S, 30 s), from
//                    the scheduler's count of each daemon and its brain: median and worst,
//                    and each daemon's own beside it,
//                    against the smallest size's median as the floor (goal: at most
//                    5 ms/s at 50 nodes, growing no faster than the number of peers)
//   rss_<N>          resident memory per node, median and worst, against the same floor
//                    (goal: at most 40 MiB at 50 nodes)
//   all_to_all_<N>   at 50 nodes (QIV_MESH_SCALE_ALL_TO_ALL names the size; 0: none),
//                    every node sends one message to a listener on every other node:
//                    how many arrived exactly once, were lost or came twice
//   rewhole_<N>      a fifth of the daemons killed -9 and started again on new ports:
//                    seconds until every restarted node lists every other connected
//                    (goal 10 s; bound 30 s), then until every node's view agrees, each
//                    on a connection to the new process; status read a few at a time
//   stop_<N>         the slowest `qiv daemon stop` and how many daemons were still
//                    running when theirs returned (goal: 2 s, none), beside the floor:
//                    the same number of `qiv --version` started at once the same way
// Needs root for the namespaces; skipped, and said so, otherwise. Never run by the tests.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.h"
#include "lab.h"

namespace {

using namespace std::chrono_literals;
using qiv::testing::Lab;
using qiv::testing::PeerView;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<int> sizes_from_env() {
  const char* e = std::getenv("QIV_MESH_SCALE_SIZES");
  std::string text = e && *e ? e : "3,10,25,50,100";
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (int n = std::atoi(part.c_str()); n >= 2) out.push_back(n);
  return out;
}

int int_from_env(const char* name, int fallback) {
  const char* e = std::getenv(name);
  return e && *e ? std::atoi(e) : fallback;
}

// CPU seconds a process and its reaped children have used, and its resident MiB.
struct Usage {
  double cpu = 0;
  double rss_mib = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    auto close = line.rfind(')');
    std::istringstream rest(close == std::string::npos ? "" : line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    // Fields from the state on: utime, stime, cutime, cstime are the 12th to 15th.
    if (f.size() > 14) {
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      u.cpu = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / tick;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) u.rss_mib = std::stod(line.substr(6)) / 1024.0;
  return u;
}

// CPU a live process has run, in seconds to the nanosecond (the scheduler's count over
// its threads): an idle spell's few milliseconds are far below a clock tick's 10 ms.
double cpu_exact(pid_t pid) {
  uint64_t ns = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    uint64_t run = 0;
    if (f >> run) ns += run;
  }
  return static_cast<double>(ns) / 1e9;
}

// The node's daemon among its processes (its brain is the other): the one run as
// `qiv daemon run`; 0 when none is.
pid_t daemon_of(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    if (args.size() >= 3 && args[2] == "run") return p;
  }
  return 0;
}

// Connections held and distinct peers connected, over every node.
std::pair<int, int> conns_and_peers(const std::vector<PeerView>& vs) {
  int conns = 0, peers = 0;
  for (const auto& v : vs) {
    peers += static_cast<int>(v.lines.size());
    for (const auto& [peer, n] : v.lines) conns += n;
  }
  return {conns, peers};
}

// Waits until the mesh is whole or `bound` has passed: the seconds it took, or a
// negative value with the missing pairs in `missing`.
double until_whole(const Lab& lab, std::chrono::seconds bound, size_t& missing) {
  const auto t0 = Clock::now();
  for (;;) {
    auto m = lab.missing();
    missing = m.size();
    if (m.empty()) return secs_since(t0);
    if (Clock::now() - t0 > bound) return -1;
    std::this_thread::sleep_for(200ms);
  }
}

// Status processes the whole-checks run at once: a handful, so the checker does not
// starve the daemons it measures.
constexpr int kStatusAtOnce = 4;

// The views of the nodes in `nodes`, in that order.
std::vector<PeerView> views_of(const Lab& lab, const std::vector<int>& nodes) {
  std::vector<PeerView> out(nodes.size());
  qiv::testing::each_parallel(static_cast<int>(nodes.size()), [&](int k) { out[k] = lab.peers(nodes[k]); },
                              kStatusAtOnce);
  return out;
}

// Lab::healed, with every node's view read a few at a time.
bool healed_lightly(const Lab& lab, const std::vector<int>& back, const std::vector<PeerView>& before) {
  std::vector<int> all(lab.size());
  for (int i = 0; i < lab.size(); ++i) all[i] = i;
  const auto vs = views_of(lab, all);
  for (int i = 0; i < lab.size(); ++i) {
    for (int j = 0; j < lab.size(); ++j)
      if (i != j && !vs[i].connected(lab[j].id)) return false;
    if (std::find(back.begin(), back.end(), i) != back.end()) continue;
    for (int r : back) {
      const std::string& id = lab[r].id;
      const auto old = before[i].conns.contains(id) ? before[i].conns.at(id) : std::set<std::string>{};
      bool fresh = false;
      for (const auto& c : vs[i].conns.contains(id) ? vs[i].conns.at(id) : std::set<std::string>{})
        fresh = fresh || !old.contains(c);
      if (!fresh) return false;
    }
  }
  return true;
}

// The one-minute load average, as `uptime` says it.
std::string load_now() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

struct Floor {
  int size = 0;
  double whole_s = 0, cpu_ms = 0, rss_mib = 0;
};

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void one_size(int n, int idle_s, int all_to_all, Floor& floor) {
  Lab lab(n);
  if (!lab.ok()) return print(fmt::format("mesh_scale {} nodes: skipped ({})", n, lab.why()));
  const auto formed_at = Clock::now();
  if (auto why = lab.form("lab"); !why.empty()) return print(fmt::format("mesh_scale {} nodes: not formed: {}", n, why));
  const double joins_s = secs_since(formed_at);
  const bool is_floor = floor.size == 0;

  size_t missing = 0;
  const double whole_s = until_whole(lab, 60s, missing);
  const int pairs = n * (n - 1);
  if (whole_s < 0)
    print(fmt::format("whole_{}: NOT whole 60 s after the last join: {} of {} node pairs missing (joins took {:.0f} s)",
                      n, missing, pairs, joins_s));
  else if (is_floor)
    print(fmt::format("whole_{}: {:.2f} s after the last join (the floor; joins took {:.0f} s)", n, whole_s, joins_s));
  else
    // The floor is often next to nothing (the last joiner connects as it joins): shown,
    // not divided by.
    print(fmt::format("whole_{}: {:.2f} s after the last join ({}-node floor {:.2f} s; goal 30 s: {}; joins took {:.0f} s)",
                      n, whole_s, floor.size, floor.whole_s, whole_s <= 30 ? "met" : "NOT MET", joins_s));

  auto [conns0, peers0] = conns_and_peers(lab.views());

  // The idle spell: every daemon's CPU and memory, from the same processes at both ends.
  std::vector<std::vector<pid_t>> pids(n);
  std::vector<double> cpu0(n, 0), daemon0(n, 0);
  for (int i = 0; i < n; ++i) {
    pids[i] = lab.daemon_pids(i);
    for (pid_t p : pids[i]) cpu0[i] += cpu_exact(p);
    if (pid_t d = daemon_of(pids[i])) daemon0[i] = cpu_exact(d);
  }
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const double spell = secs_since(idle_from);
  std::vector<double> cpu_ms, rss, daemon_ms;
  for (int i = 0; i < n; ++i) {
    Usage u;
    for (pid_t p : pids[i]) {
      u.cpu += cpu_exact(p);
      u.rss_mib += usage_of(p).rss_mib;
    }
    cpu_ms.push_back(1000.0 * (u.cpu - cpu0[i]) / spell);
    if (pid_t d = daemon_of(pids[i])) daemon_ms.push_back(1000.0 * (cpu_exact(d) - daemon0[i]) / spell);
    rss.push_back(u.rss_mib);
  }
  auto [conns1, peers1] = conns_and_peers(lab.views());
  print(fmt::format("conns_{}: {} connections for {} connected peers ({:.2f} per peer) then; {} for {} ({:.2f}) after "
                    "{} s idle (goal: 1.00, flat: {})",
                    n, conns0, peers0, peers0 ? double(conns0) / peers0 : 0.0, conns1, peers1,
                    peers1 ? double(conns1) / peers1 : 0.0, idle_s,
                    conns0 == peers0 && conns1 == conns0 && peers1 == pairs ? "met" : "NOT MET"));
  const double cpu_med = qiv::bench::median(cpu_ms), rss_med = qiv::bench::median(rss);
  const double cpu_max = *std::max_element(cpu_ms.begin(), cpu_ms.end());
  const double rss_max = *std::max_element(rss.begin(), rss.end());
  print(fmt::format("idle_cpu_{}: of which each node's daemon alone (without its brain): {}", n, [&] {
    std::string t;
    for (double d : daemon_ms) t += fmt::format("{}{:.2f}", t.empty() ? "" : ", ", d);
    return t + " ms/s";
  }()));
  if (is_floor) {
    floor = {n, whole_s, cpu_med, rss_med};
    print(fmt::format("idle_cpu_{}: {:.2f} ms/s per node (median; worst {:.2f}) over {:.0f} s (the floor)", n, cpu_med,
                      cpu_max, spell));
    print(fmt::format("rss_{}: {:.1f} MiB per node (median; worst {:.1f}) (the floor)", n, rss_med, rss_max));
  } else {
    // Per node, the work that grows with the mesh is per peer: growing no faster than the
    // peers is growing linearly.
    const double peer_growth = double(n - 1) / double(floor.size - 1);
    const double cpu_growth = floor.cpu_ms > 0 ? cpu_med / floor.cpu_ms : 0;
    const bool cpu_ok = cpu_growth <= peer_growth && (n < 50 || cpu_med <= 5.0);
    print(fmt::format("idle_cpu_{}: {:.2f} ms/s per node (median; worst {:.2f}) over {:.0f} s, {:.1f}x the {}-node floor "
                      "for {:.1f}x the peers (goal: no faster than the peers{}: {})",
                      n, cpu_med, cpu_max, spell, cpu_growth, floor.size, peer_growth,
                      n >= 50 ? ", at most 5 ms/s" : "", cpu_ok ? "met" : "NOT MET"));
    print(fmt::format("rss_{}: {:.1f} MiB per node (median; worst {:.1f}), {:.2f}x the {}-node floor (goal{}: {})", n,
                      rss_med, rss_max, floor.rss_mib > 0 ? rss_med / floor.rss_mib : 0.0, floor.size,
                      n >= 50 ? ": at most 40 MiB" : ": near the floor",
                      (n >= 50 ? rss_max <= 40 : rss_med <= 2 * floor.rss_mib) ? "met" : "NOT MET"));
  }

  if (n == all_to_all) {
    // A listener on every node, known everywhere, then one message from every node to
    // every other.
    std::vector<std::unique_ptr<qiv::testing::Background>> listeners;
    for (int i = 0; i < n; ++i) listeners.push_back(lab[i].bg({"ready", "a" + std::to_string(i)}, "a" + std::to_string(i)));
    const auto listed_from = Clock::now();
    std::atomic<int> unlisted{0};
    qiv::testing::each_parallel(n, [&](int at) {
      bool all = qiv::testing::within(60s, [&] {
        const std::string view = lab[at].qiv({"endpoint", "list"}).out;
        for (int on = 0; on < n; ++on)
          if (on != at && view.find("  a" + std::to_string(on) + "  ") == std::string::npos) return false;
        return true;
      });
      if (!all) ++unlisted;
    });
    const double listed_s = secs_since(listed_from);
    std::atomic<int> failed{0};
    qiv::testing::each_parallel(n, [&](int s) {
      for (int to = 0; to < n; ++to)
        if (to != s && lab[s].qiv({"send", "a" + std::to_string(to) + "@" + lab[to].short_id(), "--from", "s"},
                                  fmt::format("m{}-{}", s, to))
                               .exit_code != 0)
          ++failed;
    });
    const int sent = n * (n - 1) - failed;
    std::map<std::string, int> seen;
    auto count = [&] {
      seen.clear();
      static const std::regex body(">(m[0-9]+-[0-9]+)</EVENT>");
      for (const auto& l : listeners) {
        const std::string text = l->text();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), body); it != std::sregex_iterator(); ++it)
          ++seen[(*it)[1]];
      }
      return static_cast<int>(seen.size()) >= sent;
    };
    qiv::testing::within(30s, count);
    int once = 0, twice = 0;
    for (const auto& [b, k] : seen) (k == 1 ? once : twice) += 1;
    print(fmt::format("all_to_all_{}: {} messages, {} taken by a send, {} arrived exactly once, {} more than once, {} "
                      "taken but lost ({} of {} nodes listed every listener within {:.0f} s) (goal: all exactly once: {})",
                      n, n * (n - 1), sent, once, twice, std::max(0, sent - once - twice), n - unlisted, n, listed_s,
                      once == n * (n - 1) ? "met" : "NOT MET"));
  }

  // A fifth of the daemons killed -9 and started again: new ports.
  std::vector<int> victims;
  for (int i = n - 1; i > 0 && static_cast<int>(victims.size()) < std::max(1, n / 5); i -= 5) victims.push_back(i);
  const auto before = lab.views();
  qiv::testing::each_parallel(static_cast<int>(victims.size()), [&](int k) { lab.kill9(victims[k]); });
  std::atomic<int> not_started{0};
  qiv::testing::each_parallel(static_cast<int>(victims.size()), [&](int k) {
    if (lab.start(victims[k]).exit_code != 0) ++not_started;
  });
  // Whole on connections to the new processes: one to a killed process may still be listed.
  // Only the restarted nodes are polled until each lists every other node (all their
  // connections are new, and the pairs among the others were never cut); then every
  // node's view confirms it, as `healed` reads it. Few status processes at a time, so
  // the figure is the mesh's and not the checker's.
  const auto back_at = Clock::now();
  double seen_s = -1;
  // At the goal's time, the pairs a restarted node does not list yet: with another
  // restarted node (each knew the other's old port) or with one that stayed up.
  std::string at_goal;
  const bool back = qiv::testing::within(30s, [&] {
    if (seen_s < 0) {
      auto vs = views_of(lab, victims);
      int among = 0, with_up = 0;
      for (size_t k = 0; k < victims.size(); ++k)
        for (int j = 0; j < n; ++j)
          if (j != victims[k] && !vs[k].connected(lab[j].id))
            ++(std::find(victims.begin(), victims.end(), j) != victims.end() ? among : with_up);
      if (at_goal.empty() && secs_since(back_at) >= 10)
        at_goal = fmt::format("; at 10 s, {} pairs among restarted nodes and {} with nodes that stayed up unlisted",
                              among, with_up);
      if (among + with_up > 0) return false;
      seen_s = secs_since(back_at);
    }
    return healed_lightly(lab, victims, before);
  });
  const double rewhole_s = secs_since(back_at);
  missing = lab.missing().size();
  if (!back)
    print(fmt::format("rewhole_{}: NOT whole on fresh connections 30 s after {} of {} daemons were killed -9 and started "
                      "again ({} of {} node pairs not even listed; the restarted nodes {}){} (goal 10 s: NOT MET){}",
                      n, victims.size(), n, missing, pairs,
                      seen_s < 0 ? "did not list every node" : fmt::format("listed every node at {:.2f} s", seen_s),
                      not_started ? fmt::format(", {} did not start", not_started.load()) : "", at_goal));
  else
    print(fmt::format("rewhole_{}: {:.2f} s after {} of {} daemons were killed -9 and started again, every view "
                      "agreeing at {:.2f} s (goal 10 s: {}; load {}){}",
                      n, seen_s, victims.size(), n, rewhole_s, seen_s <= 10 ? "met" : "NOT MET", load_now(), at_goal));

  // The floor: what starting a command in each node's namespace costs with n at once (a
  // command that asks the daemon nothing), measured just before the stops.
  std::vector<double> floor_ms(n, 0);
  qiv::testing::each_parallel(n, [&](int i) {
    const auto t0 = Clock::now();
    (void)lab[i].qiv({"--version"});
    floor_ms[i] = 1000 * secs_since(t0);
  });
  const std::string floor_load = load_now();
  // Every daemon stopped at once, each `daemon stop` timed.
  std::vector<double> stop_ms(n, 0);
  std::atomic<int> left{0};
  qiv::testing::each_parallel(n, [&](int i) {
    const auto t0 = Clock::now();
    (void)lab.stop(i);
    stop_ms[i] = 1000 * secs_since(t0);
    if (!lab.daemon_pids(i).empty()) ++left;
  });
  const double slowest = *std::max_element(stop_ms.begin(), stop_ms.end());
  print(fmt::format("stop_{}: slowest `daemon stop` {:.0f} ms (median {:.0f}); {} of {} daemons still running when it "
                    "returned (goal: 2 s, none: {}); floor, {} `qiv --version` at once the same way: slowest {:.0f} ms "
                    "(median {:.0f}; load {})",
                    n, slowest, qiv::bench::median(stop_ms), left.load(), n, slowest <= 2000 && left == 0 ? "met" : "NOT MET",
                    n, *std::max_element(floor_ms.begin(), floor_ms.end()), qiv::bench::median(floor_ms), floor_load));
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    print("mesh_scale: skipped (network namespaces need root)");
    return 0;
  }
  const int idle_s = int_from_env("QIV_MESH_SCALE_IDLE_S", 30);
  const int all_to_all = int_from_env("QIV_MESH_SCALE_ALL_TO_ALL", 50);
  Floor floor;
  for (int n : sizes_from_env()) one_size(n, idle_s, all_to_all, floor);
  return 0;
}
