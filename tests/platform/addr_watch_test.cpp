#include "platform/addr_watch.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qiv {
namespace {

// In a network namespace of its own (gone with the child that made it): the first look
// says changed, a quiet one does not, and an address added says so once.
TEST(AddrWatch, SaysWhenAnAddressCameAndOnlyThen) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    auto w = AddrWatch::open();
    if (!w) ::_exit(2);
    if (!w->changed()) ::_exit(3);
    if (w->changed()) ::_exit(4);
    if (std::system("ip link set lo up && ip addr add 10.251.7.1/32 dev lo") != 0) ::_exit(77);
    if (!w->changed()) ::_exit(5);
    if (w->changed()) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace qiv
