// `qiv endpoint suspend`, `wake`, `shutdown` and `role` through the real binary on a
// temporary home root: the rest state lands in the perch's info.json with its side
// files, refusals touch nothing, and the role is written to and read from the agent's
// context in git.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/keys.h"
#include "store/grants.h"
#include "store/info.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;

// Unlike a fixture that exports the home root, this one leaves the process environment alone. The
// in-process store calls here take explicit paths, and the home root reaches the binary through
// run_qiv.
class EndpointRest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir scratch;

  fs::path perch(const std::string& id) const { return home.path() / "ulkery" / id; }

  // Writes a record with no rest state, which the commands treat as Active. The session id matters
  // only to tests that let the binary find the endpoint by session; both values go into the JSON
  // unescaped.
  fs::path host(const std::string& id, const std::string& session = "") const {
    fs::create_directories(perch(id));
    write_file(perch(id) / "info.json",
               R"({"id":")" + id + R"(","started":"1","pid":1,"session_id":")" + session +
                   R"(","state":"live_agent"})");
    return perch(id);
  }

  // An unreadable record and a record without the field both give nullopt, so comparing with
  // nullopt says that no rest state was stored, not that the perch exists.
  std::optional<std::string> rest_state(const std::string& id) const {
    auto rec = qiv::info::read_info(perch(id));
    return rec ? rec->rest_state : std::nullopt;
  }

  // Outside any agent session, git's own configuration out of the way.
  RunResult qiv(const std::vector<std::string>& args, RunOptions opts = {}) const {
    // Otherwise an agent session around the test run could supply an endpoint where a test expects
    // none, as the NO_SELF cases do.
    opts.unset.insert(opts.unset.end(), {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_ENDPOINT_ID"});
    opts.env.emplace("GIT_CONFIG_GLOBAL", "/dev/null");
    opts.env.emplace("GIT_CONFIG_NOSYSTEM", "1");
    return home.run_qiv(args, opts);
  }

  // Standard output must be empty in each of these calls, because the status lines go to standard
  // error.
  void expect(const RunResult& r, int code, const std::string& err) const {
    EXPECT_EQ(r.exit_code, code) << r.err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
};

// Walks one endpoint through both edges and repeats each command. A repeat reports NO_EDGE with
// status 0, so callers may issue either command without asking for the state first.
TEST_F(EndpointRest, SuspendAndWakeWalkTheEdges) {
  host("alpha");
  expect(qiv({"endpoint", "suspend", "alpha"}), 0, "SUSPEND:alpha (Active -> Suspended)\n");
  EXPECT_EQ(rest_state("alpha"), "suspended");
  EXPECT_TRUE(fs::exists(perch("alpha") / ".more-done"));
  EXPECT_TRUE(fs::exists(home.path() / "identity" / "advertise-now"));
  expect(qiv({"endpoint", "suspend", "alpha"}), 0, "NO_EDGE:alpha (already in the target state)\n");

  // Checked before the wake so that finding the file afterwards proves the wake created it and not
  // the suspend.
  EXPECT_FALSE(fs::exists(home.path() / "identity" / "sync-pull-now"));
  expect(qiv({"endpoint", "wake", "alpha"}), 0, "WAKE:alpha (Suspended -> Active)\n");
  EXPECT_EQ(rest_state("alpha"), "active");
  EXPECT_TRUE(fs::exists(home.path() / "identity" / "sync-pull-now"));
  expect(qiv({"endpoint", "wake", "alpha"}), 0, "NO_EDGE:alpha (already in the target state)\n");
}

TEST_F(EndpointRest, FailuresAndRemoteIds) {
  expect(qiv({"endpoint", "suspend", "ghost"}), 1,
         "SUSPEND_FAIL:ghost: info.json absent or unreadable — not a hosted perch\n");
  // A failed suspend must not create directories on its way. This has to be checked before the
  // first host call, which creates ulkery itself.
  EXPECT_FALSE(fs::exists(home.path() / "ulkery"));
  // The id is refused by its first character, counted from position 0, before it is used as a
  // path.
  auto escape = qiv({"endpoint", "wake", "../escape"});
  EXPECT_EQ(escape.exit_code, 1);
  EXPECT_TRUE(escape.err.starts_with("WAKE_FAIL:../escape: endpoint id has a disallowed character '.' at position 0"))
      << escape.err;
  // A qualified id goes to the node that holds it; with no registry copy naming one,
  // nothing is reached and nothing local moves.
  host("alpha");
  // A local "alpha" exists on purpose: if the qualifier were dropped, the suspend would succeed on
  // it and the last check of this test would see a stored state.
  expect(qiv({"endpoint", "suspend", "alpha@far"}), 1,
         "NO_ENDPOINT:alpha@far: no routable remote instance in any visible subnet\n");
  expect(qiv({"endpoint", "wake", "lab:alpha"}), 1,
         "NO_ENDPOINT:lab:alpha: no routable remote instance in any visible subnet\n");
  EXPECT_EQ(rest_state("alpha"), std::nullopt);
}

// Shutdown does two things, a soft stop that removes the ready marker and then the same move to
// Suspended that suspend makes. The test covers finding the endpoint by session, repeating the
// command, and the refusals.
TEST_F(EndpointRest, ShutdownSoftStopsThenSuspends) {
  host("alpha", "sess-1");
  write_file(perch("alpha") / "ready", "");
  RunOptions in_session;
  in_session.env["ULK_SESSION_ID"] = "sess-1";
  // No id is given, so the binary has to match the session variable against the session_id in the
  // perch's record to arrive at "alpha".
  auto first = home.run_qiv({"endpoint", "shutdown"}, in_session);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "SHUTDOWN:alpha (Active -> Suspended)\n");
  EXPECT_FALSE(fs::exists(perch("alpha") / "ready"));
  EXPECT_EQ(rest_state("alpha"), "suspended");
  expect(qiv({"endpoint", "shutdown", "alpha"}), 0, "NO_EDGE:alpha (already in the target state)\n");

  expect(qiv({"endpoint", "shutdown"}), 1,
         "NO_SELF: shutdown needs an endpoint (qiv endpoint shutdown <id> or $ULK_SESSION_ID)\n");
  host("beta");
  write_file(perch("beta") / "ready", "");
  // Suspend passes a qualified id on to another node, but shutdown refuses it outright. The local
  // "beta" keeps its marker and gets no rest state, so the refusal comes before the soft stop.
  expect(qiv({"endpoint", "shutdown", "beta@far"}), 1,
         "LOCAL_ONLY:beta@far — shutdown is an endpoint's own verb; use `qiv endpoint suspend beta@far` remotely\n");
  EXPECT_TRUE(fs::exists(perch("beta") / "ready"));
  EXPECT_EQ(rest_state("beta"), std::nullopt);

  // The soft stop stands even when the edge fails.
  expect(qiv({"endpoint", "shutdown", "gamma"}), 1,
         "SHUTDOWN_FAIL:gamma: info.json absent or unreadable — not a hosted perch\n");
}

// A granted shell suspends its owner through the same machine.
TEST_F(EndpointRest, OwnerShutdownSuspendsTheOwner) {
  host("owner-1");
  const fs::path key_path = home.path() / "identity" / "node.key";
  auto key = qiv::nodeid::load_or_create_at(key_path);
  ASSERT_TRUE(key.has_value());
  auto grants = qiv::grants::GrantStore::load_at(home.path() / "identity" / "trust" / "grants.json");
  grants.grant("owner-shutdown", "shell-1", qiv::identity::pubkey_hex(qiv::identity::public_key(*key)), std::nullopt);
  ASSERT_TRUE(grants.save_at(home.path() / "identity" / "trust" / "grants.json").has_value());
  fs::create_directories(perch("owner-1") / "shells" / "shell-1");
  // The stored token ends in a newline while the command line passes "link-1" without one, so the
  // comparison has to ignore the line end.
  write_file(perch("owner-1") / "shells" / "shell-1" / "link.token", "link-1\n");

  // The api verbs first look for the daemon; none runs here, which they may say first.
  auto fire = [&] { return qiv({"api", "owner-shutdown", "shell-1", "--link", "link-1"}); };
  // Accepts the line alone or after other lines. The leading newline in the second test makes it
  // match a whole line and not just the tail of a longer one.
  auto last_line_is = [](const std::string& err, const std::string& line) {
    return err == line || err.ends_with("\n" + line);
  };
  auto first = fire();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(last_line_is(first.err, "OWNER_SHUTDOWN:owner-1 by shell-1 (Active -> Suspended)\n")) << first.err;
  EXPECT_EQ(rest_state("owner-1"), "suspended");
  EXPECT_TRUE(fs::exists(perch("owner-1") / ".more-done"));
  // A second request is harmless: status 0 again, with a NOOP line in place of the transition.
  auto again = fire();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(last_line_is(again.err, "OWNER_SHUTDOWN_NOOP:owner-1 (already resting)\n")) << again.err;
}

TEST_F(EndpointRest, RoleShowAndOverwrite) {
  const std::string none =
      "(no role set for alpha — author one with: qiv endpoint role --overwrite <file>)\n";
  expect(qiv({"endpoint", "role", "--id", "alpha"}), 0, none);
  // Asking for a role that was never set must not create the context store as a side effect.
  EXPECT_FALSE(fs::exists(home.path() / "tracked"));
  expect(qiv({"endpoint", "role"}), 1, "NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");

  const fs::path role = scratch.path() / "role.md";
  write_file(role, "Guard the temple. Keep the fleet green.\n");
  // The file holds 40 bytes with its final newline. The newline is trimmed before storing, so 39
  // are reported and the stored file and the shown text both end at the full stop.
  expect(qiv({"endpoint", "role", "--id", "alpha", "--overwrite", role.string()}), 0, "ROLE_SET:alpha (39 bytes)\n");
  const fs::path stored = home.path() / "tracked" / "agents" / "alpha" / "live-role.md";
  EXPECT_EQ(read_file(stored), "Guard the temple. Keep the fleet green.");
  auto shown = qiv({"endpoint", "role", "--id", "alpha"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out, "Guard the temple. Keep the fleet green.");
  EXPECT_EQ(shown.err, "");

  write_file(role, "New purpose.");
  RunOptions by_agent;
  by_agent.env["QIV_AGENT_ID"] = "alpha";
  // With no --id, the agent variable alone names the endpoint, as it would inside an agent's own
  // session.
  auto second = home.run_qiv({"endpoint", "role", "--overwrite", role.string()}, by_agent);
  EXPECT_EQ(second.err, "ROLE_SET:alpha (12 bytes)\n");
  EXPECT_EQ(read_file(stored), "New purpose.");
  auto log = run({"git", "-C", stored.parent_path().string(), "log", "--format=%s"});
  // Git lists the newest commit first: two overwrites on top of the seed commit. The show in
  // between adds none.
  EXPECT_EQ(log.out, "role: overwrite (alpha)\nrole: overwrite (alpha)\nseed a-alpha\n");

  const fs::path missing = scratch.path() / "nope.md";
  auto failed = qiv({"endpoint", "role", "--id", "alpha", "--overwrite", missing.string()});
  EXPECT_EQ(failed.exit_code, 1);
  // The end of the message is the system's own error text, so only the part before it is compared.
  // The source is read before anything is written, which leaves the earlier role in place.
  EXPECT_TRUE(failed.err.starts_with("ROLE_FAIL:alpha: read " + missing.string() + ": ")) << failed.err;
  EXPECT_EQ(read_file(stored), "New purpose.");
}

}  // namespace
