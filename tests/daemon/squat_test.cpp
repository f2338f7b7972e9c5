// Another user who takes a home root's daemon socket names first (they are derived
// from the home root's path, so anyone can compute them) is never spoken to: a start
// fails at once and says who holds the name, and a root client refuses the holder.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/local/transport.h"
#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::daemon {
namespace {

using qiv::testing::RunOptions;
using qiv::testing::TempHome;

// A listener of uid 65534 on `name` that never accepts; killed when dropped.
struct Squatter {
  pid_t pid = -1;
  explicit Squatter(const std::string& name) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(90);
      auto l = transport::bind(name);
      char ok = l ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1 || ok != 'y') stop();
    ::close(ready[0]);
    ::close(ready[1]);
  }
  bool holding() const { return pid > 0; }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Squatter() { stop(); }
};

TEST(SquattedNames, StartFailsAtOnceNamingTheHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* which;
    std::string (*name)(std::string_view);
  } cases[] = {{"seed", seed_socket_name}, {"broker", broker_socket_name}, {"tunnel", tunnel_socket_name}};
  for (const auto& c : cases) {
    TempHome home;
    Squatter squatter(c.name(home.path().string()));
    ASSERT_TRUE(squatter.holding()) << c.which;
    RunOptions opts;
    opts.timeout_ms = 60000;  // a hang is killed and fails the exit code below
    auto r = home.run_qiv({"daemon", "start"}, opts);
    EXPECT_EQ(r.exit_code, 1) << c.which << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("DAEMON_START_FAIL: local socket " + c.name(home.path().string()) +
                                  " is held by uid 65534, not by uid 0 or root"))
        << c.which << ": " << r.err;
    EXPECT_NE(r.err.find("another user took this home root's daemon socket names"), std::string::npos) << r.err;
  }
}

TEST(SquattedNames, RootClientRefusesAHolderThatIsNotTheHomeRootsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempHome home;
  ::setenv("QIV_HOME", home.path().c_str(), 1);
  std::string name = seed_socket_name(home.path().string());
  Squatter squatter(name);
  ASSERT_TRUE(squatter.holding());
  auto s = transport::connect(name);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, IoKind::PermissionDenied);
  // The home root's owner is whom a root client expects: a home of uid 65534 is served
  // by that user's daemon.
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  EXPECT_TRUE(transport::connect(name)) << "the owner's own daemon";
  ASSERT_EQ(::chown(home.path().c_str(), 0, 0), 0);
  ::unsetenv("QIV_HOME");
}

}  // namespace
}  // namespace qiv::daemon
