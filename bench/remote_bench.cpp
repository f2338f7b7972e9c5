// Cross-node message latency between two machines: two daemons of the real binary in two
// network namespaces joined by a veth pair, members of one subnet. A message from a
// sender on node A to a listener on node B, from the send to the listener's receipt,
// against the floor of the same listener fed on its own node, in the same run.
// Two senders: this process through A's broker, and one `qiv send bob@B` process per
// message (the agent's way), each set against its own floor (in-process delivery on B,
// `qiv send bob` on B). A sender on A runs on a thread inside A's namespace (its
// processes start there too); the listener and the floors run inside B's.
// Counters: p50_ms and p99_ms per message, exit_p50_ms of a sender process until it has
// exited (QIV_BENCH_BINARY runs those of another build too), and messages per second (items_per_second);
// at the end one line per sender sets its cross-node p50 against its local floor and the
// goal (at most 5 ms above it). A process sender runs 40 messages, so its p50 is steady.
// Under load (see the section below): messages per second from 1, 8 and 32 senders for a
// sustained spell (QIV_BENCH_SPELL_S, 5 s by default), back-to-back bursts, both daemons'
// memory and threads around 100,000 messages (QIV_BENCH_MEMORY_MSGS), and a 1 MiB message
// into a running `qiv ready`, each against a minimal TCP sender over the same veth pair;
// with each cross-node spell, what each daemon used per message (processor time and
// context switches); QIV_BENCH_BINARY runs the daemons of another build for a
// before-and-after.
// Namespaces need root: without it every benchmark is skipped with the reason.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "daemon/local/transport_names.h"
#include "mesh_util.h"
#include "msg/listener.h"
#include "msg/send.h"
#include "net/feed_records.h"
#include "net/ndjson.h"
#include "net/subreg_records.h"
#include "netns_thread.h"
#include "paired_stores.h"
#include "proc_usage.h"
#include "tcp_floor.h"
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
using qiv::bench::floor_connect;
using qiv::bench::process_cpu_ns;
using qiv::bench::status_of;
using qiv::bench::FloorReceiver;
using qiv::bench::read_line;
using qiv::bench::write_all;
using qiv::bench::enter_netns;
using qiv::bench::NsThread;

