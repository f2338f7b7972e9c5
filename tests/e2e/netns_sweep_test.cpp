// A process that made a namespace and was killed without cleaning up leaves nothing
// behind: its reaper removes the namespace, its /etc/netns entry and what still runs
// inside when it dies; and when the reaper is gone too, the next namespace made by any
// process sweeps them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "netns.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A process runs and is not a zombie waiting for a parent that does not reap.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool listed(const std::string& ns) {
  auto all = netns_list();
  return std::find(all.begin(), all.end(), ns) != all.end();
}

// What a child left behind: its namespace (with an /etc/netns entry and a process
// inside), its reaper, and the process.
struct Left {
  pid_t child = 0, reaper = 0, inside = 0;
  std::string ns;
};

// Forks a child that makes a namespace through the helper, puts an /etc/netns entry
// and a sleeping process in it, reports them and waits to be killed.
Left child_with_namespace() {
  Left left;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return left;
  left.child = ::fork();
  if (left.child == 0) {
    // Not holding the test's output: a child left behind must not hold up its runner.
    ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
    ::dup2(1, 2);
    const std::string ns = netns_name("sweep");
    std::string line = "- 0 0\n";
    std::error_code ec;
    if (netns_add(ns) && fs::create_directories("/etc/netns/" + ns, ec) &&
        std::ofstream("/etc/netns/" + ns + "/machine-id").good()) {
      // Its own session: the kill of the child does not take it along.
      pid_t inside = ::fork();
      if (inside == 0) {
        ::setsid();
        ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "sleep", "600", nullptr);
        ::_exit(127);
      }
      for (int i = 0; i < 200 && run({"ip", "netns", "pids", ns}).out.empty(); ++i) ::usleep(10000);
      line = ns + " " + std::to_string(netns_reaper()) + " " + std::to_string(inside) + "\n";
    }
    (void)!::write(p[1], line.data(), line.size());
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; !got.ends_with("\n") && (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(p[0]);
  std::istringstream(got) >> left.ns >> left.reaper >> left.inside;
  return left;
}

bool gone(const Left& l) { return !listed(l.ns) && !fs::exists("/etc/netns/" + l.ns) && !running(l.inside); }

// Kills the child, at the latest when the test ends, and then removes what a failed
// test left of its namespace.
struct Reaped {
  pid_t pid;
  std::string ns;
  void now() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~Reaped() {
    now();
    if (!ns.empty() && ns != "-" && listed(ns)) netns_remove(ns);
  }
};

TEST(NetnsSweep, TheReaperRemovesWhatAKilledProcessMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Left l = child_with_namespace();
  Reaped guard{l.child, l.ns};
  ASSERT_GT(l.inside, 0) << "the child could not make its namespace";
  ASSERT_TRUE(l.ns.starts_with(std::string(kNetnsPrefix) + std::to_string(l.child) + "-")) << l.ns;
  ASSERT_TRUE(listed(l.ns));
  ASSERT_TRUE(running(l.inside));
  guard.now();
  EXPECT_TRUE(within(20s, [&] { return gone(l) && !running(l.reaper); }))
      << l.ns << " listed " << listed(l.ns) << ", inside running " << running(l.inside);
}

TEST(NetnsSweep, TheNextNamespaceSweepsWhatAKilledProcessAndItsReaperLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Left l = child_with_namespace();
  Reaped guard{l.child, l.ns};
  ASSERT_GT(l.inside, 0) << "the child could not make its namespace";
  ASSERT_GT(l.reaper, 0);
  ::kill(l.reaper, SIGKILL);
  ASSERT_TRUE(within(5s, [&] { return !running(l.reaper); }));
  guard.now();
  ASSERT_TRUE(listed(l.ns)) << "nothing should have removed it yet";

  const std::string mine = netns_name("next");
  ASSERT_TRUE(netns_add(mine));
  EXPECT_FALSE(listed(l.ns));
  EXPECT_FALSE(fs::exists("/etc/netns/" + l.ns));
  EXPECT_TRUE(within(5s, [&] { return !running(l.inside); })) << "the process inside still runs";
  // A name of a process still alive stays: this one's own.
  EXPECT_TRUE(listed(mine));
  netns_remove(mine);
  EXPECT_FALSE(listed(mine));
}

}  // namespace
}  // namespace qiv::testing
