// Output written straight from a ring another thread keeps overwriting, into a pipe read
// slowly: what comes out is the ring's input in true runs, a notice where a run breaks.
#include "qiv/rc/ring_out.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/peer/attach.h"
#include "net/attach_records.h"
#include "platform/shm_ring.h"

namespace qiv::rc {
namespace {

// The input: numbered lines of 12 bytes, so any run of 24 bytes or more says where it
// began. 12 does not divide the ring's size: overwritten bytes differ from the old ones.
constexpr size_t kLine = 12;
std::string input(uint64_t pos, size_t len) {
  std::string s;
  for (uint64_t line = pos / kLine; s.size() < len + pos % kLine; ++line) s += fmt::format("{:011}\n", line);
  return s.substr(pos % kLine, len);
}

// Whether `piece` is a run of the input (too short to say: taken as one).
bool true_run(std::string_view piece) {
  const size_t nl = piece.find('\n');
  if (nl == std::string_view::npos || piece.size() < nl + 1 + kLine) return true;
  const uint64_t line = std::stoull(std::string(piece.substr(nl + 1, kLine - 1)));
  if (line * kLine < nl + 1) return false;
  return piece == input(line * kLine - (nl + 1), piece.size());
}

// Checks the pieces of `out` between the rounds' bars and the notices; the notices found.
size_t check_runs(std::string_view out) {
  const std::string_view notice = wire::kViewerSkippedNotice;
  size_t notices = 0;
  for (size_t at = 0; at < out.size();) {
    const size_t bar = std::min(out.find('|', at), out.size());
    const size_t told = std::min(out.find(notice, at), out.size());
    const size_t end = std::min(bar, told);
    const std::string_view piece = out.substr(at, end - at);
    // A write the writer overtook while it was copying may carry bytes not the input's:
    // the notice after it says so. All before that write is the input's.
    const bool before_notice = end == told && told < out.size();
    EXPECT_TRUE(true_run(before_notice ? piece.substr(0, piece.size() > 4096 ? piece.size() - 4096 : 0) : piece))
        << "the piece at " << at << " of " << out.size();
    if (before_notice) ++notices;
    at = end == out.size() ? end : end + (before_notice ? notice.size() : 1);
  }
  return notices;
}

TEST(RingOut, PiecesBetweenNoticesAreTrueRunsOfTheInput) {
  constexpr size_t kCap = 16384, kPart = 256, kBlock = 512;
  auto w = ShmRingWriter::create(kCap);
  ASSERT_TRUE(w);
  auto r = ShmRingReader::open(Fd(::fcntl((*w)->fd(), F_DUPFD_CLOEXEC, 0)));
  ASSERT_TRUE(r);
  attach::RingView view(std::move(*r));

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd rd(p[0]), wr(p[1]);
  (void)::fcntl(wr.get(), F_SETPIPE_SZ, 4096);
  Fd out = open_own_nonblocking(wr.get());
  ASSERT_TRUE(out);
  wr = Fd();

  // The writer: bursts of input, pauses between them, so some writes are overtaken and
  // writes after them are not.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    std::mt19937 rng(7);
    uint64_t at = 0;
    while (!stop.load()) {
      for (int n = int(rng() % 24) + 2; n > 0; --n) {
        (*w)->append(input(at, kBlock));
        at += kBlock;
        written.store(at);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });
  std::string got;
  std::thread reader([&] {
    std::mt19937 rng(11);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(rd.get(), buf, 256 + rng() % 1792);
      if (n <= 0) return;
      got.append(buf, size_t(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  while (written.load() < kCap) std::this_thread::yield();
  std::string seen;
  for (int round = 0; round < 150; ++round) {
    const uint64_t head = written.load();
    // A true run of parts: from the oldest the ring holds in place, up to where one is lost.
    std::vector<OutPart> parts{OutPart{"|"}};
    for (uint64_t pos = head > 3 * kCap / 4 ? head - 3 * kCap / 4 : 0; pos + kPart <= head; pos += kPart) {
      auto at = view.find(wire::AttachRingOutput{0, pos, kPart});
      if (!at) {
        if (parts.size() > 1) break;
        continue;
      }
      parts.push_back(OutPart{*at, pos});
    }
    ASSERT_TRUE(write_from_ring(out.get(), parts, view, [&](std::string_view b) { seen += b; }));
  }
  stop = true;
  writer.join();
  out = Fd();
  reader.join();

  EXPECT_GT(check_runs(got), 0u);  // the run was tested: the ring overtook some writes
  // What was handed on as written: as much as the terminal got, and true where it is.
  EXPECT_EQ(seen.size(), got.size());
  EXPECT_EQ(check_runs(seen), check_runs(got));
}

}  // namespace
}  // namespace qiv::rc
