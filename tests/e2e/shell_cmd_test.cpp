/*
 * End-to-end tests that run the qiv command line and check the exit codes and exact messages of
 * spawning, listing, renaming and tearing down shell instances. Each test builds its own
 * ShellCmdHome, registers adapters by writing a manifest and running `adapter add`, then drives
 * `qiv shell` and reads the captured output. An adapter has to be added before it can be spawned,
 * and later steps build on the instances left by earlier ones. Where the output alone is not
 * enough, the tests also look at the owner's shells directory on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// A home root where the adapters under test are registered and `qiv shell` runs with no
// calling session, so only --owner names the owner.
struct ShellCmdHome {
  TempHome home;
  TempDir work;

  RunResult qiv(const std::vector<std::string>& args) const {
    RunOptions o;
    // ULK_SESSION_ID would otherwise be inherited from whoever runs the tests and stand in for
    // --owner, so the NO_SELF cases would not see their error.
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"};
    return home.run_qiv(args, o);
  }
  // Registers a shell adapter `name` whose [shell] table is `table` after its spawn line.
  void add(const std::string& name, const std::string& spawn, const std::string& table = "") const {
    // The manifest directory lies in `work`, apart from the qiv home, and is named after the
    // adapter, so one test can add several without a clash.
    fs::path dir = work.path() / name;
    fs::create_directories(dir);
    // Values are pasted into the TOML unescaped, so `name` and `spawn` must not hold quotes or
    // backslashes. `table` lands at the end of [shell], so each of its lines needs its own
    // newline.
    write_file(dir / "manifest.toml", "[adapter]\nname = \"" + name +
                                          "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n"
                                          "[shell]\nspawn = \"" + spawn + "\"\ncommand_receipt = \"relay\"\n" + table);
    auto r = qiv({"adapter", "add", dir.string()});
    // A fatal assertion only returns from this helper, which is why it is void; the calling test
    // carries on with the failure recorded.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  fs::path shells(const std::string& owner = "alice") const { return home.path() / "ulkery" / owner / "shells"; }
  RunResult spawn(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"shell", "spawn"};
    args.insert(args.end(), extra.begin(), extra.end());
    return qiv(args);
  }
};

// The spawned line up to its pid, which varies.
std::string spawned_head(const RunResult& r) { return r.err.substr(0, r.err.find(" pid=")); }

// The first spawn gets 0, and the second gets 1 because 0 is taken.
TEST(ShellSpawn, MintsTheSmallestFreeNumberAndListsTheInstances) {
  ShellCmdHome h;
  h.add("mock", "/bin/true {link_token}", "broadcast = \"same-node\"\n");

  auto first = h.spawn({"mock", "--owner", "alice", "--alias", "Toast"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(spawned_head(first), "SHELL_SPAWNED:mock-0 owner=alice");
  EXPECT_TRUE(first.err.ends_with(" status=offline (online at bind)\n")) << first.err;
  // The spawn report goes to stderr, and stdout has to stay empty.
  EXPECT_EQ(first.out, "");
  auto second = h.spawn({"mock", "--owner", "alice"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(spawned_head(second), "SHELL_SPAWNED:mock-1 owner=alice");

  auto listed = h.qiv({"shell", "list", "--owner", "alice"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // An instance with an alias is listed as alias → id, one without by its id alone.
  EXPECT_EQ(listed.out,
            "Toast → mock-0 (mock), offline\nmock-1 (mock), offline\n"
            "instantiable shell adapters (qiv shell spawn <adapter>):\n  mock (broadcast=same-node)\n");

  // Another owner sees none of alice's instances, yet the same adapters.
  auto bob = h.qiv({"shell", "list", "--owner", "bob"});
  EXPECT_EQ(bob.exit_code, 0);
  EXPECT_EQ(bob.out,
            "no shell instances for bob\n"
            "instantiable shell adapters (qiv shell spawn <adapter>):\n  mock (broadcast=same-node)\n");
}

TEST(ShellSpawn, RefusalsMintNothing) {
  ShellCmdHome h;
  h.add("mock", "/bin/true {link_token}");
  h.add("capped", "/bin/true {link_token}", "max_instances_per_owner = 1\n");
  h.add("asks", "/bin/true {link_token}", "max_instances_per_owner = 1\nover_cap = \"approve\"\n");
  h.add("gated", "/bin/true {link_token}", "require_approval = \"always\"\n");
  h.add("broken", "/nonexistent/qiv-shell {link_token}");
  // These three spawns take the alias Toast and fill the cap of 1 for `capped` and `asks`, which
  // the refusals below depend on.
  ASSERT_EQ(h.spawn({"mock", "--owner", "alice", "--alias", "Toast"}).exit_code, 0);
  ASSERT_EQ(h.spawn({"capped", "--owner", "alice"}).exit_code, 0);
  ASSERT_EQ(h.spawn({"asks", "--owner", "alice"}).exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Only the start of stderr is compared, as some messages run on with text not pinned here,
    // such as what follows "node (".
    std::string err_head;
  };
  // A malformed alias exits with 2, the other refusals with 1. The `asks` and `gated` rows need a
  // home where no daemon has started yet, so this table must run before the `daemon start` below.
  const std::vector<Case> cases{
      {{"mock"}, 1, "NO_SELF: shell spawn needs an owner (--owner <id> or $ULK_SESSION_ID)\n"},
      {{"mock", "--owner", "alice", "--alias", "bad:alias"}, 2, "INVALID_ALIAS:bad:alias: "},
      {{"nosuch", "--owner", "alice"}, 1,
       "SHELL_ADAPTER_UNREGISTERED:nosuch: not an active registered kind=\"shell\" adapter / valid profile on this "
       "node ("},
      {{"mock", "--owner", "alice", "--alias", "Toast"}, 1, "SHELL_SPAWN_FAIL: alias already in use: Toast\n"},
      {{"capped", "--owner", "alice"}, 1,
       "SHELL_CAP_REACHED:capped: 1/1 instance(s) exist for alice (over_cap=reject; teardown one to free a slot)\n"},
      // Grants are node-scoped: before any daemon start made the node key, nothing can be asked.
      {{"asks", "--owner", "alice"}, 1, "SHELL_APPROVAL_NO_IDENTITY:asks: this spawn is approval-gated"},
      {{"gated", "--owner", "alice"}, 1, "SHELL_APPROVAL_NO_IDENTITY:gated: this spawn is approval-gated"},
      {{"broken", "--owner", "alice"}, 1, "SHELL_SPAWN_FAIL:broken-0: launch: "},
  };
  for (const auto& c : cases) {
    auto r = h.spawn(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_head)) << r.err;
  }
  // The table pins only the head of this message, so the rollback note at its end takes a second
  // failing spawn to check.
  EXPECT_TRUE(h.spawn({"broken", "--owner", "alice"}).err.ends_with(" (rolled back)\n"));
  // The daemon's first start makes the node key; off a terminal the gates then refuse.
  ASSERT_EQ(h.qiv({"daemon", "start"}).exit_code, 0);
  // `asks` is gated only because asks-0 already fills its cap, hence 1/1, while `gated` is refused
  // with no instance at all.
  EXPECT_TRUE(h.spawn({"asks", "--owner", "alice"})
                  .err.starts_with("SHELL_APPROVAL_REQUIRED:asks: at cap 1/1 (over_cap=approve) — "));
  EXPECT_TRUE(h.spawn({"gated", "--owner", "alice"})
                  .err.starts_with("SHELL_APPROVAL_REQUIRED:gated: require_approval=always — "));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h.shells()))
    if (e.is_directory()) left.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before comparing. A
  // leftover broken-0, gated-0 or mock-1 would show up here.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"asks-0", "capped-0", "mock-0"}));
}

TEST(ShellTeardown, ByAliasFreesTheSlotAndOnlyTheOwnerReachesIt) {
  ShellCmdHome h;
  h.add("mock", "/bin/sleep 30 {link_token}");
  ASSERT_EQ(h.spawn({"mock", "--owner", "alice", "--alias", "Toast"}).exit_code, 0);
  ASSERT_EQ(h.spawn({"mock", "--owner", "alice"}).exit_code, 0);

  auto foreign = h.qiv({"shell", "teardown", "Toast", "--owner", "bob"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err, "SHELL_TEARDOWN_FAIL: no shell instance matches: Toast\n");
  auto foreign_rename = h.qiv({"shell", "rename", "mock-0", "Jam", "--owner", "bob"});
  EXPECT_EQ(foreign_rename.exit_code, 1);
  EXPECT_EQ(foreign_rename.err, "SHELL_RENAME_FAIL: no shell instance matches: mock-0\n");
  // Bob's failed attempts must leave alice's instance on disk.
  EXPECT_TRUE(fs::is_directory(h.shells() / "mock-0"));

  auto down = h.qiv({"shell", "teardown", "Toast", "--owner", "alice"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.err, "SHELL_TORNDOWN:mock-0 (slot + alias freed)\n");
  EXPECT_FALSE(fs::exists(h.shells() / "mock-0"));
  // mock-1 still exists, so getting mock-0 rather than mock-2 shows that the freed number is
  // reused. The same spawn shows that Toast can be claimed again.
  auto again = h.spawn({"mock", "--owner", "alice", "--alias", "Toast"});
  EXPECT_EQ(spawned_head(again), "SHELL_SPAWNED:mock-0 owner=alice") << again.err;

  // Ends both remaining instances, this time by id instead of alias.
  for (const std::string ref : {"mock-0", "mock-1"})
    EXPECT_EQ(h.qiv({"shell", "teardown", ref, "--owner", "alice"}).exit_code, 0);
}

TEST(ShellRename, SetsAnOwnerUniqueAlias) {
  ShellCmdHome h;
  h.add("mock", "/bin/true {link_token}");
  ASSERT_EQ(h.spawn({"mock", "--owner", "alice", "--alias", "Toast"}).exit_code, 0);
  ASSERT_EQ(h.spawn({"mock", "--owner", "alice"}).exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The rows run in order against one home. The refused first row leaves mock-1 without an alias,
  // the second names it Jam, and the third finds mock-0 through Toast and replaces that alias with
  // Crumb.
  const std::vector<Case> cases{
      {{"mock-1", "Toast"}, 1, "SHELL_RENAME_FAIL: alias already in use: Toast\n"},
      {{"mock-1", "Jam"}, 0, "SHELL_RENAMED:mock-1 alias=Jam\n"},
      {{"Toast", "Crumb"}, 0, "SHELL_RENAMED:mock-0 alias=Crumb\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"shell", "rename", c.args[0], c.args[1], "--owner", "alice"};
    auto r = h.qiv(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Kept out of the table because only the start of this message is pinned, while the rows compare
  // stderr in full.
  auto bad = h.qiv({"shell", "rename", "mock-1", "bad:alias", "--owner", "alice"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("INVALID_ALIAS:bad:alias: ")) << bad.err;
  // Jam is still there, so the refused rename changed nothing. This `mock` is registered without a
  // broadcast line, and the expected listing has no adapter section, unlike the one in the first
  // test.
  EXPECT_EQ(h.qiv({"shell", "list", "--owner", "alice"}).out,
            "Crumb → mock-0 (mock), offline\nJam → mock-1 (mock), offline\n");
}

// Without an owner the command fails and prints nothing to stdout, not even an empty listing.
TEST(ShellList, NeedsAnOwner) {
  ShellCmdHome h;
  auto r = h.qiv({"shell", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "NO_SELF: shell list needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qiv::testing
