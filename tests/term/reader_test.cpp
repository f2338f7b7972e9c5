#include "term/reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/short_turns.h"
#include "testutil.h"

namespace qiv::term {
namespace {

TEST(CountCursorQueries, Cases) {
  struct Case {
    std::string chunk;
    uint64_t count;
  } cases[] = {
      {"abc\x1b[6ndef", 1},
      {"\x1b\x1b[6n", 1},
      {"\x1b[6\x1b[6n", 1},
      {"\x1b[6n\x1b[6n", 2},
      {"\x1b[?6n", 0},
      {"\x1b[66n", 0},
      {"\x1b[1;1R", 0},
      {"plain output\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    uint8_t state = 0;
    EXPECT_EQ(count_cursor_queries(state, c.chunk), c.count) << ::testing::PrintToString(c.chunk);
  }
}

TEST(CountCursorQueries, CarriesAQuerySplitAcrossChunks) {
  uint8_t state = 0;
  EXPECT_EQ(count_cursor_queries(state, "out\x1b[6"), 0u);
  EXPECT_EQ(state, 3);
  EXPECT_EQ(count_cursor_queries(state, "nmore"), 1u);
  EXPECT_EQ(state, 0);
  // Every split point of one query counts it exactly once.
  std::string q(kCursorQuery);
  for (size_t cut = 0; cut <= q.size(); ++cut) {
    uint8_t s = 0;
    EXPECT_EQ(count_cursor_queries(s, q.substr(0, cut)) + count_cursor_queries(s, q.substr(cut)), 1u) << cut;
  }
}

// Collects what the callback sees and lets the test wait for a marker.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  uint64_t calls = 0;

  OutputCallback callback() {
    return [this](std::string_view chunk) {
      std::lock_guard lk(mu);
      EXPECT_FALSE(chunk.empty());
      out.append(chunk);
      ++calls;
      cv.notify_all();
    };
  }
  void wait_for(std::string_view marker) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return out.find(marker) != std::string::npos; });
  }
};

std::unique_ptr<PtySurface> spawn_sh(const std::string& script) {
  PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  auto s = pty_spawn(std::move(c), pty_size(24, 80));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return s ? std::move(*s) : nullptr;
}

TEST(SpawnReader, AnswersACursorQueryBeforeTheChunkIsDelivered) {
  auto s = spawn_sh("stty raw -echo; printf '\\033[6n'; dd bs=6 count=1 2>/dev/null | od -An -tx1");
  ASSERT_TRUE(s);
  Collector c;
  auto h = spawn_reader(*s, c.callback());
  ASSERT_TRUE(h.has_value()) << h.error().display();
  h->join();
  EXPECT_NE(c.out.find("1b 5b 31 3b 31 52"), std::string::npos) << c.out;
  // The query stays in the output.
  EXPECT_NE(c.out.find(kCursorQuery), std::string::npos);
  EXPECT_EQ(h->cursor_replies->load(), 1u);
  EXPECT_EQ(h->bytes_read->load(), c.out.size());
  EXPECT_EQ(s->wait()->code, 0u);
}

TEST(SpawnReader, AnswersAQuerySplitAcrossWrites) {
  // The pause makes the two halves likely to arrive in two reads; the answer is the
  // same either way.
  auto s = spawn_sh("stty raw -echo; printf '\\033[6'; sleep 0.1; printf 'n\\033[6n'; "
                    "dd bs=1 count=12 2>/dev/null | od -An -tx1");
  ASSERT_TRUE(s);
  Collector c;
  auto h = spawn_reader(*s, c.callback());
  ASSERT_TRUE(h.has_value());
  h->join();
  EXPECT_NE(c.out.find("1b 5b 31 3b 31 52 1b 5b 31 3b 31 52"), std::string::npos) << c.out;
  EXPECT_EQ(h->cursor_replies->load(), 2u);
  s->wait();
}

TEST(SpawnReader, StopEndsTheReaderAfterItsNextRead) {
  auto s = spawn_sh("exec cat");
  ASSERT_TRUE(s);
  Collector c;
  auto h = spawn_reader(*s, c.callback());
  ASSERT_TRUE(h.has_value());
  h->stop->store(true);
  // The echo of this input wakes the reader, which then sees the flag.
  ASSERT_TRUE(s->write_input("x\n").has_value());
  h->join();
  s->kill();
  EXPECT_EQ(s->wait()->code, 128u + 9);
}

TEST(SpawnReader, OutputWithoutQueriesIsOnlyDeliveredAndCounted) {
  auto s = spawn_sh("i=0; while [ $i -lt 200 ]; do echo line $i; i=$((i+1)); done");
  ASSERT_TRUE(s);
  Collector c;
  auto h = spawn_reader(*s, c.callback());
  ASSERT_TRUE(h.has_value());
  h->join();
  EXPECT_TRUE(c.out.ends_with("line 199\r\n"));
  EXPECT_EQ(h->cursor_replies->load(), 0u);
  EXPECT_EQ(h->bytes_read->load(), c.out.size());
  s->wait();
}

