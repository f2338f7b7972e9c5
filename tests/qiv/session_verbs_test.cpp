// The session verbs of `qiv api` called as handlers on a temporary home root: workers
// and the cascade guard, session-end, presence, driven-by, owner-shutdown, boundary,
// the logging verbs and shutdown's sign-off.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "qiv/api/api_boundary.h"
#include "qiv/api/api_lifecycle.h"
#include "qiv/api/api_logs.h"
#include "qiv/api/api_workers.h"
#include "runtime/manifest.h"
#include "store/epoch.h"
#include "store/grants.h"
#include "store/info.h"
#include "store/liveregistry.h"
#include "store/nodeid.h"
#include "store/notifs.h"
#include "store/perch.h"
#include "store/sessions.h"
#include "store/spool.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv::api {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// What one handler call left behind. The handlers in these tests return 0 or 1, so the starting -1
// can only mean that no result was stored.
struct Out {
  int rc = -1;
  std::string out;
  std::string err;
};

// Runs one handler with both standard streams redirected and returns its exit code with the text
// of each stream. Capture starts before the call and is read back after it, so tests can compare
// the exact status lines. It also silences handlers whose result a test ignores.
template <class F>
Out capture(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Out o;
  o.rc = f();
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// Splits on newlines without making an empty last entry: "a\nb\n" and "a\nb" both give two lines,
// because the tail is added only when text remains after the last newline. Empty lines in the
// middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Each test gets a new fixture object, so the two temporary directories start empty every time.
// Perches live below root(); scratch() holds scripts and files that must stay out of the home
// tree.
class SessionVerbs : public ::testing::Test {
 protected:
  // The last argument overwrites a QIV_HOME inherited from the calling shell, so the variable
  // names the temporary home while a test runs. The environment belongs to the whole process,
  // which is why TearDown removes the variable again.
  void SetUp() override { ::setenv("QIV_HOME", home_.str().c_str(), 1); }
  void TearDown() override { ::unsetenv("QIV_HOME"); }

  fs::path root() const { return home_.path() / "ulkery"; }
  // Only the id is given, so the resolver has to infer the parent from it: in the worker tests
  // p-w1 comes out at ulkery/p/nested/p-w1, while p lies directly below ulkery.
  fs::path dir(std::string_view id) const { return perch::resolve_under(root(), id, perch::ParentHint::Infer()); }
  fs::path scratch(const std::string& name) const { return scratch_.path() / name; }

  // A bound-looking perch: info.json and the ready marker.
  fs::path perch(std::string_view id, std::string session = "s-1") {
    fs::path d = dir(id);
    fs::create_directories(d);
    auto rec = info::InfoJson::make(std::string(id), "0", 1, std::move(session), "live_agent");
    // This has to be EXPECT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a path.
    EXPECT_TRUE(info::write_info(d, rec));
    write_file(d / "ready", "");
    return d;
  }

  testing::TempDir home_;
  testing::TempDir scratch_;
};

// ---- workers ----

TEST_F(SessionVerbs, AStartedWorkerIsALiveChildUntilStopped) {
  perch("p");
  EXPECT_TRUE(live_child_paths("p", root()).empty());
  auto started = capture([&] { return api_worker_start("p", "p-w1", root()); });
  EXPECT_EQ(started.rc, 0);
  const fs::path w = root() / "p" / "nested" / "p-w1";
  EXPECT_EQ(dir("p-w1"), w);
  // The token differs from start to start, so the expected status line is built from the one
  // stored in the perch. This also ties what the caller is told to what is on disk.
  auto token = auth::read_token(w);
  ASSERT_TRUE(token);
  EXPECT_EQ(started.err, fmt::format("WORKER_STARTED:p-w1 under p token={}\n", *token));
  auto rec = info::read_info(w);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, "p-w1");
  EXPECT_EQ(rec->state, "worker");
  EXPECT_EQ(rec->session_id, "");
  EXPECT_FALSE(rec->parent_pid);
  EXPECT_EQ(live_child_paths("p", root()), std::vector<fs::path>{w});

  ASSERT_EQ(capture([&] { return api_worker_start("p", "p-w2", root()); }).rc, 0);
  // Stopping one of two workers must leave the other in the parent's list, so the list is checked
  // after each stop and is empty only after the second.
  EXPECT_EQ(capture([&] { return api_worker_stop("p-w1", root()); }).err, "WORKER_STOPPED:p-w1\n");
  EXPECT_EQ(live_child_paths("p", root()), std::vector<fs::path>{root() / "p" / "nested" / "p-w2"});
  capture([&] { return api_worker_stop("p-w2", root()); });
  EXPECT_TRUE(live_child_paths("p", root()).empty());
  // Stopping removes the ready marker but leaves the record. The worker has already dropped out of
  // the live children by now, so the presence of info.json alone does not make a child live.
  EXPECT_TRUE(fs::exists(w / "info.json"));
  EXPECT_FALSE(fs::exists(w / "ready"));

  // Stopping is repeatable: a worker that has already stopped still gives exit code 0, with a note
  // that there was no marker. An id that was never started gets the same line.
  auto again = capture([&] { return api_worker_stop("p-w1", root()); });
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(again.err, "WORKER_STOPPED:p-w1 (no ready marker)\n");
  EXPECT_EQ(capture([&] { return api_worker_stop("q-w9", root()); }).err, "WORKER_STOPPED:q-w9 (no ready marker)\n");
}

