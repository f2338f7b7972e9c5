// A spooled backlog drained as an agent drains it: `qiv ready <id> --once` run as a
// process and timed to its exit, against the floor of a plain SELECT of the same rows
// with the SQLite library in the same run. The spool is filled the fast way (the store's
// own connection, one transaction) for a perch nobody listens to, with rows as a local
// `qiv send` spools them (each carrying its message id) and, beside them, rows with no
// id. An empty `--once` is timed too. A drain that leaves spans for the daemon to write
// back into the rows is followed until they are (timed, and never under the next round). A `--once` run ends with one receive that waits
// LISTEN_POLL_MS for a sender; each figure is also given without that wait.
//
// QIV_BENCH_BACKLOG_SIZES (say "1000,10000") and QIV_BENCH_BACKLOG_ROUNDS pick the runs;
// QIV_BENCH_BINARY runs another build's qiv.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "store/perch.h"
#include "store/spool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qiv;

constexpr double kReceiveWaitMs = 200;  // the one receive of a `--once` run

// This build's program, or another build's (QIV_BENCH_BINARY) for a before-and-after.
std::string binary() {
  const char* other = ::getenv("QIV_BENCH_BINARY");
  return other && *other ? other : QIV_BINARY;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

pid_t spawn(const std::vector<std::string>& args, int out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null, 0);
  posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : null, 1);
  posix_spawn_file_actions_adddup2(&fa, getenv("QIV_BENCH_SHOW_ERR") ? 2 : null, 2);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(null);
  return pid;
}

void run_quiet(const std::vector<std::string>& args) {
  int st = 0;
  ::waitpid(spawn(args, -1), &st, 0);
}

struct Drain {
  double exit_ms = 0;       // spawn to the process's exit
  double last_line_ms = 0;  // spawn to the last byte of standard output
  double cpu_ms = 0;        // the process's user and system time
  size_t lines = 0;
  int status = -1;
};

