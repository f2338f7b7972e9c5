// `qiv endpoint stop`, `purge`, `fork` and `rename` through the real binary on a
// temporary home root with real perches, a real listener registry and the real git
// context store: what each removes or moves, and that refusals and other endpoints'
// records stay byte for byte as they were.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/access.h"
#include "store/contextstore.h"
#include "store/info.h"
#include "store/liveregistry.h"
#include "store/shellinfo.h"
#include "store/visibility.h"
#include "testutil.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;
namespace cs = qiv::contextstore;

// The access rows and the registry copy below both name this one node. The fork collision message
// prints it in full, so the expected text there is built from the constant.
constexpr std::string_view kNode = "7c41d09a55e2b3f07c41d09a55e2b3f07c41d09a55e2b3f07c41d09a55e2b3f0";

// Every file under the root with its content (directories as "<dir>"), git's own
// bookkeeping inside the context store left out.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keys are paths relative to the root, so comparing two of these maps with == catches an added,
  // a removed and a changed file alike. A root that does not exist gives an empty map instead of
  // an exception.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // A worktree's ".git" may be a file or a directory, and the suffix test covers both. Lock
    // files are left out so that a command which merely takes a lock and then refuses still counts
    // as having changed nothing.
    if (rel.find(".seed.git") != std::string::npos || rel.ends_with(".git") || rel.ends_with(".lock")) {
      // Skipping the entry alone is not enough: the iterator would still descend, and a child such
      // as "x/.git/HEAD" matches none of the patterns and would land in the map.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Directories are recorded too, so a stray empty directory left by a refused command makes the
    // comparison fail.
    out[rel] = it->is_directory() ? "<dir>" : read_file(it->path());
  }
  return out;
}

// Tests arrange state in two ways, by writing perch files directly and by calling the store
// libraries in this process, then run the binary and read the result back through the same
// libraries. Both sides must see the same home root, which is why SetUp exports it before any
// store call.
class EndpointLifecycle : public ::testing::Test {
 protected:
  TempHome home;
  TempDir scratch;

