// The peer endpoint on loopback: handshake latency, one stream's bulk throughput and a
// small request-reply round trip on a fresh stream.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "net/endpoint.h"

namespace {

using namespace qiv;
using namespace qiv::endpoint;
using namespace std::chrono_literals;

// An absolute time computed afresh at each call, so each operation gets its own 20 seconds and not
// a share of one budget.
Deadline soon() { return Clock::now() + 20s; }

// Each call makes a new secret, so each endpoint is a node of its own, with relays off and port 0
// leaving the choice to the system. A failed bind aborts, since nothing can be measured without
// it.
Endpoint loopback(const std::vector<std::string>& alpns = {std::string(ALPN_NET)}) {
  auto ep = endpoint::bind(identity::generate_secret(), RelayChoice{RelayChoice::Kind::Disabled, {}}, true, alpns,
                           BindMode{BIND_LOOPBACK, 0});
  if (!ep) std::abort();
  return *ep;
}

// Accepts every connection; each peer stream is drained, and answered with what it
// carried when `echo` is set.
struct Server {
  Endpoint ep = loopback();
  bool echo = false;
  std::thread accepter;
  std::vector<std::thread> workers;

  explicit Server(bool echo_back) : echo(echo_back) {
    accepter = std::thread([this] {
      // Ends when accept yields nothing, which closing the endpoint brings about. Handshakes are
      // completed on this one thread, one after another, and a failed one is skipped.
      while (auto inc = accept(ep)) {
        auto conn = inc->complete(soon());
        if (!conn) continue;
        // One thread per connection, which serves that connection's streams in turn: the next is
        // accepted only after the current one is finished.
        workers.emplace_back([this, c = *conn]() mutable {
          while (auto s = c.accept_bi()) {
            std::string got;
            while (auto r = s->read(65536)) {
              if (r->empty()) break;
              if (echo) got += *r;
            }
            // The echo goes out only after the peer has ended its side, so a client must finish
            // its stream before it waits for the reply.
            if (echo) (void)s->write(got, soon());
            (void)s->finish();
          }
        });
      }
    });
  }
  // The order matters: closing ends the accept loop, and the accepter must be joined before
  // `workers` is walked, because it appends to that vector without a lock.
  ~Server() {
    ep.close();
    accepter.join();
    for (auto& w : workers) w.join();
  }
};

// Keeps only the addresses that start with "127.", so the dial has no other path to try.
EndpointAddr v4_only(EndpointAddr a) {
  std::erase_if(a.addrs, [](const TransportAddr& t) { return !t.value.starts_with("127."); });
  return a;
}

void BM_Connect(benchmark::State& state) {
  Server server(false);
  Endpoint client = loopback();
  EndpointAddr to = v4_only(own_addr(server.ep));
  for (auto _ : state) {
    auto c = connect(client, to, soon());
    if (!c) state.SkipWithError(c.error().message().c_str());
    // The close is left out of the timing, which then covers the connect call alone.
    state.PauseTiming();
    c->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Connect)->Unit(benchmark::kMicrosecond);

void BM_StreamThroughput(benchmark::State& state) {
  Server server(false);
  Endpoint client = loopback();
  auto c = connect(client, v4_only(own_addr(server.ep)), soon());
  if (!c) return state.SkipWithError(c.error().message().c_str());
  const std::string block(static_cast<size_t>(state.range(0)), 'x');
  // 64 MiB is a multiple of both block sizes (4,096 writes of 16 KiB or 64 of 1 MiB), so the bytes
  // sent equal the bytes reported.
  const size_t per_stream = 64 << 20;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto s = c->open_bi(soon());
    if (!s) return state.SkipWithError(s.error().message.c_str());
    for (size_t sent = 0; sent < per_stream; sent += block.size())
      if (!s->write(block, soon())) return state.SkipWithError("write failed");
    (void)s->finish();
    // The peer ends its side once it has read everything.
    while (auto r = s->read(65536, soon()))
      if (r->empty()) break;
    bytes += static_cast<int64_t>(per_stream);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamThroughput)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamRoundTrip(benchmark::State& state) {
  Server server(true);
  Endpoint client = loopback();
  auto c = connect(client, v4_only(own_addr(server.ep)), soon());
  if (!c) return state.SkipWithError(c.error().message().c_str());
  const std::string msg(200, 'm');
  for (auto _ : state) {
    auto s = c->open_bi(soon());
    // Finishing is part of the request: the echoing server replies only once it has seen the end
    // of the stream.
    if (!s || !s->write(msg, soon()) || !s->finish()) return state.SkipWithError("send failed");
    size_t got = 0;
    while (auto r = s->read(65536, soon())) {
      if (r->empty()) break;
      got += r->size();
    }
    if (got != msg.size()) return state.SkipWithError("short reply");
  }
}
BENCHMARK(BM_StreamRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
