// A test home takes every process still running for it along when it goes, whether or
// not the daemon's log names it, and leaves a neighbouring home's processes alone.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// A `sleep` left running on its own (its parent exits at once) with QIV_HOME = home.
pid_t orphan_for(const fs::path& home) {
  RunOptions o;
  o.env = {{"QIV_HOME", home.string()}};
  auto r = run({"sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return static_cast<pid_t>(std::stol(r.out));
}

TEST(HomeCleanup, EndsADaemonAndStragglersItsLogDoesNotNameAndSparesANeighbour) {
  fs::path path;
  pid_t daemon = -1, straggler = -1, inner = -1, neighbour = -1;
  {
    TempHome home;
    path = home.path();
    ASSERT_EQ(home.run_qiv({"daemon", "start"}).exit_code, 0);
    ASSERT_TRUE(fs::exists(path / "daemon.log"));
    const auto first = pids_of_home(path);
    ASSERT_FALSE(first.empty());
    daemon = first.front();
    // The log no longer tells of the daemon (as when it was replaced).
    write_file(path / "daemon.log", "");
    straggler = orphan_for(path);
    fs::create_directories(path / "inner");
    inner = orphan_for(path / "inner" / "");
    neighbour = orphan_for(path.string() + "-next");
    const auto all = pids_of_home(path);
    for (pid_t p : {daemon, straggler, inner})
      EXPECT_NE(std::find(all.begin(), all.end(), p), all.end()) << p;
    EXPECT_EQ(std::find(all.begin(), all.end(), neighbour), all.end());
  }
  EXPECT_FALSE(fs::exists(path));
  // Killed, a process may still be tearing down for a moment after its environment (by
  // which the home finds it) is gone; it ends without anything more being done to it.
  for (pid_t p : {daemon, straggler, inner})
    EXPECT_TRUE(eventually([&] { return process_ended(p); }, std::chrono::seconds(5))) << p;
  EXPECT_FALSE(process_ended(neighbour));
  ::kill(neighbour, SIGKILL);
}

TEST(HomeCleanup, AHomeNothingRunsForGoesQuietly) {
  fs::path path;
  {
    TempHome home;
    path = home.path();
    EXPECT_TRUE(pids_of_home(path).empty());
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace qiv::testing
