// A listener's cut of a long message into its delivery lines, as it writes them: the
// rendered envelope of a 1 MiB body cut into part lines in the slices the listener
// hands its output (256 KiB). The floor copies the same bytes in the same slices, which
// the cut cannot go below.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "msg/render.h"

namespace {

constexpr size_t kSlice = 256 * 1024;

std::string mib_rendered() {
  std::string body;
  while (body.size() < (1 << 20)) body += "lorem ipsum dolor sit amet ";
  body.resize(1 << 20);
  return qiv::msg::render_delivery_text("alice", body);
}

void BM_CutLongMessage(benchmark::State& state) {
  const std::string rendered = mib_rendered();
  std::string out;
  out.reserve(kSlice + 2 * qiv::msg::DELIVERY_LINE_BUDGET);
  for (auto _ : state) {
    auto lines = qiv::msg::delivery_line_runs(rendered);
    while (lines.append_next(out, kSlice)) {
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rendered.size()));
}
BENCHMARK(BM_CutLongMessage);

void BM_CutLongMessageFloor(benchmark::State& state) {
  const std::string rendered = mib_rendered();
  std::string out;
  out.reserve(kSlice);
  for (auto _ : state) {
    for (size_t at = 0; at < rendered.size(); at += kSlice) {
      out.append(rendered, at, std::min(kSlice, rendered.size() - at));
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rendered.size()));
}
BENCHMARK(BM_CutLongMessageFloor);

}  // namespace

BENCHMARK_MAIN();
