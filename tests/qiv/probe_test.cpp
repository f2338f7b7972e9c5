#include "qiv/subnet/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "testutil.h"

namespace qiv::probe {
namespace {

using namespace std::chrono_literals;

// A gate that probes wait on until the test opens it (or a safety bound passes, so a
// broken helper fails the test instead of hanging it).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return open; });
  }
};

// Counts the probes running at once and lets each go only when its group of `want`
// probes has arrived (or a safety bound passes), so the peak shows how many ran
// concurrently: a serial helper would never have two probes in at once.
struct Concurrency {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0, peak = 0, arrived = 0, want;
  explicit Concurrency(size_t w) : want(w) {}
  void enter() {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++running);
    size_t group_full = (arrived++ / want + 1) * want;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return arrived >= group_full; });
    --running;
  }
};

// Standard error of this process, captured into a file while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.path() / "err") {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return testing::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testing::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

std::vector<ProbeItem> items(size_t n) {
  std::vector<ProbeItem> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"node" + std::to_string(i), "addr" + std::to_string(i)});
  return out;
}

TEST(RunBounded, ValueInTimeElseTheDefault) {
  EXPECT_EQ(run_bounded(5s, 0, [] { return 42; }), 42);
  auto gate = std::make_shared<Gate>();
  EXPECT_EQ(run_bounded(50ms, -1, [gate] { return gate->wait() ? 7 : 8; }), -1);
  gate->release();  // the overrunning operation still finishes on its own thread
}

TEST(RunBounded, AFailedOperationSendsNothing) {
  auto rx = start_detached([]() -> int { throw std::runtime_error("probe blew up"); });
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(run_bounded(30s, -1, []() -> int { throw std::runtime_error("again"); }), -1);
}

TEST(ProbeAll, AnswersInInputOrderWithTheBatchRunningTogether) {
  auto conc = std::make_shared<Concurrency>(8);
  StderrCapture err;
  auto got = probe_all(items(8), 30s, 16, [conc](const std::string& name, const std::string& extra) {
    conc->enter();
    return name != "node3" && extra.starts_with("addr");
  });
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, false, true, true, true, true}));
  EXPECT_EQ(conc->peak, 8u);
}

TEST(ProbeAll, BatchesBoundHowManyRunAtOnce) {
  auto conc = std::make_shared<Concurrency>(4);
  StderrCapture err;
  auto got = probe_all(items(20), 30s, 4, [conc](const std::string&, const std::string&) {
    conc->enter();
    return true;
  });
  EXPECT_EQ(err.text(), "Probing 20 nodes in batches of 4 — wait may be a small multiple of the probe ceiling.\n");
  EXPECT_EQ(got, std::vector<bool>(20, true));
  EXPECT_EQ(conc->peak, 4u);
}

TEST(ProbeAll, CapZeroRunsOneAtATime) {
  auto conc = std::make_shared<Concurrency>(1);
  StderrCapture err;
  auto got = probe_all(items(3), 30s, 0, [conc](const std::string&, const std::string&) {
    conc->enter();
    return true;
  });
  EXPECT_EQ(err.text(), "Probing 3 nodes in batches of 1 — wait may be a small multiple of the probe ceiling.\n");
  EXPECT_EQ(got, std::vector<bool>(3, true));
  EXPECT_EQ(conc->peak, 1u);
}

// A wedged probe reads false at the ceiling and the call does not wait for it; its
// late answer, once it comes, changes nothing. The probe's state must outlive the call.
TEST(ProbeAll, AWedgedProbeCostsOneCeiling) {
  auto gate = std::make_shared<Gate>();
  auto late = std::make_shared<std::atomic<bool>>(false);
  std::vector<ProbeItem> in{{"fast0", ""}, {"wedged", ""}, {"fast2", ""}};
  std::string tag = "captured";
  auto got = probe_all(in, 150ms, 16, [gate, late, tag](const std::string& name, const std::string&) {
    if (name != "wedged") return true;
    gate->wait();
    late->store(tag == "captured");
    return true;
  });
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));
  gate->release();
  while (!late->load()) std::this_thread::yield();
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));
}

TEST(ProbeAll, AFailingProbeReadsFalse) {
  auto got = probe_all(items(3), 30s, 2, [](const std::string& name, const std::string&) {
    if (name == "node1") throw std::runtime_error("unreachable");
    return true;
  });
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));
}

TEST(ProbeAll, NoItemsNoThreadsNoNotice) {
  std::atomic<int> calls{0};
  StderrCapture err;
  auto got = probe_all({}, 1s, 0, [&](const std::string&, const std::string&) { return ++calls > 0; });
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(err.text(), "");
}

TEST(PollOnline, ChecksUntilOneHoldsAndNeverPausesAfterTheLast) {
  struct Case {
    int holds_on;  // the call on which the check first holds; 0: never
    uint32_t attempts;
    bool want;
    int checks, pauses;
  };
  const Case cases[] = {
      {1, 5, true, 1, 0}, {0, 4, false, 4, 3}, {3, 5, true, 3, 2}, {0, 0, false, 0, 0}, {0, 1, false, 1, 0},
  };
  for (const auto& c : cases) {
    int checks = 0, pauses = 0;
    bool got = poll_online([&] { return ++checks == c.holds_on; }, c.attempts, [&] { ++pauses; });
    EXPECT_EQ(got, c.want) << c.holds_on << "/" << c.attempts;
    EXPECT_EQ(checks, c.checks) << c.holds_on << "/" << c.attempts;
    EXPECT_EQ(pauses, c.pauses) << c.holds_on << "/" << c.attempts;
  }
}

}  // namespace
}  // namespace qiv::probe