TEST_F(SessionVerbs, RestartingAWorkerRenewsItsRecordAndTokenButKeepsItsSpool) {
  perch("p");
  capture([&] { return api_worker_start("p", "p-w1", root()); });
  const fs::path w = dir("p-w1");
  auto first = auth::read_token(w);
  // The rest state and the queued message are planted so that the restart has one thing to clear
  // and one to preserve. Afterwards the record must have no rest state and the spool must still
  // count one message.
  ASSERT_TRUE(info::set_rest_state(w, "suspended", std::nullopt));
  ASSERT_TRUE(spool::enqueue(w, "a", "kept"));
  capture([&] { return api_worker_stop("p-w1", root()); });
  ASSERT_EQ(capture([&] { return api_worker_start("p", "p-w1", root()); }).rc, 0);
  EXPECT_NE(auth::read_token(w), first);
  EXPECT_FALSE(info::read_info(w)->rest_state);
  EXPECT_TRUE(fs::exists(w / "ready"));
  EXPECT_EQ(spool::pending_count(w).value_or(0), 1);
}

TEST_F(SessionVerbs, WorkerStartRefusesBadIdsBeforeWritingAnything) {
  perch("p");
  // Each row breaks one rule: a blank in the parent, a blank in the worker, a suffix other than w
  // and digits, or a prefix belonging to another parent. p-psyche shows that sharing the parent's
  // prefix is not enough.
  struct Case {
    std::string parent, worker, err_start;
  } cases[] = {
      {"p q", "p q-w1", "INVALID_ID:p q: "},  // the parent is looked at first
      {"p", "p-w 1", "INVALID_ID:p-w 1: "},
      {"p", "p-helper", "WORKER_START_FAIL:p-helper: a worker of p is named p-w followed by digits\n"},
      {"p", "q-w1", "WORKER_START_FAIL:q-w1: "},
      {"p", "p-psyche", "WORKER_START_FAIL:p-psyche: "},
  };
  for (const auto& c : cases) {
    auto r = capture([&] { return api_worker_start(c.parent, c.worker, root()); });
    EXPECT_EQ(r.rc, 1) << c.worker;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  // A refusal has to come before any directory is made, so neither the parent's nested directory
  // nor a top-level perch for the refused names may appear.
  EXPECT_FALSE(fs::exists(root() / "p" / "nested"));
  EXPECT_FALSE(fs::exists(root() / "p-helper"));
  EXPECT_FALSE(fs::exists(root() / "q"));
}

TEST_F(SessionVerbs, WorkerStartReportsAFileWhereTheNestedDirectoryBelongs) {
  perch("p");
  // A regular file at this path keeps the worker's directory from being created. Only the start of
  // the message is compared, which leaves the wording of the cause open.
  write_file(root() / "p" / "nested", "not a directory");
  auto r = capture([&] { return api_worker_start("p", "p-w1", root()); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.err.starts_with("WORKER_START_FAIL:p-w1: ")) << r.err;
}

TEST_F(SessionVerbs, WorkerPollPrintsOneEnvelopeLinePerMessageAndHoldsDeferredRowsWhileResting) {
  perch("p");
  capture([&] { return api_worker_start("p", "p-w1", root()); });
  const fs::path w = dir("p-w1");
  auto empty = capture([&] { return api_worker_poll("p-w1", false, root()); });
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.out, "");

  // Two bodies probe the envelope: the angle brackets must come out as entities so that they
  // cannot be taken for tags, and the 500 characters must arrive uncut on one line.
  std::string long_body(500, 'x');
  ASSERT_TRUE(spool::enqueue(w, "a", "hi <b>"));
  ASSERT_TRUE(spool::enqueue(w, "b", long_body));
  ASSERT_TRUE(spool::enqueue_deferred(w, "c", "later"));
  auto polled = capture([&] { return api_worker_poll("p-w1", false, root()); });
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"a\">hi &lt;b&gt;</EVENT>\n<EVENT type=\"msg\" from=\"b\">" +
                            long_body + "</EVENT>\n");
  // The two plain messages were consumed and the deferred one stayed behind, because this poll
  // passed false. The count falls from three to one.
  EXPECT_EQ(spool::pending_count(w).value_or(-1), 1);

  // Passing true is not enough by itself: while the worker is suspended the poll prints nothing
  // and the row stays queued. Once the state is active, the same call delivers it.
  ASSERT_TRUE(info::set_rest_state(w, "suspended", std::nullopt));
  EXPECT_EQ(capture([&] { return api_worker_poll("p-w1", true, root()); }).out, "");
  EXPECT_EQ(spool::pending_count(w).value_or(-1), 1);
  ASSERT_TRUE(info::set_rest_state(w, "active", std::nullopt));
  EXPECT_EQ(capture([&] { return api_worker_poll("p-w1", true, root()); }).out,
            "<EVENT type=\"msg\" from=\"c\">later</EVENT>\n");
  // The fallback of -1 differs from the expected 0, so a spool that cannot be read fails the check
  // and does not pass for an empty one.
  EXPECT_EQ(spool::pending_count(w).value_or(-1), 0);
}

