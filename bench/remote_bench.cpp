// Cross-node message latency: a message from a sender on node A to a listener on node B
// (two daemons in this process, their network hosts on loopback), from the send call to
// the listener's receipt, against the floor of the same listener fed on its own node.
// Counters: p50_ms and p99_ms per message, and messages per second (items_per_second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "daemon/daemon_run.h"
#include "daemon/seedmap.h"
#include "daemon/transport_names.h"
#include "msg/listener.h"
#include "msg/send.h"
#include "net/endpoint.h"
#include "proto/keys.h"
#include "qiv/wansend.h"
#include "store/info.h"
#include "store/nodeid.h"

namespace {

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<std::string> read_all(endpoint::Stream& s, endpoint::Deadline d) {
  std::string out;
  for (;;) {
    auto chunk = s.read(4096, d);
    if (!chunk) return std::nullopt;
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

nethost::ConnGate token_gate() {
  return [](endpoint::Connection& c, nethost::SeedProofRole role, const Json&,
            endpoint::Deadline d) -> std::optional<nethost::SubnetSet> {
    if (role == nethost::SeedProofRole::Dialer) {
      auto s = c.open_bi(d);
      if (!s || !s->write("seed", d) || !s->finish() || read_all(*s, d) != "ok") return std::nullopt;
      return nethost::SubnetSet{"home"};
    }
    auto s = c.accept_bi(d);
    if (!s) return std::nullopt;
    bool ok = read_all(*s, d) == "seed";
    (void)s->write(ok ? "ok" : "no", d);
    (void)s->finish();
    if (!ok) return std::nullopt;
    return nethost::SubnetSet{"home"};
  };
}

struct Node {
  fs::path home;
  std::future<IoResult<>> done;
  explicit Node(const std::string& tag) {
    home = fs::temp_directory_path() / ("qiv-remote-bench-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(home);
    daemon::ForegroundOptions options;
    options.net = daemon::NetOptions{endpoint::BindMode{endpoint::BIND_LOOPBACK, 0}, true, token_gate(), {}, {}, {}, {}};
    done = std::async(std::launch::async, [h = home, o = std::move(options)]() mutable {
      return daemon::run_foreground(h, std::move(o));
    });
    for (int i = 0; i < 4000 && !seedmap::ping(daemon::seed_socket_name(home.string())); ++i)
      std::this_thread::sleep_for(5ms);
  }
  ~Node() {
    (void)seedmap::stop(daemon::seed_socket_name(home.string()));
    (void)done.get();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::string socket() const { return daemon::broker_socket_name(home.string()); }
};

struct Pair {
  Node b{"b"}, a{"a"};
  wansend::Resolved to;
  std::optional<msg::MsgListener> listener;
  Pair() {
    ::setenv("QIV_HOME", b.home.c_str(), 1);
    fs::create_directories(b.home / "ulkery" / "bob");
    (void)info::write_info(b.home / "ulkery" / "bob", info::InfoJson::make("bob", "0", 1, "s", "live_agent"));
    auto l = msg::MsgListener::bind_in("bob", b.home / "ulkery", 5);
    if (l) listener.emplace(std::move(*l));
    auto c = brain::BrainClient::connect(b.socket(), 1);
    auto st = c->net_status();
    to = wansend::Resolved{"bob", *st->node_id_hex, st->addr};
  }
  // Waits for one delivery and acknowledges it.
  bool take() {
    for (int i = 0; i < 4000; ++i) {
      auto in = listener->recv_poll();
      if (!in) continue;
      (void)in->ack();
      return true;
    }
    return false;
  }
};

Pair& pair() {
  static Pair* p = new Pair();  // lives for the process: daemons are not restarted per run
  return *p;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(ms.size()));
}

// The floor: the same listener, fed on its own node.
void BM_LocalSendToListener(benchmark::State& state) {
  auto& p = pair();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sent = std::async(std::launch::async, [&] { return msg::send_live("bob", "alice", "ping", p.b.home / "ulkery"); });
    if (!p.take()) state.SkipWithError("no delivery");
    (void)sent.get();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_LocalSendToListener)->UseRealTime()->Unit(benchmark::kMillisecond);

// In-process sender on A through A's broker, across the mesh, to B's listener.
void BM_CrossNodeSendToListener(benchmark::State& state) {
  auto& p = pair();
  std::vector<double> ms;
  uint64_t n = 0;
  const std::string socket = p.a.socket();
  for (auto _ : state) {
    const std::string op = "bench:" + std::to_string(::getpid()) + ":" + std::to_string(++n);
    auto t0 = Clock::now();
    auto got = std::async(std::launch::async, [&] {
      bool ok = p.take();
      return std::pair{ok, Clock::now()};
    });
    auto outcome = wansend::send_message([&] { return brain::BrainClient::connect_pumped(socket, 1, 10s); }, p.to,
                                         "alice", "ping", op);
    auto [ok, at] = got.get();
    if (auto* f = std::get_if<wansend::sent::Failed>(&outcome)) {
      state.SkipWithError(f->error.c_str());
      break;
    }
    if (!ok) {
      state.SkipWithError("no delivery");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_CrossNodeSendToListener)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
