/*
 * Follows a shell frame from an instance's spool to the input of the program that runs for it.
 * Frames are stamped under the instance's parked token and spooled, then deliver_via_broker sends
 * the pending rows to the broker session whose endpoint belongs to the instance. A real broker
 * carries the plain road, while scripted replies fix the order of events for exits, stray
 * acknowledgements and broken connections. The rule under test is that a row leaves the pending
 * set on its own acknowledgement, so the cases look at the spool as well as at the returned count
 * or error.
 */
#include "daemon/shell/shell_deliver.h"

#include <gtest/gtest.h>

#include "daemon/shell/shell_frame.h"
#include "daemon/shell/shell_host.h"
#include "platform/base64.h"
#include "shell_fixture.h"
#include "store/spool.h"

namespace qiv::shellchan {
namespace {

using qiv::testing::eventually;
using qiv::testing::read_file;
using qiv::testing::ScriptedBroker;
using qiv::testing::ShellRoot;
using qiv::testing::write_file;
namespace fs = std::filesystem;

// An instance with a parked token and `n` stamped text frames spooled.
std::vector<std::string> spool_texts(const ShellRoot& r, int n) {
  // A token already parked is kept, since a new one would leave the file and the key of frames
  // stamped earlier out of step.
  std::string token = shellhost::read_link_token(r.inst_dir()).value_or("");
  if (token.empty()) {
    token = shellhost::mint_link_token();
    write_file(r.inst_dir() / "link.token", token);
  }
  auto key = shellhost::derive_link_key(token);
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) {
    lines.push_back(stamp_frame(key, shell_text_frame(r.owner, "line " + std::to_string(i))));
    // An ASSERT would not compile here, because it returns nothing and this function returns a
    // vector.
    EXPECT_TRUE(spool_frame(r.ulkery, r.owner, r.instance, lines.back()));
  }
  return lines;
}

size_t pending(const ShellRoot& r) { return spool::pending_at(r.inst_dir()).value().size(); }

TEST(Spool, AFrameIsOnePendingRowWithNoSenderThatVerifiesUnderTheParkedToken) {
  ShellRoot r;
  auto lines = spool_texts(r, 1);
  auto rows = spool::pending_at(r.inst_dir()).value();
  ASSERT_EQ(rows.size(), 1u);
  // The sender travels inside the frame, as its from attribute, so the row's own field stays
  // empty.
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, lines[0]);
  // The key is derived again from the file, which ties the spooled row to the token on disk.
  auto key = shellhost::derive_link_key(*shellhost::read_link_token(r.inst_dir()));
  EXPECT_EQ(open_stamped_frame(key, rows[0].body), shell_text_frame(r.owner, "line 1"));
}