// ---- session-end ----

TEST_F(SessionVerbs, SoftSessionEndTakesTheEndpointOffTheAirAndKeepsItsPerch) {
  fs::path d = perch("agent-1");
  ASSERT_TRUE(spool::enqueue(d, "a", "waiting"));
  // Being on the air has two parts here, the ready marker and the entry in the live registry. Both
  // are set up so that the soft end can be seen to remove both while info.json and the waiting
  // message remain.
  ASSERT_TRUE(liveregistry::register_agent("agent-1", "127.0.0.1:1", root()));
  auto r = capture([&] { return api_session_end("agent-1", false, root()); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "SESSION_END:agent-1 (soft; spool + history preserved)\n");
  EXPECT_FALSE(fs::exists(d / "ready"));
  EXPECT_TRUE(fs::exists(d / "info.json"));
  EXPECT_EQ(spool::pending_count(d).value_or(0), 1);
  EXPECT_FALSE(liveregistry::agent_address("agent-1", root()));
  // Again: nothing left to remove is no failure.
  EXPECT_EQ(capture([&] { return api_session_end("agent-1", false, root()); }).rc, 0);
}

TEST_F(SessionVerbs, EraseIsGuardedByLiveChildrenAndThenRemovesTheWholeTree) {
  fs::path d = perch("p");
  capture([&] { return api_worker_start("p", "p-w1", root()); });
  ASSERT_TRUE(liveregistry::register_agent("p", "127.0.0.1:1", root()));
  // Erasing a parent would take its nested workers with it, so one live child turns the erase into
  // a soft clean. The caller gets exit code 1 and the path of the child that blocked it.
  auto guarded = capture([&] { return api_session_end("p", true, root()); });
  EXPECT_EQ(guarded.rc, 1);
  EXPECT_EQ(guarded.err, fmt::format("CASCADE_GUARD:p hosts 1 live child perch(es) — soft-cleaned, not erased:\n  {}\n",
                                     dir("p-w1").string()));
  EXPECT_FALSE(fs::exists(d / "ready"));
  EXPECT_TRUE(fs::exists(d / "info.json"));
  EXPECT_TRUE(fs::exists(dir("p-w1") / "info.json"));
  // The guarded path drops the ready marker but leaves the registry entry, unlike a plain soft
  // end, which removes both.
  EXPECT_TRUE(liveregistry::agent_address("p", root()));

  // The stopped worker's record is still on disk, but it no longer counts as live, so the same
  // erase now goes through. Its directory lies inside the parent's and disappears with it.
  capture([&] { return api_worker_stop("p-w1", root()); });
  auto erased = capture([&] { return api_session_end("p", true, root()); });
  EXPECT_EQ(erased.rc, 0);
  EXPECT_EQ(erased.err, "SESSION_END:p (erased)\n");
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(liveregistry::agent_address("p", root()));

  // Erasing is not repeatable as the soft end is: with the directory gone, the second call returns
  // 1 and passes on the system's error text.
  auto gone = capture([&] { return api_session_end("p", true, root()); });
  EXPECT_EQ(gone.rc, 1);
  EXPECT_EQ(gone.err, "SESSION_END_FAIL:p: No such file or directory (os error 2)\n");
}

// ---- presence and driven-by ----

TEST_F(SessionVerbs, PresenceReplacesTheHomeRootsFile) {
  // Presence is kept once for the whole home, so the handler is given the home directory itself
  // and not root(). A later call for another endpoint overwrites the file, leaving the last caller
  // as the active one.
  auto r = capture([&] { return api_presence("agent-1", home_.path()); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "PRESENCE:agent-1\n");
  std::string first = read_file(home_.path() / "presence.json");
  EXPECT_TRUE(first.starts_with("{\"last_active_endpoint\":\"agent-1\",\"ts\":\"")) << first;
  EXPECT_TRUE(first.ends_with("\"}")) << first;
  capture([&] { return api_presence("b", home_.path()); });
  EXPECT_TRUE(read_file(home_.path() / "presence.json").starts_with("{\"last_active_endpoint\":\"b\",")) << first;

  // A file where the home directory belongs: the write fails and says so.
  write_file(scratch("file"), "");
  auto failed = capture([&] { return api_presence("agent-1", scratch("file")); });
  EXPECT_EQ(failed.rc, 1);
  EXPECT_EQ(failed.err, "PRESENCE_FAIL:agent-1: Not a directory (os error 20)\n");
}

// The answer goes to standard output and the refusal to standard error, so a script can read the
// controller without filtering. A perch with no controller prints a dash and still succeeds; only
// a missing perch gives 1.
TEST_F(SessionVerbs, DrivenByReportsTheRecordedControllerOnStandardOutput) {
  auto none = capture([&] { return api_driven_by("ghost", root()); });
  EXPECT_EQ(none.rc, 1);
  EXPECT_EQ(none.err, "NO_ENDPOINT:ghost has no perch\n");
  EXPECT_EQ(none.out, "");
  fs::path d = perch("agent-1");
  auto fresh = capture([&] { return api_driven_by("agent-1", root()); });
  EXPECT_EQ(fresh.rc, 0);
  EXPECT_EQ(fresh.out, "DRIVEN_BY:agent-1:-\n");
  EXPECT_EQ(fresh.err, "");
  ASSERT_TRUE(info::set_driven_by(d, "rc@laptop"));
  EXPECT_EQ(capture([&] { return api_driven_by("agent-1", root()); }).out, "DRIVEN_BY:agent-1:rc@laptop\n");
  EXPECT_EQ(info::read_info(d)->driven_by, "rc@laptop");
}

// ---- owner-shutdown ----

class OwnerShutdown : public SessionVerbs {
 protected:
  // Points the handler at a key and a grants file in the temporary home and replaces the suspend
  // step with a recorder. A test can thus tell whether a request got past the grant check by
  // looking at suspended_.
  void SetUp() override {
    SessionVerbs::SetUp();
    env_.node_key = home_.path() / "identity" / "node.key";
    env_.grants = home_.path() / "identity" / "trust" / "grants.json";
    // The lambda captures the fixture and reads answer_ when it is called, so a test can change
    // the reply between two calls of fire() without installing a new function.
    env_.suspend = [this](std::string_view id) -> std::expected<std::optional<RestEdge>, std::string> {
      suspended_.emplace_back(id);
      return answer_;
    };
  }
  // Creates the node key and returns its public half in hex, the form in which grant rows name a
  // node. A test that expects a grant to match has to call this first, since the handler itself
  // does not create a key.
  std::string make_node() {
    auto key = nodeid::load_or_create_at(env_.node_key);
    EXPECT_TRUE(key);
    return identity::pubkey_hex(identity::public_key(*key));
  }
  // Loads the file, adds one row and saves it, so repeated calls add to the earlier rows. The
  // empty last argument makes the row unqualified, which is the form the handler accepts.
  void grant(std::string_view agent, std::string_view node) {
    auto store = grants::GrantStore::load_at(env_.grants);
    store.grant("owner-shutdown", agent, node, std::nullopt);
    ASSERT_TRUE(store.save_at(env_.grants));
  }
  Out fire() {
    return capture([&] { return api_owner_shutdown(auth::LinkHolder{"owner-1", "shell-1"}, env_); });
  }

  OwnerShutdownEnv env_;
  // The default reply is a successful move from Active to Suspended. An empty optional stands for
  // no move needed, and the unexpected side carries an error text.
  std::expected<std::optional<RestEdge>, std::string> answer_ = std::optional<RestEdge>(RestEdge{"Active", "Suspended"});
  std::vector<std::string> suspended_;
};

TEST_F(OwnerShutdown, WithoutANodeIdentityNoGrantCanExist) {
  auto r = fire();
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "OWNER_SHUTDOWN_REFUSED:shell-1: no node identity — no grant can exist\n");
  EXPECT_FALSE(fs::exists(env_.node_key));  // never minted here
  // A key file that exists but cannot be parsed is refused in the same words as a missing one, and
  // in neither case is the suspend step reached.
  write_file(env_.node_key, "not hex");
  EXPECT_EQ(fire().err, "OWNER_SHUTDOWN_REFUSED:shell-1: no node identity — no grant can exist\n");
  EXPECT_TRUE(suspended_.empty());
}

TEST_F(OwnerShutdown, OnlyTheExactGrantRowLetsTheShellAct) {
  const std::string node = make_node();
  const std::string refused =
      "OWNER_SHUTDOWN_REFUSED:shell-1: can_shutdown not granted — the shell manifest's can_shutdown flag is the only "
      "authoring path (no escalation)\n";
  EXPECT_EQ(fire().err, refused);
  // Three near misses are stored in turn, each wrong in one field: the agent, the node, and a
  // qualifier on an otherwise matching row. All three together must still give the refusal; only
  // the unqualified row added further down lets the call through.
  grant("shell-2", node);  // another instance
  grant("shell-1", std::string(64, 'a'));  // another node
  auto store = grants::GrantStore::load_at(env_.grants);
  store.grant("owner-shutdown", "shell-1", node, "qualified");
  ASSERT_TRUE(store.save_at(env_.grants));
  EXPECT_EQ(fire().err, refused);
  EXPECT_TRUE(suspended_.empty());

  grant("shell-1", node);
  auto r = fire();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "OWNER_SHUTDOWN:owner-1 by shell-1 (Active -> Suspended)\n");
  EXPECT_EQ(suspended_, std::vector<std::string>{"owner-1"});
}