TEST(SpawnReader, ChunksCanComeWithTheirOwnBuffersAndRoomInFront) {
  // A flood in large chunks (handed over as they were read) and a query in a short one
  // (in a copy of its size); either way the chunk follows the headroom.
  auto s = spawn_sh("stty raw -echo; head -c 300000 /dev/zero | tr '\\0' z; printf '\033[6n'; "
                    "dd bs=6 count=1 2>/dev/null | od -An -tx1");
  ASSERT_TRUE(s);
  constexpr size_t kRoom = 21;
  std::mutex mu;
  std::string out;
  size_t largest = 0;
  auto h = spawn_reader(*s, kRoom, [&](std::string buffer, size_t headroom) {
    std::lock_guard lk(mu);
    EXPECT_EQ(headroom, kRoom);
    ASSERT_GT(buffer.size(), kRoom);
    // A kept buffer is never mostly room.
    EXPECT_LE(buffer.capacity(), 2 * buffer.size() + 32);
    largest = std::max(largest, buffer.size() - kRoom);
    out.append(buffer, kRoom);
  });
  ASSERT_TRUE(h.has_value()) << h.error().display();
  h->join();
  EXPECT_EQ(out.substr(0, 300000), std::string(300000, 'z'));
  EXPECT_NE(out.find("1b 5b 31 3b 31 52"), std::string::npos) << out.substr(300000);
  EXPECT_LE(largest, kChunkMax);
  EXPECT_EQ(h->cursor_replies->load(), 1u);
  EXPECT_EQ(h->bytes_read->load(), out.size());
  EXPECT_EQ(s->wait()->code, 0u);
}

TEST(SpawnReader, EchoesBetweenFloodsKeepTheirPlace) {
  // Floods reach the callback from the reader's delivering thread, lone short chunks
  // after a pause from the reading thread itself; the output stays in order either way.
  auto s = spawn_sh("stty raw -echo; for i in 1 2 3; do head -c 200000 /dev/zero | tr '\\0' f; "
                    "sleep 0.01; printf e$i; sleep 0.01; printf E$i; done");
  ASSERT_TRUE(s);
  std::mutex mu;
  std::string out;
  auto h = spawn_reader(*s, 7, [&](std::string buffer, size_t headroom) {
    std::lock_guard lk(mu);
    EXPECT_LE(buffer.capacity(), 2 * buffer.size() + 32);
    EXPECT_LE(buffer.size() - headroom, kChunkMax);
    out.append(buffer, headroom);
  });
  ASSERT_TRUE(h.has_value()) << h.error().display();
  h->join();
  std::string want;
  for (int i = 1; i <= 3; ++i) want += std::string(200000, 'f') + "e" + std::to_string(i) + "E" + std::to_string(i);
  EXPECT_EQ(out, want);
  EXPECT_EQ(h->bytes_read->load(), out.size());
  EXPECT_EQ(s->wait()->code, 0u);
}

// A consumer whose calls can be held until the test lets them go, counting the bytes.
struct HeldConsumer {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  size_t got = 0;

  // Called with `lk` on `mu`: waits until let_go().
  void hold(std::unique_lock<std::mutex>& lk) {
    cv.wait(lk, [&] { return go; });
  }
  void let_go() {
    {
      std::lock_guard lk(mu);
      go = true;
    }
    cv.notify_all();
  }
};

TEST(SpawnReader, AFloodIsReadAheadOfABusyConsumer) {
  // While the consumer is busy with one chunk the reader goes on reading into its own
  // memory (up to a megabyte of chunks), so a program is not held up by a consumer's
  // moment, and every byte still reaches the consumer once it is back.
  constexpr size_t kAhead = 400'000;
  qiv::testing::TempDir dir;
  const auto wrote = dir.path() / "wrote";
  auto s = spawn_sh("stty raw -echo; head -c " + std::to_string(kAhead) + " /dev/zero; touch " + wrote.string() +
                    "; head -c 100000 /dev/zero");
  ASSERT_TRUE(s);
  HeldConsumer c;
  auto h = spawn_reader(*s, [&](std::string_view chunk) {
    std::unique_lock lk(c.mu);
    // Only a flood's chunk waits: a short one may be on the reading thread itself.
    if (chunk.size() >= 8192) c.hold(lk);
    c.got += chunk.size();
  });
  ASSERT_TRUE(h.has_value()) << h.error().display();
  // The program gets to write all of it although nothing was delivered past its start.
  EXPECT_TRUE(qiv::testing::within(std::chrono::seconds(20), [&] { return std::filesystem::exists(wrote); }));
  c.let_go();
  h->join();
  EXPECT_EQ(c.got, kAhead + 100'000);
  EXPECT_EQ(s->wait()->code, 0u);
}

TEST(SpawnReader, ShortReadsFillTheReadAheadToItsBytes) {
  // A program writing in small pieces while the consumer is busy: the reader outruns it
  // and reads short chunks, which join in the ring until it holds its megabyte, so such
  // a program is not held up sooner than a flood is.
  constexpr size_t kAhead = 16 * kChunkMax;
  qiv::testing::TempDir dir;
  const auto wrote = dir.path() / "wrote";
  auto s = spawn_sh("stty raw -echo; printf x; dd if=/dev/zero bs=512 count=" + std::to_string(kAhead / 512) +
                    " status=none; touch " + wrote.string() + "; printf y");
  ASSERT_TRUE(s);
  HeldConsumer c;
  bool first = true;
  auto h = spawn_reader(*s, [&](std::string_view chunk) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lk(c.mu);
    if (std::string_view(name) != "qiv-pty-read") {
      c.hold(lk);  // the deliverer is held from its first chunk on
    } else if (first) {
      // The reading thread's first chunk waits a moment, so the output piles up and the
      // next chunk goes to the deliverer.
      first = false;
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lk.lock();
    }
    c.got += chunk.size();
  });
  ASSERT_TRUE(h.has_value()) << h.error().display();
  EXPECT_TRUE(qiv::testing::within(std::chrono::seconds(20), [&] { return std::filesystem::exists(wrote); }));
  c.let_go();
  h->join();
  EXPECT_EQ(c.got, 1 + kAhead + 1);
  EXPECT_EQ(s->wait()->code, 0u);
}

