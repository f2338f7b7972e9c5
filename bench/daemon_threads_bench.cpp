// Threads of a running daemon under peer load: a real `qiv daemon` on a loopback home,
// then 1,000 connections from one other node at once and 10 streams on each (10,000),
// the daemon's thread count sampled throughout from /proc. The figure to hold: the peak
// stays near the idle count whatever the number of peers and streams.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "net/endpoint.h"
#include "testutil.h"

namespace {

using namespace qiv;
using namespace qiv::endpoint;
using namespace std::chrono_literals;

int threads_of(int pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

void BM_DaemonThreadsWith1000ConnectionsAnd10000Streams(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempHome home;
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

    auto ep = endpoint::bind(identity::generate_secret(), RelayChoice{RelayChoice::Kind::Disabled, {}}, true,
                             {std::string(ALPN_NET)}, BindMode{BIND_LOOPBACK, 0});
    if (!ep) return state.SkipWithError("bind failed");
    constexpr int N = 1000;
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::vector<Connection> conns;
    for (int i = 0; i < N; ++i)
      connect_alpn_async(
          *ep, *addr, ALPN_NET,
          [&](std::expected<Connection, EndpointError> c) {
            std::lock_guard l(mu);
            if (c) conns.push_back(*c);
            ++done;
            cv.notify_all();
          },
          Clock::now() + 60s);
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return done == N; });
    }
    // Ten streams on each, each with its first byte so the daemon learns of it.
    std::vector<Stream> streams;
    for (auto& c : conns)
      for (int i = 0; i < 10 && !c.is_closed(); ++i)
        if (auto s = c.open_bi(Clock::now() + 2s)) {
          (void)s->write("x", Clock::now() + 2s);
          streams.push_back(std::move(*s));
        }
    std::this_thread::sleep_for(3s);
    int open_after = 0;
    for (auto& c : conns) open_after += c.is_closed() ? 0 : 1;
    const int loaded = threads_of(pid);
    stop = true;
    sampler.join();
    state.counters["threads_idle"] = idle;
    state.counters["threads_peak"] = peak.load();
    state.counters["threads_loaded"] = loaded;
    state.counters["connections_made"] = static_cast<double>(conns.size());
    state.counters["connections_open_after_3s"] = open_after;
    state.counters["streams_opened"] = static_cast<double>(streams.size());
    streams.clear();
    conns.clear();
    (void)home.run_qiv({"daemon", "stop"});
  }
}
BENCHMARK(BM_DaemonThreadsWith1000ConnectionsAnd10000Streams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