TEST_F(OwnerShutdown, TheRestMachinesNoEdgeAndErrorAreReported) {
  grant("shell-1", make_node());
  // No edge means that the owner was already at rest, which counts as success with a line of its
  // own. An error from the suspend step gives exit code 1 with its text appended unchanged.
  answer_ = std::optional<RestEdge>();
  auto noop = fire();
  EXPECT_EQ(noop.rc, 0);
  EXPECT_EQ(noop.err, "OWNER_SHUTDOWN_NOOP:owner-1 (already resting)\n");
  answer_ = std::unexpected(std::string("info.json absent or unreadable — not a hosted perch"));
  auto failed = fire();
  EXPECT_EQ(failed.rc, 1);
  EXPECT_EQ(failed.err, "OWNER_SHUTDOWN_FAIL:owner-1: info.json absent or unreadable — not a hosted perch\n");
  // An empty function is a supported setup: the handler checks for it and reports a failure, where
  // calling it would throw std::bad_function_call.
  env_.suspend = nullptr;
  EXPECT_EQ(fire().err, "OWNER_SHUTDOWN_FAIL:owner-1: this build of qiv has no rest-state machine yet\n");
}

// ---- boundary ----

TEST_F(SessionVerbs, BoundaryRebindsTheSessionIdAndKeepsEverythingElse) {
  fs::path d = perch("agent-1", "old");
  // These fields are filled so that the comparison further down has something to lose: a rebind
  // that rebuilt the record from scratch would drop them.
  ASSERT_TRUE(info::update_info(d, [](info::InfoJson& r) {
    r.parent_pid = 4242;
    r.cwd = "/work/proj";
    r.driven_by = "rc";
  }));
  auto before = *info::read_info(d);
  auto r = capture([&] { return api_boundary("agent-1", "compact", "new-1", root()); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "BOUNDARY:compact:agent-1 -> new-1\n");
  auto after = info::read_info(d);
  ASSERT_TRUE(after);
  // The two permitted changes are copied into the old record, and then the records are compared
  // whole. A change to any other compared field fails the test without having to be listed here.
  before.session_id = "new-1";
  // A boundary is the endpoint at work: its activity is stamped.
  ASSERT_TRUE(after->last_active_ms);
  EXPECT_GT(*after->last_active_ms, 0u);
  before.last_active_ms = after->last_active_ms;
  EXPECT_EQ(*after, before);
  auto ledger = sessions::read_sessions(d);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].session_id, "new-1");
  EXPECT_EQ(ledger[0].trigger, sessions::SessionTrigger::Compact);
  EXPECT_EQ(ledger[0].cwd, "/work/proj");
  EXPECT_TRUE(fs::exists(d / "ready"));
}

