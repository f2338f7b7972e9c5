// Output fan-out of a broker PTY session: bytes per second reaching 1, 8 and 32
// viewers (through the terminal, and from the output reader on), and the latency from
// a byte written into the PTY to a viewer's frame.
//
// A real broker runs in-process on its own socket; the session is `cat` on a raw,
// non-echoing terminal, so every byte written into the PTY comes back once as output.
// Viewers are real socket clients, each read by a thread of its own.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "broker_client.h"
#include "daemon/broker/broker.h"
#include "daemon/local/transport_names.h"
#include "platform/base64.h"

namespace {

using qiv::Json;
using qiv::testing::FrameClient;
using namespace std::chrono_literals;

std::filesystem::path temp_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "qiv-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

// Bytes of output a viewer has received, with a wait for a target.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t bytes = 0;

  void add(uint64_t n) {
    {
      std::lock_guard lock(mu);
      bytes += n;
    }
    cv.notify_all();
  }
  bool wait_for(uint64_t target) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return bytes >= target; });
  }
};

struct Viewer {
  std::optional<FrameClient> client;
  Counter counter;
  std::thread reader;
};

struct Rig {
  std::filesystem::path dir = temp_dir();
  std::shared_ptr<qiv::broker::Broker> broker;
  std::thread serve;
  std::optional<FrameClient> input;  // sends input; spawned the session, then no controller
  uint64_t session = 0;
  std::vector<std::unique_ptr<Viewer>> viewers;

  explicit Rig(int n_viewers) {
    std::string name = qiv::daemon::broker_socket_name(dir.string());
    auto b = qiv::broker::Broker::bind(name, dir / "effects.log");
    if (!b) std::abort();
    broker = *b;
    serve = std::thread([b = broker] { (void)b->serve(); });
    {
      auto spawner = FrameClient::connect(name);
      spawner->send("spawn", Json{{"program", "sh"},
                                  {"args", {"-c", "stty raw -echo; echo READY; exec cat"}},
                                  {"rows", 24},
                                  {"cols", 80}});
      session = spawner->read_kind("spawned")->payload.at("session_id").get<uint64_t>();
      // The program is ready once its banner shows; the spawner then leaves.
      std::string seen;
      for (const auto& e : spawner->skipped)
        if (e.kind == "output") seen += qiv::testing::output_bytes(e);
      while (seen.find("READY") == std::string::npos) {
        auto e = spawner->read();
        if (!e) std::abort();
        if (e->kind == "output") seen += qiv::testing::output_bytes(*e);
      }
    }
    input = FrameClient::connect(name);
    for (int i = 0; i < n_viewers; ++i) {
      auto v = std::make_unique<Viewer>();
      v->client = FrameClient::connect(name);
      v->client->send("subscribe", Json{{"session_id", session}, {"from_seq", UINT64_MAX}, {"intent", "viewer"}});
      v->client->read_kind("subscribed");
      Viewer* raw = v.get();
      v->reader = std::thread([raw] {
        while (auto e = raw->client->read(60s)) {
          if (e->kind != "output") continue;
          const std::string& b64 = e->payload.at("data_b64").get_ref<const std::string&>();
          size_t pad = b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
          raw->counter.add(b64.size() / 4 * 3 - pad);
        }
      });
      viewers.push_back(std::move(v));
    }
  }

  ~Rig() {
    broker->shutdown();  // kills the session, closes every connection
    for (auto& v : viewers) v->reader.join();
    serve.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void write(std::string_view bytes) {
    input->send("input", Json{{"session_id", session}, {"data_b64", qiv::base64::encode(bytes)}, {"ack", false}});
  }
  bool all_reached(uint64_t target) {
    for (auto& v : viewers)
      if (!v->counter.wait_for(target)) return false;
    return true;
  }
};

void BM_FanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  const std::string block(64 * 1024, 'q');
  uint64_t target = 0;
  for (auto _ : state) {
    rig.write(block);
    target += block.size();
    if (!rig.all_reached(target)) {
      state.SkipWithError("viewers did not receive the output");
      break;
    }
  }
  // Bytes of the session's output per second; every viewer got all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.counters["viewer_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * block.size() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The broker's own share: 8 KiB chunks handed to the session as its output reader
// would, straight to the viewers, without the terminal's speed in the way.
void BM_FanOutFromReader(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  auto live = rig.broker->session_live(rig.session);
  const std::string chunk(8192, 'r');
  const int per_iteration = 16;  // well inside a viewer's queue of 256
  uint64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < per_iteration; ++i) qiv::broker::output_callback(live, chunk);
    target += chunk.size() * per_iteration;
    if (!rig.all_reached(target)) {
      state.SkipWithError("viewers did not receive the output");
      break;
    }
  }
  uint64_t bytes = state.iterations() * chunk.size() * per_iteration;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["viewer_bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOutFromReader)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// One byte into the PTY, until the viewer holds its output frame.
void BM_WriteToViewerLatency(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  uint64_t target = 0;
  for (auto _ : state) {
    rig.write("x");
    target += 1;
    if (!rig.all_reached(target)) {
      state.SkipWithError("viewers did not receive the output");
      break;
    }
  }
}
BENCHMARK(BM_WriteToViewerLatency)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
