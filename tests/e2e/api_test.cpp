// `qiv api` through the real binary: parser refusals, the gate's lines, the order of
// the dispatcher's lines.
#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// No proof leaks in from the environment of the test run.
RunOptions clean() {
  RunOptions o;
  // Colour codes in stderr would break the exact line comparisons below.
  o.env["NO_COLOR"] = "1";
  // An inherited QIV_API_TOKEN counts as proof when no --token is given, so the refusals would
  // depend on the caller's shell. A test that wants the variable sets it in env afterwards, and
  // relies on env winning over this list.
  o.unset = {"QIV_API_TOKEN", "ULK_SESSION_ID", "QIV_AGENT_ID"};
  return o;
}

// Writes the least a perch needs for the gate: an info.json whose session_id is what --session-id
// is matched against. No api.token is made, so a test that proves by token adds one to the
// returned directory. The ids go into the JSON unescaped and must hold no quotes or backslashes.
fs::path make_perch(const TempHome& home, std::string_view id, std::string_view session_id) {
  fs::path dir = home.path() / "ulkery" / id;
  fs::create_directories(dir);
  write_file(dir / "info.json", R"({"id":")" + std::string(id) + R"(","started":"0","pid":1,"session_id":")" +
                                    std::string(session_id) + R"(","state":"live_agent"})");
  return dir;
}

// The stderr lines after the optional daemon warning.
std::string without_warning(const std::string& err) {
  // Drops one line at most: "DAEMON_START_WARN: x\nPRESENCE:a\n" becomes "PRESENCE:a\n". Should
  // the warning have no newline, npos + 1 wraps to 0 and the text comes back whole.
  if (err.starts_with("DAEMON_START_WARN: ")) return err.substr(err.find('\n') + 1);
  return err;
}

TEST(Api, ParserRefusalsExitTwo) {
  TempHome home;
  // The first entry spells out its type because the bare braced lists after it give the compiler
  // nothing to deduce from. 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
  for (std::vector<std::string> args : {
           std::vector<std::string>{"api", "state", "sideways", "agent-1"},
           {"api", "seed", "--pid", "4294967296", "--session-id", "s"},
           {"api", "seed", "--pid", "1", "--session-id", "s", "--adapter", "m"},
           {"api", "--adapter", "m"},
           {"api", "emit", "shell-0", "--type", "t", "p"},
       }) {
    auto r = home.run_qiv(args, clean());
    // The label reads args[1], so a case needs at least two words; plain "api" is run apart,
    // below.
    EXPECT_EQ(r.exit_code, 2) << args[1] << ": " << r.err;
    // Searches the raw stderr, since without_warning would hide the very line that must be absent.
    EXPECT_EQ(r.err.find("DAEMON_START_WARN"), std::string::npos) << "no verb may run";
  }
  auto bare = home.run_qiv({"api"}, clean());
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("Harness-contract inbound surface (hook entry points)"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("owner-shutdown"), std::string::npos);
}

TEST(Api, GateRefusesWithoutProof) {
  TempHome home;
  // The perch has to exist, or the call would end at NO_ENDPOINT before any proof is asked for.
  make_perch(home, "agent-1", "sess-1");
  auto r = home.run_qiv({"api", "state", "busy", "agent-1"}, clean());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(without_warning(r.err), "AUTH_REFUSED:agent-1 (need --token or matching --session-id)\n");
  EXPECT_EQ(r.out, "");
}