// One `qiv ready b --once`, its standard output read to its end.
Drain drain_once() {
  Drain d;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return d;
  const auto t0 = Clock::now();
  pid_t pid = spawn({binary(), "ready", "b", "--once"}, p[1]);
  ::close(p[1]);
  std::vector<char> buf(1 << 20);
  Clock::time_point last = t0;
  for (;;) {
    ssize_t n = ::read(p[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    last = Clock::now();
    for (ssize_t i = 0; i < n; ++i) d.lines += buf[static_cast<size_t>(i)] == '\n';
  }
  ::close(p[0]);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  const auto t1 = Clock::now();
  d.exit_ms = ms(t1 - t0);
  d.last_line_ms = d.lines ? ms(last - t0) : 0;
  d.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  d.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return d;
}

std::string hex_id(std::mt19937_64& rng) {
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// The spans a drain left for the daemon to write back into the rows; 0 for a file that
// has none (or a build that knows none).
int64_t spans_left(const fs::path& perch) {
  sqlite3* db = nullptr;
  int64_t n = 0;
  if (sqlite3_open_v2((perch / spool::kDbFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM spans", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// How long after the drain's exit the daemon had written its spans back and folded the
// journal that grew (up to 10 s); the next round starts on a quiet spool either way.
double wait_written_back(const fs::path& perch) {
  const auto t0 = Clock::now();
  auto journal = [&] {
    std::error_code ec;
    auto n = fs::file_size(perch / (std::string(spool::kDbFile) + "-wal"), ec);
    return ec ? 0 : static_cast<int64_t>(n);
  };
  while ((spans_left(perch) > 0 || journal() > spool::kFoldAboveBytes) && Clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return ms(Clock::now() - t0);
}

// Empties the spool, then spools `n` messages in one transaction.
bool fill(const fs::path& perch, size_t n, bool with_ids, std::mt19937_64& rng) {
  auto db = spool::open(perch);
  if (!db) return false;
  if (!db->exec("DELETE FROM messages; DELETE FROM printed")) return false;
  (void)spool::fold_journal(*db);
  auto now = spool::now_secs();
  if (!now) return false;
  auto tx = db->begin_immediate();
  if (!tx) return false;
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, msg_id) VALUES (?1, ?2, ?3, 0, 0, ?4)");
  if (!st) return false;
  for (size_t i = 0; i < n; ++i) {
    std::string body = fmt::format(
        "build {} finished: 214 tests passed, 0 failed; artifacts under /tmp/out/{} (reply when you have read it)",
        i, i);
    auto b = with_ids ? st->bind_all(std::string_view("a"), body, *now, hex_id(rng))
                      : st->bind_all(std::string_view("a"), body, *now, nullptr);
    if (!b || !st->step() || !st->reset()) return false;
  }
  st = sqlite::Stmt();
  if (!tx->commit()) return false;
  (void)spool::fold_journal(*db);
  return true;
}

// The floor: the same rows read with the SQLite library, every column the drain reads.
double plain_select(const fs::path& perch, size_t& rows) {
  sqlite3* db = nullptr;
  const auto t0 = Clock::now();
  if (sqlite3_open_v2((perch / spool::kDbFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, from_id, body, msg_id, claimed_by FROM messages "
                     "WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
                     -1, &st, nullptr);
  rows = 0;
  size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    bytes += static_cast<size_t>(sqlite3_column_int64(st, 0) & 1);
    for (int c = 1; c < 5; ++c)
      if (const unsigned char* t = sqlite3_column_text(st, c)) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c)) + (t[0] & 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  const double out = ms(Clock::now() - t0);
  if (bytes == 0 && rows != 0) std::fputs("", stderr);  // keeps the reads
  return out;
}

std::vector<size_t> sizes() {
  std::vector<size_t> out;
  const char* env = ::getenv("QIV_BENCH_BACKLOG_SIZES");
  std::string s = env ? env : "1000,10000,100000";
  size_t at = 0;
  while (at < s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(std::stoul(s.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

std::string load() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) < 1) return "?";
  return fmt::format("{:.1f}", l[0]);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qiv-backlog-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("QIV_HOME", home.c_str(), 1);
  ::unsetenv("ULK_SESSION_ID");
  ::unsetenv("QIV_AGENT_ID");
  run_quiet({binary(), "ready", "b", "--once"});  // starts the daemon, binds b
  const fs::path perch = perch::resolve_perch_path("b", perch::ParentHint::Infer());
  const char* rounds_env = ::getenv("QIV_BENCH_BACKLOG_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 5;
  std::mt19937_64 rng(57);
  int failures = 0;

  {
    std::vector<double> exit_ms, cpu_ms;
    for (int r = 0; r < 4 * rounds; ++r) {
      auto d = drain_once();
      if (d.status != 0 || d.lines != 0) ++failures;
      exit_ms.push_back(d.exit_ms);
      cpu_ms.push_back(d.cpu_ms);
    }
    fmt::print("empty --once: {:.1f} ms to exit, {:.1f} ms without the {:.0f} ms receive wait, {:.1f} ms CPU "
               "(median of {}, load {})\n",
               bench::median(exit_ms), bench::median(exit_ms) - kReceiveWaitMs, kReceiveWaitMs,
               bench::median(cpu_ms), exit_ms.size(), load());
  }
  for (size_t n : sizes()) {
    for (bool with_ids : {true, false}) {
      std::vector<double> floor_ms, exit_ms, last_ms, cpu_ms, back_ms;
      for (int r = 0; r < rounds; ++r) {
        if (!fill(perch, n, with_ids, rng)) {
          fmt::print(stderr, "could not fill the spool\n");
          return 1;
        }
        size_t rows = 0;
        floor_ms.push_back(plain_select(perch, rows));
        auto d = drain_once();
        if (rows != n || d.status != 0 || d.lines != n) {
          fmt::print(stderr, "round {}: {} rows selected, {} lines printed, exit {}\n", r, rows, d.lines, d.status);
          ++failures;
        }
        exit_ms.push_back(d.exit_ms);
        last_ms.push_back(d.last_line_ms);
        cpu_ms.push_back(d.cpu_ms);
        back_ms.push_back(wait_written_back(perch));
      }
      const double floor = bench::median(floor_ms), to_exit = bench::median(exit_ms);
      fmt::print("{:>6} rows {}: select {:.1f} ms | --once {:.1f} ms to exit ({:.1f}x), {:.1f} ms without the wait "
                 "({:.1f}x), last line {:.1f} ms, CPU {:.1f} ms, written back by the daemon {:.0f} ms after "
                 "(median of {}, load {})\n",
                 n, with_ids ? "with ids" : "no ids  ", floor, to_exit, to_exit / floor, to_exit - kReceiveWaitMs,
                 (to_exit - kReceiveWaitMs) / floor, bench::median(last_ms), bench::median(cpu_ms),
                 bench::median(back_ms), rounds, load());
    }
  }
  run_quiet({binary(), "daemon", "stop"});
  std::error_code ec;
  fs::remove_all(home, ec);
  return failures ? 1 : 0;
}