TEST(Spool, AnUnwritableSpoolIsNamed) {
  ShellRoot r;
  // A directory in the database's place cannot be opened as a file whatever rights the test runs
  // with, so the failure does not hang on permissions.
  fs::create_directory(r.inst_dir() / "spool.db");
  auto s = spool_frame(r.ulkery, r.owner, r.instance, "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("spool: ")) << s.error();
}

TEST(Deliver, NothingPendingConnectsToNothing) {
  ShellRoot r;
  // No broker listens on the name made from this directory, so a connection attempt would give an
  // error. A result of 0 therefore shows that the empty spool is noticed first.
  qiv::testing::TempDir nobody;
  auto n = deliver_via_broker(daemon::broker_socket_name(nobody.str()), r.ulkery, r.owner, r.instance);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
}

// The whole road in one process: a real broker, a real PTY, a program that keeps
// every line it reads.
TEST(Deliver, ThreeRowsReachTheProgramAsThreeLinesInOrder) {
  ShellRoot r;
  qiv::testing::LiveBroker b;
  fs::path out = r.dir.path() / "got";
  fs::path script = r.dir.path() / "shell.sh";
  // IFS= and -r keep blanks and backslashes as they arrive, so the file can be compared with the
  // stamped lines byte for byte.
  write_file(script, "while IFS= read -r l; do printf '%s\\n' \"$l\" >> " + out.string() + "; done\n");
  manifest::Shell shell;
  shell.spawn = "/bin/sh " + script.string() + " --link {link_token}";
  shell.command_receipt = manifest::CommandReceipt::Stdin;
  // The session has to exist before the delivery; without one the rows stay pending, as the next
  // case shows.
  ASSERT_TRUE(shellhost::spawn_via_broker(b.name, r.ulkery, r.owner, r.instance, "mock", shell));

  auto lines = spool_texts(r, 3);
  auto n = deliver_via_broker(b.name, r.ulkery, r.owner, r.instance);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(pending(r), 0u);
  std::string want = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
  // Delivery may return before the script has appended its last line. Waiting for the full size,
  // not for the file to exist, keeps the comparison from reading half of it.
  ASSERT_TRUE(eventually([&] { return read_file(out).size() >= want.size(); }));
  EXPECT_EQ(read_file(out), want);
  // Acknowledged rows are not sent again, so a second delivery has nothing to do and reports 0.
  EXPECT_EQ(deliver_via_broker(b.name, r.ulkery, r.owner, r.instance), 0u);
}

TEST(Deliver, WithoutABrokerSessionEveryRowStaysPending) {
  ShellRoot r;
  qiv::testing::LiveBroker b;
  spool_texts(r, 2);
  auto n = deliver_via_broker(b.name, r.ulkery, r.owner, r.instance);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "no broker session for alice/shells/" + r.instance + " (shell offline?)");
  EXPECT_EQ(pending(r), 2u);
}

// The broker's side of a delivery, scripted: one session for the instance, then per
// input whatever `on_input` writes.
ScriptedBroker::Reply session_then(std::string endpoint,
                                   std::function<void(uint64_t op_id, transport::LocalStream&)> on_input) {
  // Both values are captured by copy because the reply runs on the broker's thread after this
  // function has returned.
  return [endpoint, on_input](const frame::Envelope& req, transport::LocalStream& s) {
    if (req.kind == "sessions") {
      // The foreign session comes first, so a deliverer that took the first entry instead of
      // matching the endpoint would send to 4 and fail the check on the input.
      ScriptedBroker::send(s, "sessions-reply",
                           {{"sessions", Json::array({{{"session_id", 4}, {"endpoint", "someone/else"}},
                                                      {{"session_id", 9}, {"endpoint", endpoint}}})}});
    } else if (req.kind == "input") {
      // The input must name the matching session and ask for an acknowledgement. Its op id is
      // handed on so that a case can echo it or answer with a wrong one.
      EXPECT_EQ(req.payload.at("session_id"), 9);
      EXPECT_EQ(req.payload.at("ack"), true);
      on_input(req.payload.at("op_id").get<uint64_t>(), s);
    }
  };
}

// The applied_now flag is false, yet the cases count such a row: the matching op id is what
// decides.
Json applied(uint64_t op) { return {{"session_id", 9}, {"op_id", op}, {"applied_now", false}}; }
Json output(uint64_t seq) { return {{"session_id", 9}, {"seq", seq}, {"data_b64", base64::encode("noise")}}; }

TEST(Deliver, AProgramThatExitsMidDeliveryKeepsTheAcknowledgedRowsOnly) {
  ShellRoot r;
  spool_texts(r, 2);
  ScriptedBroker b(session_then("alice/shells/" + r.instance, [](uint64_t op, transport::LocalStream& s) {
    // Op ids start at 1, so the first row is acknowledged and the second meets the ended session.
    if (op == 1) {
      ScriptedBroker::send(s, "applied", applied(1));
    } else {
      // The program ended before this input reached it: the session is gone.
      ScriptedBroker::send(s, "exit", {{"session_id", 9}, {"code", 0}});
      ScriptedBroker::send(s, "error", {{"message", "no such session 9"}});
    }
  }));
  auto n = deliver_via_broker(b.name, r.ulkery, r.owner, r.instance);
  ASSERT_FALSE(n);
  // The exit read earlier wins over the broker's error, which by itself would come back as "broker
  // error: no such session 9".
  EXPECT_EQ(n.error(), "shell binary exited mid-delivery");
  auto rows = spool::pending_at(r.inst_dir()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 2);
}

