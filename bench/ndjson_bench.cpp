// Peer-stream framing throughput: encoding records to lines, and reading a stream of
// lines back through the receive buffer as it arrives in network-sized chunks.
#include <benchmark/benchmark.h>

#include "net/attach_records.h"
#include "net/feed_records.h"
#include "net/ndjson.h"
#include "net/transfer_records.h"
#include "platform/base64.h"

namespace {

using namespace qiv;

wire::XferRecord full_chunk(uint64_t offset) {
  return wire::XferChunk{"xfer-1", offset, base64::encode(std::string(ndjson::kChunkBytes, 'x'))};
}

wire::AttachRecord small_output(uint64_t seq) { return wire::AttachOutput{seq, base64::encode("$ ls -la\r\n")}; }

void BM_EncodeChunk(benchmark::State& state) {
  auto rec = full_chunk(0);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = ndjson::encode_record(rec);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeChunk);

void BM_EncodeSmall(benchmark::State& state) {
  auto rec = small_output(7);
  for (auto _ : state) benchmark::DoNotOptimize(ndjson::encode_record(rec));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeSmall);

// A stream of `lines` records fed in pieces of state.range(0) bytes.
template <class T>
void read_stream(benchmark::State& state, const std::string& stream, size_t lines) {
  size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    ndjson::RecvBuffer buf;
    size_t got = 0;
    for (size_t i = 0; i < stream.size(); i += piece)
      got += ndjson::read_record<T>(buf, std::string_view(stream).substr(i, piece)).size();
    if (got != lines) state.SkipWithError("lost records");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}

void BM_ReadChunks(benchmark::State& state) {
  std::string stream;
  for (uint64_t i = 0; i < 32; ++i) stream += ndjson::encode_record(full_chunk(i * ndjson::kChunkBytes));
  read_stream<wire::XferRecord>(state, stream, 32);
}
BENCHMARK(BM_ReadChunks)->Arg(1200)->Arg(16384)->Arg(1 << 20);

void BM_ReadSmallRecords(benchmark::State& state) {
  std::string stream;
  for (uint64_t i = 0; i < 4096; ++i) stream += ndjson::encode_record(small_output(i));
  read_stream<wire::AttachRecord>(state, stream, 4096);
}
BENCHMARK(BM_ReadSmallRecords)->Arg(1200)->Arg(16384);

// Splitting alone: how fast lines are found, without decoding them.
void BM_SplitLines(benchmark::State& state) {
  std::string stream;
  for (uint64_t i = 0; i < 4096; ++i) stream += ndjson::encode_record(small_output(i));
  size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    ndjson::RecvBuffer buf;
    size_t n = 0;
    for (size_t i = 0; i < stream.size(); i += piece)
      ndjson::for_each_line(buf, std::string_view(stream).substr(i, piece), [&](std::string_view) { ++n; });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SplitLines)->Arg(1200)->Arg(16384);

// A long message's record read straight from its line, as the receiving node does: a
// 1 MiB body of plain text (arg 0) or of text with a two-byte character every 64 bytes
// (arg 1). The floor copies the same bytes into a fresh buffer of their size, as the
// read does with the body.
std::string mib_line(bool wide) {
  const std::string phrase =
      wide ? "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod \xc3\xa9" : "lorem ipsum dolor sit amet ";
  std::string body;
  body.reserve((1 << 20) + phrase.size());
  while (body.size() + phrase.size() <= (1 << 20)) body += phrase;
  return wire::wan_message_line("carol", "alice", body, "op-1");
}

void BM_ReadLongMessageLine(benchmark::State& state) {
  const std::string line = mib_line(state.range(0) != 0);
  for (auto _ : state) {
    auto m = wire::read_wan_message_line(line);
    if (!m) return state.SkipWithError("not read");
    benchmark::DoNotOptimize(m->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadLongMessageLine)->Arg(0)->Arg(1);

void BM_ReadLongMessageLineFloor(benchmark::State& state) {
  const std::string line = mib_line(false);
  for (auto _ : state) {
    std::string body;
    body.reserve(line.size());
    body.append(line);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadLongMessageLineFloor);

}  // namespace

BENCHMARK_MAIN();
