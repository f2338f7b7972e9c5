// Store database throughput: spooling and draining messages (WAL on, one connection per
// operation as the stores work), and the live lookup of the registry of live listeners
// (which prunes the whole table, probing each registered endpoint, before it answers).
//
// A spooling meets the spool in one of three states: through the daemon (a spooled send
// with the daemon up asks it, and it inserts over a connection it keeps: one insert and
// its sync), held (the daemon's spool keeper, in another process, keeps an idle
// connection to it and folds its journal, and the sender opens its own: a send the
// daemon did not take), or unheld (no daemon up, or a spool it does not hold), where the
// sender's connection is the only one and rebuilds the journal's index first.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.h"
#include "store/liveregistry.h"
#include "store/spool.h"
#include "store/spool_keeper.h"
#include "store/spool_writers.h"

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

// The daemon's spool keeper over `root`, in a process of its own (a process never sees
// its own file locks, so a holder in this one would not stand for another's), until the
// object is dropped. Ready once it holds the spools made before it started.
class KeeperProcess {
 public:
  explicit KeeperProcess(const fs::path& root) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      {
        qiv::spool::SpoolKeeper keeper(root);
        while (keeper.held() == 0) ::usleep(1000);
        (void)!::write(ready[1], "r", 1);
        char c;
        while (::read(stop[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char c;
    if (::read(ready[0], &c, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~KeeperProcess() {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }
  KeeperProcess(const KeeperProcess&) = delete;
  KeeperProcess& operator=(const KeeperProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

void enqueue_or_fail(benchmark::State& state, const fs::path& perch, const std::string& body) {
  if (!qiv::spool::enqueue(perch, "sender", body)) state.SkipWithError("enqueue failed");
}

// Held, as a send meets the spool: the keeper holds it and folds its journal.
void BM_SpoolEnqueueHeld(benchmark::State& state) {
  BenchDir dir;
  const fs::path root = dir.path / "ulkery";
  const fs::path perch = root / "perch";
  std::string body(static_cast<size_t>(state.range(0)), 'm');
  enqueue_or_fail(state, perch, body);
  KeeperProcess keeper(root);
  for (auto _ : state) enqueue_or_fail(state, perch, body);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoolEnqueueHeld)->Arg(64)->Arg(4096)->UseRealTime();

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

using qiv::bench::median;

double p90(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 9 / 10];
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The figures: a 64-byte message spooled held and unheld, against the floor of what an
// enqueue must do at least, in the same rounds: write its two journal pages (with their
// frame headers) over a file's blocks in place and sync them (fdatasync), the one sync
// an enqueue reported done has to wait for.
void BM_SpoolEnqueueAgainstFloor(benchmark::State& state) {
  constexpr int kRounds = 5, kEach = 100;
  constexpr size_t kPages = 2 * (24 + 4096);
  BenchDir dir;
  const fs::path held_root = dir.path / "held" / "ulkery";
  const fs::path held = held_root / "perch";
  const fs::path unheld = dir.path / "unheld" / "ulkery" / "perch";
  const std::string body(64, 'm');
  const std::string pages(kPages, 'p');
  const fs::path floor_file = dir.path / "floor";
  int fd = ::open(floor_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (int i = 0; i < 16; ++i) (void)!::pwrite(fd, pages.data(), pages.size(), static_cast<off_t>(i * kPages));
  (void)::fsync(fd);
  enqueue_or_fail(state, held, body);
  enqueue_or_fail(state, unheld, body);
  KeeperProcess keeper(held_root);
  qiv::spool::HeldWriters writers;
  if (!writers.enqueue(held, "sender", body, "warm-up")) state.SkipWithError("enqueue failed");
  std::vector<double> t_kept, t_held, t_unheld, t_floor;
  uint64_t n = 0;
  // Rounds of three runs in turn; after each run the disk settles (the keeper's folds
  // belong to the held run, not to the next one).
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = fmt::format("m{}", ++n);
        auto a = Clock::now();
        if (!writers.enqueue(held, "sender", body, id)) state.SkipWithError("enqueue failed");
        t_kept.push_back(ms_since(a));
      }
      settle();
      for (int i = 0; i < kEach; ++i) {
        auto a = Clock::now();
        enqueue_or_fail(state, held, body);
        t_held.push_back(ms_since(a));
      }
      settle();
      for (int i = 0; i < kEach; ++i) {
        auto a = Clock::now();
        enqueue_or_fail(state, unheld, body);
        t_unheld.push_back(ms_since(a));
      }
      settle();
      for (int i = 0; i < kEach; ++i) {
        auto a = Clock::now();
        (void)!::pwrite(fd, pages.data(), pages.size(), static_cast<off_t>((i % 16) * kPages));
        (void)::fdatasync(fd);
        t_floor.push_back(ms_since(a));
      }
      settle();
    }
  }
  ::close(fd);
  const double k = median(t_kept), h = median(t_held), u = median(t_unheld), f = median(t_floor);
  state.counters["kept_ms"] = k;
  state.counters["held_ms"] = h;
  state.counters["unheld_ms"] = u;
  state.counters["floor_ms"] = f;
  std::fflush(stdout);
  fmt::print("FIGURE spool enqueue of a 64-byte message over the daemon's kept connection, as a spooled send meets it: "
             "{:.3f} ms = {:.2f}x (floor: two journal pages written in place and synced, {:.3f} ms; medians of {} in rounds "
             "taken in turn; goal: <= 0.5 ms, one sync) {}\n",
             k, k / f, f, kRounds * kEach, k <= 0.5 ? "met" : "NOT MET");
  fmt::print("spool enqueue of a 64-byte message on the sender's own connection: held by the keeper {:.3f} ms = {:.2f}x, "
             "unheld (the only connection) {:.3f} ms = {:.2f}x the same floor; p90 kept {:.3f}, held {:.3f}, unheld {:.3f} ms\n",
             h, h / f, u, u / f, p90(t_kept), p90(t_held), p90(t_unheld));
  std::fflush(stdout);
}
BENCHMARK(BM_SpoolEnqueueAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