TEST(Api, EmptyTokenFlagDoesNotFallBackToTheEnvironment) {
  TempHome home;
  auto dir = make_perch(home, "agent-1", "sess-1");
  // File and environment hold the same token, so the empty --token is all that keeps the first
  // call from passing.
  write_file(dir / "api.token", "0123456789abcdef0123456789abcdef");
  auto opts = clean();
  opts.env["QIV_API_TOKEN"] = "0123456789abcdef0123456789abcdef";
  auto r = home.run_qiv({"api", "echo-gate", "set", "agent-1", "--token", ""}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(without_warning(r.err), "AUTH_REFUSED:agent-1 (need --token or matching --session-id)\n");
  // Without the flag the environment's token proves, and the call reaches its verb.
  auto ok = home.run_qiv({"api", "echo-gate", "set", "agent-1"}, opts);
  EXPECT_EQ(without_warning(ok.err).find("AUTH_REFUSED"), std::string::npos) << ok.err;
  EXPECT_EQ(without_warning(ok.err), "ECHO_GATE_SET:agent-1\n");
  // The marker on disk shows that the verb did its work, beyond printing its line.
  EXPECT_TRUE(fs::exists(dir / ".more-done"));
  // The other kind of proof: with no token in the environment, the session id alone has to match
  // info.json.
  auto sid = home.run_qiv({"api", "presence", "agent-1", "--session-id", "sess-1"}, clean());
  EXPECT_EQ(without_warning(sid.err), "PRESENCE:agent-1\n");
}

TEST(Api, UnknownAndInvalidIds) {
  TempHome home;
  // A token is given, yet the missing perch is what gets reported: there is nothing to compare it
  // with.
  auto none = home.run_qiv({"api", "presence", "ghost", "--token", "x"}, clean());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(without_warning(none.err), "NO_ENDPOINT:ghost has no perch to authenticate against\n");
  // The id's form is judged before any perch is looked up, hence INVALID_ID and not NO_ENDPOINT.
  auto bad = home.run_qiv({"api", "presence", "../etc"}, clean());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(without_warning(bad.err).starts_with("INVALID_ID:../etc: ")) << bad.err;
  // Of the two ids the gate authenticates against the first, the parent, so the line names nobody
  // and not nobody-w1.
  auto parent = home.run_qiv({"api", "worker-start", "nobody", "nobody-w1"}, clean());
  EXPECT_EQ(without_warning(parent.err), "NO_ENDPOINT:nobody has no perch to authenticate against\n");
}

TEST(Api, BrokenManifestEndsEveryVerbFirst) {
  TempHome home;
  // ghost has no perch either, so two errors are possible and the output tells which check came
  // first.
  auto r = home.run_qiv({"api", "--manifest", (home.path() / "nope.toml").string(), "presence", "ghost"}, clean());
  EXPECT_EQ(r.exit_code, 1);
  std::string rest = without_warning(r.err);
  EXPECT_TRUE(rest.starts_with("MANIFEST_READ:" + (home.path() / "nope.toml").string() + ": ")) << r.err;
  EXPECT_EQ(rest.find("NO_ENDPOINT"), std::string::npos);
}

// The context's manifest is read by the manifest model and its profile comes from the
// manifest itself or the registry.
TEST(Api, ManifestAndProfileRefusals) {
  TempHome home;
  const fs::path m = home.path() / "m.toml";
  write_file(m, "[adapter]\nname = \"cc\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n"
                "[profiles.loud]\nadapter = { version = \"2\" }\n");
  // Well-formed TOML that lacks the version fields m.toml has, so it is the manifest model that
  // refuses it.
  write_file(home.path() / "bad.toml", "[adapter]\nname = \"cc\"\n");
  // err is matched as a prefix, so an entry may stop where the wording no longer matters.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--manifest", (home.path() / "bad.toml").string()}, "MANIFEST_INVALID:manifest parse error: "},
      {{"--manifest", m.string(), "--adapter", "other"}, "ADAPTER_MISMATCH: --adapter other but manifest declares cc\n"},
      {{"--manifest", m.string(), "--adapter", "cc:quiet"},
       "PROFILE_UNRESOLVED: --adapter cc:quiet: local profile not found: quiet\n"},
      // These pass the context and reach the verb's gate.
      {{"--manifest", m.string(), "--adapter", "cc:loud"}, "NO_ENDPOINT:ghost "},
      {{"--manifest", m.string()}, "NO_ENDPOINT:ghost "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"api"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The verb and id stay the same and the exit code is 1 throughout; the first line alone tells
    // how far a call got.
    args.insert(args.end(), {"presence", "ghost"});
    auto r = home.run_qiv(args, clean());
    std::string rest = without_warning(r.err);
    EXPECT_EQ(r.exit_code, 1) << rest;
    EXPECT_TRUE(rest.starts_with(c.err)) << rest;
  }
}

TEST(Api, LinkTokenVerbsCheckTheToken) {
  TempHome home;
  auto dir = make_perch(home, "owner-1", "");
  fs::create_directories(dir / "shells" / "shell-1");
  // The stored token ends in a newline and the flag's value does not, yet the two must match.
  write_file(dir / "shells" / "shell-1" / "link.token", "linktok\n");
  // shell-0 has no directory here. The refusal can name shell-1 because the holder is found from
  // the token, not from the id asked for.
  auto other = home.run_qiv({"api", "poll", "shell-0", "--link", "linktok"}, clean());
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(without_warning(other.err), "AUTH_REFUSED:shell-0: the link token belongs to shell-1\n");
  // The same check through the file and the environment; a file others can read (or
  // write) is refused before the token is looked at, and the forms exclude each other.
  const fs::path file = home.path() / "token";
  write_file(file, "linktok\n");
  // Replaces the whole mode with 600, so the umask of the test run has no say.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto by_file = home.run_qiv({"api", "poll", "shell-0", "--link-file", file.string()}, clean());
  EXPECT_EQ(without_warning(by_file.err), "AUTH_REFUSED:shell-0: the link token belongs to shell-1\n");
  RunOptions env = clean();
  env.env["QIV_LINK_TOKEN"] = "linktok";
  auto by_env = home.run_qiv({"api", "poll", "shell-0", "--link-env"}, env);
  EXPECT_EQ(without_warning(by_env.err), "AUTH_REFUSED:shell-0: the link token belongs to shell-1\n");
  auto unset = home.run_qiv({"api", "poll", "shell-1", "--link-env"}, clean());
  EXPECT_EQ(unset.exit_code, 2);
  EXPECT_NE(unset.err.find("--link-env: QIV_LINK_TOKEN is not set"), std::string::npos) << unset.err;
  // Added to 600, the two read bits give the 644 quoted in the message.
  fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  // Asks for shell-1, the token's own shell, so the file's mode is the one thing left to refuse.
  auto open_file = home.run_qiv({"api", "poll", "shell-1", "--link-file", file.string()}, clean());
  EXPECT_EQ(open_file.exit_code, 2);
  EXPECT_NE(open_file.err.find("--link-file " + file.string() + ": readable or writable by others (mode 644): chmod "
                               "600 it"),
            std::string::npos)
      << open_file.err;
  // The refused calls must leave the stored token in place.
  EXPECT_TRUE(fs::exists(dir / "shells" / "shell-1" / "link.token"));
  auto both = home.run_qiv({"api", "poll", "shell-1", "--link", "linktok", "--link-env"}, clean());
  EXPECT_EQ(both.exit_code, 2) << both.err;
  auto nobody = home.run_qiv({"api", "drive-poll", "shell-1", "--link", "nope"}, clean());
  EXPECT_EQ(without_warning(nobody.err), "DRIVE_POLL_REFUSED:shell-1: no instance holds this link token\n");
}

TEST(Api, AStoppedDaemonIsStartedSilentlyAndTheVerbRuns) {
  TempHome home;
  // Needs neither perch nor proof, and without a manifest the verb fails with a line of its own,
  // which shows it was reached. The raw stderr is checked, as a warning in front would be a
  // failure here.
  auto r = home.run_qiv({"api", "capability"}, clean());
  // No daemon ran for this home root: the dispatcher starts it without a word, so the
  // verb's own line is the first.
  EXPECT_TRUE(r.err.starts_with("NO_MANIFEST: capability needs --manifest\n")) << r.err;
  EXPECT_EQ(r.exit_code, 1);
  // A second start serves as a probe: a launch line here would mean the call above left no daemon
  // running.
  auto up = home.run_qiv({"daemon", "start"}, clean());
  EXPECT_EQ(up.err.find("DAEMON_LAUNCH_VIA"), std::string::npos) << up.err;  // found running
}

}  // namespace
}  // namespace qiv::testing
