// Cross-node message latency: a message from a sender on node A to a listener on node B
// (two daemons in this process, their network hosts on loopback), from the send call to
// the listener's receipt, against the floor of the same listener fed on its own node.
// Two senders: this process through A's broker, and one `qiv send bob@B` process per
// message (the agent's way), each set against its own floor (`qiv send bob` on B).
// Counters: p50_ms and p99_ms per message, and messages per second (items_per_second).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
#include "net/subreg_records.h"
#include "store/info.h"
#include "store/nodeid.h"
#include "store/peeraddrs.h"

extern char** environ;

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
    // What a `qiv send bob@B` on A resolves against: A's copy of the registry lists bob
    // on B, and B's address is kept as pairing would have kept it.
    fs::create_directories(a.home / "identity" / "registry");
    std::ofstream(a.home / "identity" / "registry" / "home.json")
        << R"({"by_id":{"bob":[{"node":")" << to.node << R"(","status":"Active","epoch":1}]}})";
    peeraddrs::PeerAddrStore kept;
    kept.merge(to.node, to.addr);
    (void)kept.save_at(a.home / "identity" / "peer-addrs.json");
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
  // The framework runs this function several times: an op id used again would be taken
  // for a retry of one already delivered, acknowledged and never printed.
  static uint64_t n = 0;
  const std::string socket = p.a.socket();
  for (auto _ : state) {
    const std::string op = "bench:" + std::to_string(::getpid()) + ":" + std::to_string(++n);
    auto t0 = Clock::now();
    auto got = std::async(std::launch::async, [&] {
      bool ok = p.take();
      return std::pair{ok, Clock::now()};
    });
    auto outcome = wansend::send_message([&] { return brain::BrainClient::connect_bounded(socket, 1, 10s); }, p.to,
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

// What a send pays before its message moves: A's broker dials B afresh (QUIC handshake
// and the seed-proof exchange), as every send does today.
void BM_CrossNodeDialOnly(benchmark::State& state) {
  auto& p = pair();
  std::vector<double> ms;
  for (auto _ : state) {
    auto client = brain::BrainClient::connect_bounded(p.a.socket(), 1, 10s);
    if (!client) {
      state.SkipWithError("broker connect failed");
      break;
    }
    auto t0 = Clock::now();
    auto dialed = client->net_dial(p.to.addr, std::nullopt);
    if (!dialed) {
      state.SkipWithError(dialed.error().message.c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_CrossNodeDialOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// One qiv process on `home` with `args`, the body on its standard input; its exit status.
int run_qiv(const fs::path& home, const std::vector<std::string>& args, const std::string& body) {
  std::vector<std::string> words{QIV_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"QIV_HOME=" + home.string()};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 9) != "QIV_HOME=") env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, null, 1);
  posix_spawn_file_actions_adddup2(&fa, null, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(null);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  (void)!::write(in[1], body.data(), body.size());
  ::close(in[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A sender process per message, and the time until B's listener has the message.
void process_sends(benchmark::State& state, const fs::path& home, const std::string& target) {
  auto& p = pair();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = std::async(std::launch::async, [&] {
      bool ok = p.take();
      return std::pair{ok, Clock::now()};
    });
    int rc = run_qiv(home, {"send", target, "--from", "alice"}, "ping");
    auto [ok, at] = got.get();
    if (rc != 0) {
      state.SkipWithError("qiv send failed");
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

// The floor of the process sender: `qiv send bob` on B itself.
void BM_LocalProcessSendToListener(benchmark::State& state) { process_sends(state, pair().b.home, "bob"); }
BENCHMARK(BM_LocalProcessSendToListener)->UseRealTime()->Unit(benchmark::kMillisecond);

// `qiv send bob@B` on A, a process per message, across the mesh.
void BM_CrossNodeProcessSendToListener(benchmark::State& state) {
  auto& p = pair();
  process_sends(state, p.a.home, "bob@" + subnet_registry::short_node_id(p.to.node));
}
BENCHMARK(BM_CrossNodeProcessSendToListener)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