// A program that reads a row and exits at once (a close frame) can have its exit reach
// the deliverer before the row's acknowledgement: the acknowledged row still counts, and
// nothing more is sent to the program that ended.
TEST(Deliver, AnExitAheadOfTheRowsAcknowledgementStillCountsTheRow) {
  ShellRoot r;
  spool_texts(r, 2);
  ScriptedBroker b(session_then("alice/shells/" + r.instance, [](uint64_t op, transport::LocalStream& s) {
    // Two rows are spooled, so a deliverer that went on after the exit would send op 2 and fail
    // here.
    EXPECT_EQ(op, 1u) << "a row sent after the exit";
    ScriptedBroker::send(s, "exit", {{"session_id", 9}, {"code", 0}});
    ScriptedBroker::send(s, "applied", applied(op));
  }));
  auto n = deliver_via_broker(b.name, r.ulkery, r.owner, r.instance);
  ASSERT_FALSE(n);
  // The error hides that row 1 was delivered; only the spool tells which rows are done.
  EXPECT_EQ(n.error(), "shell binary exited mid-delivery");
  auto rows = spool::pending_at(r.inst_dir()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 2);

  // With a single row nothing is left to send after the exit, so the same order of frames is a
  // success with a count of 1. A scripted broker serves one connection, hence the second one.
  ShellRoot last;
  spool_texts(last, 1);
  ScriptedBroker one(session_then("alice/shells/" + last.instance, [](uint64_t op, transport::LocalStream& s) {
    ScriptedBroker::send(s, "exit", {{"session_id", 9}, {"code", 0}});
    ScriptedBroker::send(s, "applied", applied(op));
  }));
  auto all = deliver_via_broker(one.name, last.ulkery, last.owner, last.instance);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(spool::pending_at(last.inst_dir()).value().size(), 0u);
}

// Output in any order, and acknowledgements of other op ids, are passed over; only
// the row's own acknowledgement marks it.
TEST(Deliver, OnlyTheRowsOwnAcknowledgementCountsAndOutputIsIgnored) {
  ShellRoot r;
  spool_texts(r, 1);
  ScriptedBroker b(session_then("alice/shells/" + r.instance, [](uint64_t op, transport::LocalStream& s) {
    ScriptedBroker::send(s, "output", output(5));
    ScriptedBroker::send(s, "subscribed", {{"session_id", 9}, {"role", "controller"}});
    // For the first row this acknowledges op 41, which must not mark op 1.
    ScriptedBroker::send(s, "applied", applied(op + 40));
    ScriptedBroker::send(s, "output", output(0));
    // The script never sends the right acknowledgement, so this error is what ends the wait.
    ScriptedBroker::send(s, "error", {{"message", "no such session 9"}});
  }));
  auto n = deliver_via_broker(b.name, r.ulkery, r.owner, r.instance);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "broker error: no such session 9");
  EXPECT_EQ(pending(r), 1u);
}

TEST(Deliver, ConnectionFailuresAreNamed) {
  ShellRoot r;
  spool_texts(r, 1);
  qiv::testing::TempDir nobody;
  auto none = deliver_via_broker(daemon::broker_socket_name(nobody.str()), r.ulkery, r.owner, r.instance);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("broker connect: ")) << none.error();

  // The sessions are listed as usual and the break comes only after the input was sent. Whether
  // the program got the row is then unknown, and it stays pending.
  ScriptedBroker b(session_then("alice/shells/" + r.instance, [](uint64_t, transport::LocalStream& s) {
    s = transport::LocalStream();  // hangs up
  }));
  auto cut = deliver_via_broker(b.name, r.ulkery, r.owner, r.instance);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("read: ")) << cut.error();
  EXPECT_EQ(pending(r), 1u);
}

}  // namespace
}  // namespace qiv::shellchan
