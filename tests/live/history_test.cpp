/*
 * Exercises the three strategies of fetch_history: the output of a fetcher command, a located file
 * piped through a normalize command, and the perch's own history.log read without a command.
 * Success is a list of non-blank lines with their ends trimmed, possibly empty; failure is a
 * HistoryError whose kind tells which of its other fields carry the detail. Several tests plant
 * templates that cannot be filled in fields that must be ignored, or a script that would create a
 * file named `ran`, so that a wrong step shows itself.
 */
#include "live/history.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "store/perch.h"
#include "testutil.h"

namespace qiv::live {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manifest::History;
using manifest::HistoryStrategy;
using Lines = std::vector<std::string>;

class FetchHistory : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QIV_HOME", home_.str().c_str(), 1); }
  void TearDown() override { ::unsetenv("QIV_HOME"); }

  // A shell script in the scratch directory, and the template that runs it with `args`.
  std::string script(const std::string& name, const std::string& body, const std::string& args = "") {
    // Scripts with different names can exist side by side; reusing a name replaces the body.
    fs::path p = dir_.path() / name;
    testing::write_file(p, body);
    return "sh " + p.string() + (args.empty() ? "" : " " + args);
  }
  fs::path scratch(const std::string& name) const { return dir_.path() / name; }

  // Leaves the other fields at their defaults, so a template is missing unless the test sets it.
  static History table(HistoryStrategy s) {
    History h;
    h.strategy = s;
    return h;
  }
  // The id and the inferred parent are fixed here; tests of nested or refused ids call
  // fetch_history themselves.
  std::expected<Lines, HistoryError> fetch(const History& h, std::chrono::nanoseconds limit = 30s) {
    return fetch_history(h, keys_, "agent-1", perch::ParentHint::Infer(), limit);
  }

  runtime::Keys keys_{{"id", "agent-1"}, {"session_id", "s-42"}};
  testing::TempDir home_;
  testing::TempDir dir_;
};

// Both templates of LocateNormalize are checked before either is used: locate_only reports the
// missing normalize_command and not its own unknown key, and normalize_only never starts its
// script. With both missing, locate_template is the one named.
TEST_F(FetchHistory, MissingTemplatesAreNamedBeforeAnythingRuns) {
  History fetcher = table(HistoryStrategy::Fetcher);
  fetcher.locate_template = "{nokey}";  // another strategy's field counts for nothing
  History locate_only = table(HistoryStrategy::LocateNormalize);
  locate_only.locate_template = "{nokey}";  // would fail to fill, were it filled
  History normalize_only = table(HistoryStrategy::LocateNormalize);
  normalize_only.normalize_command = script("n.sh", "touch " + scratch("ran").string());
  History neither = table(HistoryStrategy::LocateNormalize);
  struct Case {
    History h;
    const char* field;
  } cases[] = {{fetcher, "fetcher"},
               {locate_only, "normalize_command"},
               {normalize_only, "locate_template"},
               {neither, "locate_template"}};
  for (const auto& c : cases) {
    auto r = fetch(c.h);
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(r.error().kind, HistoryError::Kind::MissingTemplate);
    EXPECT_EQ(r.error().field, c.field);
  }
  EXPECT_FALSE(fs::exists(scratch("ran")));
}

TEST_F(FetchHistory, FetcherOutputBecomesTheNonBlankLines) {
  History h = table(HistoryStrategy::Fetcher);
  // Five lines are printed: the empty one and the one of three spaces are dropped, `hello` loses
  // its space and carriage return, and the indent before `agent` stays.
  h.fetcher = script("f.sh", "printf 'user: hi  \\n\\n   \\n  agent: hello \\r\\n%s\\n' \"$1\"\n", "{session_id}");
  auto r = fetch(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Lines{"user: hi", "  agent: hello", "s-42"}));

  h.fetcher = script("empty.sh", "exit 0\n");
  r = fetch(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST_F(FetchHistory, FetcherFailures) {
  History h = table(HistoryStrategy::Fetcher);
  h.fetcher = script("fail.sh", "echo partial; echo 'no transcript' >&2; exit 1\n");
  auto r = fetch(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Exited);
  EXPECT_EQ(r.error().code, 1);
  // The error keeps standard error as it came, newline included; trimming is left to message().
  EXPECT_EQ(r.error().stderr_text, "no transcript\n");

  h.fetcher = "sleep 5";
  r = fetch(h, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Runtime);
  EXPECT_EQ(r.error().runtime.kind, runtime::RuntimeError::Kind::Timeout);

  // keys_ has no `transcript`, so this fails while the command is being filled, before the program
  // is looked for; the next case fills well and fails at the start of the program.
  h.fetcher = "fetch {transcript}";
  r = fetch(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Runtime);
  EXPECT_EQ(r.error().runtime.kind, runtime::RuntimeError::Kind::MissingKey);

  h.fetcher = scratch("no-such-program").string();
  r = fetch(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Runtime);
  EXPECT_EQ(r.error().runtime.kind, runtime::RuntimeError::Kind::Spawn);
}

TEST_F(FetchHistory, LocateNormalizePipesTheLocatedFileWithTheCallersKeysOnly) {
  testing::write_file(scratch("s-42.jsonl"), "line one\nline two\n");
  History h = table(HistoryStrategy::LocateNormalize);
  h.locate_template = scratch("{session_id}.jsonl").string();
  // sed consumes the piped file before echo prints the keys, which fixes the order of the expected
  // lines.
  h.normalize_command = script("n.sh", "sed 's/^/> /'; echo \"keys $1 $2\"\n", "{id} {session_id}");
  auto r = fetch(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Lines{"> line one", "> line two", "keys agent-1 s-42"}));

  // The located path is not a key of the normalize command.
  for (const char* key : {"path", "source", "file", "locate_template"}) {
    h.normalize_command = script("n.sh", "cat\n", std::string("{") + key + "}");
    r = fetch(h);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind, HistoryError::Kind::Runtime) << key;
    EXPECT_EQ(r.error().runtime.name, key);
  }
}

