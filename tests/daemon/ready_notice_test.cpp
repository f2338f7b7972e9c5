#include "daemon/local/ready_notice.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qiv::daemon {
namespace {

using namespace std::chrono_literals;

void notify(const ReadyWait& w) {
  ::setenv(std::string(kNotifySocketEnv).c_str(), w.notify_socket().c_str(), 1);
  ReadyNotice::take_from_environment().send();
}

// A notice counts as the launched daemon's own only when the kernel says that process
// sent it; one from any other process is still heard, as a hint to confirm.
TEST(ReadyNotice, ANoticeIsVouchedForOnlyWhenTheLaunchedProcessSentIt) {
  auto w = ReadyWait::open();
  ASSERT_TRUE(w) << w.error().message;

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    notify(*w);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  w->expect_from(::getpid());
  ASSERT_TRUE(w->wait(10s));
  EXPECT_FALSE(w->vouched()) << "another process sent it";

  notify(*w);
  ASSERT_TRUE(w->wait(10s));
  EXPECT_TRUE(w->vouched());
  EXPECT_EQ(std::getenv(std::string(kNotifySocketEnv).c_str()), nullptr) << "the notice takes the variable away";

  // Without a process to expect, no notice is vouched for.
  auto unexpecting = ReadyWait::open();
  ASSERT_TRUE(unexpecting);
  notify(*unexpecting);
  ASSERT_TRUE(unexpecting->wait(10s));
  EXPECT_FALSE(unexpecting->vouched());
}

}  // namespace
}  // namespace qiv::daemon