TEST_F(SessionVerbs, BoundariesInARowLeaveOneLedgerEntryEach) {
  fs::path d = perch("agent-1", "old");
  capture([&] { return api_boundary("agent-1", "clear", "s-a", root()); });
  capture([&] { return api_boundary("agent-1", "compact", "s-b", root()); });
  capture([&] { return api_boundary("agent-1", "compact", "s-b", root()); });  // repeated: no second entry
  auto ledger = sessions::read_sessions(d);
  // Three calls leave two entries, s-a and s-b. The starting session "old" is not in the ledger,
  // because the perch helper writes only info.json and the ready marker.
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].session_id, "s-a");
  EXPECT_EQ(ledger[0].trigger, sessions::SessionTrigger::Clear);
  EXPECT_FALSE(ledger[0].cwd);
  EXPECT_EQ(ledger[1].session_id, "s-b");
  EXPECT_EQ(ledger[1].trigger, sessions::SessionTrigger::Compact);
  EXPECT_EQ(info::read_info(d)->session_id, "s-b");
}

TEST_F(SessionVerbs, BoundaryRefusalsLeaveThePerchAsItWas) {
  auto ghost = capture([&] { return api_boundary("ghost", "clear", "sid", root()); });
  EXPECT_EQ(ghost.rc, 1);
  EXPECT_EQ(ghost.err, "NO_ENDPOINT:ghost has no perch to rebind\n");
  EXPECT_FALSE(fs::exists(dir("ghost")));

  fs::path d = perch("agent-1", "old");
  // The raw text is kept so that a refused call can be shown to leave the file byte for byte the
  // same. The session log must not come into being either.
  std::string info_before = read_file(d / "info.json");
  auto empty = capture([&] { return api_boundary("agent-1", "clear", "", root()); });
  EXPECT_EQ(empty.rc, 1);
  EXPECT_EQ(empty.err, "USAGE: boundary requires a non-empty --to-session-id\n");
  EXPECT_EQ(read_file(d / "info.json"), info_before);
  EXPECT_FALSE(fs::exists(sessions::sessions_log_path(d)));
  // A text of blanks is a session id.
  EXPECT_EQ(capture([&] { return api_boundary("agent-1", "clear", " ", root()); }).rc, 0);
}

