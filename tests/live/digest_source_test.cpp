// The source-and-extractor pipeline of a live agent's digest, with small shell scripts
// as extractors over log files in a temporary directory.
#include "live/digest_source.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::live {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = DigestError::Kind;
using Lines = std::vector<std::string>;

// Tests fill in a manifest::Digest by hand; build() adds the keys and the limit, and hands errors
// back as values.
class BuildDigest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  // A shell script in the scratch directory, and the template that runs it with `args`.
  std::string script(const std::string& body, const std::string& args = "") {
    // The name is fixed, so a second call in one test replaces the body, and a template returned
    // earlier would then run the new script.
    fs::path p = at("extract.sh");
    testing::write_file(p, body);
    return "sh " + p.string() + (args.empty() ? "" : " " + args);
  }
  std::expected<Lines, DigestError> build(const manifest::Digest& d, const manifest::History* h = nullptr,
                                          std::chrono::nanoseconds limit = 30s) {
    return build_digest(d, h, keys_, limit, std::nullopt);
  }

  testing::TempDir dir_;
  runtime::Keys keys_{{"id", "agent-1"}, {"session_id", "s-9"}};
};

TEST_F(BuildDigest, TheExtractorReadsTheLogOnStandardInputAndItsLinesAreKept) {
  testing::write_file(at("s-9.log"), "{\"role\":\"input\",\"text\":\"hi\"}\n\n{\"role\":\"agent\",\"text\":\"yo\"}\n");
  manifest::Digest d;
  d.source = (dir_.path() / "{session_id}.log").string();
  // printf follows each record with two spaces and an empty line, so four lines come out and two
  // are kept, with their ends trimmed. The log's blank line has to stay in the middle: the loop's
  // status is that of its last pass, and a blank last line would make the script exit 1.
  d.extractor = script("while IFS= read -r l; do [ -n \"$l\" ] && printf '%s  \\n\\n' \"$l\"; done\n");
  auto lines = build(d);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, (Lines{"{\"role\":\"input\",\"text\":\"hi\"}", "{\"role\":\"agent\",\"text\":\"yo\"}"}));
}

TEST_F(BuildDigest, TheSourceWinsOverTheLocateTemplateAndReachesTheExtractorAsSource) {
  testing::write_file(at("log"), "x\n");
  manifest::Digest d;
  d.source = at("log").string();
  d.extractor = script("printf '%s %s\\n' \"$1\" \"$2\"\n", "{source} {session_id}");
  manifest::History h;
  // Nothing supplies this key, so the build would fail if the template were filled although a
  // source is set.
  h.locate_template = "{never_given}";
  // For the extractor the resolved path takes the place of a `source` key of the caller's, while
  // the caller's own map must stay unchanged.
  keys_["source"] = "caller's own";
  auto lines = build(d, &h);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, Lines{at("log").string() + " s-9"});
  EXPECT_EQ(keys_["source"], "caller's own");
}

// The template is filled like a source, so {id} gives agent-1.jsonl. The extractor copies its
// input, and the kept indent shows that lines are trimmed at the end alone.
TEST_F(BuildDigest, WithoutASourceTheHistoryLocateTemplateIsRead) {
  testing::write_file(at("agent-1.jsonl"), "  indented\n");
  manifest::Digest d;
  d.extractor = script("cat\n");
  manifest::History h;
  h.locate_template = (dir_.path() / "{id}.jsonl").string();
  auto lines = build(d, &h);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, Lines{"  indented"});
}

TEST_F(BuildDigest, AnExtractorThatPrintsNothingIsAnEmptyDigest) {
  testing::write_file(at("log"), "x\n");
  manifest::Digest d;
  d.source = at("log").string();
  // Exit status 0 without output is a success holding no lines, not an error.
  d.extractor = script("cat >/dev/null\n");
  auto lines = build(d);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_TRUE(lines->empty());
}

