#include "daemon/session/resting.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/info.h"
#include "store/perch.h"
#include "../store/store_fixture.h"
#include "testutil.h"

namespace qiv::resting {
namespace {

namespace fs = std::filesystem;
using S = RestState;
using E = RestEvent;

// ---- the edge table ----

struct EdgeCase {
  S from;
  E event;
  std::optional<uint64_t> since;
  std::optional<uint64_t> threshold;
  std::optional<S> to;
};

TEST(RestEdges, Table) {
  const std::vector<EdgeCase> cases = {
      {S::Active, E::attach_ended(), {}, {}, S::Dormant},
      {S::Active, E::registry_shift(), {}, {}, S::Dormant},
      {S::Active, E::suspend(), {}, {}, S::Suspended},
      {S::Active, E::auto_suspend_check(10'000), 0, 1, std::nullopt},
      {S::Active, E::wake(), {}, {}, std::nullopt},
      {S::Dormant, E::attach_ended(), {}, {}, std::nullopt},
      {S::Dormant, E::registry_shift(), {}, {}, std::nullopt},
      {S::Dormant, E::suspend(), {}, {}, S::Suspended},
      {S::Dormant, E::wake(), {}, {}, S::Active},
      {S::Suspended, E::attach_ended(), {}, {}, std::nullopt},
      {S::Suspended, E::registry_shift(), {}, {}, std::nullopt},
      {S::Suspended, E::suspend(), {}, {}, std::nullopt},
      {S::Suspended, E::auto_suspend_check(10'000), 0, 1, std::nullopt},
      {S::Suspended, E::wake(), {}, {}, S::Active},
      // Auto-suspend: due exactly at the threshold, not a millisecond before.
      {S::Dormant, E::auto_suspend_check(5'999), 5'000, 1'000, std::nullopt},
      {S::Dormant, E::auto_suspend_check(6'000), 5'000, 1'000, S::Suspended},
      {S::Dormant, E::auto_suspend_check(6'000), {}, 1'000, std::nullopt},
      {S::Dormant, E::auto_suspend_check(6'000), 5'000, {}, std::nullopt},
      // A start in the future counts as nothing elapsed.
      {S::Dormant, E::auto_suspend_check(1'000), 9'000, 1, std::nullopt},
      {S::Dormant, E::auto_suspend_check(1'000), 9'000, 0, S::Suspended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} event {} since {} threshold {}", debug_name(c.from), static_cast<int>(c.event.kind),
                             c.since.value_or(~0ull), c.threshold.value_or(~0ull)));
    EXPECT_EQ(next_state(c.from, c.since, c.event, c.threshold), c.to);
  }
}

TEST(RestEdges, Threshold) {
  EXPECT_EQ(auto_suspend_threshold(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(auto_suspend_threshold(500, std::nullopt), 500u);
  EXPECT_EQ(auto_suspend_threshold(500, 1000), 1000u);
  EXPECT_EQ(auto_suspend_threshold(0, std::nullopt), std::nullopt);
  EXPECT_EQ(auto_suspend_threshold(500, 0), std::nullopt);
  EXPECT_EQ(auto_suspend_threshold(0, 700), 700u);
}

TEST(RestEdges, Texts) {
  for (S s : {S::Active, S::Dormant, S::Suspended}) EXPECT_EQ(parse_state(as_str(s)), s);
  EXPECT_EQ(as_str(S::Suspended), "suspended");
  EXPECT_EQ(debug_name(S::Dormant), "Dormant");
  for (const char* bad : {"Dormant", " active", "suspended\n", "", "offline"}) EXPECT_EQ(parse_state(bad), std::nullopt);
}

// ---- moves on a real perch ----

class RestingTest : public storetest::HomeFixture {
 protected:
  fs::path perch(const std::string& id) { return perch::resolve_perch_path(id, perch::ParentHint::Infer()); }

  fs::path host(const std::string& id, std::optional<std::string> state = {},
                std::optional<uint64_t> auto_after = {}, std::optional<uint64_t> since = {}) {
    fs::path dir = perch(id);
    fs::create_directories(dir);
    auto rec = info::InfoJson::make(id, "1", 1, "", "live_agent");
    rec.rest_state = std::move(state);
    rec.auto_suspend_after_ms = auto_after;
    rec.dormant_since_ms = since;
    EXPECT_TRUE(info::write_info(dir, rec).has_value());
    return dir;
  }

  // Records every hook call.
  Effects recording() {
    Effects fx;
    fx.resurface = [this](std::string_view id) { calls.push_back(fmt::format("resurface {}", id)); };
    fx.cascade = [this](std::string_view owner, bool close, bool relaunch) {
      calls.push_back(fmt::format("cascade {} close={} relaunch={}", owner, close, relaunch));
      return warnings;
    };
    fx.diag = &diag;
    return fx;
  }

  std::vector<std::string> calls;
  std::vector<std::string> warnings;
  std::ostringstream diag;
};

TEST_F(RestingTest, SuspendThenIdempotent) {
  fs::path dir = host("alpha");
  auto fx = recording();
  warnings = {"sh1: close: gone"};
  auto move = transition("alpha", E::suspend(), std::nullopt, fx);
  ASSERT_TRUE(move.has_value());
  EXPECT_EQ(*move, (RestTransition{S::Active, S::Suspended}));
  EXPECT_TRUE(fs::exists(dir / ".more-done"));
  EXPECT_TRUE(fs::exists(home() / "identity" / "advertise-now"));
  EXPECT_FALSE(fs::exists(home() / "identity" / "sync-pull-now"));
  EXPECT_EQ(calls, std::vector<std::string>{"cascade alpha close=true relaunch=false"});
  EXPECT_EQ(diag.str(), "SHELL_CASCADE_WARN:alpha: sh1: close: gone\n");
  EXPECT_EQ(read_state(dir), (RestInfo{S::Suspended, std::nullopt, std::nullopt}));
  EXPECT_TRUE(is_resting(dir));

  const std::string before = qiv::testing::read_file(dir / "info.json");
  fs::remove(dir / ".more-done");
  calls.clear();
  auto again = transition("alpha", E::suspend(), std::nullopt, fx);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(qiv::testing::read_file(dir / "info.json"), before);
  EXPECT_FALSE(fs::exists(dir / ".more-done"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(RestingTest, DormantRemembersItsStartAndWakeClearsIt) {
  fs::path dir = host("beta");
  auto fx = recording();
  const uint64_t before = now_ms();
  ASSERT_EQ(transition("beta", E::attach_ended(), std::nullopt, fx).value(), (RestTransition{S::Active, S::Dormant}));
  auto st = read_state(dir);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, S::Dormant);
  ASSERT_TRUE(st->dormant_since_ms.has_value());
  EXPECT_GE(*st->dormant_since_ms, before);
  EXPECT_TRUE(fs::exists(dir / ".more-done"));
  EXPECT_TRUE(calls.empty());  // a move to Dormant leaves the shells running

  // Leaving Dormant does not arm the gate again.
  fs::remove(dir / ".more-done");
  ASSERT_EQ(transition("beta", E::suspend(), std::nullopt, fx).value(), (RestTransition{S::Dormant, S::Suspended}));
  EXPECT_FALSE(fs::exists(dir / ".more-done"));
  EXPECT_EQ(read_state(dir)->dormant_since_ms, std::nullopt);

  calls.clear();
  ASSERT_EQ(transition("beta", E::wake(), std::nullopt, fx).value(), (RestTransition{S::Suspended, S::Active}));
  EXPECT_EQ(calls, (std::vector<std::string>{"resurface beta", "cascade beta close=false relaunch=true"}));
  EXPECT_TRUE(fs::exists(home() / "identity" / "sync-pull-now"));
  EXPECT_EQ(read_state(dir), (RestInfo{S::Active, std::nullopt, std::nullopt}));
  EXPECT_FALSE(is_resting(dir));
  EXPECT_EQ(transition("beta", E::wake(), std::nullopt, fx).value(), std::nullopt);
}

TEST_F(RestingTest, AutoSuspendUsesThePerchValueOverTheDefault) {
  host("gamma", "dormant", 1000, 5000);
  EXPECT_EQ(transition("gamma", E::auto_suspend_check(5999), 1, {}).value(), std::nullopt);
  EXPECT_EQ(transition("gamma", E::auto_suspend_check(6000), std::nullopt, {}).value(),
            (RestTransition{S::Dormant, S::Suspended}));

  host("delta", "dormant", std::nullopt, 5000);
  EXPECT_EQ(transition("delta", E::auto_suspend_check(6000), std::nullopt, {}).value(), std::nullopt);
  EXPECT_EQ(transition("delta", E::auto_suspend_check(6000), 1000, {}).value(),
            (RestTransition{S::Dormant, S::Suspended}));

  host("eps", "dormant", 0, 5000);
  EXPECT_EQ(transition("eps", E::auto_suspend_check(1'000'000), 1000, {}).value(), std::nullopt);
}

TEST_F(RestingTest, UnknownTextReadsAsActiveButDoesNotRest) {
  fs::path dir = host("zeta", "Dormant");
  EXPECT_EQ(read_state(dir), std::nullopt);
  EXPECT_FALSE(is_resting(dir));
  EXPECT_EQ(transition("zeta", E::wake(), std::nullopt, {}).value(), std::nullopt);
  EXPECT_EQ(transition("zeta", E::registry_shift(), std::nullopt, {}).value(),
            (RestTransition{S::Active, S::Dormant}));
}

TEST_F(RestingTest, NestedIdsMoveTheirOwnPerch) {
  host("omega");
  fs::path nested = host("omega-psyche");
  ASSERT_EQ(nested, home() / "ulkery" / "omega" / "nested" / "omega-psyche");
  ASSERT_TRUE(transition("omega-psyche", E::suspend(), std::nullopt, {}).has_value());
  EXPECT_TRUE(is_resting(nested));
  EXPECT_TRUE(fs::exists(nested / ".more-done"));
  EXPECT_FALSE(is_resting(perch("omega")));
}

TEST_F(RestingTest, NoPerchFailsAndCreatesNothing) {
  auto fx = recording();
  auto r = transition("ghost", E::suspend(), std::nullopt, fx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "info.json absent or unreadable — not a hosted perch");
  EXPECT_FALSE(fs::exists(home() / "ulkery"));
  EXPECT_FALSE(fs::exists(home() / "identity"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(RestingTest, IdsThatCouldLeaveTheDataRootAreRefused) {
  fs::create_directories(home() / "outside");
  qiv::testing::write_file(home() / "outside" / "info.json", R"({"id":"x","started":"1","pid":1,"session_id":"","state":"s"})");
  for (const char* id : {"../outside", "", "a/b"}) {
    auto r = transition(id, E::suspend(), std::nullopt, {});
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(r.error().starts_with("endpoint id")) << r.error();
  }
  EXPECT_EQ(info::read_info(home() / "outside")->rest_state, std::nullopt);
}

TEST_F(RestingTest, PersistFailureKeepsThePreviousStateAndTheArmedGate) {
  fs::path dir = host("eta");
  // The lock file's place is taken by a directory: the locked write cannot start.
  fs::remove(dir / ".info.lock");
  fs::create_directories(dir / ".info.lock");
  auto fx = recording();
  auto r = transition("eta", E::suspend(), std::nullopt, fx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("persist rest state: ")) << r.error();
  EXPECT_EQ(info::read_info(dir)->rest_state, std::nullopt);
  EXPECT_TRUE(fs::exists(dir / ".more-done"));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(home() / "identity" / "advertise-now"));
}

TEST_F(RestingTest, WakeDropsThePullTriggerWithoutANotificationStore) {
  host("theta", "suspended");
  ASSERT_TRUE(transition("theta", E::wake(), std::nullopt, {}).has_value());
  EXPECT_TRUE(fs::is_regular_file(home() / "identity" / "sync-pull-now"));
  EXPECT_EQ(fs::file_size(home() / "identity" / "sync-pull-now"), 0u);
}

TEST_F(RestingTest, AutoSuspendSweepChecksEveryHostedPerch) {
  host("old", "dormant", std::nullopt, 1'000);
  host("old-psyche", "dormant", std::nullopt, 1'000);
  host("fresh", "dormant", std::nullopt, 9'500);
  host("own", "dormant", 0, 1'000);  // the perch switched auto-suspend off
  host("busy");
  // Misplaced: a directory named like a nested perch at the top resolves elsewhere.
  fs::create_directories(home() / "ulkery" / "stray-psyche");
  qiv::testing::write_file(home() / "ulkery" / "stray-psyche" / "info.json",
                           R"({"id":"stray-psyche","started":"1","pid":1,"session_id":"","state":"s",)"
                           R"("rest_state":"dormant","dormant_since_ms":1})");
  auto moved = auto_suspend_sweep(10'000, 5'000, {});
  std::vector<std::string> ids;
  for (const auto& m : moved) {
    ids.push_back(m.id);
    EXPECT_EQ(m.move, (RestTransition{S::Dormant, S::Suspended}));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "old-psyche"}));
  EXPECT_EQ(read_state(perch("fresh"))->state, S::Dormant);
  EXPECT_EQ(read_state(perch("own"))->state, S::Dormant);
  EXPECT_EQ(read_state(home() / "ulkery" / "stray-psyche")->state, S::Dormant);
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}).empty());
}

// The daemon's sweeps keep what they read: an unchanged record is decided from memory,
// one written since (made dormant, woken) is read again, a perch removed is forgotten.
TEST_F(RestingTest, AMemoSweepReadsAgainOnlyWhatChanged) {
  host("idle");
  host("gone", "dormant", std::nullopt, 9'000);
  SweepMemo memo;
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}, memo).empty());
  EXPECT_EQ(memo.seen.size(), 2u);
  // Made dormant long ago by another process: the changed file is read and moved.
  ASSERT_TRUE(info::set_rest_state(perch("idle"), "dormant", 1'000).has_value());
  fs::remove_all(perch("gone"));
  auto moved = auto_suspend_sweep(10'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "idle");
  EXPECT_EQ(read_state(perch("idle"))->state, S::Suspended);
  EXPECT_EQ(memo.seen.size(), 1u);
  // Due later without a change to its file: decided from memory, moved all the same.
  host("later", "dormant", std::nullopt, 9'000);
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}, memo).empty());
  moved = auto_suspend_sweep(20'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "later");
}

// Watching for change events, the sweep still sees every change another process makes:
// a record rewritten, a perch made (top-level or nested, in a directory made after the
// watch began) and a perch removed.
TEST_F(RestingTest, AWatchingSweepSeesEveryChangeToThePerches) {
  host("idle");
  host("boss");
  SweepMemo memo;
  memo.watch = true;
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}, memo).empty());
  ASSERT_NE(memo.changes, nullptr);
  EXPECT_EQ(memo.seen.size(), 2u);
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}, memo).empty());

  ASSERT_TRUE(info::set_rest_state(perch("idle"), "dormant", 1'000).has_value());
  auto moved = auto_suspend_sweep(10'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "idle");

  host("fresh", "dormant", std::nullopt, 1'000);
  host("boss-w1", "dormant", std::nullopt, 1'000);
  moved = auto_suspend_sweep(10'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(read_state(perch("fresh"))->state, S::Suspended);
  EXPECT_EQ(read_state(perch("boss-w1"))->state, S::Suspended);
  EXPECT_EQ(memo.seen.size(), 4u);

  // A directory made first and its record written after a sweep: read once written.
  fs::create_directories(perch("late"));
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}, memo).empty());
  host("late", "dormant", std::nullopt, 1'000);
  moved = auto_suspend_sweep(10'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "late");

  fs::remove_all(perch("fresh"));
  fs::remove(perch("idle") / "info.json");
  (void)auto_suspend_sweep(10'000, 5'000, {}, memo);
  EXPECT_EQ(memo.seen.size(), 3u);
  EXPECT_FALSE(memo.seen.contains(perch("fresh")));
  EXPECT_FALSE(memo.seen.contains(perch("idle")));

  // Due later without a change to its file: decided from memory, with no event at all.
  host("later", "dormant", std::nullopt, 9'000);
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}, memo).empty());
  moved = auto_suspend_sweep(20'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "later");
}

// A watching sweep knows when its next perch comes due: before then, told of no change,
// it moves nothing; at that moment it moves the perch without any change to its file. A
// new default threshold, or a record that changes, is reckoned with at once.
TEST_F(RestingTest, AWatchingSweepKnowsWhenTheNextPerchComesDue) {
  host("idle");
  host("soon", "dormant", std::nullopt, 9'000);
  host("own", "dormant", 50'000, 1'000);
  SweepMemo memo;
  memo.watch = true;
  EXPECT_TRUE(auto_suspend_sweep(10'000, std::nullopt, {}, memo).empty());
  EXPECT_EQ(memo.next_due, 51'000u);  // only "own" has a threshold
  EXPECT_TRUE(auto_suspend_sweep(10'000, 5'000, {}, memo).empty());
  EXPECT_EQ(memo.next_due, 14'000u);  // the default now gives "soon" one
  EXPECT_TRUE(auto_suspend_sweep(13'999, 5'000, {}, memo).empty());
  auto moved = auto_suspend_sweep(14'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "soon");
  EXPECT_EQ(read_state(perch("soon"))->state, S::Suspended);
  // Its own write is read back: the next one due is "own".
  EXPECT_TRUE(auto_suspend_sweep(14'001, 5'000, {}, memo).empty());
  EXPECT_EQ(memo.next_due, 51'000u);
  // Another process makes "idle" dormant: due at its own time, though nothing else is.
  ASSERT_TRUE(info::set_rest_state(perch("idle"), "dormant", 20'000).has_value());
  EXPECT_TRUE(auto_suspend_sweep(20'000, 5'000, {}, memo).empty());
  EXPECT_EQ(memo.next_due, 25'000u);
  moved = auto_suspend_sweep(25'000, 5'000, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "idle");
  // The default switched off: "own" keeps its own threshold, and is the last.
  EXPECT_TRUE(auto_suspend_sweep(30'000, 0, {}, memo).empty());
  EXPECT_EQ(memo.next_due, 51'000u);
  EXPECT_TRUE(auto_suspend_sweep(50'999, 0, {}, memo).empty());
  moved = auto_suspend_sweep(51'000, 0, {}, memo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "own");
  EXPECT_TRUE(auto_suspend_sweep(51'001, 0, {}, memo).empty());
  EXPECT_EQ(memo.next_due, UINT64_MAX);
}

// Moves made in other processes are what this process reads; of several processes
// suspending one perch at once exactly one takes the edge, and concurrent writers of
// other fields lose neither their change nor the move.
TEST_F(RestingTest, StatePersistsAcrossProcessesUnderTheLock) {
  fs::path dir = host("iota");
  enum : int { Moved = 0, NoEdge = 2, Failed = 1 };
  std::vector<pid_t> movers, writers;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (i % 2 == 0) {
        auto r = transition("iota", E::suspend(), std::nullopt, {});
        ::_exit(!r ? Failed : *r ? Moved : NoEdge);
      }
      bool ok = true;
      for (int k = 0; k < 20; ++k) ok = ok && info::set_viewer_count(dir, static_cast<uint32_t>(i)).has_value();
      ::_exit(ok ? 0 : 1);
    }
    (i % 2 == 0 ? movers : writers).push_back(pid);
  }
  auto exit_of = [](pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int moved = 0;
  for (pid_t pid : movers) {
    int code = exit_of(pid);
    EXPECT_TRUE(code == Moved || code == NoEdge) << code;
    moved += code == Moved;
  }
  for (pid_t pid : writers) EXPECT_EQ(exit_of(pid), 0);
  EXPECT_EQ(moved, 1);
  auto rec = info::read_info(dir);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->rest_state, "suspended");
  EXPECT_TRUE(rec->viewer_count.has_value());
  EXPECT_TRUE(is_resting(dir));
}

}  // namespace
}  // namespace qiv::resting
