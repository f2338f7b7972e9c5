/*
 * Runs run_echo_commune from end to end with a shell script as its command. History lines go in on
 * standard input, the output becomes the drop-file `<id>-commune.md`, and then one echo_mirror
 * record is added to the digest log. One temporary directory serves as QIV_HOME and holds that
 * log; another holds the script, captured input and notes. The failure tests look at the error and
 * also at which files must not have appeared.
 */
#include "live/echo.h"

#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::live {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class EchoCommune : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QIV_HOME", home_.str().c_str(), 1); }
  void TearDown() override { ::unsetenv("QIV_HOME"); }

  // A runner whose echo_commune role is a shell script taking `args`.
  runtime::SessionRuntime runner(const std::string& body, const std::string& args = "") {
    // Each call rewrites the same echo.sh, so a runner has to be used before the next one is made.
    fs::path p = dir_.path() / "echo.sh";
    testing::write_file(p, body);
    manifest::SessionRole role;
    role.command = "sh " + p.string() + (args.empty() ? "" : " " + args);
    manifest::Session s;
    s.echo_commune = role;
    return runtime::SessionRuntime(s);
  }
  fs::path scratch(const std::string& name) const { return dir_.path() / name; }
  fs::path digest_log(const std::string& id = "agent-1") const { return home_.path() / "ulkery" / id / "digest.log"; }

  // The id names the drop-file and the digest directory, while keys_ fills the command template; a
  // test may pass worker-7 although {id} still gives agent-1.
  std::expected<EchoDone, EchoError> run(const runtime::RoleRunner& r, const Lines& history,
                                         const fs::path& commune, std::string id = "agent-1",
                                         std::chrono::nanoseconds limit = 30s) {
    return run_echo_commune(r, id, keys_, history, commune, limit);
  }

  runtime::Keys keys_{{"id", "agent-1"}, {"session_id", "s-42"}};
  testing::TempDir home_;
  testing::TempDir dir_;
};

