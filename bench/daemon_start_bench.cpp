// Daemon start: a `qiv daemon start` on a fresh home root until the daemon serves a
// reply (the command returns once the seed socket answers), and a warm is_up round trip
// against a running daemon.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "platform/process.h"
#include "testutil.h"

namespace {

using qiv::testing::TempDir;

qiv::process::Command qiv_cmd(const std::string& home, std::vector<std::string> args) {
  qiv::process::Command c;
  c.argv = {qiv::testing::qiv_binary()};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.set_env("QIV_HOME", home).unset_env("SUDO_UID").unset_env("PKEXEC_UID");
  return c;
}

void run_qiv(const std::string& home, std::vector<std::string> args) {
  (void)qiv::process::run(qiv_cmd(home, std::move(args)), std::nullopt, std::chrono::seconds(30));
}

void BM_ColdStart(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    state.ResumeTiming();
    run_qiv(dir->str(), {"daemon", "start"});
    state.PauseTiming();
    if (!qiv::daemon::is_up(qiv::daemon::seed_socket_name(dir->str()))) state.SkipWithError("daemon not up");
    run_qiv(dir->str(), {"daemon", "stop"});
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WarmIsUp(benchmark::State& state) {
  TempDir dir;
  run_qiv(dir.str(), {"daemon", "start"});
  const std::string seed = qiv::daemon::seed_socket_name(dir.str());
  for (auto _ : state) {
    if (!qiv::daemon::is_up(seed)) state.SkipWithError("daemon not up");
  }
  run_qiv(dir.str(), {"daemon", "stop"});
}
BENCHMARK(BM_WarmIsUp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