// A thread's slice in ns as /proc shows it (`task`: "thread-self" or "self/task/<tid>");
// none when the kernel shows none.
std::optional<uint64_t> slice_of(const std::string& task) {
  std::ifstream f("/proc/" + task + "/sched");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("se.slice")) return std::stoull(line.substr(line.find(':') + 1));
  return std::nullopt;
}

TEST(SpawnReader, TheReadingThreadAloneTakesShortTurns) {
  // The reading thread is woken for every key's echo and every piece of a flood: it
  // takes its processor at once. The delivering thread keeps the ordinary slice.
  const auto ordinary = slice_of("thread-self");
  if (!ordinary || *ordinary == kShortTurnNs) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  auto s = spawn_sh("printf ready; read x");
  ASSERT_TRUE(s);
  Collector c;
  auto h = spawn_reader(*s, c.callback());
  ASSERT_TRUE(h.has_value());
  c.wait_for("ready");  // the reading thread is past its start
  // Every reader of this process (another test's may still run): by thread name.
  size_t readers = 0, deliverers = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    const std::string task = "self/task/" + t.path().filename().string();
    if (name == "qiv-pty-read") {
      ++readers;
      EXPECT_EQ(slice_of(task), kShortTurnNs);
    } else if (name == "qiv-pty-out") {
      ++deliverers;
      EXPECT_EQ(slice_of(task), ordinary);
    }
  }
  EXPECT_GE(readers, 1u);
  EXPECT_GE(deliverers, 1u);
  ASSERT_TRUE(s->write_input("\n").has_value());
  h->join();
  s->wait();
}

TEST(SpawnReader, SecondReaderIsRefused) {
  auto s = spawn_sh("exit 0");
  ASSERT_TRUE(s);
  Collector c;
  auto h = spawn_reader(*s, c.callback());
  ASSERT_TRUE(h.has_value());
  auto second = spawn_reader(*s, c.callback());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "the surface reader was already taken");
  h->join();
  s->wait();
}

TEST(SpawnReader, DroppedHandleLeavesTheReaderRunning) {
  auto s = spawn_sh("read x; printf 'after:%s' \"$x\"");
  ASSERT_TRUE(s);
  // The detached thread may still be inside the callback when the test ends.
  auto c = std::make_shared<Collector>();
  {
    auto h = spawn_reader(*s, [c, cb = c->callback()](std::string_view chunk) { cb(chunk); });
    ASSERT_TRUE(h.has_value());
  }
  ASSERT_TRUE(s->write_input("go\n").has_value());
  c->wait_for("after:go");
  s->wait();
}

// A child that floods output full of queries while never reading its input: a blocked
// input write must not stop the reader, or the child blocks on output and never reads.
TEST(SpawnReader, FloodingChildWithFullInputDoesNotDeadlock) {
  constexpr int kQueries = 200000;
  auto s = spawn_sh("stty raw -echo; printf READY; yes \"$(printf '\\033[6n')\" | head -n " +
                    std::to_string(kQueries) + "; printf DONE; exec cat >/dev/null");
  ASSERT_TRUE(s);
  Collector c;
  auto h = spawn_reader(*s, c.callback());
  ASSERT_TRUE(h.has_value());
  c.wait_for("READY");
  // Far more than the pty's input takes: this write blocks until cat drains it.
  TermResult<> wrote;
  std::thread input([&] { wrote = s->write_input(std::string(1 << 20, 'x')); });
  c.wait_for("DONE");
  input.join();
  EXPECT_TRUE(wrote.has_value()) << wrote.error().display();
  EXPECT_EQ(h->cursor_replies->load(), static_cast<uint64_t>(kQueries));
  s->kill();
  h->join();
  EXPECT_EQ(s->wait()->code, 128u + 9);
}

}  // namespace
}  // namespace qiv::term
