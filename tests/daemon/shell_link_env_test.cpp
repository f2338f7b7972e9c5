// A hosted shell's link token is its only credential: it reaches the shell in its
// environment and in a 0600 file, never on a command line unless the spawn template
// itself names `{link_token}`.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/shell/shell_host.h"
#include "shell_fixture.h"

namespace qiv::shellhost {
namespace {

using qiv::testing::eventually;
using qiv::testing::read_file;
using qiv::testing::ShellRoot;
using qiv::testing::write_file;
namespace fs = std::filesystem;

manifest::Shell shell_with(std::string spawn) {
  manifest::Shell s;
  s.spawn = std::move(spawn);
  return s;
}

// The shell writes its arguments and the two variables, then the case reads them.
struct Recorded {
  std::string args, token, token_file;
};

// Starts the template through a script that records what it was given. If the output is missing or
// has fewer than two line breaks, the fields come back empty and the comparisons in the case fail.
Recorded launch(ShellRoot& r, const std::string& template_tail) {
  fs::path out = r.dir.path() / "seen";
  fs::path script = r.dir.path() / "shell.sh";
  // The move at the end makes the file appear only when all three lines are in it.
  write_file(script, "{ printf '%s\\n' \"$*\"; printf '%s\\n' \"$QIV_LINK_TOKEN\"; printf '%s\\n' "
                     "\"$QIV_LINK_TOKEN_FILE\"; } > " +
                         out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string() + "\n");
  auto pid = spawn_instance(r.ulkery, r.owner, r.instance, "mock", shell_with("/bin/sh " + script.string() + template_tail));
  EXPECT_TRUE(pid) << pid.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(out); }));
  std::string seen = fs::exists(out) ? read_file(out) : "";
  Recorded rec;
  // If there is no line break, a is npos and a + 1 wraps to 0, so the second search is still valid
  // and finds none either.
  size_t a = seen.find('\n'), b = seen.find('\n', a + 1);
  if (a == std::string::npos || b == std::string::npos) return rec;
  rec.args = seen.substr(0, a);
  rec.token = seen.substr(a + 1, b - a - 1);
  // The length leaves out the last line break: for "x\ny\nz\n" the size is 6 and b is 3, so one
  // character is taken from position 4.
  rec.token_file = seen.substr(b + 1, seen.size() - b - 2);
  return rec;
}

TEST(LinkHandOver, TheTokenComesInTheEnvironmentAndItsFileNotOnTheCommandLine) {
  ShellRoot r;
  auto seen = launch(r, " {id} --link-file {link_token_file}");
  std::string token = r.file("link.token");
  fs::path file = r.inst_dir() / "link.token";
  EXPECT_EQ(seen.args, r.instance + " --link-file " + file.string());
  // The argument may name the file, but the token itself must not appear in it.
  EXPECT_EQ(seen.args.find(token), std::string::npos);
  EXPECT_EQ(seen.token, token);
  EXPECT_EQ(seen.token_file, file.string());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LinkHandOver, ATemplateThatNamesTheTokenStillGetsIt) {
  ShellRoot r;
  auto seen = launch(r, " --link {link_token}");
  EXPECT_EQ(seen.args, "--link " + r.file("link.token"));
  // Naming the token in the template adds it to the command line and does not take it out of the
  // environment.
  EXPECT_EQ(seen.token, r.file("link.token"));
}

TEST(LinkHandOver, TheBrokerLaunchCarriesTheSameEnvironment) {
  ShellRoot r;
  (void)prepare_launch(r.ulkery, r.owner, r.instance, "mock", shell_with("prog"));
  // launch_env gets only the directory, so the token has to be parked there first. A missing
  // variable makes at() throw, which fails the case.
  auto env = launch_env(r.inst_dir());
  EXPECT_EQ(env.at("QIV_LINK_TOKEN"), r.file("link.token"));
  EXPECT_EQ(env.at("QIV_LINK_TOKEN_FILE"), (r.inst_dir() / "link.token").string());
}

}  // namespace
}  // namespace qiv::shellhost
