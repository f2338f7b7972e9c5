// Frame encode and decode throughput for a small and a large payload.
#include <benchmark/benchmark.h>

#include "daemon/broker/broker_conn.h"
#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "daemon/local/msg.h"
#include "platform/base64.h"

namespace {

using qiv::frame::Envelope;

struct Sink {
  std::string data;
  size_t pos = 0;
  qiv::IoResult<> write_all(std::string_view b) {
    data.append(b);
    return {};
  }
  qiv::IoResult<> flush() { return {}; }
  qiv::IoResult<> read_exact(char* out, size_t n) {
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return {};
  }
};

Envelope output_envelope(size_t bytes) {
  std::string raw(bytes * 3 / 4, 'x');
  return Envelope::make("output", qiv::Json{{"session_id", 1}, {"seq", 42}, {"data_b64", qiv::base64::encode(raw)}});
}

void BM_Encode(benchmark::State& state) {
  Envelope e = output_envelope(static_cast<size_t>(state.range(0)));
  Sink s;
  for (auto _ : state) {
    s.data.clear();
    benchmark::DoNotOptimize(qiv::codec::write_frame(s, e));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
}

// The broker's own encoder, the one every subscriber's event goes through.
void BM_BrokerEncode(benchmark::State& state) {
  Envelope e = output_envelope(static_cast<size_t>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    auto f = qiv::broker::encode_frame(e, "bench");
    n = f.wire->size();
    benchmark::DoNotOptimize(f.wire->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The output chunk as the broker sends it: raw bytes in, the frame out, the base64
// written straight into it (the envelope above is built from a base64 text already).
void BM_OutputFrameFromRawBytes(benchmark::State& state) {
  const std::string raw(static_cast<size_t>(state.range(0)) * 3 / 4, 'x');
  size_t n = 0;
  for (auto _ : state) {
    auto f = qiv::broker::encode_output_frame(1, 42, raw);
    n = f.wire->size();
    benchmark::DoNotOptimize(f.wire->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The same through the generic path: base64 text, envelope tree, frame.
void BM_OutputFrameViaEnvelope(benchmark::State& state) {
  const std::string raw(static_cast<size_t>(state.range(0)) * 3 / 4, 'x');
  size_t n = 0;
  for (auto _ : state) {
    auto f = qiv::broker::encode_frame(qiv::msg::output_envelope(1, 42, raw), "bench");
    n = f.wire->size();
    benchmark::DoNotOptimize(f.wire->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The floor: copying the same number of bytes into a buffer of their own.
void BM_EncodeFloorCopy(benchmark::State& state) {
  Envelope e = output_envelope(static_cast<size_t>(state.range(0)));
  const std::string bytes = *qiv::broker::encode_frame(e, "bench").wire;
  for (auto _ : state) {
    std::string copy(bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Decode(benchmark::State& state) {
  Envelope e = output_envelope(static_cast<size_t>(state.range(0)));
  Sink s;
  (void)qiv::codec::write_frame(s, e);
  for (auto _ : state) {
    s.pos = 0;
    auto r = qiv::codec::read_frame<Envelope>(s);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_BrokerEncode)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_OutputFrameFromRawBytes)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_OutputFrameViaEnvelope)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_EncodeFloorCopy)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(100)->Arg(1 << 20);
BENCHMARK_MAIN();
