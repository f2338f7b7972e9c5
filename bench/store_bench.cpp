// Store database throughput: spooling and draining messages (WAL on, one connection per
// operation as the stores work), and the live lookup of the registry of live listeners
// (which prunes the whole table, probing each registered endpoint, before it answers).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/liveregistry.h"
#include "store/spool.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR for one benchmark run, removed afterwards.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "qiv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_SpoolEnqueue(benchmark::State& state) {
  BenchDir dir;
  fs::path perch = dir.path / "perch";
  std::string body(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state)
    if (!qiv::spool::enqueue(perch, "sender", body)) state.SkipWithError("enqueue failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoolEnqueue)->Arg(64)->Arg(4096)->UseRealTime();

void BM_SpoolDrain(benchmark::State& state) {
  BenchDir dir;
  fs::path perch = dir.path / "perch";
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < batch; ++i) (void)qiv::spool::enqueue(perch, "sender", "message body");
    state.ResumeTiming();
    auto r = qiv::spool::drain_non_deferred_at(perch);
    if (!r || static_cast<int64_t>(r->size()) != batch) state.SkipWithError("drain failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpoolDrain)->Arg(1)->Arg(100)->UseRealTime();

void BM_LiveRegistryLookup(benchmark::State& state) {
  BenchDir dir;
  for (int64_t i = 0; i < state.range(0); ++i)
    (void)qiv::liveregistry::register_agent("ep-" + std::to_string(i), "127.0.0.1:" + std::to_string(20000 + i),
                                            dir.path);
  for (auto _ : state) {
    auto addr = qiv::liveregistry::lookup_live("ep-0", dir.path);
    if (!addr) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_LiveRegistryLookup)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