TEST_F(FetchHistory, LocateNormalizeReadFailuresStartNoCommand) {
  testing::write_file(scratch("bad.jsonl"), "\xff\xfe");
  fs::create_directories(scratch("dir.jsonl"));
  History h = table(HistoryStrategy::LocateNormalize);
  h.normalize_command = script("n.sh", "touch " + scratch("ran").string());
  // The three names stand for a file that does not exist, one that is not UTF-8 and a directory;
  // each is a Read error found before the normalize command starts.
  for (const char* name : {"missing.jsonl", "bad.jsonl", "dir.jsonl"}) {
    h.locate_template = scratch(name).string();
    auto r = fetch(h);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, HistoryError::Kind::Read) << name;
  }
  // An unknown key in the template is a Runtime error, not a Read error, because no path was ever
  // formed.
  h.locate_template = "{transcript}";
  auto r = fetch(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Runtime);
  EXPECT_FALSE(fs::exists(scratch("ran")));
}

TEST_F(FetchHistory, NativeReadsThePerchHistoryLogAndRunsNothing) {
  History h = table(HistoryStrategy::Native);
  // Each of these three fields would cause an error if this strategy used it.
  h.fetcher = scratch("no-such-program").string();
  h.locate_template = "{nokey}";
  h.normalize_command = "{nokey}";
  // Neither the perch nor its log exists yet, and that counts as an empty history, not as a failed
  // read.
  auto r = fetch(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());

  fs::path perch = home_.path() / "ulkery" / "agent-1";
  fs::create_directories(perch);
  testing::write_file(perch / "history.log", "first\nsecond  \nthird\n\n");
  r = fetch(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Lines{"first", "second", "third"}));

  // A nested id reads its parent's nested perch.
  fs::path nested = perch / "nested" / "agent-1-w2";
  fs::create_directories(nested);
  testing::write_file(nested / "history.log", "worker line\n");
  // keys_ still says agent-1: the id argument, not the key, picks the perch.
  r = fetch_history(h, keys_, "agent-1-w2", perch::ParentHint::Infer(), 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Lines{"worker line"}));
}

TEST_F(FetchHistory, NativeRefusesWhatCannotBeRead) {
  History h = table(HistoryStrategy::Native);
  fs::path perch = home_.path() / "ulkery" / "agent-1";
  fs::create_directories(perch);
  // \xc3 opens a two-byte UTF-8 character and `(` cannot continue it. One such place refuses the
  // whole log, so the good first line is not returned.
  testing::write_file(perch / "history.log", "ok\n\xc3(\n");
  auto r = fetch(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Read);
  EXPECT_EQ(r.error().io.kind, IoKind::InvalidData);

  // The file must go first so that a directory can take its name; unlike a missing log, this is an
  // error.
  fs::remove(perch / "history.log");
  fs::create_directories(perch / "history.log");
  r = fetch(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HistoryError::Kind::Read);

  // An id that is no endpoint id never becomes a path.
  for (const char* id : {"../agent-1", "a/b", ""}) {
    r = fetch_history(h, keys_, id, perch::ParentHint::Infer(), 30s);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, HistoryError::Kind::Read) << id;
    EXPECT_EQ(r.error().io.kind, IoKind::InvalidInput) << id;
  }
  // The id itself is well formed here; the explicit parent is checked by the same rule, since it
  // too would become part of the path.
  r = fetch_history(h, keys_, "agent-1-w1", perch::ParentHint::Parent(".."), 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.kind, IoKind::InvalidInput);
}

// Errors are built by hand to pin the wording without running a command, including the trimming of
// `  boom` and its newline in the Exited text.
TEST(HistoryErrorText, EveryVariant) {
  auto make = [](HistoryError::Kind k) {
    HistoryError e;
    e.kind = k;
    return e;
  };
  HistoryError missing = make(HistoryError::Kind::MissingTemplate);
  missing.field = "fetcher";
  HistoryError runtime_err = make(HistoryError::Kind::Runtime);
  runtime_err.runtime = runtime::RuntimeError::timeout("sleep 5", 30s);
  HistoryError read = make(HistoryError::Kind::Read);
  read.io = IoError{IoKind::NotFound, "No such file or directory (os error 2)", 2};
  HistoryError exited = make(HistoryError::Kind::Exited);
  exited.code = 1;
  exited.stderr_text = "  boom\n";
  // With code left unset the message says None, as for a process ended by a signal, and the empty
  // standard error leaves nothing after the colon.
  HistoryError signalled = make(HistoryError::Kind::Exited);
  struct Case {
    HistoryError e;
    const char* text;
  } cases[] = {
      {missing, "[history] needs `fetcher`"},
      {runtime_err, "history command failed: bounded invocation timed out after 30s (killed): sleep 5"},
      {read, "reading the history failed: No such file or directory (os error 2)"},
      {exited, "history command exited Some(1): boom"},
      {signalled, "history command exited None: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace
}  // namespace qiv::live
