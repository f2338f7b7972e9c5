// The command line's op counter: every draw a distinct value, however many processes
// draw at once.
#include "qiv/send/cli_ops.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::cli {
namespace {

TEST(CliOps, OpIdsCountFromOneAndNameTheNode) {
  testing::TempDir dir;
  const auto counter = dir.path() / "identity" / "cli-ops.json";
  auto first = next_cli_op_at(counter, "abcd");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1u);
  EXPECT_EQ(first->op_id, "abcd:cli:1");
  EXPECT_EQ(next_cli_op_at(counter, "abcd")->op_id, "abcd:cli:2");
  EXPECT_EQ(next_cli_op_at(counter, "abcd")->number, 3u);
  EXPECT_EQ(next_cli_op_at(counter, "abcd")->number, 4u);
  // One value, raised by one per use.
  EXPECT_EQ(testing::read_file(counter), "4");
}

// Whatever a crash lost or whoever else wrote the files, a draw never hands out a number
// at or below one handed out before.
TEST(CliOps, ADrawAfterARebootALostCounterOrAnotherWriterStartsAboveEverything) {
  testing::TempDir dir;
  const auto counter = dir.path() / "cli-ops.json";
  auto lock = counter;
  lock += ".lock";
  auto draw = [&](std::string_view boot) { return next_cli_op_at(counter, "n", boot).value().number; };
  EXPECT_EQ(draw("boot-1"), 1u);
  EXPECT_EQ(draw("boot-1"), 2u);
  // Another boot: the counter may have lost what the last one handed out; the flushed
  // ceiling has not.
  EXPECT_EQ(draw("boot-2"), kOpBlock + 1);
  EXPECT_EQ(draw("boot-2"), kOpBlock + 2);
  EXPECT_EQ(testing::read_file(counter), std::to_string(kOpBlock + 2));
  // The counter gone or torn: above the ceiling.
  std::filesystem::remove(counter);
  EXPECT_EQ(draw("boot-2"), 2 * kOpBlock + 1);
  testing::write_file(counter, "x7");
  EXPECT_EQ(draw("boot-2"), 3 * kOpBlock + 1);
  // The lock file's reservation gone: above the counter.
  std::filesystem::remove(lock);
  EXPECT_EQ(draw("boot-2"), 3 * kOpBlock + 2);
  // Another writer raised the counter past the ceiling: above its value.
  testing::write_file(counter, std::to_string(10 * kOpBlock));
  EXPECT_EQ(draw("boot-2"), 10 * kOpBlock + 1);
  EXPECT_EQ(draw("boot-2"), 10 * kOpBlock + 2);
  // A boot that cannot be named is never trusted: each draw reserves a block.
  EXPECT_EQ(draw(""), 11 * kOpBlock + 1);
  EXPECT_EQ(draw(""), 12 * kOpBlock + 1);
}

// An older build kept a reserved ceiling in the counter and its cursor in the lock file:
// the next number lies above both, and from there the counter counts by one.
TEST(CliOps, FilesAnOlderBuildWroteAreReadAsACeiling) {
  testing::TempDir dir;
  const auto counter = dir.path() / "cli-ops.json";
  auto lock = counter;
  lock += ".lock";
  testing::write_file(counter, "1024");
  testing::write_file(lock, "boot-1 4 1024\n");
  auto draw = [&] { return next_cli_op_at(counter, "n", "boot-1").value().number; };
  EXPECT_EQ(draw(), 1025u);
  EXPECT_EQ(draw(), 1026u);
  EXPECT_EQ(testing::read_file(counter), "1026");
  // Its cursor alone, the counter lost: above the cursor's numbers.
  std::filesystem::remove(counter);
  testing::write_file(lock, "boot-1 3000 2048\n");
  EXPECT_EQ(draw(), 3001u);
}

// Running out of a block within one boot reserves the next one, without a gap.
TEST(CliOps, TheNextBlockFollowsWithoutAGap) {
  testing::TempDir dir;
  const auto counter = dir.path() / "cli-ops.json";
  for (uint64_t i = 1; i <= kOpBlock + 2; ++i) ASSERT_EQ(next_cli_op_at(counter, "n", "b").value().number, i);
  EXPECT_EQ(testing::read_file(counter), std::to_string(kOpBlock + 2));
}

TEST(CliOps, TheBootIdIsOneWord) {
  auto id = current_boot_id();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find(' '), std::string::npos);
}

// A counter that each process read before another saved would hand out one value twice,
// and the effect journal would swallow the second operation.
TEST(CliOps, ConcurrentProcessesNeverShareAValue) {
  testing::TempDir dir;
  const auto counter = dir.path() / "cli-ops.json";
  constexpr int kProcs = 6, kDraws = 40;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0; i < kDraws; ++i) {
        auto op = next_cli_op_at(counter, "n");
        uint64_t v = op ? op->number : 0;
        (void)!::write(fds[1], &v, sizeof v);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(fds[1]);
  std::multiset<uint64_t> seen;
  uint64_t v;
  while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) seen.insert(v);
  ::close(fds[0]);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProcs * kDraws));
  EXPECT_EQ(seen.count(0), 0u);
  EXPECT_EQ(std::set<uint64_t>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(*seen.rbegin(), static_cast<uint64_t>(kProcs * kDraws));
}

}  // namespace
}  // namespace qiv::cli
