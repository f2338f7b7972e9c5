// Daemon start: a `qiv daemon start` on a fresh home root until the daemon serves a
// reply (the command returns once the seed socket answers), and again on a home whose
// daemon ran before (its node key exists), against its floor in the same run: a process
// that forks, binds a Unix socket and answers one ping. Each reports its median
// (counter p50_ms); QIV_BENCH_BINARY starts the daemons of another build. A second floor
// does what a start must: it forks, execs a program (a minimal static one), which binds
// and answers; the parent pings it as the first floor does. A warm
// is_up round trip against a running daemon. The idle cost: the daemon's CPU time per
// second while nothing happens, with no perch and with 1,000 (counter cpu_us_per_s).
//
// Every home is on loopback with local discovery off: nothing binds or announces on the
// machine's own interfaces.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bench_stats.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "platform/process.h"
#include "testutil.h"

extern char** environ;

namespace {

using qiv::testing::TempDir;

using Clock = std::chrono::steady_clock;

// This build's program, or the one QIV_BENCH_BINARY names (a before-and-after).
std::string qiv_program() {
  const char* other = std::getenv("QIV_BENCH_BINARY");
  return other && *other ? other : qiv::testing::qiv_binary();
}

qiv::process::Command qiv_cmd(const std::string& home, std::vector<std::string> args) {
  qiv::process::Command c;
  c.argv = {qiv_program()};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.set_env("QIV_HOME", home).unset_env("SUDO_UID").unset_env("PKEXEC_UID");
  return c;
}

void run_qiv(const std::string& home, std::vector<std::string> args) {
  (void)qiv::process::run(qiv_cmd(home, std::move(args)), std::nullopt, std::chrono::seconds(30));
}

// `qiv daemon start` as a shell starts a command, its output to the null device, waited
// for: the timed part of a start, spawned as the exec'd floor spawns its program (no
// pipes to drain, no exit descriptor to poll).
void start_daemon(const std::string& home, const std::string& program = qiv_program()) {
  std::vector<std::string> words{program, "daemon", "start"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"QIV_HOME=" + home};
  for (char** e = environ; *e; ++e)
    if (std::string_view v(*e); !v.starts_with("QIV_HOME=") && !v.starts_with("SUDO_UID=") && !v.starts_with("PKEXEC_UID="))
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
}

// A home root that keeps the daemon off the machine's interfaces.
std::unique_ptr<TempDir> loopback_home() {
  auto dir = std::make_unique<TempDir>();
  std::ofstream(dir->path() / "daemon.json") << R"({"bind_mode":"loopback","no_local_discovery":true})" "\n";
  return dir;
}

sockaddr_un abstract_addr(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Pings the floor's server at `a` until it answers (it may not have bound yet).
void ping_until_answered(const sockaddr_un& a, socklen_t len) {
  for (;;) {
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
      char b = 'p';
      if (::write(c, &b, 1) == 1 && ::read(c, &b, 1) == 1) {
        ::close(c);
        return;
      }
    }
    ::close(c);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The floor: fork a child that binds a Unix socket and answers one ping; the parent
// pings until the answer comes, as a starter does.
void BM_StartFloor(benchmark::State& state) {
  int round = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string name = fmt::format("qiv-bench-floor-{}-{}", ::getpid(), round++);
    socklen_t len = 0;
    const sockaddr_un a = abstract_addr(name, len);
    pid_t child = ::fork();
    if (child == 0) {
      int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(l, reinterpret_cast<const sockaddr*>(&a), len) != 0 || ::listen(l, 4) != 0) ::_exit(1);
      int c = ::accept(l, nullptr, nullptr);
      char b;
      if (::read(c, &b, 1) == 1) (void)!::write(c, &b, 1);
      ::_exit(0);
    }
    ping_until_answered(a, len);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ::waitpid(child, nullptr, 0);
  }
  state.counters["p50_ms"] = qiv::bench::median(ms);
}
BENCHMARK(BM_StartFloor)->Unit(benchmark::kMillisecond)->Iterations(25);

// One round of the floor with a program start: fork, exec the minimal server, which binds
// and answers. Its time in milliseconds; a negative one when the program cannot start.
double floor_exec_once(int round) {
  const auto t0 = Clock::now();
  std::string name = fmt::format("qiv-bench-floor-exec-{}-{}", ::getpid(), round);
  socklen_t len = 0;
  const sockaddr_un a = abstract_addr(name, len);
  std::string program = QIV_FLOOR_SERVER;
  char* argv[] = {program.data(), name.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
  ping_until_answered(a, len);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::waitpid(child, nullptr, 0);
  return ms;
}

void BM_StartFloorExec(benchmark::State& state) {
  int round = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const double t = floor_exec_once(round++);
    if (t < 0) {
      state.SkipWithError("cannot start the floor's program");
      break;
    }
    ms.push_back(t);
  }
  state.counters["p50_ms"] = qiv::bench::median(ms);
}
BENCHMARK(BM_StartFloorExec)->Unit(benchmark::kMillisecond)->Iterations(25);

void BM_ColdStart(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = loopback_home();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    start_daemon(dir->str());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    if (!qiv::daemon::is_up(qiv::daemon::seed_socket_name(dir->str()))) state.SkipWithError("daemon not up");
    run_qiv(dir->str(), {"daemon", "stop"});
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = qiv::bench::median(ms);
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->Iterations(25);

// A start on a home whose daemon ran before and stopped: its node key and records exist.
void BM_Restart(benchmark::State& state) {
  auto dir = loopback_home();
  run_qiv(dir->str(), {"daemon", "start"});
  run_qiv(dir->str(), {"daemon", "stop"});
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    start_daemon(dir->str());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    if (!qiv::daemon::is_up(qiv::daemon::seed_socket_name(dir->str()))) state.SkipWithError("daemon not up");
    run_qiv(dir->str(), {"daemon", "stop"});
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = qiv::bench::median(ms);
}
BENCHMARK(BM_Restart)->Unit(benchmark::kMillisecond)->Iterations(25);

// A before-and-after in one spell: each round restarts this build's daemon, then the
// daemon of the build QIV_BENCH_BASE names, then runs the exec'd floor, so that a busy
// machine weighs on all three alike; with argument 1 each start is on a fresh home
// instead. Counters: each one's median and both ratios.
void BM_RestartAgainstBase(benchmark::State& state) {
  const bool fresh = state.range(0) == 1;
  const char* base = std::getenv("QIV_BENCH_BASE");
  if (!base || !*base) {
    state.SkipWithError("QIV_BENCH_BASE names no other build's qiv");
    for (auto _ : state) {
    }
    return;
  }
  auto ours = loopback_home(), theirs = loopback_home();
  const std::string program = qiv_program();
  for (const auto& [dir, prog] : {std::pair{ours.get(), program}, std::pair{theirs.get(), std::string(base)}}) {
    start_daemon(dir->str(), prog);
    (void)qiv::process::run(
        [&] {
          auto c = qiv_cmd(dir->str(), {"daemon", "stop"});
          c.argv[0] = prog;
          return c;
        }(),
        std::nullopt, std::chrono::seconds(30));
  }
  std::vector<double> a, b, f;
  int round = 0;
  auto once = [&](TempDir* dir, const std::string& prog, std::vector<double>& into) {
    std::unique_ptr<TempDir> new_home;
    if (fresh) dir = (new_home = loopback_home()).get();
    const auto t0 = Clock::now();
    start_daemon(dir->str(), prog);
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!qiv::daemon::is_up(qiv::daemon::seed_socket_name(dir->str()))) state.SkipWithError("daemon not up");
    auto stop = qiv_cmd(dir->str(), {"daemon", "stop"});
    stop.argv[0] = prog;
    (void)qiv::process::run(stop, std::nullopt, std::chrono::seconds(30));
  };
  for (auto _ : state) {
    once(ours.get(), program, a);
    once(theirs.get(), base, b);
    f.push_back(floor_exec_once(round++));
  }
  const double ma = qiv::bench::median(a), mb = qiv::bench::median(b), mf = qiv::bench::median(f);
  state.counters["p50_ms"] = ma;
  state.counters["base_p50_ms"] = mb;
  state.counters["floor_p50_ms"] = mf;
  state.counters["ratio"] = ma / mf;
  state.counters["base_ratio"] = mb / mf;
}
BENCHMARK(BM_RestartAgainstBase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_WarmIsUp(benchmark::State& state) {
  auto dir = loopback_home();
  run_qiv(dir->str(), {"daemon", "start"});
  const std::string seed = qiv::daemon::seed_socket_name(dir->str());
  for (auto _ : state) {
    if (!qiv::daemon::is_up(seed)) state.SkipWithError("daemon not up");
  }
  run_qiv(dir->str(), {"daemon", "stop"});
}
BENCHMARK(BM_WarmIsUp)->Unit(benchmark::kMicrosecond);

// The CPU time every thread of a process has used, in nanoseconds.
uint64_t cpu_ns(pid_t pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(t.path() / "schedstat");
    uint64_t ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

// The idle daemon: started, left to settle, then its CPU over ten seconds (or as many as
// QIV_BENCH_IDLE_S says). Perches are hosted records of agents long gone, half of them
// dormant.
void BM_IdleCpu(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  const char* spell_env = std::getenv("QIV_BENCH_IDLE_S");
  const int spell_s = spell_env && std::atoi(spell_env) > 0 ? std::atoi(spell_env) : 10;
  for (auto _ : state) {
    auto dir = loopback_home();
    for (int i = 0; i < perches; ++i) {
      const auto p = dir->path() / "ulkery" / fmt::format("p{}", i);
      std::filesystem::create_directories(p);
      std::ofstream(p / "info.json") << fmt::format(
          R"({{"id":"p{}","started":"1","pid":1,"session_id":"s{}","state":"agent"{}}})", i, i,
          i % 2 ? R"(,"rest_state":"dormant","dormant_since_ms":1)" : "");
    }
    run_qiv(dir->str(), {"daemon", "start"});
    // The detached daemon names itself in its log: "DAEMON_DETACHED: pid {} home {}".
    pid_t pid = 0;
    {
      std::ifstream log(dir->path() / "daemon.log");
      std::string line;
      while (std::getline(log, line))
        if (auto at = line.find("DAEMON_DETACHED: pid "); at != std::string::npos) pid = std::atoi(line.c_str() + at + 21);
    }
    if (pid <= 0) {
      state.SkipWithError("no DAEMON_DETACHED line in daemon.log");
      run_qiv(dir->str(), {"daemon", "stop"});
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));  // past its first beats
    const uint64_t before = cpu_ns(pid);
    std::this_thread::sleep_for(std::chrono::seconds(spell_s));
    state.counters["cpu_us_per_s"] = static_cast<double>(cpu_ns(pid) - before) / spell_s / 1000;
    run_qiv(dir->str(), {"daemon", "stop"});
  }
}
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
