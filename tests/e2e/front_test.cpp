// The program pair: the static front runs the hot verbs itself and hands every other
// command to its companion of the same build; alone (no companion, or one from another
// build) it still runs every command, and what it cannot do statically it answers.
#include <elf.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/program_pair.h"
#include "testutil.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;
namespace pair = qiv::program_pair;

constexpr char kStaticHttp[] = "the HTTP library could not be loaded: this qiv is linked statically";

// Whether the program at `path` is started without a loader (no PT_INTERP header): a
// sanitizer build links its front dynamically, and then it runs every command itself.
bool started_without_loader(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

#define SKIP_UNLESS_STATIC_FRONT()                                                          \
  if (!started_without_loader(qiv_binary()))                                                \
  GTEST_SKIP() << "this build's qiv is linked dynamically (a sanitizer build): no static front"

RunResult run_in(const TempHome& home, const fs::path& program, const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o = no_color();
  o.env = std::move(env);
  o.env["QIV_HOME"] = home.path().string();
  o.env["NO_COLOR"] = "1";
  return run(argv, o);
}

// `update fetch` from an origin where nothing listens: the request itself is what a lone
// front cannot make.
RunResult fetch(const TempHome& home, const fs::path& program) {
  return run_in(home, program, {"update", "fetch"}, {{"QIV_RELEASE_ORIGIN", "http://127.0.0.1:9"}});
}

TEST(ProgramPair, BothProgramsOfABuildCarryItsStamp) {
  const std::string stamp = pair::file_stamp(qiv_binary());
  EXPECT_TRUE(stamp.starts_with("qiv ")) << stamp;
  EXPECT_EQ(pair::file_stamp(pair::companion_of(qiv_binary())), stamp);
  EXPECT_EQ(pair::file_stamp("/bin/true"), "");
  EXPECT_EQ(pair::file_stamp("/nonexistent/qiv"), "");
  EXPECT_EQ(pair::image_is_static(read_file(qiv_binary())), started_without_loader(qiv_binary()));
  EXPECT_FALSE(pair::image_is_static(read_file(pair::companion_of(qiv_binary()))));
  EXPECT_FALSE(pair::image_is_static("#!/bin/sh\necho\n"));
  EXPECT_FALSE(pair::image_is_static(""));
}

TEST(ProgramPair, TheFrontHandsACommandThatNeedsASharedLibraryToItsCompanion) {
  TempHome home;
  TempDir bin;
  copy_program_pair(bin.path());
  auto r = fetch(home, bin.path() / "qiv");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("UPDATE_FETCH_FAIL: ")) << r.err;
  EXPECT_EQ(r.err.find(kStaticHttp), std::string::npos) << r.err;
}

TEST(ProgramPair, ALoneFrontAnswersWhatNeedsASharedLibraryWithAnErrorLine) {
  SKIP_UNLESS_STATIC_FRONT();
  TempHome home;
  TempDir bin;
  copy_program_pair(bin.path());
  fs::remove(bin.path() / "qiv-dyn");
  auto r = fetch(home, bin.path() / "qiv");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("UPDATE_FETCH_FAIL: ")) << r.err;
  EXPECT_NE(r.err.find(kStaticHttp), std::string::npos) << r.err;
}

TEST(ProgramPair, ALoneFrontSaysItDrawsNoQrAndStillShowsTheCode) {
  SKIP_UNLESS_STATIC_FRONT();
  TempHome home;
  TempDir bin;
  copy_program_pair(bin.path());
  fs::rename(bin.path() / "qiv-dyn", bin.path() / "aside");
  auto r = run_in(home, bin.path() / "qiv", {"subnet", "create", "lab"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("otpauth://"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\u2588"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("SUBNET CREATED: lab (this node is the sole seed-holder)\nQR_UNAVAILABLE: the QR encoder could "
                       "not be loaded: this qiv is linked statically"),
            std::string::npos)
      << r.err;
  // With its companion the same home shows the block, and no such line.
  fs::rename(bin.path() / "aside", bin.path() / "qiv-dyn");
  auto shown = run_in(home, bin.path() / "qiv", {"subnet", "show-code"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\u2588"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.err.find("QR_UNAVAILABLE"), std::string::npos) << shown.err;
}

TEST(ProgramPair, ACompanionFromAnotherBuildIsNotUsed) {
  SKIP_UNLESS_STATIC_FRONT();
  TempHome home;
  TempDir bin;
  const fs::path companion = copy_program_pair(bin.path());
  // The same program with another stamp: one letter of it changed in place.
  std::string bytes = read_file(companion);
  const std::string stamp = pair::file_stamp(companion);
  ASSERT_FALSE(stamp.empty());
  auto at = bytes.find(stamp);
  ASSERT_NE(at, std::string::npos);
  bytes[at + stamp.size() - 1] = bytes[at + stamp.size() - 1] == '0' ? '1' : '0';
  std::ofstream(companion, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_NE(pair::file_stamp(companion), stamp);
  auto r = fetch(home, bin.path() / "qiv");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(kStaticHttp), std::string::npos) << r.err;
}

// The daemon runs the front's own image under the front's name, whether the front or its
// companion started it: what lists and signals processes sees the program the user runs,
// and a start loads no shared library for the daemon.
TEST(ProgramPair, TheDaemonRunsTheFrontsOwnImageWhicheverProgramStartedIt) {
  SKIP_UNLESS_STATIC_FRONT();
  TempHome home;
  TempDir bin;
  const fs::path companion = copy_program_pair(bin.path());
  const fs::path front = bin.path() / "qiv";
  for (const fs::path& starter : {front, companion}) {
    SCOPED_TRACE(starter.string());
    auto r = run_in(home, starter, {"daemon", "start"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string launched = "DAEMON_LAUNCH_VIA_BREAKAWAY: pid ";
    const auto at = r.err.find(launched);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string pid = std::to_string(std::stol(r.err.substr(at + launched.size())));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe", ec), front);
    const std::string cmdline = read_file("/proc/" + pid + "/cmdline");
    EXPECT_EQ(cmdline, front.string() + std::string("\0daemon\0run\0--detached\0", 23));
    EXPECT_EQ(run_in(home, front, {"daemon", "stop"}).exit_code, 0);
  }
}

// The de-elevation lookup of an account the accounts file does not list: a static
// program must not reach the system's other lookup modules for it.
TEST(ProgramPair, ALoneFrontStartsTheDaemonForAnUnlistedAccount) {
  SKIP_UNLESS_STATIC_FRONT();
  if (::geteuid() != 0) GTEST_SKIP() << "the de-elevation path is taken by root only";
  constexpr char kUid[] = "54321";
  ASSERT_EQ(read_file("/etc/passwd").find(std::string(":") + kUid + ":"), std::string::npos);
  TempHome home;
  TempDir bin;
  copy_program_pair(bin.path());
  fs::remove(bin.path() / "qiv-dyn");
  auto r = run_in(home, bin.path() / "qiv", {"ready", "b", "--once"}, {{"PKEXEC_UID", kUid}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("READY:b"), std::string::npos) << r.err;
}

}  // namespace
