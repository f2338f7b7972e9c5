// The command line's op counter: every draw a distinct value, however many processes
// draw at once.
#include "qiv/cli_ops.h"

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
  EXPECT_EQ(testing::read_file(counter), "2");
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
