// A live agent's digest through the real binary: an adapter whose [digest] extractor is a
// small shell script, registered on a temporary home root and proved with
// `qiv adapter digest-proof` against its session log or a sample.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// Reads a transcript of "U text", "A text" and "T name arg" lines on standard input and
// prints one contract record per line; any other line passes through as it is.
constexpr std::string_view kExtractor = R"(while IFS= read -r line; do
  body=${line#? }
  case "$line" in
    "U "*) printf '{"role":"input","text":"%s"}\n' "$body" ;;
    "A "*) printf '{"role":"agent","text":"%s"}\n\n' "$body" ;;
    "T "*) printf '{"role":"tool","tool":{"name":"%s","arg":"%s"}}   \n' "${body%% *}" "${body#* }" ;;
    "X "*) echo "$body" >&2; exit 3 ;;
    *) printf '%s\n' "$line" ;;
  esac
done
)";

// Registers an adapter named "live" whose manifest points at a session log and at the shell
// extractor, then lets digest-proof run the two together. A test writes a log, the command fills
// {session_id} in the source path, feeds that log to the script and sorts the printed lines into
// records and drops. The tests compare the report on standard output, the verdict on standard
// error and the exit code. Logs must be written before the command runs, while the adapter is
// added once in SetUp.
class Digest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  void SetUp() override {
    const fs::path src = work.path() / "adapter";
    fs::create_directories(src);
    fs::create_directories(work.path() / "logs");
    write_file(work.path() / "extract.sh", kExtractor);
    // {session_id} stays literal in the manifest: the command fills it at run time, so one
    // registration serves every log under logs/.
    write_file(src / "manifest.toml",
               "[adapter]\nname = \"live\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
               "[digest]\nsource = \"" + (work.path() / "logs" / "{session_id}.log").string() + "\"\n"
               "extractor = \"sh " + (work.path() / "extract.sh").string() + "\"\n");
    auto add = q({"adapter", "add", src.string()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }
  RunResult q(const std::vector<std::string>& args) const { return home.run_qiv(args, no_color()); }
  fs::path log(const std::string& name) const { return work.path() / "logs" / name; }
};

TEST_F(Digest, TheSessionLogBecomesContractRecords) {
  // Each A line makes the extractor print a blank line as well, yet the count is 4 parsed and 0
  // dropped, so blank lines are neither records nor drops. The three spaces after the tool record
  // are kept in the parsed list but do not stop it from being parsed.
  write_file(log("sess-1.log"), "U build it\nA on it\nT Bash make -j3\nA done\n");
  auto r = q({"adapter", "digest-proof", "live", "--session", "sess-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "DIGEST_PROOF_OK:live\n");
  EXPECT_EQ(r.out,
            "=== digest-proof: live ===\n"
            "parsed 4 record(s), dropped 0\n"
            "\n--- parsed records ---\n"
            "  {\"role\":\"input\",\"text\":\"build it\"}\n"
            "  {\"role\":\"agent\",\"text\":\"on it\"}\n"
            "  {\"role\":\"tool\",\"tool\":{\"name\":\"Bash\",\"arg\":\"make -j3\"}}   \n"
            "  {\"role\":\"agent\",\"text\":\"done\"}\n"
            "\n--- rendered digest ---\n"
            "» build it\n"
            "  on it\n"
            "  used: Bash(make -j3)\n"
            "  done\n"
            "\n");
}

TEST_F(Digest, ASampleStandsInForTheSessionLog) {
  // This is the log read when no session is given. Its line would count as a drop and fail the
  // proof, so a clean pass shows that only the sample was read.
  write_file(log("proof-session.log"), "not a record\n");
  write_file(work.path() / "sample.log", "U hello\n");
  auto r = q({"adapter", "digest-proof", "live", "--sample", (work.path() / "sample.log").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "DIGEST_PROOF_OK:live\n");
  EXPECT_NE(r.out.find("\n--- rendered digest ---\n» hello\n\n"), std::string::npos) << r.out;
}

// Lines are numbered as the extractor printed them, blank lines included.
TEST_F(Digest, LinesOutsideTheContractAreShownWithTheirReason) {
  write_file(log("proof-session.log"), "U hi\nA yo\nnot json\nT lonely\n");
  auto r = q({"adapter", "digest-proof", "live"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "DIGEST_PROOF_DROPS:live: 1 line(s) did not match the contract\n");
  EXPECT_TRUE(r.out.starts_with("=== digest-proof: live ===\nparsed 3 record(s), dropped 1\n")) << r.out;
  const std::string dropped = "\n--- dropped lines ---\n  line 4: not json — not a valid contract record: ";
  EXPECT_NE(r.out.find(dropped), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
}

TEST_F(Digest, EmptyAndFailedExtractionsAreRefused) {
  // Two tips follow a failed extraction. The first suggests --sample, so it is expected only when
  // no sample was given.
  const std::string tips =
      "  tip: pass --sample <log> to run against a real session log\n"
      "  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin the session id); other keys are "
      "runtime-only and won't resolve here\n";
  // An empty log makes the extractor succeed with no output. That is refused with exit code 1,
  // though the report is still printed with an "(empty)" digest.
  write_file(log("proof-session.log"), "");
  auto empty = q({"adapter", "digest-proof", "live"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "DIGEST_PROOF_EMPTY:live: extractor produced no contract records (a silent-empty digest)\n");
  EXPECT_EQ(empty.out,
            "=== digest-proof: live ===\nparsed 0 record(s), dropped 0\n\n--- parsed records ---\n"
            "\n--- rendered digest ---\n (empty)\n\n");

  // The X line makes the script write "boom" to standard error and exit with 3. The record already
  // printed for "U fine" is not reported: a failed extraction leaves standard output empty.
  write_file(log("proof-session.log"), "U fine\nX boom\n");
  auto failed = q({"adapter", "digest-proof", "live"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "DIGEST_PROOF_EXTRACT_FAIL:live: digest extractor exited Some(3): boom\n" + tips);
  EXPECT_EQ(failed.out, "");
  write_file(work.path() / "bad-sample.log", "X boom\n");
  auto sampled = q({"adapter", "digest-proof", "live", "--sample", (work.path() / "bad-sample.log").string()});
  // Cuts the tips after their first newline, which leaves only the one about {id} and
  // {session_id}.
  EXPECT_EQ(sampled.err, "DIGEST_PROOF_EXTRACT_FAIL:live: digest extractor exited Some(3): boom\n" +
                             tips.substr(tips.find('\n') + 1));

  // No log was written for this session, so the failure is in reading the source and not in the
  // extractor.
  auto missing = q({"adapter", "digest-proof", "live", "--session", "never"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("DIGEST_PROOF_EXTRACT_FAIL:live: reading the digest source failed: "))
      << missing.err;
  const fs::path plain = work.path() / "plain";
  fs::create_directories(plain);
  write_file(plain / "manifest.toml",
             "[adapter]\nname = \"plain\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n");
  ASSERT_EQ(q({"adapter", "add", plain.string()}).exit_code, 0);
  auto none = q({"adapter", "digest-proof", "plain"});
  // Exit code 2 sets an adapter without the section apart from a failed proof or an unknown
  // adapter, which both exit with 1.
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "DIGEST_PROOF_NO_SECTION:plain: adapter declares no [digest] extractor\n");
  auto unknown = q({"adapter", "digest-proof", "ghost"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(unknown.err.starts_with("DIGEST_PROOF_FAIL:ghost: ")) << unknown.err;
}

// The option is the id the templates see, profile suffix included.
TEST_F(Digest, TheTemplatesSeeTheOptionAndTheSession) {
  // Only this log exists, with no proof-session.log to fall back on, so the digest can come from
  // nowhere but the path filled with the given session id.
  write_file(log("sessA.log"), "U from sessA\n");
  auto r = q({"adapter", "digest-proof", "live", "--session", "sessA"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("» from sessA\n"), std::string::npos) << r.out;
}

// Adapters whose translation helper is a small shell script: it reads the init and event
// records and answers with fixed key commands.
class TranslateProof : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  // Registers an adapter under the given name, with the helper script beside its manifest. An
  // empty body leaves out both the script and its manifest section, which is how a test gets an
  // adapter without a helper. Each @SEEN@ in the body becomes the work directory, so a script can
  // leave files there for the test to read.
  void adapter(const std::string& name, const std::string& helper_body) {
    const fs::path src = work.path() / name;
    fs::create_directories(src);
    std::string manifest = "[adapter]\nname = \"" + name +
                           "\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n";
    if (!helper_body.empty()) {
      std::string body = helper_body;
      for (size_t at = body.find("@SEEN@"); at != std::string::npos; at = body.find("@SEEN@"))
        body.replace(at, 6, work.path().string());
      write_file(src / "helper.sh", "#!/bin/sh\n" + body);
      // The manifest names the script itself and no shell to run it, so it needs the execute bit
      // along with its #! line.
      fs::permissions(src / "helper.sh", fs::perms::owner_all);
      manifest += "[message-idle-translation-binary]\npath = \"helper.sh\"\n";
    }
    write_file(src / "manifest.toml", manifest);
    auto add = q({"adapter", "add", src.string()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }
  RunResult q(const std::vector<std::string>& args) const { return home.run_qiv(args, no_color()); }
};

TEST_F(TranslateProof, ACommittedSequencePasses) {
  // Keeps the records it was fed where the test can read them.
  adapter("tr", R"(read -r init
read -r event
printf '%s\n' "$init" > "@SEEN@/init.seen"
printf '%s\n' "$event" > "@SEEN@/event.seen"
printf '%s\n' '{"key":"ctrl+u"}' '{"text":"hi \"you\"\n"}' '{"delay_ms":20}' '{"key":"nosuchkey"}'
printf '%s\n' '{"key":"enter"}' '{"commit":true}'
read -r rest
)");
  // The placeholders are passed literally, and the command fills them before the helper sees the
  // event: {id} with the adapter's name and {session_id} with proof-session, as no session is
  // given.
  auto r = q({"adapter", "translate-proof", "tr", "--event", R"(<EVENT type="msg" to="{id}" sid="{session_id}"/>)"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "TRANSLATE_PROOF_OK:tr\n");
  // All six commands count, the unmapped key and the commit included. Keys are shown as the hex
  // bytes they stand for: ctrl+u keeps the low five bits of 'u' (0x75), giving 15, and enter is a
  // carriage return, 0d. The text is shown escaped again, so its newline stays on one line.
  EXPECT_EQ(r.out,
            "=== translate-proof: tr ===\n"
            "emitted 6 command(s), commit: yes\n"
            "\n--- emitted keystroke commands ---\n"
            "  key   ctrl+u -> [15]\n"
            "  text  \"hi \\\"you\\\"\\n\"\n"
            "  delay 20ms\n"
            "  key   nosuchkey -> (unmapped — skipped at apply)\n"
            "  key   enter -> [0d]\n"
            "  commit true\n");
  // The event travels as a JSON string, so its quotes reach the helper with backslashes before
  // them.
  const auto seen = read_file(work.path() / "event.seen");
  EXPECT_NE(seen.find(R"(to=\"tr\" sid=\"proof-session\")"), std::string::npos) << seen;
  EXPECT_TRUE(read_file(work.path() / "init.seen").starts_with(R"({"type":"init","endpoint_id":"tr","node":)"));
}

TEST_F(TranslateProof, VerdictsForSilentUncommittedAndMissingHelpers) {
  // The helper reads both records and then answers. A commit of false is counted and listed as a
  // command but does not end the sequence, so the verdict is the same as for no commit at all.
  adapter("never", "read a\nread b\necho '{\"text\":\"x\"}'\necho '{\"commit\":false}'\n");
  auto no_commit = q({"adapter", "translate-proof", "never", "--event", "<EVENT/>", "--session", "s1"});
  EXPECT_EQ(no_commit.exit_code, 1);
  EXPECT_EQ(no_commit.err,
            "TRANSLATE_PROOF_NO_COMMIT:never: binary emitted 2 command(s) but never a terminating {commit} — the broker "
            "would hit the commit deadline and FAULT\n");
  EXPECT_NE(no_commit.out.find("emitted 2 command(s), commit: no\n"), std::string::npos);
  EXPECT_NE(no_commit.out.find("  commit false\n"), std::string::npos);

  // A helper that exits without reading its records or printing anything gets the verdict for an
  // empty translation, not the one for a missing commit.
  adapter("mute", "exit 0\n");
  auto mute = q({"adapter", "translate-proof", "mute", "--event", "<EVENT/>"});
  EXPECT_EQ(mute.exit_code, 1);
  EXPECT_EQ(mute.err,
            "TRANSLATE_PROOF_EMPTY:mute: binary emitted no keystroke commands (a silent-empty translation)\n");

  // As with digest-proof, a missing section exits with 2, while an adapter that was never added
  // exits with 1.
  adapter("plain", "");
  auto plain = q({"adapter", "translate-proof", "plain", "--event", "<EVENT/>"});
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_EQ(plain.err, "TRANSLATE_PROOF_NO_SECTION:plain: adapter declares no [message-idle-translation-binary]\n");
  auto ghost = q({"adapter", "translate-proof", "ghost", "--event", "<EVENT/>"});
  EXPECT_EQ(ghost.exit_code, 1);
  EXPECT_TRUE(ghost.err.starts_with("TRANSLATE_PROOF_FAIL:ghost: ")) << ghost.err;
}

}  // namespace
}  // namespace qiv::testing
