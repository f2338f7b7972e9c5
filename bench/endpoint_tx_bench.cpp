// Where one bulk QUIC transfer on loopback spends its processor time: the throughput and,
// for each thread of the process, its on-CPU time per megabyte moved. The writer is the
// bench's own thread (a blocked writer reads and answers for its endpoint itself); the
// endpoints' threads are told apart by the order they started in. The same for a transfer
// written with write_async, whose strings the endpoint is handed. Then what one sending
// endpoint moves to two receiving ones at once, which no one receiver bounds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "endpoint_util.h"
#include "net/endpoint.h"

namespace {

using namespace qiv;
using namespace qiv::endpoint;
using namespace qiv::endpoint::bench;
using namespace std::chrono_literals;

struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
  uint64_t queued_ns = 0;  // runnable but waiting for a processor: sharing one
  uint64_t sleeps = 0;     // voluntary context switches: each a wait, and a wake to pay
};

// Every thread's name and nanoseconds on a processor so far, by thread id.
std::map<int, ThreadTime> thread_times() {
  std::map<int, ThreadTime> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = fmt::format("/proc/self/task/{}/", e->d_name);
    ThreadTime t;
    std::ifstream(dir + "comm") >> t.name;
    std::ifstream(dir + "schedstat") >> t.ns >> t.queued_ns;
    std::ifstream status(dir + "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) t.sleeps = std::strtoull(line.c_str() + 24, nullptr, 10);
    out[std::atoi(e->d_name)] = t;
  }
  ::closedir(d);
  return out;
}

struct Sink {
  Endpoint ep = loopback();
  std::atomic<uint64_t> received{0};

  Sink() { accept_next(); }
  ~Sink() { ep.close(); }
  void accept_next() {
    accept_async(ep, [this](std::optional<Incoming> inc) {
      if (!inc) return;
      inc->complete_async([this](std::expected<Connection, std::string> c) {
        if (c) serve(*c);
      });
      accept_next();
    });
  }
  void serve(Connection c) {
    c.accept_bi_async([this, c](IoResult<Stream> s) {
      if (!s) return;
      pump(*s);
      serve(c);
    });
  }
  void pump(Stream s) {
    s.read_async(1 << 20, [this, s](IoResult<std::string> r) mutable {
      if (!r || r->empty()) return;
      received += r->size();
      pump(s);
    });
  }
};

double transfer(Sink& sink, Connection& c) {
  const std::string block(1 << 20, 'q');
  auto s = c.open_bi(soon());
  if (!s) return 0;
  const uint64_t base = sink.received;
  auto t0 = BenchClock::now();
  for (size_t sent = 0; sent < BULK; sent += block.size())
    if (!s->write(block, soon())) return 0;
  (void)s->finish();
  while (sink.received - base < BULK) std::this_thread::sleep_for(100us);
  return mbps(BULK, BenchClock::now() - t0);
}

// The same transfer written with write_async: each block a string handed over whole,
// the next written from the last one's completion (so on the sending endpoint's I/O
// thread). The strings are made before the clock starts: what is measured is what the
// endpoint does with them.
double transfer_async(Sink& sink, Connection& c, std::vector<std::string>& blocks) {
  auto s = c.open_bi(soon());
  if (!s) return 0;
  const uint64_t base = sink.received;
  std::mutex m;
  std::condition_variable cv;
  bool over = false, ok = true;
  std::function<void(size_t)> next = [&](size_t i) {
    if (i == blocks.size()) {
      (void)s->finish();
      std::lock_guard lk(m);
      over = true;
      cv.notify_all();
      return;
    }
    s->write_async(
        std::move(blocks[i]),
        [&, i](IoResult<> r) {
          if (r) return next(i + 1);
          std::lock_guard lk(m);
          over = true;
          ok = false;
          cv.notify_all();
        },
        soon());
  };
  auto t0 = BenchClock::now();
  next(0);
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return over; });
  }
  if (!ok) return 0;
  while (sink.received - base < BULK) std::this_thread::sleep_for(100us);
  return mbps(BULK, BenchClock::now() - t0);
}

std::vector<std::string> async_blocks() { return std::vector<std::string>(BULK >> 20, std::string(1 << 20, 'q')); }