TEST_F(SessionVerbs, ABoundarySurfacesAnUnseenNotificationOnce) {
  fs::path d = perch("agent-1", "old");
  subnet::SubnetStore subs;
  ASSERT_TRUE(subs.create("S"));
  ASSERT_TRUE(subs.save());
  {
    // The inner block destroys the database handle and the counter before the handler runs, so the
    // notification has to reach it through the store and not through an object that is still open
    // here.
    auto db = notif::open();
    ASSERT_TRUE(db);
    auto counter = epoch::EpochCounter::open();
    ASSERT_TRUE(notif::post(*db, "node", counter, "S", "info", "issuer", "build done"));
  }
  auto first = capture([&] { return api_boundary("agent-1", "clear", "s-a", root()); });
  EXPECT_EQ(first.err, "BOUNDARY:clear:agent-1 -> s-a\nNOTIFS_RESURFACED:agent-1:1\n");
  capture([&] { return api_boundary("agent-1", "compact", "s-b", root()); });
  // The first boundary queued the notification and the second did not queue it again: the spool
  // holds one message after both.
  EXPECT_EQ(spool::pending_count(d).value_or(-1), 1);
}

// ---- history-log and digest-entry ----

TEST_F(SessionVerbs, HistoryLogAppendsOneEntryPerCall) {
  fs::path d = perch("agent-1");
  auto a = capture([&] { return api_history_log("agent-1", "{\"role\":\"user\",\"text\":\"hi\"}", root()); });
  EXPECT_EQ(a.rc, 0);
  // The number is the bytes appended: the record has 27 characters and the newline adds one.
  EXPECT_EQ(a.err, "HISTORY_LOGGED:agent-1:28\n");
  // Leading blanks are kept while the trailing newlines shrink to one, so each record takes
  // exactly one line in the log.
  capture([&] { return api_history_log("agent-1", "  {\"role\":\"assistant\",\"text\":\"yo\"}\n\n", root()); });
  std::string log = read_file(d / "history.log");
  EXPECT_EQ(log, "{\"role\":\"user\",\"text\":\"hi\"}\n  {\"role\":\"assistant\",\"text\":\"yo\"}\n");
  EXPECT_EQ(lines_of(log).size(), 2u);

  auto blank = capture([&] { return api_history_log("agent-1", " \n\t\n", root()); });
  EXPECT_EQ(blank.rc, 1);
  EXPECT_EQ(blank.err, "EMPTY_RECORD: history-log read nothing on stdin\n");
  EXPECT_EQ(read_file(d / "history.log"), log);
  EXPECT_FALSE(fs::exists(d / "digest.log"));
}

