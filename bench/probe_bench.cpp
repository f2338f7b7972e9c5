// How long bounded probing takes: a batch costs about its slowest probe, batches run one
// after another, and a wedged probe costs one ceiling, never its own duration.
//   concurrent: 8 probes of 200 ms, cap 16 (one window, about 200 ms; serial would be 1.6 s)
//   batched:   20 probes of 100 ms, cap 4 (five windows, about 500 ms)
//   wedged:    3 probes, one sleeping 1500 ms, ceiling 150 ms (about 150 ms)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "qiv/subnet/probe.h"

namespace {

using namespace std::chrono_literals;
using qiv::probe::ProbeItem;

std::vector<ProbeItem> items(size_t n) { return std::vector<ProbeItem>(n, {"node", "addr"}); }

// The batching notice would flood the report; it goes to the null device meanwhile.
struct QuietStderr {
  int saved = ::dup(STDERR_FILENO);
  QuietStderr() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
};

void run(benchmark::State& state, size_t n, size_t cap, std::chrono::milliseconds ceiling,
         qiv::probe::Probe probe) {
  QuietStderr quiet;
  for (auto _ : state) benchmark::DoNotOptimize(qiv::probe::probe_all(items(n), ceiling, cap, probe));
}

void BM_ProbeConcurrent(benchmark::State& state) {
  run(state, 8, 16, 5000ms, [](const std::string&, const std::string&) {
    std::this_thread::sleep_for(200ms);
    return true;
  });
}
BENCHMARK(BM_ProbeConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProbeBatched(benchmark::State& state) {
  run(state, 20, 4, 5000ms, [](const std::string&, const std::string&) {
    std::this_thread::sleep_for(100ms);
    return true;
  });
}
BENCHMARK(BM_ProbeBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProbeWedged(benchmark::State& state) {
  QuietStderr quiet;
  std::vector<ProbeItem> in{{"fast0", ""}, {"wedged", ""}, {"fast2", ""}};
  for (auto _ : state)
    benchmark::DoNotOptimize(qiv::probe::probe_all(in, 150ms, 16, [](const std::string& name, const std::string&) {
      if (name == "wedged") std::this_thread::sleep_for(1500ms);
      return true;
    }));
}
BENCHMARK(BM_ProbeWedged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