TEST_F(BuildDigest, FailuresNameTheirStep) {
  testing::write_file(at("log"), "x\n");
  testing::write_file(at("bad.log"), std::string("\xff\xfe", 2));
  // The rows that must fail before the extractor starts use a command that would create this file,
  // so its absence shows that nothing ran.
  const std::string marker = at("ran").string();
  const std::string leaves_mark = "touch " + marker;
  struct Case {
    std::optional<std::string> source;
    bool history;
    std::string extractor;
    Kind kind;
    std::string message_start;
  };
  // The same unknown key {nope} is a Fill error in the source but an Extractor error in the
  // command. Reading fails for a missing file, for bytes that are not UTF-8 and for a directory,
  // which is what at("") names.
  std::vector<Case> cases{
      {std::nullopt, false, leaves_mark, Kind::NoSource,
       "[digest] has no resolvable source (no `source` and no [history] locate_template)"},
      {std::nullopt, true, leaves_mark, Kind::NoSource, "[digest] has no resolvable source"},
      {at("{nope}").string(), false, leaves_mark, Kind::Fill,
       "[digest] source/extractor fill failed: no value for substitution key {nope} in command: "},
      {at("missing.log").string(), false, leaves_mark, Kind::Read, "reading the digest source failed: "},
      {at("bad.log").string(), false, leaves_mark, Kind::Read, "reading the digest source failed: "},
      {at("").string(), false, leaves_mark, Kind::Read, "reading the digest source failed: "},
      {at("log").string(), false, "sh -c {nope}", Kind::Extractor,
       "digest extractor failed: no value for substitution key {nope} in command: sh -c {nope}"},
      {at("log").string(), false, at("no-such-program").string(), Kind::Extractor,
       "digest extractor failed: failed to spawn session: "},
  };
  for (const auto& c : cases) {
    manifest::Digest d;
    d.source = c.source;
    d.extractor = c.extractor;
    manifest::History h;  // a [history] table without a locate template
    auto r = build(d, c.history ? &h : nullptr);
    ASSERT_FALSE(r) << c.message_start;
    EXPECT_EQ(r.error().kind, c.kind) << c.message_start;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    EXPECT_FALSE(fs::exists(marker)) << "the extractor must not start: " << c.message_start;
  }
}

TEST_F(BuildDigest, ANonZeroExitCarriesItsCodeAndTrimmedStandardError) {
  testing::write_file(at("log"), "x\n");
  manifest::Digest d;
  d.source = at("log").string();
  d.extractor = script("echo '{\"role\":\"input\"}'; echo boom >&2; exit 2\n");
  auto r = build(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Exited);
  EXPECT_EQ(r.error().code, 2);
  EXPECT_EQ(r.error().message(), "digest extractor exited Some(2): boom");

  // `$$` is the shell's own process id, so it dies by a signal and has no exit code: the message
  // says None and, with nothing on standard error, ends after the colon.
  d.extractor = script("kill -9 $$\n");
  auto killed = build(d);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "digest extractor exited None: ");
}

TEST_F(BuildDigest, AnExtractorPastItsLimitIsKilled) {
  testing::write_file(at("log"), "x\n");
  manifest::Digest d;
  d.source = at("log").string();
  // exec turns the shell itself into sleep, so the process killed at 200 ms is the one waiting,
  // and no child is left holding the output pipe.
  d.extractor = script("exec sleep 30\n");
  auto r = build(d, nullptr, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Extractor);
  EXPECT_TRUE(r.error().message().starts_with("digest extractor failed: bounded invocation timed out after 200ms"))
      << r.error().message();
}

TEST_F(BuildDigest, TheProgramResolvesAgainstTheGivenDirectory) {
  testing::write_file(at("log"), "x\n");
  fs::create_directories(at("bin"));
  testing::write_file(at("bin/extract"), "#!/bin/sh\necho from-dir\n");
  // This file is started by its bare name and not through sh, so it needs the execute bit and its
  // `#!` line.
  fs::permissions(at("bin/extract"), fs::perms::owner_all);
  manifest::Digest d;
  d.source = at("log").string();
  d.extractor = "extract";
  auto r = build_digest(d, nullptr, keys_, 30s, at("bin"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Lines{"from-dir"});
}

}  // namespace
}  // namespace qiv::live