TEST_F(SessionVerbs, HistoryLogReportsAFailedAppend) {
  fs::path d = perch("agent-1");
  // A directory with the log's name makes opening it for append fail, whatever permissions the
  // test runs with.
  fs::create_directories(d / "history.log");
  auto r = capture([&] { return api_history_log("agent-1", "x", root()); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.err.starts_with("HISTORY_FAIL:agent-1: ")) << r.err;
}

TEST_F(SessionVerbs, DigestEntryTakesOnlyContractRecordsAndAsksForAReprojection) {
  fs::path d = perch("agent-1");
  std::vector<std::string> asked;
  // Stands in for whatever rebuilds the digest and notes each id it is given. Two accepted records
  // must give two calls, and the rejected ones further down must add none.
  DigestReproject reproject = [&](std::string_view id) { asked.emplace_back(id); };
  auto in = capture([&] { return api_digest_entry("agent-1", "{\"role\":\"input\",\"text\":\"hi\"}", root(), reproject); });
  EXPECT_EQ(in.rc, 0);
  EXPECT_EQ(in.err, "DIGEST_ENTRY_LOGGED:agent-1:29\n");
  auto tool = capture([&] {
    return api_digest_entry("agent-1", "{\"role\":\"tool\",\"tool\":{\"name\":\"Write\",\"arg\":\"a\"}}\n  \n", root(),
                            reproject);
  });
  EXPECT_EQ(tool.rc, 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"agent-1", "agent-1"}));
  const std::string log = read_file(d / "digest.log");
  EXPECT_EQ(log, "{\"role\":\"input\",\"text\":\"hi\"}\n{\"role\":\"tool\",\"tool\":{\"name\":\"Write\",\"arg\":\"a\"}}\n");

  const std::string bad =
      "BAD_DIGEST_RECORD:agent-1: not a valid digest-record (need a JSON object with role ∈ {input, agent, tool})\n";
  // Blank input is reported as empty before its shape is judged. The other rows are an unknown
  // role, text that is not JSON, a tool record without its tool object, and a repeated role key,
  // which is refused even though both values are valid roles.
  struct Case {
    std::string input, err;
  } cases[] = {
      {" \n", "EMPTY_RECORD: digest-entry read nothing on stdin\n"},
      {"{\"role\":\"whisper\",\"text\":\"x\"}", bad},
      {"not json", bad},
      {"{\"role\":\"tool\"}", bad},
      {"{\"role\":\"input\",\"role\":\"agent\"}", bad},
  };
  for (const auto& c : cases) {
    auto r = capture([&] { return api_digest_entry("agent-1", c.input, root(), reproject); });
    EXPECT_EQ(r.rc, 1) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  EXPECT_EQ(read_file(d / "digest.log"), log);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(fs::exists(d / "history.log"));
  // No one to tell is no failure.
  EXPECT_EQ(capture([&] { return api_digest_entry("agent-1", "{\"role\":\"agent\"}", root(), {}); }).rc, 0);
}

// The adapter table that the manifests in these tests share. It has to come first and end in a
// newline, since each test's own tables are appended directly to it.
constexpr std::string_view kAdapter = R"([adapter]
name = "live"
kind = "harness"
version = "1"
min_qiv_core_version = "0"
)";

// On a parse error this records a failure with the parser's message and returns null, so a caller
// that goes on to use the manifest should check the pointer first.
std::shared_ptr<const manifest::Manifest> parse_manifest(const std::string& tables) {
  auto m = manifest::Manifest::parse(std::string(kAdapter) + tables);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  if (!m) return nullptr;
  return std::make_shared<const manifest::Manifest>(std::move(*m));
}

TEST(LaunchHelpers, FileDropsAndEnvironmentAliasesComeFromTheManifest) {
  auto m = parse_manifest(
      "[session]\ncommune_dir = \"/drops\"\nsignoff_dir = \"/drops\"\n"
      "[env.ULK_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
      "[env.READONLY]\ndirection = \"read\"\n");
  ASSERT_TRUE(m);
  // Both directories are the same here, so only the suffix keeps the two drops apart. With no
  // manifest, both paths are absent.
  auto drops = filedrop_paths(m.get(), "agent-1");
  EXPECT_EQ(drops.commune, fs::path("/drops/agent-1-commune.md"));
  EXPECT_EQ(drops.signoff, fs::path("/drops/agent-1-signoff.md"));
  auto none = filedrop_paths(nullptr, "agent-1");
  EXPECT_FALSE(none.commune);
  EXPECT_FALSE(none.signoff);
  // Only the variable marked inject becomes an alias, and its placeholder is still unexpanded at
  // this stage.
  EXPECT_EQ(env_aliases(m.get()),
            (std::vector<std::pair<std::string, std::string>>{{"ULK_SESSION_ID", "{session_id}"}}));
  EXPECT_TRUE(env_aliases(nullptr).empty());
}

