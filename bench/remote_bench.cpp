// Cross-node message latency between two machines: two daemons of the real binary in two
// network namespaces joined by a veth pair, members of one subnet. A message from a
// sender on node A to a listener on node B, from the send to the listener's receipt,
// against the floor of the same listener fed on its own node, in the same run.
// Two senders: this process through A's broker, and one `qiv send bob@B` process per
// message (the agent's way), each set against its own floor (in-process delivery on B,
// `qiv send bob` on B). A sender on A runs on a thread inside A's namespace (its
// processes start there too); the listener and the floors run inside B's.
// Counters: p50_ms and p99_ms per message, and messages per second (items_per_second);
// at the end one line per sender sets its cross-node p50 against its local floor and the
// goal (at most 5 ms above it). A process sender runs 40 messages, so its p50 is steady.
// Namespaces need root: without it every benchmark is skipped with the reason.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/local/transport_names.h"
#include "mesh_util.h"
#include "msg/listener.h"
#include "msg/send.h"
#include "net/subreg_records.h"
#include "paired_stores.h"
#include "proto/keys.h"
#include "qiv/send/wansend.h"
#include "store/info.h"
#include "store/nodeid.h"

extern char** environ;

namespace {

using namespace qiv;
namespace qt = qiv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qt::contains;

constexpr uint16_t kPort = 47200;

// Moves the calling thread into a named network namespace.
bool enter_netns(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// A thread inside a namespace that runs the jobs handed to it, one at a time.
class NsThread {
 public:
  explicit NsThread(const std::string& ns) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, ns, p = std::move(entered)]() mutable {
      p.set_value(enter_netns(ns));
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock l(mu_);
          cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
    ok_ = f.get();
  }
  ~NsThread() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool ok() const { return ok_; }
  template <class F>
  auto post(F f) -> std::future<decltype(f())> {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    {
      std::lock_guard l(mu_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_all();
    return fut;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool ok_ = false;
  std::thread thread_;
};

std::string node_key_of(const fs::path& home) {
  auto key = nodeid::load_or_create_at(home / "identity" / "node.key");
  return key ? identity::pubkey_hex(identity::public_key(*key)) : std::string();
}

std::string dial_json(const std::string& node, const std::string& ip) {
  return R"({"id":")" + node + R"(","addrs":[{"Ip":")" + ip + ":" + std::to_string(kPort) + R"("}]})";
}

// The two machines, their daemons, bob's listener on B and the thread that acts on A.
// Built once for the process; `why` says what stopped it when it is not ready.
struct Mesh {
  // The homes outlive the machines, which stop their daemons first.
  qt::TempHome home_a, home_b;
  std::optional<qt::TwoMachines> machines;
  qt::Node a, b;
  std::string node_a, node_b;
  wansend::Resolved to;
  std::optional<msg::MsgListener> listener;
  std::optional<NsThread> on_a;
  std::string why;

  Mesh() {
    if (::geteuid() != 0) {
      why = "skipped: two network namespaces need root";
      return;
    }
    machines.emplace(7);
    if (!machines->ok()) {
      why = "skipped: cannot create network namespaces here";
      return;
    }
    node_a = node_key_of(home_a.path());
    node_b = node_key_of(home_b.path());
    const std::string addr_a = dial_json(node_a, machines->address(0)), addr_b = dial_json(node_b, machines->address(1));
    qt::write_paired_stores("lab", {{home_a.path(), node_a, addr_a, "alpha"}, {home_b.path(), node_b, addr_b, "beta"}});
    const std::string daemon_json = R"({"bind_port":)" + std::to_string(kPort) + "}";
    a = machines->node(0, home_a, daemon_json);
    b = machines->node(1, home_b, daemon_json);
    for (auto* n : {&a, &b})
      if (n->run({"daemon", "start"}).exit_code != 0) {
        why = "a daemon did not start: " + n->log();
        return;
      }
    // This thread (the benchmarks') is B's machine; the sender's thread is A's.
    if (!enter_netns(machines->ns(1))) {
      why = "cannot enter B's namespace";
      return;
    }
    on_a.emplace(machines->ns(0));
    if (!on_a->ok()) {
      why = "cannot enter A's namespace";
      return;
    }
    const fs::path ulkery = home_b.path() / "ulkery";
    fs::create_directories(ulkery / "bob");
    (void)info::write_info(ulkery / "bob", info::InfoJson::make("bob", "0", 1, "s", "live_agent"));
    auto l = msg::MsgListener::bind_in("bob", ulkery, 5);
    if (!l) {
      why = "bob's listener: " + l.error();
      return;
    }
    listener.emplace(std::move(*l));
    to = wansend::Resolved{"bob", node_b, Json::parse(addr_b)};
    // A resolves `bob@B` from what B advertised, and holds its connection to B.
    const bool seen = qt::eventually(
        [&] {
          return contains(a.run({"endpoint", "list"}).out, "  bob  ") &&
                 contains(a.run({"daemon", "status"}).out, "PEER " + node_b + " conn ");
        },
        30s);
    if (!seen) why = "A never listed bob on B: " + a.log() + b.log();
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

// Made at the first benchmark and kept for all (the daemons are not restarted per run);
// dropped at the end, which stops the daemons and removes the namespaces.
std::unique_ptr<Mesh>& mesh_slot() {
  static std::unique_ptr<Mesh> m;
  return m;
}

Mesh& mesh() {
  auto& m = mesh_slot();
  if (!m) m = std::make_unique<Mesh>();
  return *m;
}

bool ready(benchmark::State& state) {
  auto& m = mesh();
  if (m.why.empty()) return true;
  state.SkipWithError(m.why.c_str());
  return false;
}

// The p50 of each benchmark's last run, for the summary lines.
std::map<std::string, double>& p50s() {
  static std::map<std::string, double> m;
  return m;
}

void report(benchmark::State& state, std::vector<double>& ms, const std::string& name) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(ms.size()));
  p50s()[name] = p50;
}

// One line per sender: its cross-node p50 against the same sender's local floor from this
// run, and the goal of at most 5 ms above it.
void print_summary() {
  constexpr double kGoalMs = 5.0;
  auto find = [](std::string_view key) -> std::optional<double> {
    for (const auto& [name, v] : p50s())
      if (name == key) return v;
    return std::nullopt;
  };
  const struct {
    const char* label;
    const char* cross;
    const char* local;
  } rows[] = {{"in-process sender", "BM_CrossNodeSendToListener", "BM_LocalSendToListener"},
              {"qiv send process per message", "BM_CrossNodeProcessSendToListener", "BM_LocalProcessSendToListener"}};
  double load[3] = {};
  const int got = ::getloadavg(load, 3);
  for (const auto& r : rows) {
    auto cross = find(r.cross), local = find(r.local);
    if (!cross || !local) continue;
    const double over = *cross - *local;
    std::printf("cross-node send->envelope, %s: p50 %.2f ms = local floor p50 %.2f ms + %.2f ms (goal <= +%.0f ms: %s)",
                r.label, *cross, *local, over, kGoalMs, over <= kGoalMs ? "met" : "not met");
    if (got == 3) std::printf("; load %.2f %.2f %.2f", load[0], load[1], load[2]);
    std::printf("\n");
  }
}

// The floor of the in-process sender: the same listener, fed on its own node.
void BM_LocalSendToListener(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sent = std::async(std::launch::async,
                           [&] { return msg::send_live("bob", "alice", "ping", m.home_b.path() / "ulkery"); });
    if (!m.take()) state.SkipWithError("no delivery");
    (void)sent.get();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms, "BM_LocalSendToListener");
}
BENCHMARK(BM_LocalSendToListener)->UseRealTime()->Unit(benchmark::kMillisecond);

// In-process sender on A through A's broker, across the veth pair, to B's listener.
void BM_CrossNodeSendToListener(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  std::vector<double> ms;
  // The framework runs this function several times: an op id used again would be taken
  // for a retry of one already delivered, acknowledged and never printed.
  static uint64_t n = 0;
  const std::string socket = daemon::broker_socket_name(m.home_a.path().string());
  auto connect = [&] { return brain::BrainClient::connect_bounded(socket, 1, 10s); };
  // A sender that stays up keeps its broker connection, made on A.
  auto client = m.on_a->post(connect).get();
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string op = "bench:" + std::to_string(::getpid()) + ":" + std::to_string(++n);
    auto t0 = Clock::now();
    auto outcome = m.on_a->post([&] {
      return wansend::send_message(*client, connect, m.to, "alice", "ping", op);
    });
    bool ok = m.take();
    auto at = Clock::now();
    auto sent = outcome.get();
    if (auto* f = std::get_if<wansend::sent::Failed>(&sent)) {
      state.SkipWithError(f->error.c_str());
      break;
    }
    if (!ok) {
      state.SkipWithError("no delivery");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  report(state, ms, "BM_CrossNodeSendToListener");
}
BENCHMARK(BM_CrossNodeSendToListener)->UseRealTime()->Unit(benchmark::kMillisecond);

// One qiv process on `home` with `args`, the body on its standard input; its exit
// status. The child starts in the calling thread's namespace.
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

// A sender process per message (started by `start`, which gives its exit status), and
// the time until B's listener has the message.
void process_sends(benchmark::State& state, const std::string& name, const std::function<std::future<int>()>& start) {
  auto& m = mesh();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto rc = start();
    bool ok = m.take();
    auto at = Clock::now();
    if (rc.get() != 0) {
      state.SkipWithError("qiv send failed");
      break;
    }
    if (!ok) {
      state.SkipWithError("no delivery");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  report(state, ms, name);
}

// The floor of the process sender: `qiv send bob` on B itself.
void BM_LocalProcessSendToListener(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  process_sends(state, "BM_LocalProcessSendToListener", [&] {
    // A thread starts in its creator's namespace: this one, like the benchmarks', in B's.
    return std::async(std::launch::async,
                      [&] { return run_qiv(m.home_b.path(), {"send", "bob", "--from", "alice"}, "ping"); });
  });
}
BENCHMARK(BM_LocalProcessSendToListener)->UseRealTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// `qiv send bob@B` on A, a process per message, across the veth pair.
void BM_CrossNodeProcessSendToListener(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  const std::string target = "bob@" + subnet_registry::short_node_id(m.node_b);
  process_sends(state, "BM_CrossNodeProcessSendToListener", [&] {
    return m.on_a->post([&] { return run_qiv(m.home_a.path(), {"send", target, "--from", "alice"}, "ping"); });
  });
}
BENCHMARK(BM_CrossNodeProcessSendToListener)->UseRealTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  mesh_slot().reset();
  return 0;
}