// Runs `transfer` (warm once, then ROUNDS times, `prepare` and then `quiet` of nothing
// before each outside the count) and prints each thread's on-CPU time per megabyte
// after `title`, and the time each spent runnable waiting for a processor.
template <class Prepare, class Transfer>
void thread_cost(benchmark::State& state, const char* title, Prepare prepare, Transfer transfer,
                 std::chrono::milliseconds quiet = {}) {
  for (auto _ : state) {
    const int self = static_cast<int>(::getpid());
    Sink sink;
    auto before_client = thread_times();
    Endpoint client = loopback();
    auto with_client = thread_times();
    auto c = connect(client, v4_addr(sink.ep), soon());
    if (!c) return state.SkipWithError(c.error().message().c_str());
    prepare();
    transfer(sink, *c);  // warm: windows grow
    // Who is who: the writer is this thread, the receiver's endpoint threads started
    // before the client's, the sender's with it; threads either side starts on demand
    // (during the warm transfer) are told by name only, and those of one name are summed.
    auto label = [&](int tid, const std::string& name) {
      if (tid == self) return std::string("writer");
      const char* side = before_client.contains(tid) ? "receiver" : with_client.contains(tid) ? "sender" : "later";
      return fmt::format("{}-{}", side, name);
    };
    constexpr int ROUNDS = 5;
    std::vector<double> mb;
    std::map<std::string, std::vector<double>> us_per_mb, queued_per_mb, sleeps_per_mb;
    std::map<std::string, std::set<int>> threads_of;
    // The receiver's own datagrams (its acknowledgements and window updates) and the
    // system calls that sent them: each also runs the loopback delivery to the sender.
    std::vector<double> acks_per_mb, ack_calls_per_mb;
    for (int i = 0; i < ROUNDS; ++i) {
      prepare();
      std::this_thread::sleep_for(quiet);
      const EndpointStats r0 = stats(sink.ep);
      auto t0 = thread_times();
      mb.push_back(transfer(sink, *c));
      auto t1 = thread_times();
      const EndpointStats r1 = stats(sink.ep);
      acks_per_mb.push_back(static_cast<double>(r1.datagrams_sent - r0.datagrams_sent) / (BULK / 1e6));
      ack_calls_per_mb.push_back(static_cast<double>(r1.send_calls - r0.send_calls) / (BULK / 1e6));
      std::map<std::string, double> us, queued, sleeps;
      for (auto& [tid, t] : t1) {
        const ThreadTime was = t0.contains(tid) ? t0[tid] : ThreadTime{};
        const std::string who = label(tid, t.name);
        threads_of[who].insert(tid);
        us[who] += static_cast<double>(t.ns - was.ns) / 1e3 / (BULK / 1e6);
        queued[who] += static_cast<double>(t.queued_ns - was.queued_ns) / 1e3 / (BULK / 1e6);
        sleeps[who] += static_cast<double>(t.sleeps - was.sleeps) / (BULK / 1e6);
      }
      for (auto& [who, v] : us) us_per_mb[who].push_back(v);
      for (auto& [who, v] : queued) queued_per_mb[who].push_back(v);
      for (auto& [who, v] : sleeps) sleeps_per_mb[who].push_back(v);
    }
    state.counters["quic_MBps"] = median(mb);
    std::string line = fmt::format("{} {:.0f} MB/s (median of {}); on-CPU us/MB:", title, median(mb), ROUNDS);
    for (auto& [who, v] : us_per_mb) {
      state.counters[who] = median(v);
      const size_t n = threads_of[who].size();
      line += n > 1 ? fmt::format(" {}(x{}) {:.0f}", who, n, median(v)) : fmt::format(" {} {:.0f}", who, median(v));
    }
    line += "; waiting for a processor us/MB:";
    for (auto& [who, v] : queued_per_mb) line += fmt::format(" {} {:.0f}", who, median(v));
    line += "; sleeps/MB:";
    for (auto& [who, v] : sleeps_per_mb) line += fmt::format(" {} {:.1f}", who, median(v));
    state.counters["receiver_datagrams_per_MB"] = median(acks_per_mb);
    line += fmt::format("; receiver sends/MB: {:.1f} datagrams in {:.1f} calls", median(acks_per_mb), median(ack_calls_per_mb));
    // Then idle, connection held: what each thread spends in a second of nothing to do.
    auto i0 = thread_times();
    std::this_thread::sleep_for(1s);
    auto i1 = thread_times();
    std::map<std::string, double> idle;
    for (auto& [tid, t] : i1)
      if (tid != self) idle[label(tid, t.name)] += static_cast<double>(t.ns - (i0.contains(tid) ? i0[tid].ns : 0)) / 1e3;
    line += "; idle us/s:";
    for (auto& [who, v] : idle) line += fmt::format(" {} {:.0f}", who, v);
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }
}

void BM_BulkThreadCost(benchmark::State& state) {
  thread_cost(state, "COST bulk QUIC", [] {}, [](Sink& sink, Connection& c) { return transfer(sink, c); });
}
BENCHMARK(BM_BulkThreadCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same after two seconds of quiet before each transfer, as a transfer that follows
// other work meets the endpoints' threads: where the scheduler puts threads that slept
// that long shows in their waits for a processor.
void BM_BulkThreadCostAfterQuiet(benchmark::State& state) {
  thread_cost(
      state, "COST bulk QUIC after 2 s of quiet", [] {}, [](Sink& sink, Connection& c) { return transfer(sink, c); },
      std::chrono::seconds(2));
}
BENCHMARK(BM_BulkThreadCostAfterQuiet)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BulkAsyncThreadCost(benchmark::State& state) {
  std::vector<std::string> blocks;
  thread_cost(
      state, "COST bulk QUIC, written async", [&] { blocks = async_blocks(); },
      [&](Sink& sink, Connection& c) { return transfer_async(sink, c, blocks); });
}
BENCHMARK(BM_BulkAsyncThreadCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One sending endpoint, two receiving ones, a writer thread for each: two receivers
// take what one cannot, so the sending endpoint (whose transport work is serialized by
// its lock) is what bounds the sum.
void BM_BulkToTwoReceivers(benchmark::State& state) {
  for (auto _ : state) {
    Sink a, b;
    Endpoint client = loopback();
    auto ca = connect(client, v4_addr(a.ep), soon());
    auto cb = connect(client, v4_addr(b.ep), soon());
    if (!ca || !cb) return state.SkipWithError("connect failed");
    auto both = [&] {
      double ra = 0, rb = 0;
      auto t0 = BenchClock::now();
      std::thread ta([&] { ra = transfer(a, *ca); });
      std::thread tb([&] { rb = transfer(b, *cb); });
      ta.join();
      tb.join();
      if (ra == 0 || rb == 0) return 0.0;
      return mbps(2 * BULK, BenchClock::now() - t0);
    };
    both();  // warm
    constexpr int ROUNDS = 5;
    std::vector<double> mb;
    for (int i = 0; i < ROUNDS; ++i) mb.push_back(both());
    state.counters["quic_MBps"] = median(mb);
    fmt::print("SUM bulk QUIC from one endpoint to two {:.0f} MB/s (median of {})\n", median(mb), ROUNDS);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_BulkToTwoReceivers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