// ---- shutdown ----

class Shutdown : public SessionVerbs {
 protected:
  // A live adapter whose echo role runs a shell script (its command gets the id and the
  // session id).
  AgentCtx live(const std::string& script_body) {
    write_file(scratch("echo.sh"), script_body);
    // The doubled braces survive formatting as {id}, which is left for the handler to fill in. The
    // script therefore receives the agent's id as its first argument.
    auto m = parse_manifest(fmt::format(
        "[session]\ncommune_dir = \"{}\"\n[session.psyche_init]\ncommand = \"true\"\n"
        "[session.echo_commune]\ncommand = \"sh {} {{id}}\"\n",
        scratch("commune").string(), scratch("echo.sh").string()));
    return AgentCtx{m, scratch_.path()};
  }
  fs::path commune_file() const { return scratch("commune") / "agent-1-commune.md"; }
};

TEST_F(Shutdown, WithoutALiveAgentSessionItSoftStops) {
  fs::path d = perch("agent-1");
  auto r = capture([&] { return api_shutdown("agent-1", AgentCtx{}, root()); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "SHUTDOWN:agent-1 (non-live soft-stop)\n");
  EXPECT_FALSE(fs::exists(d / "ready"));
  EXPECT_TRUE(fs::exists(d / "info.json"));

  // The first stop removed the marker, so it is put back to give the second call something to take
  // down. That call has a manifest with an echo command but still ends in the soft stop.
  write_file(d / "ready", "");
  auto plain = parse_manifest("[session.echo_commune]\ncommand = \"true\"\n");
  auto p = capture([&] { return api_shutdown("agent-1", AgentCtx{plain, std::nullopt}, root()); });
  EXPECT_EQ(p.err, "SHUTDOWN:agent-1 (non-live soft-stop)\n");
  EXPECT_FALSE(fs::exists(d / "ready"));
}

TEST_F(Shutdown, ALiveAgentSignsOffThroughItsEchoRole) {
  fs::path d = perch("agent-1", "sess-9");
  // The script reads its input to the end before printing, so a caller writing to it does not meet
  // a closed pipe. Its output becomes the body of the commune file, below a source line that the
  // handler adds.
  auto ctx = live("cat > /dev/null; printf 'note of %s\\n' \"$1\"\n");
  auto r = capture([&] { return api_shutdown("agent-1", ctx, root()); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "SHUTDOWN:agent-1 echo_ran=true signed_off=true\n");
  EXPECT_EQ(read_file(commune_file()), "Source: echo-commune\nnote of agent-1\n");
  EXPECT_FALSE(fs::exists(d / "ready"));
}

TEST_F(Shutdown, WithoutARecordedSessionTheEchoDoesNotRun) {
  // The empty session id is the point of this test: the same kind of adapter is live, but the echo
  // is skipped and the sign-off still succeeds, leaving no commune file.
  fs::path d = perch("agent-1", "");
  auto r = capture([&] { return api_shutdown("agent-1", live("echo ran > /dev/null\n"), root()); });
  EXPECT_EQ(r.err, "SHUTDOWN:agent-1 echo_ran=false signed_off=true\n");
  EXPECT_FALSE(fs::exists(commune_file()));
  EXPECT_FALSE(fs::exists(d / "ready"));
}

TEST_F(Shutdown, AFailedEchoFailsTheShutdownAfterTheTeardown) {
  fs::path d = perch("agent-1", "sess-9");
  auto r = capture([&] { return api_shutdown("agent-1", live("echo boom >&2; exit 3\n"), root()); });
  EXPECT_EQ(r.rc, 1);
  // The message carries both the script's exit status and what it wrote to standard error.
  // Although the call returns 1, the ready marker is gone, so a failing echo cannot keep the
  // endpoint on the air.
  EXPECT_EQ(r.err, "SHUTDOWN_FAIL:agent-1: echo failed during signoff: echo-commune exited Some(3): boom\n");
  EXPECT_FALSE(fs::exists(commune_file()));
  EXPECT_FALSE(fs::exists(d / "ready"));
}

}  // namespace
}  // namespace qiv::api
