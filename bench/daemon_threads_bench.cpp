// Threads of a running daemon under peer load: a real `qiv daemon` on a loopback home
// with a subnet, then 1,000 member connections and 10 streams on each (10,000), the
// daemon's thread count sampled throughout from /proc. The figure to hold: the peak
// stays near the idle count whatever the number of peers and streams.
//
// The connections come from DIALERS nodes, each on an address of its own in 127/8 (all
// of it is this machine), and each passes the seed-proof gate with the subnet's seed as
// a member would: the daemon admits at most a few handshakes at once from one address
// and only members stay connected, so one address, or a stranger, could not hold 1,000.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "net/endpoint.h"
#include "net/peer_quic.h"
#include "net/seedgate.h"
#include "net/seedgate_store.h"
#include "store/subnet.h"
#include "testutil.h"

namespace {

using namespace qiv;
using namespace qiv::endpoint;
using namespace std::chrono_literals;

constexpr int CONNECTIONS = 1000;
constexpr int STREAMS_PER_CONNECTION = 10;
constexpr int DIALERS = 16;           // source addresses 127.0.0.2 … 127.0.0.17
constexpr int AT_ONCE_PER_DIALER = 3;  // under the daemon's per-address and total caps

int threads_of(int pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The process's threads by name, most first: "qiv-broker-net 8, qiv-peer-ep 1, …".
std::string thread_names(int pid) {
  std::map<std::string, int> by;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      ++by[name];
    }
    ::closedir(d);
  }
  std::vector<std::pair<int, std::string>> v;
  for (auto& [name, n] : by) v.emplace_back(-n, name);
  std::sort(v.begin(), v.end());
  std::string out;
  for (auto& [n, name] : v) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, -n);
  return out;
}

void BM_DaemonThreadsWith1000ConnectionsAnd10000Streams(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempHome home;
    if (home.run_qiv({"subnet", "create", "lab"}).exit_code != 0) return state.SkipWithError("subnet create failed");
    auto started = home.run_qiv({"daemon", "start"});
    std::smatch m;
    if (!std::regex_search(started.err, m, std::regex(R"(pid (\d+))"))) return state.SkipWithError("no daemon pid");
    const int pid = std::stoi(m[1]);
    auto status = home.run_qiv({"daemon", "status"});
    std::smatch node, port;
    if (!std::regex_search(status.out, node, std::regex(R"(node ([0-9a-f]{64}))")) ||
        !std::regex_search(status.out, port, std::regex(R"(127\.0\.0\.1:(\d+))")))
      return state.SkipWithError("no node address in daemon status");
    auto addr = endpoint_id_from_hex(node[1].str());
    if (!addr) return state.SkipWithError("bad node id");
    addr->addrs = {TransportAddr{TransportAddr::Kind::Ip, "127.0.0.1:" + port[1].str()}};
    // The subnet's seed, as the home holds it: the dialers prove it like members.
    ::setenv("QIV_HOME", home.path().c_str(), 1);
    const auto keys = seedproofx::keys_from_store(subnet::SubnetStore::load());
    if (keys.empty()) return state.SkipWithError("no subnet in the home");
    const seedproofx::GateHooks hooks;  // empty roster and seeds: a member with nothing to add
    // Streams that have not yet said what they are for (no whole first line), or that
    // said it (a line no service claims, so the dispatcher finishes with each at once).
    const std::string first_bytes = state.range(0) ? "{}\n" : "x";

    std::this_thread::sleep_for(500ms);
    const int idle = threads_of(pid);
    std::atomic<int> peak{idle};
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
      while (!stop) {
        int n = threads_of(pid);
        for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
        }
        std::this_thread::sleep_for(5ms);
      }
    });

    std::vector<Endpoint> dialers;
    for (int i = 0; i < DIALERS; ++i) {
      auto ep = endpoint::bind(identity::generate_secret(), RelayChoice{RelayChoice::Kind::Disabled, {}}, true,
                               {std::string(ALPN_NET)}, BindMode{BIND_ADDR, 0, fmt::format("127.0.0.{}:0", 2 + i)});
      if (!ep) {
        stop = true;
        sampler.join();
        return state.SkipWithError(ep.error().message().c_str());
      }
      dialers.push_back(std::move(*ep));
    }
    // Each worker dials, proves and opens its streams, then the next; a refused attempt
    // (the daemon was busy) is tried again.
    std::mutex mu;
    std::vector<Connection> conns;
    std::vector<Stream> streams;
    std::atomic<int> next{0}, refused{0};
    std::string first_error;
    std::vector<std::thread> workers;
    for (int w = 0; w < DIALERS * AT_ONCE_PER_DIALER; ++w)
      workers.emplace_back([&, ep = dialers[static_cast<size_t>(w % DIALERS)]] {
        for (int i = next++; i < CONNECTIONS;) {
          auto deadline = Clock::now() + 20s;
          auto c = endpoint::connect(ep, *addr, deadline);
          bool ok = false;
          std::vector<Stream> mine;
          if (c) {
            auto admitted = peerquic::run_gate(ep, *c, seedproofx::SeedProofRole::Dialer, keys, &hooks, deadline);
            ok = admitted && !admitted->empty() && !c->is_closed();
            for (int k = 0; ok && k < STREAMS_PER_CONNECTION; ++k) {
              auto s = c->open_bi(deadline);
              // The daemon learns of a stream with its first byte.
              if (!s || !s->write(first_bytes, deadline)) {
                ok = false;
                break;
              }
              mine.push_back(std::move(*s));
            }
          }
          std::lock_guard l(mu);
          if (!ok) {
            ++refused;
            if (first_error.empty()) first_error = c ? "refused at the gate or closed" : c.error().message();
            if (refused > 20 * CONNECTIONS) return;  // the daemon refuses for good
            continue;
          }
          conns.push_back(*c);
          for (auto& s : mine) streams.push_back(std::move(s));
          i = next++;
        }
      });
    for (auto& t : workers) t.join();
    std::this_thread::sleep_for(3s);
    int open_after = 0;
    for (auto& c : conns) open_after += c.is_closed() ? 0 : 1;
    const int loaded = threads_of(pid);
    const std::string names = thread_names(pid);
    stop = true;
    sampler.join();
    state.counters["threads_idle"] = idle;
    state.counters["threads_peak"] = peak.load();
    state.counters["threads_loaded"] = loaded;
    state.counters["connections_made"] = static_cast<double>(conns.size());
    state.counters["connections_open_after_3s"] = open_after;
    state.counters["streams_opened"] = static_cast<double>(streams.size());
    state.counters["attempts_refused"] = refused.load();
    state.SetLabel("loaded: " + names + (first_error.empty() ? "" : "; first refusal: " + first_error));
    fmt::print("FIGURE daemon threads with {} connections from {} nodes and {} streams held ({}): idle {}, loaded {}, "
               "peak {} (floor: the idle count; goal: bounded, peak near idle) {}\n  threads loaded: {}\n",
               open_after, DIALERS, streams.size(),
               state.range(0) ? "each sent a whole first line" : "none sent a whole first line yet", idle, loaded,
               peak.load(), peak.load() <= 2 * idle ? "met" : "NOT MET", names);
    std::fflush(stdout);
    streams.clear();
    conns.clear();
    dialers.clear();
    (void)home.run_qiv({"daemon", "stop"});
  }
}
BENCHMARK(BM_DaemonThreadsWith1000ConnectionsAnd10000Streams)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