TEST_F(EchoCommune, HistoryOnStdinNoteInTheDropFileOutputInTheDigest) {
  // The script saves its standard input to $1 and prints the two filled keys, so one run shows
  // both what went in and how the template was filled.
  auto r = runner("cat > \"$1\"; printf '  keys %s %s\\n  the note  \\n\\n  \\t\\n' \"$2\" \"$3\"\n",
                  scratch("stdin").string() + " {id} {session_id}");
  fs::path commune = scratch("notes/commune");  // created with its parents
  auto done = run(r, {"user: hi", "agent: hello"}, commune);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(testing::read_file(scratch("stdin")), "user: hi\nagent: hello\n");
  EXPECT_EQ(done->drop_file, commune / "agent-1-commune.md");
  // The same output appears in three forms: untouched in stdout_text, with the white space at its
  // very end cut to one newline in the drop-file, and collapsed to a single line in the digest.
  EXPECT_EQ(done->stdout_text, "  keys agent-1 s-42\n  the note  \n\n  \t\n");
  EXPECT_EQ(testing::read_file(done->drop_file), "Source: echo-commune\n  keys agent-1 s-42\n  the note\n");
  std::string digest = testing::read_file(digest_log());
  EXPECT_TRUE(digest.starts_with(R"({"context_kind":"echo_mirror","body":"keys agent-1 s-42 the note","ts":")"))
      << digest;
  EXPECT_EQ(std::count(digest.begin(), digest.end(), '\n'), 1);
}

// No history gives the command an empty input, not a lone newline. No output still counts as
// success: the note is its header and an empty line, and the digest gets a record with an empty
// body.
TEST_F(EchoCommune, NoHistoryAndNoOutputStillWriteTheNote) {
  auto r = runner("cat > \"$1\"\n", scratch("stdin").string());
  auto done = run(r, {}, scratch("commune"), "worker-7");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(testing::read_file(scratch("stdin")), "");
  EXPECT_EQ(done->drop_file.filename(), "worker-7-commune.md");
  EXPECT_EQ(testing::read_file(done->drop_file), "Source: echo-commune\n\n");
  EXPECT_TRUE(testing::read_file(digest_log("worker-7"))
                  .starts_with(R"({"context_kind":"echo_mirror","body":"","ts":")"));
}

TEST_F(EchoCommune, ASecondRunReplacesTheNoteWhole) {
  fs::path commune = scratch("commune");
  ASSERT_TRUE(run(runner("echo first note\n"), {}, commune));
  // This note is shorter than the first, so leftover bytes would show if the old file were written
  // over without being cut.
  ASSERT_TRUE(run(runner("echo second\n"), {}, commune));
  EXPECT_EQ(testing::read_file(commune / "agent-1-commune.md"), "Source: echo-commune\nsecond\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(commune)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it
}

// The first two scripts print a note before they fail, to show that output is dropped unless the
// exit status is 0. The cases share one commune directory, so the checks after the loop cover all
// three: not even the directory may be made.
TEST_F(EchoCommune, FailedRunsWriteNothing) {
  fs::path commune = scratch("commune");
  struct Case {
    std::string body;
    std::chrono::nanoseconds limit;
    EchoError::Kind kind;
    std::string text;
  } cases[] = {
      {"echo note; echo '  boom ' >&2; exit 3\n", 30s, EchoError::Kind::Exited, "echo-commune exited Some(3): boom"},
      {"echo note; kill -9 $$\n", 30s, EchoError::Kind::Exited, "echo-commune exited None: "},
      {"exec sleep 5\n", 200ms, EchoError::Kind::Spawn,
       "echo-commune spawn failed: bounded invocation timed out after 200ms (killed): sh " +
           scratch("echo.sh").string()},
  };
  for (const auto& c : cases) {
    auto done = run(runner(c.body), {"line"}, commune, "agent-1", c.limit);
    ASSERT_FALSE(done) << c.body;
    EXPECT_EQ(done.error().kind, c.kind) << c.body;
    EXPECT_EQ(done.error().message(), c.text);
  }
  EXPECT_FALSE(fs::exists(commune));
  EXPECT_FALSE(fs::exists(digest_log()));
}

TEST_F(EchoCommune, AManifestWithoutTheRoleFailsToSpawn) {
  runtime::SessionRuntime bare{manifest::Session{}};
  auto done = run(bare, {}, scratch("commune"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, EchoError::Kind::Spawn);
  EXPECT_EQ(done.error().message(), "echo-commune spawn failed: manifest declares no [session.echo_commune] role");
}

TEST_F(EchoCommune, AnUnwritableCommuneDirectoryKeepsTheOldNoteAndRecordsNothing) {
  testing::write_file(scratch("plain"), "a file where the directory belongs");
  auto done = run(runner("echo note\n"), {}, scratch("plain"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, EchoError::Kind::Write);
  EXPECT_TRUE(done.error().message().starts_with("writing the commune drop-file failed: ")) << done.error().message();
  // The digest record follows a successful drop-file write, so a failed write must leave no log.
  EXPECT_FALSE(fs::exists(digest_log()));

  // The drop-file's own name taken by a directory: the write fails, nothing else changes.
  fs::path commune = scratch("commune");
  // The inner directory keeps this one from being empty, so it cannot simply be replaced by a
  // file.
  fs::create_directories(commune / "agent-1-commune.md" / "inside");
  done = run(runner("echo note\n"), {}, commune);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, EchoError::Kind::Write);
  EXPECT_TRUE(fs::is_directory(commune / "agent-1-commune.md" / "inside"));
  EXPECT_FALSE(fs::exists(digest_log()));
}

TEST_F(EchoCommune, AnIdThatIsNoEndpointIdNamesNoFile) {
  auto r = runner("touch " + scratch("ran").string() + "\n");
  for (const char* id : {"../escape", "a/b", ""}) {
    auto done = run(r, {}, scratch("commune"), id);
    ASSERT_FALSE(done) << id;
    EXPECT_EQ(done.error().kind, EchoError::Kind::Write) << id;
  }
  // The script would have made `ran`: the id is refused before the command starts, though the
  // error is of kind Write.
  EXPECT_FALSE(fs::exists(scratch("ran")));
  // Joined to the commune directory, `../escape-commune.md` would land here, one level up.
  EXPECT_FALSE(fs::exists(scratch("escape-commune.md")));
}

TEST(EchoErrorText, WriteCarriesTheIoText) {
  EchoError e;
  e.kind = EchoError::Kind::Write;
  e.io = IoError{IoKind::PermissionDenied, "Permission denied (os error 13)", 13};
  EXPECT_EQ(e.message(), "writing the commune drop-file failed: Permission denied (os error 13)");
  // Trimming touches the end of the text alone: both indents stay, the space after b goes and the
  // two newlines become one.
  EXPECT_EQ(drop_file_content("  a\n b \n\n"), "Source: echo-commune\n  a\n b\n");
}

}  // namespace
}  // namespace qiv::live
