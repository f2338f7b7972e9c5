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
  // The file holds the ceiling reserved ahead; the numbers below it go out unflushed.
  EXPECT_EQ(testing::read_file(counter), std::to_string(kOpBlock));
}

// Whatever the cursor beside the counter lost or whoever else wrote the counter, a draw
// never hands out a number at or below one handed out before.
TEST(CliOps, ADrawAfterARebootALostCursorOrAnotherWriterStartsAboveEverything) {
  testing::TempDir dir;
  const auto counter = dir.path() / "cli-ops.json";
  auto lock = counter;
  lock += ".lock";
  auto draw = [&](std::string_view boot) { return next_cli_op_at(counter, "n", boot).value().number; };
  EXPECT_EQ(draw("boot-1"), 1u);
  EXPECT_EQ(draw("boot-1"), 2u);
  // Another boot: what the last one handed out after its ceiling was flushed may be lost.
  EXPECT_EQ(draw("boot-2"), kOpBlock + 1);
  EXPECT_EQ(draw("boot-2"), kOpBlock + 2);
  EXPECT_EQ(testing::read_file(counter), std::to_string(2 * kOpBlock));
  // The cursor gone or torn: start above the ceiling.
  std::filesystem::remove(lock);
  EXPECT_EQ(draw("boot-2"), 2 * kOpBlock + 1);
  testing::write_file(lock, "boot-2 7");
  EXPECT_EQ(draw("boot-2"), 3 * kOpBlock + 1);
  // A writer of the plain counter format advanced the file: above its value.
  testing::write_file(counter, std::to_string(10 * kOpBlock));
  EXPECT_EQ(draw("boot-2"), 10 * kOpBlock + 1);
  // The counter file lost or reset while the cursor stands: above the cursor.
  std::filesystem::remove(counter);
  EXPECT_EQ(draw("boot-2"), 11 * kOpBlock + 1);
  // A boot that cannot be named is never trusted: each draw reserves a block.
  EXPECT_EQ(draw(""), 12 * kOpBlock + 1);
  EXPECT_EQ(draw(""), 13 * kOpBlock + 1);
}

// Running out of a block within one boot reserves the next one, without a gap.
TEST(CliOps, TheNextBlockFollowsWithoutAGap) {
  testing::TempDir dir;
  const auto counter = dir.path() / "cli-ops.json";
  for (uint64_t i = 1; i <= kOpBlock + 2; ++i) ASSERT_EQ(next_cli_op_at(counter, "n", "b").value().number, i);
  EXPECT_EQ(testing::read_file(counter), std::to_string(2 * kOpBlock));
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
