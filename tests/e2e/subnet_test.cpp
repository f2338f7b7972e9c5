// `qiv subnet` through the real binary on a temporary home: the joining material reaches
// standard output only for an elevated process, a refused create leaves the store file
// as it was, and the status view reads the stores without starting the daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The same command as an unprivileged user.
RunResult run_unprivileged(const TempHome& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", qiv_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts = no_color();
  opts.env["QIV_HOME"] = home.path().string();
  return run(argv, opts);
}

TEST(SubnetE2E, CreateThenShowCodeElevated) {
  TempHome home;
  auto made = home.run_qiv({"subnet", "create", "home"}, no_color());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "SUBNET CREATED: home (this node is the sole seed-holder)\n");
  EXPECT_TRUE(std::regex_search(made.out, std::regex("^[0-9]{6}\notpauth://totp/qiv:home\\?secret=[A-Z2-7]{32}&")))
      << made.out;
  EXPECT_TRUE(has(made.out, "█"));
  EXPECT_TRUE(std::regex_search(made.out, std::regex("Code expires at [0-9]{2}:[0-9]{2}\\. To pair again")));
  auto store = home.path() / "identity" / "subnet.json";
  ASSERT_TRUE(fs::exists(store));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A machine that shows a code is left joinable: its daemon runs.
  auto up = home.run_qiv({"daemon", "status"}, no_color());
  EXPECT_TRUE(up.out.starts_with("DAEMON: running")) << up.out;
  home.run_qiv({"daemon", "stop"}, no_color());

  auto shown = home.run_qiv({"subnet", "show-code"}, no_color());
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.err, "TOTP:home (elevated)\n");
  // The same seed: the URI is the one create printed.
  auto uri = [](const std::string& out) { return out.substr(7, out.find('\n', 7) - 7); };
  EXPECT_EQ(uri(shown.out), uri(made.out));
  EXPECT_TRUE(home.run_qiv({"daemon", "status"}, no_color()).out.starts_with("DAEMON: running"));

  auto again = home.run_qiv({"subnet", "create", "home"}, no_color());
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "SUBNET_EXISTS:home — already a member; `qiv subnet show-code home` shows its code\n");

  ASSERT_EQ(home.run_qiv({"subnet", "create", "work"}, no_color()).exit_code, 0);
  auto ambiguous = home.run_qiv({"subnet", "show-code"}, no_color());
  EXPECT_EQ(ambiguous.exit_code, 2);
  EXPECT_EQ(ambiguous.out, "");
  EXPECT_TRUE(ambiguous.err.starts_with("AMBIGUOUS_SUBNET: this node holds 2 subnets (home, work)")) << ambiguous.err;
  // No view or result line carries the seed.
  auto view = home.run_qiv({"subnet", "status", "--nodes"}, no_color());
  EXPECT_EQ(view.exit_code, 0);
  EXPECT_TRUE(view.out.starts_with("SUBNET  NODES  ENDPOINTS\nhome    1      0\nwork    1      0\n")) << view.out;
  EXPECT_FALSE(has(view.out + view.err, uri(made.out).substr(0, 40)));
}

