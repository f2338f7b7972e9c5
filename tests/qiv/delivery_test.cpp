// Delivery state and the hook-side drain on a temporary home root: the idle and
// echo-gate sentinels, the spool drained once in order with deferred rows only for an
// awake endpoint, and the injection channels a manifest declares.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "qiv/api/api_poll.h"
#include "runtime/manifest.h"
#include "store/info.h"
#include "store/perch.h"
#include "store/spool.h"
#include "testutil.h"

namespace qiv::api {
namespace {

namespace fs = std::filesystem;
using manifest::InjectMethod;

// The return code starts at -1, a value none of the tests expects, so a call that never ran cannot
// pass for one that succeeded.
struct Out {
  int rc = -1;
  std::string out;
  std::string err;
};

// Runs f with both output streams redirected and returns its result code with the text it wrote.
// Fetching the text also ends each capture, so calls to this must not be nested.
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

// Gives each test a fresh home with one perch, a. The helpers hand root() to the API explicitly
// and act on a by default; tests that need a missing perch use an id whose directory was never
// created.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QIV_HOME", home_.str().c_str(), 1);
    fs::create_directories(dir("a"));
  }
  void TearDown() override { ::unsetenv("QIV_HOME"); }

  fs::path root() const { return home_.path() / "ulkery"; }
  // Goes through the perch lookup rather than joining root and id, because an id such as a-w2
  // belongs inside its parent's directory.
  fs::path dir(std::string_view id) const { return perch::resolve_under(root(), id, perch::ParentHint::Infer()); }
  bool idle(std::string_view id = "a") const { return is_idle(id, root()); }
  bool gate(std::string_view id = "a") const { return echo_gate_armed(id, root()); }
  Out state(std::string_view v, bool no_gate = false) {
    return capture([&] { return api_state("a", v, no_gate, root()); });
  }
  Out echo(std::string_view v) {
    return capture([&] { return api_echo_gate("a", v, root()); });
  }
  Out poll(bool deferred) {
    return capture([&] { return api_poll("a", deferred, root()); });
  }

  testing::TempDir home_;
};

// The path is worked out from the id alone: a-w2 resolves under a/nested although no such perch
// exists here.
TEST_F(Delivery, SentinelsLiveInThePerch) {
  EXPECT_EQ(sentinel_path("a", ".idle", root()), root() / "a" / ".idle");
  EXPECT_EQ(sentinel_path("a-w2", ".more-done", root()), root() / "a" / "nested" / "a-w2" / ".more-done");
}

// Going idle sets both sentinels, while going busy removes just the idle one. The gate therefore
// outlives the turn and needs an explicit echo-gate clear.
TEST_F(Delivery, IdleArmsTheGateAndBusyLeavesItArmed) {
  auto r = state("idle");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "IDLE:a (gate-armed)\n");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(gate());
  r = state("busy");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "BUSY:a\n");
  EXPECT_FALSE(idle());
  EXPECT_TRUE(gate());
}

// The no-gate form neither arms nor clears. The first half starts with the gate clear and finds it
// clear; the second arms it by hand and finds it still armed after the same report.
TEST_F(Delivery, IdleWithoutGateLeavesTheGateAsItWas) {
  auto r = state("idle", true);
  EXPECT_EQ(r.err, "IDLE:a (no-gate)\n");
  EXPECT_TRUE(idle());
  EXPECT_FALSE(gate());
  ASSERT_EQ(echo("set").rc, 0);
  EXPECT_EQ(state("idle", true).err, "IDLE:a (no-gate)\n");
  EXPECT_TRUE(gate());
}

// There is no idle sentinel to remove here, and that must not count as a failure.
TEST_F(Delivery, BusyOnANeverIdleEndpointStillAnswers) {
  auto r = state("busy");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "BUSY:a\n");
}

TEST_F(Delivery, EchoGateSetThenClearNeverTouchesIdle) {
  auto set = echo("set");
  EXPECT_EQ(set.rc, 0);
  EXPECT_EQ(set.err, "ECHO_GATE_SET:a\n");
  EXPECT_TRUE(gate());
  EXPECT_FALSE(idle());
  auto clear = echo("clear");
  EXPECT_EQ(clear.rc, 0);
  EXPECT_EQ(clear.err, "ECHO_GATE_CLEAR:a\n");
  EXPECT_FALSE(gate());
  EXPECT_FALSE(idle());
  EXPECT_EQ(echo("clear").err, "ECHO_GATE_CLEAR:a\n");  // clearing a clear gate is no failure
}

