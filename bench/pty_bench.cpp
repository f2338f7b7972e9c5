// PTY output throughput: a child writing flat out, read through the output reader's
// callback beside the same reads with no reader logic, so the reader's cost shows as a
// ratio. The child is started once per iteration; its start is small beside the bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "term/pty.h"
#include "term/reader.h"

namespace {

using namespace qiv::term;

std::unique_ptr<PtySurface> flood(int64_t bytes) {
  PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "stty raw; exec head -c " + std::to_string(bytes) + " /dev/zero"};
  auto s = pty_spawn(std::move(c), pty_size(24, 80));
  return s ? std::move(*s) : nullptr;
}

void BM_ReaderCallback(benchmark::State& state) {
  uint64_t total = 0;
  for (auto _ : state) {
    auto s = flood(state.range(0));
    if (!s) return state.SkipWithError("spawn failed");
    uint64_t seen = 0;
    auto h = spawn_reader(*s, [&](std::string_view chunk) { seen += chunk.size(); });
    if (!h) return state.SkipWithError("reader failed");
    h->join();
    s->wait();
    total += seen;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_RawRead(benchmark::State& state) {
  uint64_t total = 0;
  std::string buf(kReadSize, '\0');
  for (auto _ : state) {
    auto s = flood(state.range(0));
    if (!s) return state.SkipWithError("spawn failed");
    auto r = s->take_reader();
    for (;;) {
      auto n = r->read(buf.data(), buf.size());
      if (!n && n.error().kind == qiv::IoKind::Interrupted) continue;
      if (!n || *n == 0) break;
      total += *n;
    }
    s->wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_CountCursorQueries(benchmark::State& state) {
  std::string chunk(kReadSize, 'x');
  for (size_t i = 0; i + 4 <= chunk.size(); i += 512) chunk.replace(i, 4, kCursorQuery);
  uint8_t s = 0;
  for (auto _ : state) benchmark::DoNotOptimize(count_cursor_queries(s, chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

BENCHMARK(BM_ReaderCallback)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountCursorQueries);

}  // namespace

BENCHMARK_MAIN();