constexpr uint16_t kPort = 47200;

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
  int pid_a = 0, pid_b = 0;  // the daemons (0: not known)
  std::string addr_b;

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
    const std::string addr_a = dial_json(node_a, machines->address(0));
    addr_b = dial_json(node_b, machines->address(1));
    qt::write_paired_stores("lab", {{home_a.path(), node_a, addr_a, "alpha"}, {home_b.path(), node_b, addr_b, "beta"}});
    const std::string daemon_json = R"({"bind_port":)" + std::to_string(kPort) + "}";
    // QIV_BENCH_BINARY names another build's front (its companion beside it) for the
    // daemons, to set figures of two builds side by side.
    const char* other = std::getenv("QIV_BENCH_BINARY");
    a = machines->node(0, home_a, daemon_json, other ? other : "");
    b = machines->node(1, home_b, daemon_json, other ? other : "");
    int* pids[] = {&pid_a, &pid_b};
    int i = 0;
    for (auto* n : {&a, &b}) {
      auto started = n->run({"daemon", "start"});
      if (started.exit_code != 0) {
        why = "a daemon did not start: " + n->log();
        return;
      }
      if (auto at = started.err.find(": pid "); at != std::string::npos)
        *pids[i] = std::atoi(started.err.c_str() + at + 6);
      ++i;
    }
    std::fprintf(stderr, "daemons: A pid %d, B pid %d\n", pid_a, pid_b);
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
  // The first round apart: after a spell of small messages it is the one that finds the
  // sender's congestion window at its smallest.
  state.counters["first_ms"] = ms.front();
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  state.counters["p50_ms"] = p50;
  state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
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
  std::vector<std::string> words{std::getenv("QIV_BENCH_BINARY") ?: QIV_BINARY};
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
  std::vector<double> ms, exit_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto rc = start();
    bool ok = m.take();
    auto at = Clock::now();
    const int status = rc.get();
    exit_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (status != 0) {
      state.SkipWithError("qiv send failed");
      break;
    }
    if (!ok) {
      state.SkipWithError("no delivery");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  // How long the agent waits: until the sender process has exited.
  if (!exit_ms.empty()) {
    std::sort(exit_ms.begin(), exit_ms.end());
    state.counters["exit_p50_ms"] = exit_ms[exit_ms.size() / 2];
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


// ---- Under load: messages per second from 1, 8 and 32 senders, bursts, memory, and a
// 1 MiB message, each against a minimal sender over the same veth pair in the same run ----
//
// The floor's sender writes the same record line a cross-node send carries over one TCP
// connection to a receiver on B, which hands its body to bob's listener (msg::send_live,
// the hop the receiving daemon makes too) and answers one line once the listener took
// it. The floor of the 1 MiB message is that line carried to a receiver on B that prints
// it whole on a pipe the benchmark reads; the message itself goes to a running
// `qiv ready carol` on B and counts when its last line is read.

constexpr uint16_t kFloorPort = kPort + 1;

// Seconds of each sustained spell (QIV_BENCH_SPELL_S, default 5; the goal's is 60).
std::chrono::milliseconds spell() {
  const char* s = std::getenv("QIV_BENCH_SPELL_S");
  return std::chrono::milliseconds(static_cast<int64_t>((s ? std::atof(s) : 5.0) * 1000));
}

// What a daemon's threads have used so far: processor time (nanoseconds) and context
// switches, each way they come (the thread slept, or was put off its processor). On a
// virtual machine a switch costs tens of microseconds, and the counts per message hold
// steadier than a rate on a loaded machine. The time is the whole process's, threads
// that ended included (the broker's connection thread of each sender ends with its
// spell, and did most of A's work); the switches are the threads' still running, each
// counted from where it stood at the start, or from none when it started since (a sum
// over the threads of each moment went down when more ended than started: read as
// unsigned, hundreds of trillions).
struct Used {
  uint64_t run_ns = 0;
  std::map<std::string, uint64_t> slept_by_name;  // the voluntary switches, by thread name
  std::map<std::string, std::pair<uint64_t, uint64_t>> by_tid;  // slept, put off
};

// What the threads running at `to` switched since `from`, each way.
std::pair<uint64_t, uint64_t> switched(const Used& from, const Used& to) {
  std::pair<uint64_t, uint64_t> sum;
  for (const auto& [tid, now] : to.by_tid) {
    auto was = from.by_tid.find(tid);
    const auto before = was == from.by_tid.end() ? std::pair<uint64_t, uint64_t>{} : was->second;
    sum.first += now.first - std::min(now.first, before.first);
    sum.second += now.second - std::min(now.second, before.second);
  }
  return sum;
}

Used used_by(int pid) {
  Used u;
  u.run_ns = process_cpu_ns(pid);
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream st(t.path() / "status");
    std::string name;
    auto& mine = u.by_tid[t.path().filename().string()];
    for (std::string line; std::getline(st, line);) {
      if (line.starts_with("Name:\t")) name = line.substr(6);
      if (line.starts_with("voluntary_ctxt_switches:")) {
        mine.first = std::strtoull(line.c_str() + 24, nullptr, 10);
        u.slept_by_name[name] += mine.first;
      }
      if (line.starts_with("nonvoluntary_ctxt_switches:")) mine.second = std::strtoull(line.c_str() + 27, nullptr, 10);
    }
  }
  return u;
}

// What B's network endpoint has done so far, as its daemon tells it (none from a build
// that does not): asked from this thread, which is in B's namespace.
std::optional<msg::NetEndpointCounts> endpoint_counts_b();

// Takes every delivery to bob's listener and acknowledges it, on a thread of its own.
class Drain {
 public:
  explicit Drain(msg::MsgListener& l)
      : thread_([this, &l] {
          while (!stop_.load()) {
            auto in = l.recv_poll();
            if (!in) continue;
            (void)in->ack();
            uint64_t n = 1;
            for (auto& more : l.take_ready()) {
              (void)more.ack();
              ++n;
            }
            got_.fetch_add(n);
          }
        }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
  }
  uint64_t got() const { return got_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> got_{0};
  std::thread thread_;
};

std::atomic<uint64_t> load_ops{0};

// One sender's way of sending: made on its own thread in A's namespace, then called
// once per message until it says it failed.
using SendOne = std::function<bool(const std::string& body)>;
using MakeSender = std::function<SendOne()>;

MakeSender cross_node_sender(const std::string& target = "bob") {
  return [target]() -> SendOne {
    auto& m = mesh();
    const std::string socket = daemon::broker_socket_name(m.home_a.path().string());
    auto connect = [socket] { return brain::BrainClient::connect_bounded(socket, 1, 10s); };
    auto c = connect();
    if (!c) return {};
    auto client = std::make_shared<brain::BrainClient>(std::move(*c));
    wansend::Resolved to = m.to;
    to.id = target;
    return [client, connect, to](const std::string& body) {
      const std::string op = "load:" + std::to_string(::getpid()) + ":" + std::to_string(++load_ops);
      auto sent = wansend::send_message(*client, connect, to, "alice", body, op);
      return std::holds_alternative<wansend::sent::Sent>(sent);
    };
  };
}

MakeSender floor_sender(const std::string& target = "bob") {
  return [target]() -> SendOne {
    auto& m = mesh();
    int fd = floor_connect(m.machines->address(1), kFloorPort);
    if (fd < 0) return {};
    auto held = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    auto buf = std::make_shared<std::string>();
    return [held, buf, target](const std::string& body) {
      const std::string op = "floor:" + std::to_string(++load_ops);
      const std::string line = wire::wan_message_line(target, "alice", body, op);
      if (!write_all(*held, line)) return false;
      auto answer = read_line(*held, *buf);
      return answer && *answer == "ok";
    };
  };
}

struct LoadRun {
  uint64_t sent = 0;
  double secs = 0;
  bool failed = false;
  double rate() const { return secs > 0 ? double(sent) / secs : 0; }
};

// `n` senders on A, each sending until `spell` is over or `count` messages went out
// among them (0: no count), one at a time, each waiting for its answer.
LoadRun run_senders(int n, const MakeSender& make, std::chrono::milliseconds spell, uint64_t count = 0) {
  auto& m = mesh();
  std::atomic<uint64_t> sent{0}, claimed{0};
  std::atomic<bool> failed{false};
  std::atomic<int> up{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  const std::string ns = m.machines->ns(0);
  Clock::time_point t0;
  for (int i = 0; i < n; ++i)
    senders.emplace_back([&] {
      SendOne one;
      if (enter_netns(ns)) one = make();
      if (!one) failed = true;
      ++up;
      while (!go.load()) std::this_thread::yield();
      if (!one) return;
      const auto until = t0 + spell;
      while (!failed.load() && Clock::now() < until) {
        if (count && claimed.fetch_add(1) >= count) break;
        if (!one("ping")) {
          failed = true;
          break;
        }
        sent.fetch_add(1);
      }
    });
  while (up.load() < n) std::this_thread::sleep_for(1ms);
  t0 = Clock::now();
  go = true;
  for (auto& t : senders) t.join();
  return LoadRun{sent.load(), std::chrono::duration<double>(Clock::now() - t0).count(), failed.load()};
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

// Per cross-node spell: what each daemon used per message, printed with the rates.
std::map<int, std::string>& costs() {
  static std::map<int, std::string> c;
  return c;
}

std::string load_text() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "";
  return fmt::format("load {:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

void throughput(benchmark::State& state, const std::string& name, const MakeSender& make,
                std::unique_ptr<FloorReceiver>& floor) {
  if (!ready(state)) return;
  auto& m = mesh();
  Drain drain(*m.listener);
  const int n = static_cast<int>(state.range(0));
  LoadRun r;
  const bool cross = name == "cross";
  // A daemon's threads that end during the spell take their switches along (the sender's
  // connection threads on A): that figure is low on A.
  const Used a0 = cross ? used_by(m.pid_a) : Used{}, b0 = cross ? used_by(m.pid_b) : Used{};
  const auto e0 = cross ? endpoint_counts_b() : std::nullopt;
  for (auto _ : state) r = run_senders(n, make, spell());
  floor.reset();
  if (r.failed) return state.SkipWithError("a send failed");
  state.counters["msg_per_s"] = r.rate();
  rates()[name + "/" + std::to_string(n)] = r.rate();
  if (cross && r.sent > 0 && m.pid_a > 0 && m.pid_b > 0) {
    const Used a1 = used_by(m.pid_a), b1 = used_by(m.pid_b);
    const double msgs = static_cast<double>(r.sent);
    auto per = [&](const char* node, const Used& from, const Used& to) {
      const double us = static_cast<double>(to.run_ns - from.run_ns) / 1e3 / msgs;
      const auto [slept, put_off] = switched(from, to);
      const double vol = static_cast<double>(slept) / msgs;
      const double invol = static_cast<double>(put_off) / msgs;
      state.counters[std::string(node) + "_cpu_us"] = us;
      state.counters[std::string(node) + "_switches"] = vol + invol;
      return fmt::format("daemon {} {:.0f} us CPU, {:.2f} + {:.2f} switches (slept + put off)", node, us, vol, invol);
    };
    costs()[n] = per("A", a0, a1) + "; " + per("B", b0, b1);
    // Where B's wake-ups are: each busy thread's sleeps per message.
    costs()[n] += "; B wake-ups per message:";
    for (const auto& [name, slept] : b1.slept_by_name) {
      auto was = b0.slept_by_name.find(name);
      const double each = was == b0.slept_by_name.end() ? 0 : (static_cast<double>(slept) - static_cast<double>(was->second)) / msgs;
      if (each >= 0.05) costs()[n] += fmt::format(" {} {:.2f}", name, each);
    }
    // B's datagrams per message, the control-only ones (acknowledgements, credit, PINGs:
    // read by A for no data) apart.
    if (const auto e1 = endpoint_counts_b(); e0 && e1) {
      auto each = [&](uint64_t from, uint64_t to) { return static_cast<double>(to - from) / msgs; };
      const double out = each(e0->datagrams_sent, e1->datagrams_sent);
      const double control = each(e0->control_datagrams, e1->control_datagrams);
      const double in = each(e0->datagrams_received, e1->datagrams_received);
      state.counters["B_dgrams_out"] = out;
      state.counters["B_control_dgrams"] = control;
      costs()[n] += fmt::format("; B datagrams per message: {:.2f} out ({:.2f} control only), {:.2f} in", out,
                                control, in);
    }
  }
}

std::optional<msg::NetEndpointCounts> endpoint_counts_b() {
  auto c = brain::BrainClient::connect_bounded(daemon::broker_socket_name(mesh().home_b.path().string()), 1, 10s);
  if (!c) return std::nullopt;
  auto st = c->net_status();
  if (!st) return std::nullopt;
  return st->endpoint;
}

std::unique_ptr<FloorReceiver> floor_to_bob() {
  auto& m = mesh();
  const fs::path ulkery = m.home_b.path() / "ulkery";
  return std::make_unique<FloorReceiver>(
      m.machines->address(1), kFloorPort, [ulkery](const wire::WanMessage& w) { return msg::send_live(w.target, w.from, w.body, ulkery); });
}

void BM_FloorThroughput(benchmark::State& state) {
  if (!ready(state)) return;
  auto floor = floor_to_bob();
  throughput(state, "floor", floor_sender(), floor);
}
BENCHMARK(BM_FloorThroughput)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CrossNodeThroughput(benchmark::State& state) {
  std::unique_ptr<FloorReceiver> none;
  throughput(state, "cross", cross_node_sender(), none);
}
BENCHMARK(BM_CrossNodeThroughput)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Back-to-back bursts of 2,000 messages from 32 senders: each burst's rate, the last
// against the first (a rate that decays after bursts shows here).
void BM_CrossNodeBursts(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  Drain drain(*m.listener);
  std::vector<double> each;
  for (auto _ : state)
    for (int burst = 0; burst < 8; ++burst) {
      auto r = run_senders(32, cross_node_sender(), 600s, 2000);
      if (r.failed) return state.SkipWithError("a send failed");
      each.push_back(r.rate());
    }
  std::string line;
  for (double r : each) line += fmt::format(" {:.0f}", r);
  std::printf("bursts of 2,000 from 32 senders, msg/s:%s; last/first %.2f; %s\n", line.c_str(),
              each.back() / each.front(), load_text().c_str());
  state.counters["first_msg_per_s"] = each.front();
  state.counters["last_msg_per_s"] = each.back();
}
BENCHMARK(BM_CrossNodeBursts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Messages to a perch on B that nobody listens for, from 1, 8 and 32 senders: each is
// stored in its spool with a synced commit before its answer, so this times the
// receiving daemon's spooling (messages to one perch that arrive together share one
// commit). No floor: set two builds side by side with QIV_BENCH_BINARY.
void BM_CrossNodeSpooledThroughput(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  const fs::path dave = m.home_b.path() / "ulkery" / "dave";
  if (!fs::exists(dave / "info.json")) {
    fs::create_directories(dave);
    (void)info::write_info(dave, info::InfoJson::make("dave", "0", 1, "s", "live_agent"));
  }
  const int n = static_cast<int>(state.range(0));
  LoadRun r;
  for (auto _ : state) r = run_senders(n, cross_node_sender("dave"), spell());
  if (r.failed) return state.SkipWithError("a send failed");
  state.counters["msg_per_s"] = r.rate();
  std::printf("spooled, %d sender(s): %.0f msg/s; %s\n", n, r.rate(), load_text().c_str());
}
BENCHMARK(BM_CrossNodeSpooledThroughput)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both daemons' resident memory and threads before and after 100,000 cross-node messages
// (QIV_BENCH_MEMORY_MSGS) from 32 senders, and after 15 s idle (QIV_BENCH_MEMORY_IDLE_S).
void BM_CrossNodeMemory(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  const char* env = std::getenv("QIV_BENCH_MEMORY_MSGS");
  const uint64_t count = env ? std::strtoull(env, nullptr, 10) : 100'000;
  uint64_t rss0[2], thr0[2], rss1[2], thr1[2];
  LoadRun r;
  for (auto _ : state) {
    Drain drain(*m.listener);
    (void)run_senders(32, cross_node_sender(), 600s, 2000);  // warm: the connections and pools are made
    int i = 0;
    for (int pid : {m.pid_a, m.pid_b}) rss0[i] = status_of(pid, "VmRSS:"), thr0[i++] = status_of(pid, "Threads:");
    r = run_senders(32, cross_node_sender(), 3600s, count);
    i = 0;
    for (int pid : {m.pid_a, m.pid_b}) rss1[i] = status_of(pid, "VmRSS:"), thr1[i++] = status_of(pid, "Threads:");
  }
  if (r.failed) return state.SkipWithError("a send failed");
  const int idle_s = std::max(1, std::atoi(std::getenv("QIV_BENCH_MEMORY_IDLE_S") ?: "15"));
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const char* names[] = {"A (sending)", "B (receiving)"};
  int i = 0;
  for (int pid : {m.pid_a, m.pid_b}) {
    const uint64_t idle = status_of(pid, "VmRSS:");
    std::printf("daemon %s after %llu messages at %.0f msg/s: RSS %.1f -> %.1f MB (%+.1f; goal within 10 MB: %s), "
                "after %d s idle %.1f MB; threads %llu -> %llu; %s\n",
                names[i], static_cast<unsigned long long>(r.sent), r.rate(), rss0[i] / 1024.0, rss1[i] / 1024.0,
                (double(rss1[i]) - double(rss0[i])) / 1024.0,
                std::abs(double(rss1[i]) - double(rss0[i])) <= 10 * 1024 ? "met" : "not met", idle_s, idle / 1024.0,
                static_cast<unsigned long long>(thr0[i]), static_cast<unsigned long long>(thr1[i]),
                load_text().c_str());
    ++i;
  }
  state.counters["msg_per_s"] = r.rate();
}
BENCHMARK(BM_CrossNodeMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 1 MiB body that escaping leaves as it is.
std::string mib_body() {
  std::string body;
  body.reserve(1 << 20);
  while (body.size() < (1 << 20)) body += "lorem ipsum dolor sit amet ";
  body.resize(1 << 20);
  return body;
}

// A `qiv ready carol` on B, its standard output read here.
struct ReadyProcess {
  pid_t pid = -1;
  int out = -1;
  std::string buf;
  explicit ReadyProcess(const fs::path& home) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> words{QIV_BINARY, "ready", "carol"};
    if (const char* other = std::getenv("QIV_BENCH_BINARY")) words[0] = other;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"QIV_HOME=" + home.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view v(*e); !v.starts_with("QIV_HOME=") && !v.starts_with("ULK_SESSION_ID=") &&
                                  !v.starts_with("QIV_AGENT_ID="))
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, null, 2);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    ::close(null);
    out = p[0];
  }
  ~ReadyProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Until this process takes live messages for `id`: its row in the live registry. The
  // perch's ready marker outlives the listener before it, so it says nothing of this one
  // (a round sent on it went to the spool, or failed when the old row was still there).
  bool wait_listening(std::string_view id, const fs::path& ulkery) const {
    return qt::eventually([&] {
      auto row = msg::live_listener(id, ulkery);
      return row && row->pid == static_cast<uint32_t>(pid);
    }, 20s);
  }
  // Reads until a delivery's last line: a whole envelope, or the part whose seq is k/k.
  // False when none is whole within `wait` (a send that failed prints nothing: the round
  // must not wait for it for ever).
  bool wait_delivery(std::chrono::milliseconds wait = 20s) {
    char chunk[65536];
    size_t from = 0;
    const auto until = Clock::now() + wait;
    for (;;) {
      for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos;) {
        std::string_view line(buf.data() + from, nl - from);
        bool last = line.starts_with("<EVENT ");
        if (line.starts_with("<EVENT-PART seq=\"")) {
          auto q = line.find('"', 17);
          auto seq = line.substr(17, q - 17);
          auto slash = seq.find('/');
          last = slash != std::string_view::npos && seq.substr(0, slash) == seq.substr(slash + 1);
        }
        if (last) {
          buf.erase(0, nl + 1);
          return true;
        }
        from = nl + 1;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

void BM_Floor1MiB(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  std::optional<FloorReceiver> floor;
  floor.emplace(m.machines->address(1), kFloorPort, [w = p[1]](const wire::WanMessage& msg) {
    std::string line = msg.body + "\n";
    for (std::string_view v(line); !v.empty();) {
      ssize_t n = ::write(w, v.data(), v.size());
      if (n <= 0) return false;
      v.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  const std::string body = mib_body();
  auto sender = m.on_a->post([] { return floor_sender("carol")(); }).get();
  std::vector<double> ms;
  std::string got;
  char chunk[65536];
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto done = m.on_a->post([&] { return sender(body); });
    got.clear();
    while (got.empty() || got.back() != '\n') {
      ssize_t n = ::read(p[0], chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!done.get()) return state.SkipWithError("floor send failed");
  }
  m.on_a->post([&] { sender = nullptr; }).get();
  floor.reset();
  ::close(p[0]);
  ::close(p[1]);
  report(state, ms, "BM_Floor1MiB");
}
BENCHMARK(BM_Floor1MiB)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CrossNode1MiB(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  ReadyProcess listener(m.home_b.path());
  const fs::path ulkery = m.home_b.path() / "ulkery";
  if (!listener.wait_listening("carol", ulkery)) return state.SkipWithError("carol not ready");
  const std::string body = mib_body();
  auto sender = m.on_a->post([] { return cross_node_sender("carol")(); }).get();
  if (!sender) return state.SkipWithError("no sender");
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto done = m.on_a->post([&] { return sender(body); });
    if (!listener.wait_delivery()) return state.SkipWithError(done.get() ? "no delivery" : "send failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!done.get()) return state.SkipWithError("send failed");
  }
  m.on_a->post([&] { sender = nullptr; }).get();
  report(state, ms, "BM_CrossNode1MiB");
}
BENCHMARK(BM_CrossNode1MiB)->Iterations(std::getenv("QIV_BENCH_MIB_ROUNDS") ? std::atoi(std::getenv("QIV_BENCH_MIB_ROUNDS")) : 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The listener's share of the 1 MiB message: the same body handed to the running
// `qiv ready carol` on B itself (the receiving daemon's last hop).
void BM_Local1MiB(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  ReadyProcess listener(m.home_b.path());
  const fs::path ulkery = m.home_b.path() / "ulkery";
  if (!listener.wait_listening("carol", ulkery)) return state.SkipWithError("carol not ready");
  const std::string body = mib_body();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto done = std::async(std::launch::async, [&] { return msg::send_live("carol", "alice", body, ulkery); });
    if (!listener.wait_delivery()) return state.SkipWithError(done.get() ? "no delivery" : "send failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!done.get()) return state.SkipWithError("send failed");
  }
  report(state, ms, "BM_Local1MiB");
}
BENCHMARK(BM_Local1MiB)->Iterations(std::getenv("QIV_BENCH_MIB_ROUNDS") ? std::atoi(std::getenv("QIV_BENCH_MIB_ROUNDS")) : 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The lines that set each load figure against its floor and goal.
void print_load_summary() {
  const std::string load = load_text();
  for (int n : {1, 8, 32}) {
    auto f = rates().find("floor/" + std::to_string(n));
    auto c = rates().find("cross/" + std::to_string(n));
    if (f == rates().end() || c == rates().end()) continue;
    std::printf("cross-node msg/s, %d sender(s), %.0f s: %.0f against the floor's %.0f (%.2f; goal >= 0.8: %s); %s\n", n,
                spell().count() / 1000.0, c->second, f->second, c->second / f->second,
                c->second >= 0.8 * f->second ? "met" : "not met", load.c_str());
    if (auto cost = costs().find(n); cost != costs().end())
      std::printf("  per message, %d sender(s): %s\n", n, cost->second.c_str());
  }
  auto& p = p50s();
  if (p.contains("BM_CrossNode1MiB") && p.contains("BM_Floor1MiB"))
    std::printf("1 MiB message to the listener: p50 %.1f ms against the floor's %.1f ms (%.2fx; goal <= 1.5x: %s); %s\n",
                p["BM_CrossNode1MiB"], p["BM_Floor1MiB"], p["BM_CrossNode1MiB"] / p["BM_Floor1MiB"],
                p["BM_CrossNode1MiB"] <= 1.5 * p["BM_Floor1MiB"] ? "met" : "not met", load.c_str());
  if (p.contains("BM_Local1MiB"))
    std::printf("1 MiB message handed to the listener on its own node: p50 %.1f ms\n", p["BM_Local1MiB"]);
  if (p.contains("BM_CrossNodeSendToListener") && p.contains("BM_FloorSendToListener"))
    std::printf("send->listener p50: %.2f ms against the floor's %.2f ms (%.2fx; goal <= 1.5x: %s); %s\n",
                p["BM_CrossNodeSendToListener"], p["BM_FloorSendToListener"],
                p["BM_CrossNodeSendToListener"] / p["BM_FloorSendToListener"],
                p["BM_CrossNodeSendToListener"] <= 1.5 * p["BM_FloorSendToListener"] ? "met" : "not met", load.c_str());
}

// The floor of the in-process sender's latency: the same record over one TCP connection
// to a receiver on B that hands it to bob's listener.
void BM_FloorSendToListener(benchmark::State& state) {
  if (!ready(state)) return;
  auto& m = mesh();
  auto floor = floor_to_bob();
  auto sender = m.on_a->post([] { return floor_sender()(); }).get();
  if (!sender) return state.SkipWithError("no floor sender");
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto done = m.on_a->post([&] { return sender("ping"); });
    bool ok = m.take();
    auto at = Clock::now();
    if (!done.get() || !ok) return state.SkipWithError("floor send failed");
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  m.on_a->post([&] { sender = nullptr; }).get();
  report(state, ms, "BM_FloorSendToListener");
}
BENCHMARK(BM_FloorSendToListener)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  print_load_summary();
  benchmark::Shutdown();
  mesh_slot().reset();
  return 0;
}