  void SetUp() override {
    // The in-process store calls below work on this home root, as the binary does.
    ::setenv("QIV_HOME", home.path().c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  // The variable belongs to the whole test process, so it is dropped here before the temporary
  // home it names is destroyed along with the fixture's members.
  void TearDown() override { ::unsetenv("QIV_HOME"); }

  fs::path ulkery() const { return home.path() / "ulkery"; }
  fs::path perch(const std::string& id) const { return ulkery() / id; }

  // Builds info.json by plain concatenation: extra is raw JSON that must start with a comma, and
  // id is not escaped. For example, extra `,"status":"online"` adds one more field after "state".
  // The directory is passed in because nested companions live below another perch and not directly
  // under ulkery.
  fs::path host(const fs::path& dir, const std::string& id, const std::string& extra = "") const {
    fs::create_directories(dir);
    write_file(dir / "info.json", R"({"id":")" + id + R"(","started":"1","pid":999999,"session_id":"","state":"live_agent")" +
                                      extra + "}");
    return dir;
  }
  // Purge without --force and rename both refuse an online endpoint, so their sources start from
  // this form. The extra fields go after the status and need their own leading comma.
  fs::path offline(const std::string& id, const std::string& extra = "") const {
    return host(perch(id), id, R"(,"status":"offline")" + extra);
  }

  // Writes and commits an agent's live context and, when a project is named, its slice in that
  // project as a separate commit. The ASSERT macros return from this helper only, so a failure
  // here marks the test as failed but the caller carries on.
  void mind(const std::string& id, const std::string& text, const std::string& project = "") const {
    auto store = cs::open();
    ASSERT_TRUE(store) << store.error().message;
    auto live = cs::live_context_file(*store, id);
    ASSERT_TRUE(live);
    write_file(*live, text);
    ASSERT_TRUE(cs::commit_agent(*store, id, "mind"));
    if (!project.empty()) {
      auto slice = cs::project_context_file(*store, project, id);
      ASSERT_TRUE(slice);
      // The id is part of the text on purpose: after a fork or rename the slice must still read
      // "slice of" the old id, which shows that the content was carried over and not written anew.
      write_file(*slice, "slice of " + id);
      ASSERT_TRUE(cs::commit_project(*store, project, "slice"));
    }
  }
  bool has_branch(const std::string& branch) const {
    // The full ref name makes the match exact, so "a-ling" is not satisfied by "a-ling-work". Git
    // also exits non-zero when the repository is absent, so false covers that case as well.
    auto r = run({"git", "-C", (home.path() / "tracked" / ".seed.git").string(), "rev-parse", "--verify", "-q",
                  "refs/heads/" + branch});
    return r.exit_code == 0;
  }

  // Makes this node a member of exactly one subnet. The file is written whole, so a second call
  // would replace the first membership and not add to it.
  void member_of(const std::string& subnet) const {
    fs::create_directories(home.path() / "identity");
    write_file(home.path() / "identity" / "subnet.json",
               R"({"subnets":[{"name":")" + subnet +
                   R"(","seed_hex":"00112233445566778899aabbccddeeff00112233","epoch":1,"created":"1"}]})");
  }

  RunResult qiv(const std::vector<std::string>& args, RunOptions opts = {}) const {
    // Session variables inherited from the shell that runs the tests would make the binary think
    // it acts for an endpoint. Tests that want such an identity put it in opts.env, and so rely on
    // env being applied after unset.
    opts.unset.insert(opts.unset.end(), {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_ENDPOINT_ID"});
    // emplace keeps a value the caller has already set, so a test can still supply its own git
    // configuration.
    opts.env.emplace("GIT_CONFIG_GLOBAL", "/dev/null");
    opts.env.emplace("GIT_CONFIG_NOSYSTEM", "1");
    // Without an answer from the caller the child gets empty input, so a confirmation prompt meets
    // end of input at once and cannot wait on a terminal. An explicitly given empty string is left
    // as it is.
    if (!opts.stdin_data) opts.stdin_data = "";
    return home.run_qiv(args, opts);
  }
};

TEST_F(EndpointLifecycle, StopWithdrawsTheEndpointAndKeepsItsSpool) {
  host(perch("alpha"), "alpha", R"(,"status":"online")");
  write_file(perch("alpha") / "ready", "");
  write_file(perch("alpha") / "spool.db", "kept");
  // Registered in the same ulkery the binary will use, so the lookup after the stop tests the
  // removal of a row that was really there.
  ASSERT_TRUE(qiv::liveregistry::register_agent("alpha", "127.0.0.1:1", ulkery()));

  auto r = qiv({"endpoint", "stop", "alpha"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "STOPPED:alpha\n");
  EXPECT_FALSE(fs::exists(perch("alpha") / "ready"));
  EXPECT_EQ(qiv::info::read_info(perch("alpha"))->status, "offline");
  EXPECT_FALSE(qiv::liveregistry::agent_address("alpha", ulkery()));
  // Stopping withdraws the marker and the address but must not drop spooled data; only purge
  // removes the perch tree.
  EXPECT_EQ(read_file(perch("alpha") / "spool.db"), "kept");
  EXPECT_TRUE(fs::exists(home.path() / "identity" / "advertise-now"));

  // A repeated stop is not an error. The first one removed the ready marker, so the second exits 0
  // as well and only the wording tells the two apart.
  r = qiv({"endpoint", "stop", "alpha"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "STOPPED:alpha (no ready marker; address unregistered)\n");
}

// Two endpoints get matching records in each store, so the test can tell removing one row from
// wiping the store. Refusals are tried first against a full snapshot, then the real purge, and the
// same snapshot serves to check what was left alone.
TEST_F(EndpointLifecycle, PurgeRemovesEverythingKeyedOnTheEndpointAndNothingElse) {
  offline("ling");
  host(perch("ling") / "nested" / "ling-psyche", "ling-psyche");
  fs::create_directories(perch("ling") / "shells" / "bash-1");
  write_file(perch("ling") / "spool.db", "x");
  offline("other");
  // Both agents have a slice in the same project, so the purge has to take ling's directory out of
  // "proj" while leaving the project and its other slice in place.
  mind("other", "other mind", "proj");
  mind("ling", "ling mind", "proj");
  ASSERT_TRUE(qiv::liveregistry::register_agent("ling", "127.0.0.1:1", ulkery()));
  ASSERT_TRUE(qiv::liveregistry::register_agent("other", "127.0.0.1:2", ulkery()));
  auto acl = qiv::access::AccessStore::load();
  acl.allow("ling", kNode);
  acl.allow("other", kNode);
  ASSERT_TRUE(acl.save());
  auto vis = qiv::visibility::VisibilityStore::load();
  vis.set_sync_subnets("ling", {"home"});
  vis.set_sync_subnets("other", {"home"});
  vis.default_hide["ling"] = true;
  ASSERT_TRUE(vis.save());

  // Refused answers change nothing.
  auto before = tree_of(home.path());
  // Only a clear yes goes through. "Yes" with a capital is refused here while "  yes " is accepted
  // below, so surrounding blanks are ignored but case is not. The last entry is end of input with
  // no answer at all, which also counts as no.
  for (std::string answer : {"Yes\n", "n\n", "\n", ""}) {
    auto r = qiv({"endpoint", "purge", "ling"}, {.stdin_data = answer});
    EXPECT_EQ(r.exit_code, 1) << answer;
    EXPECT_EQ(r.err,
              "PURGE 'ling' and ALL its records (perch tree, context branches, registry + trust rows)? This CANNOT be "
              "undone. [y/N]: aborted — nothing purged\n");
  }
  EXPECT_EQ(tree_of(home.path()), before);

  // The prompt ends without a newline and the answer is not echoed from a pipe, so the result
  // follows directly after "[y/N]: " on the same line.
  auto r = qiv({"endpoint", "purge", "ling"}, {.stdin_data = "  yes \n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("[y/N]: PURGED:ling\n")) << r.err;
  EXPECT_FALSE(fs::exists(perch("ling")));
  EXPECT_FALSE(has_branch("a-ling"));
  EXPECT_FALSE(fs::exists(home.path() / "tracked" / "projects" / "proj" / "ling"));
  EXPECT_FALSE(qiv::liveregistry::agent_address("ling", ulkery()));
  // A null entry means that no row exists for the id, which is stricter than a row left behind
  // with nothing allowed in it.
  EXPECT_EQ(qiv::access::AccessStore::load().entry("ling"), nullptr);
  auto after_vis = qiv::visibility::VisibilityStore::load();
  EXPECT_FALSE(after_vis.sync_subnets_of("ling"));
  EXPECT_FALSE(after_vis.default_hide.contains("ling"));

  // The other endpoint's records are untouched: every file outside ling's own is as it
  // was, apart from the stores that held a ling row.
  auto after = tree_of(home.path());
  // The loop walks the paths of the earlier snapshot, so it checks what survived; files that the
  // purge itself adds are not compared.
  for (const auto& [path, content] : before) {
    // The substring test drops the perch, its nested companion and the context files of ling in
    // one go. The access, visibility and registry files held rows for both endpoints and had to be
    // rewritten, so their bytes may differ; the checks after the loop look up the other endpoint's
    // rows in them instead.
    if (path.find("ling") != std::string::npos || path == "identity/trust/access.json" ||
        path == "identity/visibility.json" || path.starts_with("ulkery/.registry"))
      continue;
    EXPECT_EQ(after[path], content) << path;
  }
  EXPECT_TRUE(has_branch("a-other"));
  EXPECT_TRUE(qiv::liveregistry::agent_address("other", ulkery()));
  EXPECT_NE(qiv::access::AccessStore::load().entry("other"), nullptr);
  EXPECT_TRUE(after_vis.sync_subnets_of("other"));
}

// Covers the two guards and the one way past them. Being the caller's own endpoint is a hard
// refusal with status 2, while being online gives status 1 and can be overridden with --force.
TEST_F(EndpointLifecycle, PurgeRefusesTheSessionsOwnAndOnlineEndpoints) {
  host(perch("live"), "live", R"(,"status":"online")");
  auto before = tree_of(home.path());
  // Both --yes and --force are given to show that neither lifts the own-session guard. The perch
  // is online too, yet the own-session message is the one shown, so that check comes first.
  auto own = qiv({"endpoint", "purge", "live", "--yes", "--force"}, {.env = {{"QIV_ENDPOINT_ID", "live"}}});
  EXPECT_EQ(own.exit_code, 2);
  EXPECT_EQ(own.err, "ERROR: refusing to purge 'live' — it is THIS session's own running endpoint\n");
  auto online = qiv({"endpoint", "purge", "live", "--yes"});
  EXPECT_EQ(online.exit_code, 1);
  EXPECT_EQ(online.err,
            "ERROR: 'live' is online — purge is offline-only. Stop it first (`qiv endpoint stop live`) or pass --force "
            "to stop-then-purge.\n");
  // One comparison covers both refusals, since neither may write anything.
  EXPECT_EQ(tree_of(home.path()), before);

  // The output fixes the order, stop first and purge second. The perch was set up without a ready
  // file, hence the longer STOPPED wording, and --yes keeps the prompt out of the text.
  auto forced = qiv({"endpoint", "purge", "live", "--yes", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err,
            "--force: stopping 'live' before purge ...\nSTOPPED:live (no ready marker; address unregistered)\n"
            "PURGED:live\n");
  EXPECT_FALSE(fs::exists(perch("live")));
}

// Refusals that name what is wrong, and never a raw control character from the caller.
TEST_F(EndpointLifecycle, RefusalsSayWhatIsWrongAndShowNoRawControls) {
  // An empty err means that the wording is not pinned down; the status and the absence of escape
  // bytes are still checked.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"endpoint", "purge", "nosuch", "--yes"},
       1,
       "NO_ENDPOINT:nosuch — no perch of this id on this node; nothing purged (--force clears any records left "
       "under the id)\n"},
      {{"subnet", "create", "lab\x1b[31mred"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = qiv(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[1] << " " << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
  // Records left under an id with no perch are cleared at once: there is no process to
  // wait for.
  auto forced = qiv({"endpoint", "purge", "nosuch", "--yes", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // The same id gave status 1 without --force. With it, the stop finds nothing to withdraw and
  // still reports success, and the purge goes on to clear records by id alone.
  EXPECT_EQ(forced.err,
            "--force: stopping 'nosuch' before purge ...\nSTOPPED:nosuch (no ready marker; address unregistered)\n"
            "PURGED:nosuch\n");

  // An agent's description is shown without the controls that would retitle or clear a terminal.
  host(perch("desc"), "desc", R"(,"resources":"a\u001b]0;owned\u0007b\rc")");
  auto shown = qiv({"endpoint", "description", "show", "desc"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The stored value is a, ESC, "]0;owned", BEL, b, CR, c. Only the three control characters are
  // dropped and the printable rest of the sequence stays, which gives "a]0;ownedbc".
  EXPECT_EQ(shown.out, "a]0;ownedbc\n");
  // The list prints descriptions by its own command, so it is checked as well. Newlines are not in
  // the searched set because the listing needs them.
  auto listed = qiv({"endpoint", "list", "--detail"});
  EXPECT_EQ(listed.out.find_first_of("\x1b\x07\r"), std::string::npos) << listed.out;
}

// No id reaches a path unchecked: ".." would name the home root itself.
TEST_F(EndpointLifecycle, IdsThatAreNoEndpointIdsTouchNothing) {
  // A valid source must exist, otherwise the cases with a bad new id could fail for want of a
  // source and prove nothing about the id check.
  offline("keep");
  // A file directly in the home root, where ".." leads from ulkery. "keep/../.." resolves to the
  // same place by way of a real perch, so a purge that followed either path would take this file
  // with it.
  write_file(home.path() / "daemon.json", "{}");
  auto before = tree_of(home.path());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"endpoint", "purge", "..", "--yes", "--force"},
           {"endpoint", "purge", ".", "--yes"},
           {"endpoint", "purge", "keep/../..", "--yes", "--force"},
           {"endpoint", "stop", ".."},
           {"endpoint", "rename", "..", "x"},
           {"endpoint", "rename", "keep", "../x"},
           {"endpoint", "fork", "..", "x", "--subnet", "home"},
           {"endpoint", "fork", "keep", "a@b", "--subnet", "home"},
       }) {
    auto r = qiv(args);
    EXPECT_EQ(r.exit_code, 2) << args[2] << " " << args[3] << ": " << r.err;
    // Only the start is compared because the rest differs with the argument at fault, such as a
    // source id or a new id.
    EXPECT_TRUE(r.err.starts_with("ERROR: invalid ")) << r.err;
  }
  EXPECT_EQ(tree_of(home.path()), before);
}

// First a full fork, checked field by field, then a table of refusals run against the state that
// the fork left behind. The later cases need that state: "ling-work" is taken only because the
// first part created it.
TEST_F(EndpointLifecycle, ForkCopiesTheMindAndHomesTheNewIdentity) {
  member_of("work");
  // The adapter and description are set here so that the checks below can tell copied fields from
  // defaults.
  offline("ling", R"(,"adapter":"mock","resources":"triage")");
  mind("ling", "mind", "proj");

  auto r = qiv({"endpoint", "fork", "ling", "ling-work", "--subnet", "work"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "FORKED:ling -> ling-work (home=work, copied-then-independent)\n");
  auto rec = qiv::info::read_info(perch("ling-work"));
  ASSERT_TRUE(rec);
  // The home comes from --subnet, not from the source, which has none in its record. The state
  // changes too: the source says "live_agent", the fork "ready_agent".
  EXPECT_EQ(rec->home_subnet, "work");
  EXPECT_EQ(rec->adapter, "mock");
  EXPECT_EQ(rec->resources, "triage");
  EXPECT_EQ(rec->state, "ready_agent");
  // The forking process is gone at once; its pid must not keep the fork online.
  EXPECT_EQ(rec->status, "offline");
  EXPECT_EQ(read_file(cs::live_context_path(home.path() / "tracked", "ling-work")), "mind");
  EXPECT_EQ(read_file(cs::project_context_path(home.path() / "tracked", "proj", "ling-work")), "slice of ling");
  auto vis = qiv::visibility::VisibilityStore::load();
  ASSERT_TRUE(vis.sync_subnets_of("ling-work"));
  // Exactly one entry is expected, so the fork is shared with its home subnet and with nothing
  // else.
  EXPECT_EQ(*vis.sync_subnets_of("ling-work"), std::vector<std::string>{"work"});
  EXPECT_TRUE(fs::exists(perch("ling")));

  // The checks in their order, each changing nothing.
  fs::create_directories(home.path() / "identity" / "registry");
  // A registry copy for "work" that places the id on another node. No perch here holds it, so only
  // a lookup in this copy can find the collision. It is written before the snapshot and is
  // therefore part of it.
  write_file(home.path() / "identity" / "registry" / "work.json",
             R"({"by_id":{"taken-there":[{"node":")" + std::string(kNode) + R"(","status":"Active","epoch":1}]}})");
  auto before = tree_of(home.path());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The first case shows why order matters: "ling" to "ling" would also match the check for an
  // existing perch, but must be reported as SAME_ID and not as TAKEN.
  for (const auto& c : std::vector<Case>{
           {{"ling", "ling"}, 1,
            "SAME_ID:ling — a same-node fork needs a new id (one perch per name per node); the same-name fork rides "
            "the M5 remote arm\n"},
           {{"ling", ""}, 2, "ERROR: invalid new id: endpoint id must not be empty\n"},
           {{"ling", "x", "--subnet", "elsewhere"}, 1,
            "NO_SUBNET:elsewhere — this node is not a member; the fork's home must be held\n"},
           {{"ghost", "x"}, 1, "NO_SOURCE:ghost — not on this node (the cross-node fork arm is M5)\n"},
           {{"ling", "ling-work"}, 1, "TAKEN:ling-work — a perch already holds this id on this node\n"},
           {{"ling", "taken-there"}, 1,
            "COLLISION:taken-there already exists in subnet 'work' on node(s): " + std::string(kNode) +
                " — pick another id (or rename the holder first)\n"},
       }) {
    std::vector<std::string> args{"endpoint", "fork"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cases that list only the two ids get the valid subnet, so the refusal can come only from the
    // ids. The case that brings its own --subnet is left alone.
    if (c.args.size() == 2) args.insert(args.end(), {"--subnet", "work"});
    auto f = qiv(args);
    EXPECT_EQ(f.exit_code, c.code) << f.err;
    EXPECT_EQ(f.err, c.err);
  }
  EXPECT_EQ(tree_of(home.path()), before);
}

// Deleting the source is subject to the same two guards as purge, with the same statuses 2 and 1.
// An earlier fork is made first to show that removing the source later leaves existing copies
// intact.
TEST_F(EndpointLifecycle, ForkDeleteSourceGuardsLikePurge) {
  member_of("work");
  offline("ling", R"(,"adapter":"mock")");
  mind("ling", "mind");
  ASSERT_EQ(qiv({"endpoint", "fork", "ling", "ling-work", "--subnet", "work"}).exit_code, 0);

  auto before = tree_of(home.path());
  // The source is offline at this point, so the refusal can come only from the session variable.
  auto own = qiv({"endpoint", "fork", "ling", "ling-cold", "--subnet", "work", "--delete-source"},
                 {.env = {{"QIV_ENDPOINT_ID", "ling"}}});
  EXPECT_EQ(own.exit_code, 2);
  EXPECT_EQ(own.err, "ERROR: refusing to delete 'ling' — it is THIS session's own running endpoint\n");
  ASSERT_TRUE(qiv::info::set_status(perch("ling"), "online"));
  // Setting the status rewrote info.json, so a fresh snapshot is needed before the next refusal
  // can be compared.
  before = tree_of(home.path());
  auto online = qiv({"endpoint", "fork", "ling", "ling-cold", "--subnet", "work", "--delete-source"});
  EXPECT_EQ(online.exit_code, 1);
  EXPECT_TRUE(online.err.starts_with("ERROR: 'ling' is online — --delete-source is offline-only.")) << online.err;
  EXPECT_EQ(tree_of(home.path()), before);

  ASSERT_TRUE(qiv::info::set_status(perch("ling"), "offline"));
  auto r = qiv({"endpoint", "fork", "ling", "ling-cold", "--subnet", "work", "--delete-source"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The deletion is reported before the FORKED line, which closes the command as a whole.
  EXPECT_EQ(r.err, "SOURCE_DELETED:ling\nFORKED:ling -> ling-cold (home=work, copied-then-independent)\n");
  EXPECT_FALSE(fs::exists(perch("ling")));
  EXPECT_FALSE(has_branch("a-ling"));
  // The earlier fork has its own branch, so removing "a-ling" does not take its history or its
  // live context away.
  EXPECT_TRUE(has_branch("a-ling-work"));
  EXPECT_EQ(read_file(cs::live_context_path(home.path() / "tracked", "ling-cold")), "mind");
  EXPECT_EQ(read_file(cs::live_context_path(home.path() / "tracked", "ling-work")), "mind");
}

// The old id occurs in directory names, in id and owner fields inside files, in a branch name and
// in store rows. The setup plants one of each so that a place missed by the rename shows up as its
// own failure.
TEST_F(EndpointLifecycle, RenameMovesThePerchItsCompanionsAndEveryRecordNamingIt) {
  offline("old", R"(,"resources":"blurb")");
  // Companion ids carry the parent's id as a prefix, so the rename has to change both their
  // directory and the id in their record: "old-w2" becomes "fresh-w2".
  host(perch("old") / "nested" / "old-psyche", "old-psyche");
  host(perch("old") / "nested" / "old-w2", "old-w2");
  fs::create_directories(perch("old") / "shells" / "bash-1");
  write_file(perch("old") / "shells" / "bash-1" / "info.json",
             R"({"type":"Shell","owner":"old","adapter_name":"bash","status":"offline"})");
  mind("old", "old mind", "proj");
  write_file(scratch.path() / "role.md", "Keep the fleet green.");
  // The role is set through the binary and so is committed to the agent's context before the
  // rename has to carry it along.
  ASSERT_EQ(qiv({"endpoint", "role", "--id", "old", "--overwrite", (scratch.path() / "role.md").string()}).exit_code, 0);
  auto acl = qiv::access::AccessStore::load();
  acl.allow("old", kNode);
  ASSERT_TRUE(acl.save());
  auto vis = qiv::visibility::VisibilityStore::load();
  vis.set_sync_subnets("old", {"home"});
  ASSERT_TRUE(vis.save());

  auto r = qiv({"endpoint", "rename", "old", "fresh"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "RENAMED:old -> fresh\n");
  EXPECT_FALSE(fs::exists(perch("old")));
  EXPECT_EQ(qiv::info::read_info(perch("fresh"))->id, "fresh");
  EXPECT_EQ(qiv::info::read_info(perch("fresh"))->resources, "blurb");
  EXPECT_EQ(qiv::info::read_info(perch("fresh") / "nested" / "fresh-psyche")->id, "fresh-psyche");
  EXPECT_EQ(qiv::info::read_info(perch("fresh") / "nested" / "fresh-w2")->id, "fresh-w2");
  // The shell directory keeps its name "bash-1"; only the owner recorded inside it follows the
  // rename.
  EXPECT_EQ(qiv::shellinfo::read_shell_info(perch("fresh") / "shells" / "bash-1")->owner, "fresh");
  EXPECT_FALSE(has_branch("a-old"));
  EXPECT_EQ(read_file(cs::live_context_path(home.path() / "tracked", "fresh")), "old mind");
  EXPECT_EQ(read_file(cs::live_role_path(home.path() / "tracked", "fresh")), "Keep the fleet green.");
  // The path now uses the new id but the text still says "old": records are rekeyed, while what an
  // agent wrote is not edited.
  EXPECT_EQ(read_file(cs::project_context_path(home.path() / "tracked", "proj", "fresh")), "slice of old");
  EXPECT_NE(qiv::access::AccessStore::load().entry("fresh"), nullptr);
  EXPECT_EQ(qiv::access::AccessStore::load().entry("old"), nullptr);
  EXPECT_TRUE(qiv::visibility::VisibilityStore::load().sync_subnets_of("fresh"));

  // Refusals, each before anything moves.
  host(perch("busy"), "busy", R"(,"status":"online")");
  // Taken after "busy" is added, so all four refusals below are measured against one state.
  auto before = tree_of(home.path());
  EXPECT_EQ(qiv({"endpoint", "rename", "busy", "calm"}).err,
            "ERROR: 'busy' is online — rename is offline-only. Stop it first (`qiv endpoint stop busy`).\n");
  EXPECT_EQ(qiv({"endpoint", "rename", "fresh", "busy"}).err,
            "TAKEN:busy — a perch already holds this id on this node\n");
  EXPECT_EQ(qiv({"endpoint", "rename", "ghost", "x"}).err, "NO_SOURCE:ghost — no perch of this id on this node\n");
  // No top-level perch is called "fresh-psyche"; only the nested companion made by the rename
  // above has that id, and the target is refused all the same.
  EXPECT_EQ(qiv({"endpoint", "rename", "fresh", "fresh-psyche"}).exit_code, 1);
  EXPECT_EQ(tree_of(home.path()), before);
}

}  // namespace