TEST(SubnetE2E, UnprivilegedCallersSeeNoJoiningMaterial) {
  TempHome home;
  auto refused = run_unprivileged(home, {"subnet", "create", "home"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "ELEVATION_REQUIRED: creating subnet 'home' reveals its joining secret — re-run elevated (run as "
            "administrator / root)\n");
  EXPECT_FALSE(fs::exists(home.path() / "identity" / "subnet.json"));

  ASSERT_EQ(home.run_qiv({"subnet", "create", "home"}, no_color()).exit_code, 0);
  auto store = home.path() / "identity" / "subnet.json";
  const std::string before = read_file(store);
  // Let the unprivileged user read the store, so only the elevation stands in its way.
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(home.path() / "identity", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto hidden = run_unprivileged(home, {"subnet", "show-code", "home"});
  EXPECT_EQ(hidden.exit_code, 3);
  EXPECT_EQ(hidden.out, "");
  EXPECT_TRUE(hidden.err.starts_with("ELEVATION_REQUIRED: showing the code for subnet 'home' off this node"));
  EXPECT_TRUE(has(hidden.err, "authenticator app"));
  auto join = run_unprivileged(home, {"subnet", "join", "home", "--code", "012345"});
  EXPECT_EQ(join.exit_code, 1);
  EXPECT_TRUE(join.err.starts_with("ELEVATION_REQUIRED: joining a subnet enrolls this machine")) << join.err;
  EXPECT_EQ(read_file(store), before);
}

// `sudo qiv subnet create` in a user's home root: the store stays readable by that user.
TEST(SubnetE2E, AStoreMadeUnderSudoIsHandedToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempHome home;
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  RunOptions sudo = no_color();
  sudo.env["SUDO_UID"] = "65534";
  sudo.env["SUDO_GID"] = "65534";
  auto made = home.run_qiv({"subnet", "create", "home"}, sudo);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "SUBNET CREATED: home (this node is the sole seed-holder)\n");
  for (const auto& p : {home.path() / "identity", home.path() / "identity" / "subnet.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  EXPECT_EQ(fs::status(home.path() / "identity" / "subnet.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto view = run_unprivileged(home, {"subnet", "status"});
  EXPECT_EQ(view.exit_code, 0);
  EXPECT_TRUE(view.out.starts_with("SUBNET  NODES  ENDPOINTS\nhome    1      0\n")) << view.out << view.err;

  // Root's own home root is never handed to anyone.
  TempHome root_home;
  ASSERT_EQ(root_home.run_qiv({"subnet", "create", "home"}, sudo).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat((root_home.path() / "identity" / "subnet.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(SubnetE2E, BareViewOfAStandaloneNode) {
  TempHome home;
  auto r = home.run_qiv({"subnet"}, no_color());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "No subnets registered — this node is standalone.\n"
            "The daemon is NOT running — nothing is served until something starts it (any qiv command auto-starts "
            "it, or qiv daemon run).\n"
            "\nhint: qiv subnet create <name> mints a new subnet on this machine\n"
            "hint: qiv subnet join <name> pairs this machine into one (elevated)\n"
            "hint: qiv subnet show-code [name] shows a subnet's joining code (elevated)\n");
  // The view only reads: no daemon was started for it, nothing was written.
  EXPECT_FALSE(fs::exists(home.path() / "identity"));
  auto none = home.run_qiv({"subnet", "show-code"}, no_color());
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO_SUBNETS: this node belongs to no subnet — mint one with `qiv subnet create <name>`\n");
}

TEST(SubnetE2E, WithTheDaemonUpTheRowsCarryNoCaveat) {
  TempHome home;
  ASSERT_EQ(home.run_qiv({"subnet", "create", "home"}, no_color()).exit_code, 0);
  ASSERT_EQ(home.run_qiv({"daemon", "start"}, no_color()).exit_code, 0);
  // The daemon answers before its network host is up, and the peer pump ticks once the
  // host runs: within moments of the start its heartbeat is there, seconds old at most.
  RunResult view;
  for (int i = 0; i < 100; ++i) {
    view = home.run_qiv({"subnet", "status", "home", "--nodes"}, no_color());
    if (view.out.find("no heartbeat recorded") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  home.run_qiv({"daemon", "stop"}, no_color());
  EXPECT_EQ(view.exit_code, 0);
  EXPECT_TRUE(std::regex_match(view.out, std::regex("SUBNET  NODES  ENDPOINTS\nhome    1      0\n\nSUBNET home\n"
                                                    "  \\(no gossip yet — pair another machine, or wait one pump "
                                                    "cadence\\)\n\n"
                                                    "connection: no peer connected\n"
                                                    "peer pump: live \\(last tick [0-9]+s ago\\)\n")))
      << view.out;
}

}  // namespace
}  // namespace qiv::testing