// Matching is case-sensitive, and the rejected value is repeated as it was given, so an empty one
// leaves the line ending after "got" and a space. Neither sentinel may appear after a refusal.
TEST_F(Delivery, OtherValuesAreUsageErrorsComparedExactly) {
  struct Case {
    bool is_state;
    std::string value;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{{true, "Idle", "USAGE: state must be busy|idle, got Idle\n"},
                                         {true, "", "USAGE: state must be busy|idle, got \n"},
                                         {false, "SET", "USAGE: echo-gate must be set|clear, got SET\n"}}) {
    auto r = c.is_state ? state(c.value) : echo(c.value);
    EXPECT_EQ(r.rc, 1) << c.value;
    EXPECT_EQ(r.err, c.line);
  }
  EXPECT_FALSE(idle());
  EXPECT_FALSE(gate());
}

// Idle and set have to create a sentinel, so without the perch directory they fail with code 1,
// and they must not create the directory as a side effect. Busy has nothing to create and succeeds
// for the same missing perch.
TEST_F(Delivery, WritesIntoAMissingPerchFailAndCreateNothing) {
  auto r = capture([&] { return api_state("ghost", "idle", false, root()); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.err.starts_with("STATE_FAIL:ghost: ")) << r.err;
  auto g = capture([&] { return api_echo_gate("ghost", "set", root()); });
  EXPECT_EQ(g.rc, 1);
  EXPECT_TRUE(g.err.starts_with("ECHO_GATE_FAIL:ghost: ")) << g.err;
  EXPECT_FALSE(fs::exists(dir("ghost")));
  EXPECT_EQ(capture([&] { return api_state("ghost", "busy", false, root()); }).err, "BUSY:ghost\n");
}

// The perch path exists but is a regular file, so no sentinel can be created beneath it.
TEST_F(Delivery, AFileWhereThePerchBelongsFailsTheIdleReport) {
  testing::write_file(root() / "flat", "");
  auto r = capture([&] { return api_state("flat", "idle", false, root()); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.err.starts_with("STATE_FAIL:flat: ")) << r.err;
}

// The first poll leaves the deferred row in the spool, the second asks for it and the third proves
// that a drained row is not delivered twice. A failed count reads as -1 and so cannot be mistaken
// for an empty spool.
TEST_F(Delivery, PollDrainsOrdinaryRowsFirstAndDeferredOnlyOnRequest) {
  ASSERT_TRUE(spool::enqueue(dir("a"), "b", "now"));
  ASSERT_TRUE(spool::enqueue_deferred(dir("a"), "c", "later"));
  auto first = poll(false);
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.out, "<EVENT type=\"msg\" from=\"b\">now</EVENT>\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(poll(true).out, "<EVENT type=\"msg\" from=\"c\">later</EVENT>\n");
  EXPECT_EQ(poll(true).out, "");
  EXPECT_EQ(spool::pending_count(dir("a")).value_or(-1), 0);
}

// Asking for deferred rows is not enough: the recorded rest state must allow them too. The test
// above writes no info record and still gets its deferred row, so an endpoint without one counts
// as awake.
TEST_F(Delivery, ARestingEndpointKeepsItsDeferredRows) {
  auto rec = info::InfoJson::make("a", "0", 1, "s", "live_agent");
  ASSERT_TRUE(info::write_info(dir("a"), rec));
  ASSERT_TRUE(spool::enqueue(dir("a"), "b", "now"));
  ASSERT_TRUE(spool::enqueue_deferred(dir("a"), "c", "later"));
  struct Case {
    const char* rest;
    std::string out;
  };
  // The order matters, since both cases share one spool. The dormant poll takes the ordinary row
  // and leaves the deferred one, so by the suspended poll only the deferred row remains: the
  // output is empty and the count stays 1.
  for (const auto& c : {Case{"dormant", "<EVENT type=\"msg\" from=\"b\">now</EVENT>\n"}, Case{"suspended", ""}}) {
    ASSERT_TRUE(info::set_rest_state(dir("a"), c.rest, std::nullopt));
    EXPECT_EQ(poll(true).out, c.out) << c.rest;
    EXPECT_EQ(spool::pending_count(dir("a")).value_or(-1), 1) << c.rest;
  }
  // Back to active, the held row comes out once.
  ASSERT_TRUE(info::set_rest_state(dir("a"), "active", std::nullopt));
  EXPECT_EQ(poll(true).out, "<EVENT type=\"msg\" from=\"c\">later</EVENT>\n");
  EXPECT_EQ(poll(true).out, "");
}

// A body that is already an event envelope is not wrapped or escaped again, and 600 characters
// come out uncut. In a plain row the markup characters of sender and body become entities and a
// newline becomes a br tag, so one row is one output line. The three rows keep the order they were
// queued in.
TEST_F(Delivery, EnvelopesPassAsTheyAreAndLongBodiesStayOneLine) {
  const std::string notify = "<EVENT type=\"notify\" from=\"x\">hi</EVENT>";
  const std::string long_body(600, 'q');
  ASSERT_TRUE(spool::enqueue(dir("a"), "x", notify));
  ASSERT_TRUE(spool::enqueue(dir("a"), "b", long_body));
  ASSERT_TRUE(spool::enqueue(dir("a"), "d&", "1<2\n3"));
  EXPECT_EQ(poll(false).out, notify + "\n<EVENT type=\"msg\" from=\"b\">" + long_body +
                                 "</EVENT>\n<EVENT type=\"msg\" from=\"d&amp;\">1&lt;2<br>3</EVENT>\n");
}

// Polling must stay silent with code 0 whether the perch is missing or its path is a plain file,
// so a hook that polls too early prints nothing.
TEST_F(Delivery, AMissingSpoolIsAQuietEmptyPoll) {
  auto r = capture([&] { return api_poll("nobody", true, root()); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  testing::write_file(root() / "flat", "");
  EXPECT_TRUE(poll_drain("flat", true, root()).empty());
}

// Parses a minimal manifest with the given text appended. The text must open its own table, or its
// keys would fall into the adapter table. A parse failure yields null, which inject_channels
// answers with the hook default, but the EXPECT has failed the test by then.
std::shared_ptr<const manifest::Manifest> with_tables(const std::string& tables) {
  auto m = manifest::Manifest::parse(
      "[adapter]\nname = \"live\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n" + tables);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  if (!m) return nullptr;
  return std::make_shared<const manifest::Manifest>(std::move(*m));
}

// The flag picks the list: true reads idle, false reads activity. Pty is dropped from it, and a
// list left empty by that, or never declared, becomes hook alone.
TEST(InjectChannels, PtyIsNeverOfferedAndHookFillsAnEmptyList) {
  using V = std::vector<InjectMethod>;
  EXPECT_EQ(inject_channels(nullptr, true), V{InjectMethod::Hook});
  EXPECT_EQ(inject_channels(nullptr, false), V{InjectMethod::Hook});
  auto none = with_tables("");
  EXPECT_EQ(inject_channels(none.get(), true), V{InjectMethod::Hook});
  auto both = with_tables("[inject]\nidle = [\"pty\", \"hook\"]\nactivity = [\"hook\"]\n");
  EXPECT_EQ(inject_channels(both.get(), true), V{InjectMethod::Hook});
  EXPECT_EQ(inject_channels(both.get(), false), V{InjectMethod::Hook});
  auto pty = with_tables("[inject]\nidle = [\"pty\"]\n");
  EXPECT_EQ(inject_channels(pty.get(), true), V{InjectMethod::Hook});
  // Removing pty from http, pty, relay keeps the others in declared order. The idle list is absent
  // from this manifest, so asking for it gives hook and does not borrow from activity.
  auto order = with_tables("[inject]\nactivity = [\"http\", \"pty\", \"relay\"]\n");
  EXPECT_EQ(inject_channels(order.get(), false), (V{InjectMethod::Http, InjectMethod::Relay}));
  EXPECT_EQ(inject_channels(order.get(), true), V{InjectMethod::Hook});
}

}  // namespace
}  // namespace qiv::api
