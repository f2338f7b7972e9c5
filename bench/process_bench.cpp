// The cost of a bounded run: a trivial program (start, exit, reap: no polling delay) and
// a large input fed and read back through the pipes.
#include <benchmark/benchmark.h>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using qiv::process::Command;

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto out = qiv::process::run(Command{.argv = {"true"}}, std::nullopt, 30s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

void BM_RunCatThroughput(benchmark::State& state) {
  std::string input(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto out = qiv::process::run(Command{.argv = {"cat"}}, input, 30s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RunCatThroughput)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
