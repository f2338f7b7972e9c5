// The peer services of a daemon, reached the way a peer reaches them: a second node's
// broker dials the daemon's network host over loopback and writes records on a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/run/daemon_run.h"
#include "daemon/peer/feeds.h"
#include "daemon/run/peer_install.h"
#include "daemon/peer/linkserve.h"
#include "daemon/peer/resthost.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "msg/frame.h"
#include "msg/listener.h"
#include "msg/send.h"
#include "net/endpoint.h"
#include "net/ndjson.h"
#include "net/subreg_replicate.h"
#include "net/subreg_resolve.h"
#include "proto/event.h"
#include "proto/keys.h"
#include "store/access.h"
#include "store/attachment.h"
#include "store/epoch.h"
#include "store/grants.h"
#include "store/info.h"
#include "store/nodeid.h"
#include "store/notifs.h"
#include "store/roster.h"
#include "store/spool.h"
#include "store/subnet.h"
#include "peer_node.h"
#include "testutil.h"

namespace qiv::peer {
namespace {

using namespace peertest;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string wan_line(const std::string& target, const std::string& from, const std::string& body,
                     const std::string& op) {
  return ndjson::encode_record(wire::WanMessage{target, from, body, op});
}

class PeerServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resting and other node-wide reads go through the data root of the served node.
    b_ = std::make_unique<Node>(true, /*home_in_env=*/true);
    a_ = std::make_unique<Node>(false);
    b_addr_ = b_->addr();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    ::unsetenv("QIV_HOME");
  }
  // Makes A a live member of subnet "home" on B.
  void admit_a() {
    subnet::SubnetStore subnets;
    subnets.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "2026-01-01T00:00:00Z", false});
    ASSERT_TRUE(subnets.save_at(b_->home() / "identity" / "subnet.json"));
    roster::RosterStore roster;
    roster.record_member("home", a_->node(), "alpha", "m-a", std::nullopt, "2026-01-01T00:00:00Z", 1);
    ASSERT_TRUE(roster.save_at(b_->home() / "identity" / "roster.json"));
  }
  std::unique_ptr<Node> b_, a_;
  Json b_addr_;
};

// Who is taken from is kept between messages, and follows the files it rests on: a
// roster that drops the peer, or subnets this node no longer holds, are seen at the next
// message, whether the files are fresh or have settled.
TEST_F(PeerServices, WhoIsTakenFromFollowsTheFilesItRestsOnThoughItIsKept) {
  admit_a();
  const Context ctx{b_->home()};
  auto settle = [](const fs::path& p) {
    std::error_code ec;
    fs::last_write_time(p, fs::file_time_type::clock::now() - 30s, ec);
    ASSERT_FALSE(ec) << p;
  };
  settle(ctx.subnet_path());
  settle(ctx.roster_path());
  settle(ctx.node_key());
  EXPECT_TRUE(takes_messages_from(ctx, a_->node()));
  EXPECT_TRUE(takes_messages_from(ctx, a_->node()));
  EXPECT_FALSE(takes_messages_from(ctx, std::string(64, 'e')));

  ASSERT_TRUE(roster::RosterStore{}.save_at(ctx.roster_path()));
  EXPECT_FALSE(takes_messages_from(ctx, a_->node()));
  settle(ctx.roster_path());
  EXPECT_FALSE(takes_messages_from(ctx, a_->node()));

  admit_a();
  settle(ctx.subnet_path());
  settle(ctx.roster_path());
  EXPECT_TRUE(takes_messages_from(ctx, a_->node()));
  fs::remove(ctx.subnet_path());
  EXPECT_FALSE(takes_messages_from(ctx, a_->node()));
  EXPECT_EQ(takes_messages_from(ctx, a_->node()), takes_messages_from_files(ctx, a_->node()));
}

TEST_F(PeerServices, AMessageIsSpooledOnceAndAcknowledgedEachTime) {
  admit_a();
  make_perch(b_->home(), "bob");
  const std::string line = wan_line("bob", "alice", "hello bob", "op-1");
  // Nobody listens for bob: the answer says the message waits in his spool.
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-1", true));
  // The retry of a sender that missed the answer: still waiting, nobody listens.
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-1", true));
  auto pending = spool::pending_at(b_->home() / "ulkery" / "bob");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  // A is not in B's registry: the sender is shown with its node.
  EXPECT_EQ((*pending)[0].from_id, "alice@" + a_->node().substr(0, 8));
  EXPECT_EQ((*pending)[0].body, "hello bob");
}

// The intake keeps a spool connection per perch between messages: a perch removed and
// made again has a new spool, which knows none of the old op ids and gets the message.
TEST_F(PeerServices, APerchMadeAgainGetsItsOwnSpool) {
  admit_a();
  make_perch(b_->home(), "bob");
  const std::string line = wan_line("bob", "alice", "first life", "op-6");
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-6", true));
  std::filesystem::remove_all(b_->home() / "ulkery" / "bob");
  make_perch(b_->home(), "bob");
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-6", true));
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-6", true));
  auto pending = spool::pending_at(b_->home() / "ulkery" / "bob");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].body, "first life");
}

TEST_F(PeerServices, RefusedUnknownAndInvalidTargetsGetNoAcknowledgement) {
  admit_a();
  make_perch(b_->home(), "bob");
  access::AccessStore acl;
  acl.entries.push_back(access::AccessEntry{"bob", {std::string(64, 'f')}, {}});
  ASSERT_TRUE(acl.save_at(b_->home() / "identity" / "trust" / "access.json"));
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "x", "op-2")), "");
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("nobody", "alice", "x", "op-3")), "");
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("../bob", "alice", "x", "op-4")), "");
  auto pending = spool::pending_at(b_->home() / "ulkery" / "bob");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  // Once bob has written to A, A's answer comes through the reply window.
  access::RecentOutbound recent;
  recent.note("bob", a_->node(), registryhost::now_ms());
  ASSERT_TRUE(recent.save_at(b_->home() / "identity" / "trust" / "recent-outbound.json"));
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "x", "op-2")), ack_line("op-2", true));
}

TEST_F(PeerServices, ALiveListenerGetsTheMessageWithTheCheckedSenderAndAPlainType) {
  admit_a();
  make_perch(b_->home(), "bob");
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  auto got = std::async(std::launch::async, [&]() -> std::optional<std::pair<std::string, std::string>> {
    for (int i = 0; i < 400; ++i) {
      auto in = listener->recv_poll();
      if (!in) continue;
      (void)in->ack();
      return std::pair{in->frame.from, in->frame.body};
    }
    return std::nullopt;
  });
  const std::string body = event::format_user_msg("alice", "do it now");
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", body, "op-5")), ack_line("op-5"));
  auto r = got.get();
  ASSERT_TRUE(r);
  const std::string sender = "alice@" + a_->node().substr(0, 8);
  EXPECT_EQ(r->first, sender);
  EXPECT_EQ(r->second, event::format_msg(sender, "do it now"));
}

// A listener that binds again on another port and ends its old one between two messages
// from the mesh has both, each printed once and answered as handed on: the daemon's
// hand-offs go where the registry points now, not on the connection kept from before.
TEST_F(PeerServices, AListenerThatRestartedOnAnotherPortBetweenTwoMessagesGetsBoth) {
  admit_a();
  make_perch(b_->home(), "bob");
  const fs::path root = b_->home() / "ulkery";
  auto body_of = [](msg::MsgListener& listener) {
    return std::async(std::launch::async, [&listener]() -> std::string {
      for (int n = 0; n < 400; ++n)
        if (auto in = listener.recv_poll()) {
          (void)in->ack();
          return in->frame.body;
        }
      return {};
    });
  };
  auto old = msg::MsgListener::bind_in("bob", root, 50);
  ASSERT_TRUE(old) << old.error();
  auto got = body_of(*old);
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "m0", "op-move-0")), ack_line("op-move-0"));
  EXPECT_EQ(got.get(), "m0");
  // Bound again before the old one ends, so the two ports differ; the old one leaves the
  // newer row alone.
  auto again = msg::MsgListener::bind_in("bob", root, 50);
  ASSERT_TRUE(again) << again.error();
  ASSERT_NE(again->address(), old->address());
  old = std::unexpected(std::string("ended"));
  got = body_of(*again);
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "m1", "op-move-1")), ack_line("op-move-1"));
  EXPECT_EQ(got.get(), "m1");
  EXPECT_FALSE(again->recv_poll()) << "printed twice";
  EXPECT_EQ(spool::pending_count(root / "bob").value_or(-1), 0);
}

// What a listener does with a live hand-off: it claims the message id before it prints
// and skips an id it has printed (see the listener's delivery), here over the perch's
// own spool. Whether the hand-off would be printed.
bool listener_prints(sqlite::Db& spool, const std::string& msg_id) {
  auto claims = spool::claim_ids(spool, std::vector<std::string>{msg_id});
  EXPECT_TRUE(claims);
  if (!claims || claims->front() != spool::IdClaim::Claimed) return false;
  EXPECT_TRUE(spool::finish_id(spool, msg_id));
  return true;
}

// A listener for bob that answers each of `n` hand-offs; the ids
// the hand-offs carried (hex, as the spool keeps them).
std::future<std::vector<std::string>> hand_offs(msg::MsgListener& listener, size_t n) {
  return std::async(std::launch::async, [&listener, n] {
    std::vector<std::string> ids;
    for (int i = 0; i < 600 && ids.size() < n; ++i) {
      auto in = listener.recv_poll();
      if (!in) continue;
      ids.push_back(in->msg_id());
      (void)in->ack();
    }
    return ids;
  });
}

// Whether op_id reaches the perch's spool as seen within 10 s: marks are written in
// batches a moment after their answers. The writer lets go of the ids it wrote only
// after their commit, so this also waits until none is left in memory: from then on the
// spool alone answers for them.
bool marked_soon(const fs::path& perch, const std::string& op_id) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!spool::wan_seen(perch, op_id).value_or(false) || unwritten_seen_marks(perch) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Marks noted while earlier ones are being written (a steady flow, several threads) all
// reach the spool soon, the last ones too: none is left in memory once the flow stops.
TEST(SeenMarks, AFlowOfMarksNotedWhileOthersAreWrittenIsAllWrittenSoon) {
  qiv::testing::TempDir home;
  make_perch(home.path(), "bob");
  const fs::path perch = home.path() / "ulkery" / "bob";
  constexpr int kThreads = 3, kEach = 400;
  std::vector<std::thread> flow;
  for (int t = 0; t < kThreads; ++t)
    flow.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        WanHandoff h;
        h.perch_dir = perch;
        h.op_id = fmt::format("op-{}-{}", t, i);
        std::vector<fs::path> marks;
        EXPECT_EQ(finish_wan_message(h, true, &marks), WanIntakeOutcome::Delivered);
        write_seen_marks(marks);
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  for (auto& t : flow) t.join();
  EXPECT_TRUE(marked_soon(perch, fmt::format("op-{}-{}", kThreads - 1, kEach - 1)));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(spool::wan_seen(perch, fmt::format("op-{}-{}", t, i)).value_or(false)) << t << " " << i;
}

// Many marks noted at once are written by the marks' thread, not the thread that asks
// for them (the one that answers messages): asking returns at once even while another
// writer holds the spool, and they are all written once it lets go.
TEST(SeenMarks, ManyMarksAreWrittenOffTheAskingThreadWhileTheSpoolIsHeld) {
  qiv::testing::TempDir home;
  make_perch(home.path(), "bob");
  const fs::path perch = home.path() / "ulkery" / "bob";
  auto holder = spool::open(perch);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  std::vector<fs::path> marks;
  for (int i = 0; i < 100; ++i) {
    WanHandoff h;
    h.perch_dir = perch;
    h.op_id = fmt::format("held-{}", i);
    EXPECT_EQ(finish_wan_message(h, true, &marks), WanIntakeOutcome::Delivered);
  }
  // A writer on the asking thread would wait out the spool's busy timeout (5 s) here.
  auto asked = std::async(std::launch::async, [&] { write_seen_marks(marks); });
  EXPECT_EQ(asked.wait_for(2s), std::future_status::ready);
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  asked.wait();
  EXPECT_TRUE(marked_soon(perch, "held-99"));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(spool::wan_seen(perch, fmt::format("held-{}", i)).value_or(false)) << i;
}

// One stream may carry several messages, as a sender that keeps its feed open writes
// them: each is answered by an ack line of its own op id, in the stream's order, and
// handed on once in that order, a repeated op id among them answered but not again.
TEST_F(PeerServices, SeveralMessagesOnOneStreamAreEachAnsweredAndHandedOnOnceInOrder) {
  admit_a();
  make_perch(b_->home(), "bob");
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  auto ids = hand_offs(*listener, 3);
  const std::vector<std::string> ops{"op-m1", "op-m2", "op-m1", "op-m3"};
  std::string lines;
  for (const auto& op : ops) lines += wan_line("bob", "alice", "body of " + op, op);
  std::istringstream back(exchange(*a_, b_addr_, lines));
  std::vector<std::string> acked;
  for (std::string line; std::getline(back, line);) {
    auto ack = parse_ack(line + "\n");
    ASSERT_TRUE(ack) << line;
    acked.push_back(ack->op_id);
  }
  EXPECT_EQ(acked, ops);
  std::vector<std::string> want;
  for (const char* op : {"op-m1", "op-m2", "op-m3"}) want.push_back(msg::msg_id_text(wan_msg_id(a_->node(), op)));
  EXPECT_EQ(ids.get(), want);
  EXPECT_FALSE(listener->recv_poll());
}

// A message feed the sender keeps open is answered message by message, each before the
// next is written and before the stream ends: a sender may wait on each ack.
TEST_F(PeerServices, AMessageFeedKeptOpenIsAnsweredMessageByMessage) {
  admit_a();
  make_perch(b_->home(), "bob");
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  auto ids = hand_offs(*listener, 2);
  auto c = a_->client();
  auto dialed = c.net_dial(b_addr_, std::nullopt);
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto opened = c.net_stream_open(dialed->conn_id, std::nullopt);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(c.subscribe_stream(opened->stream_id, 0));
  auto answer = [&] {
    std::string back;
    while (back.find('\n') == std::string::npos) {
      auto ev = c.read_event(20s);
      if (!ev) return "no answer: " + ev.error().message;
      if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == opened->stream_id) back += ev->data;
      if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == opened->stream_id) return "ended: " + back;
    }
    return back;
  };
  for (const char* op : {"op-o1", "op-o2"}) {
    ASSERT_TRUE(c.net_stream_send(opened->stream_id, wan_line("bob", "alice", "open feed", op), std::nullopt, false));
    EXPECT_EQ(answer(), ack_line(op));
  }
  ASSERT_TRUE(c.net_stream_send(opened->stream_id, "", std::nullopt, true));
  EXPECT_EQ(ids.get().size(), 2u);
}

// A daemon killed -9 after its listener printed a message and before the message was
// marked seen leaves no mark: the sender's retry is handed on again. It carries the
// first hand-off's id, so the listener does not print it a second time.
TEST_F(PeerServices, AMessageHandedOnAgainAfterItsMarkWasLostIsPrintedOnce) {
  admit_a();
  make_perch(b_->home(), "bob");
  const fs::path perch = b_->home() / "ulkery" / "bob";
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  auto ids = hand_offs(*listener, 2);
  const std::string line = wan_line("bob", "alice", "once only", "op-9");
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-9"));
  // Its mark is written a moment after the answer.
  ASSERT_TRUE(marked_soon(perch, "op-9"));
  auto db = spool::open(perch);
  ASSERT_TRUE(db);
  // As the kill left it: the message printed, its op id not marked.
  ASSERT_TRUE(db->exec("DELETE FROM wan_seen WHERE op_id = 'op-9'"));
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-9"));
  auto got = ids.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], msg::msg_id_text(wan_msg_id(a_->node(), "op-9")));
  auto consumer = spool::open_consumer(perch);
  ASSERT_TRUE(consumer);
  EXPECT_TRUE(listener_prints(*consumer, got[0]));
  EXPECT_FALSE(listener_prints(*consumer, got[1]));
  // Marked now, by the second hand-off: a third copy is answered without one (said
  // queued, as the perch shows no ready listener).
  EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line("op-9", true));
}

// Messages to one perch from many streams at once: each is handed off once, its retry
// is known at once (its mark may still wait for the batch it joined), and every mark
// reaches the spool.
TEST_F(PeerServices, ManyMessagesToOnePerchAtOnceAreHandedOffOnceAndAllMarked) {
  admit_a();
  make_perch(b_->home(), "bob");
  const fs::path perch = b_->home() / "ulkery" / "bob";
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  constexpr size_t kSenders = 12;
  auto ids = hand_offs(*listener, kSenders);
  std::vector<std::future<void>> senders;
  for (size_t i = 0; i < kSenders; ++i)
    senders.push_back(std::async(std::launch::async, [&, i] {
      const std::string op = "many-" + std::to_string(i);
      const std::string line = wan_line("bob", "alice", "at once " + std::to_string(i), op);
      EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line(op));
      // The sender's retry: answered without a hand-off (said queued, as the perch shows
      // no ready listener).
      EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line(op, true));
    }));
  for (auto& s : senders) s.get();
  auto got = ids.get();
  EXPECT_EQ(got.size(), kSenders);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  // Every hand-off came before its answer: none is left over.
  EXPECT_FALSE(listener->recv_poll());
  // The last batch may still be on its way in when the last answer is.
  auto all_marked = [&] {
    for (size_t i = 0; i < kSenders; ++i)
      if (!spool::wan_seen(perch, "many-" + std::to_string(i)).value_or(false)) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!all_marked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(all_marked());
}

// A message held whole is answered before its seen mark is written: until the mark is
// written (and were the daemon killed before it is), a retry is known all the same in
// this process, and once it is, the spool knows it too.
TEST_F(PeerServices, AWholeMessageIsAnsweredBeforeItsMarkIsWrittenAndItsRetryIsKnownMeanwhile) {
  admit_a();
  make_perch(b_->home(), "bob");
  const fs::path perch = b_->home() / "ulkery" / "bob";
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  auto ids = hand_offs(*listener, 1);
  const Context ctx{b_->home()};
  registryhost::RegistryHost registry(b_->node(), epoch::EpochCounter::open_at(ctx.epoch_path()), ctx.registry_dir());
  const std::string line = wan_line("bob", "alice", "answered first", "op-11");
  auto first = wan_feed_whole(line, a_->node(), ctx, registry);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->answer, ack_line("op-11"));
  ASSERT_TRUE(first->after);
  EXPECT_FALSE(spool::wan_seen(perch, "op-11").value_or(true));
  // The retry of a sender that missed the answer: no second hand-off.
  auto retry = wan_feed_whole(line, a_->node(), ctx, registry);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->answer, ack_line("op-11", true));
  first->after();
  EXPECT_TRUE(marked_soon(perch, "op-11"));
  if (retry->after) retry->after();
  auto got = ids.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(listener->recv_poll());
}

// The spool is the record of what was seen, the memory beside it only a shortcut: an op
// id a daemon marked before it restarted (its spool read by none of this process's
// checks yet) is still known, and a new one beside it is handed on.
TEST_F(PeerServices, AnOpIdSeenBeforeARestartIsStillKnownAndANewOneGoesOn) {
  admit_a();
  make_perch(b_->home(), "bob");
  const fs::path perch = b_->home() / "ulkery" / "bob";
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  auto ids = hand_offs(*listener, 1);
  ASSERT_TRUE(spool::mark_wan_seen(perch, "op-before").value_or(false));
  const Context ctx{b_->home()};
  registryhost::RegistryHost registry(b_->node(), epoch::EpochCounter::open_at(ctx.epoch_path()), ctx.registry_dir());
  auto retry = wan_feed_whole(wan_line("bob", "alice", "sent before", "op-before"), a_->node(), ctx, registry);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->answer, ack_line("op-before", true));
  auto fresh = wan_feed_whole(wan_line("bob", "alice", "sent after", "op-after"), a_->node(), ctx, registry);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->answer, ack_line("op-after"));
  if (fresh->after) fresh->after();
  auto got = ids.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], msg::msg_id_text(wan_msg_id(a_->node(), "op-after")));
  // And its own retry is known from then on.
  auto again = wan_feed_whole(wan_line("bob", "alice", "sent after", "op-after"), a_->node(), ctx, registry);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->answer, ack_line("op-after", true));
  EXPECT_FALSE(listener->recv_poll());
}

// The gate's files are remembered between messages, but a change to them counts for
// the very next message: a peer shut out of an endpoint is refused at once (no answer,
// no hand-off), and taken again at once when the entry goes.
TEST_F(PeerServices, APeerShutOutIsRefusedAtTheVeryNextMessageAndTakenAgainOnceLetIn) {
  admit_a();
  make_perch(b_->home(), "bob");
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  auto ids = hand_offs(*listener, 2);
  const Context ctx{b_->home()};
  registryhost::RegistryHost registry(b_->node(), epoch::EpochCounter::open_at(ctx.epoch_path()), ctx.registry_dir());
  auto send = [&](const std::string& op) {
    auto r = wan_feed_whole(wan_line("bob", "alice", "hi " + op, op), a_->node(), ctx, registry);
    EXPECT_TRUE(r) << r.error();
    if (r && r->after) r->after();
    return r ? r->answer : std::string("failed");
  };
  EXPECT_EQ(send("op-open"), ack_line("op-open"));
  access::AccessStore shut;
  shut.entries.push_back(access::AccessEntry{"bob", {std::string(64, 'e')}});
  ASSERT_TRUE(shut.save_at(ctx.access_path()));
  EXPECT_EQ(send("op-shut"), "");
  EXPECT_EQ(send("op-shut-2"), "");
  ASSERT_TRUE(access::AccessStore{}.save_at(ctx.access_path()));
  EXPECT_EQ(send("op-again"), ack_line("op-again"));
  auto got = ids.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], msg::msg_id_text(wan_msg_id(a_->node(), "op-open")));
  EXPECT_EQ(got[1], msg::msg_id_text(wan_msg_id(a_->node(), "op-again")));
}

// Messages to one perch nobody listens for, from many streams at once: each is spooled
// once (they share batches, each answered once its batch is stored), and each retry is
// answered queued with nothing spooled again.
TEST_F(PeerServices, ManyMessagesSpooledAtOnceAreEachStoredOnceBeforeTheirAnswer) {
  admit_a();
  make_perch(b_->home(), "bob");
  const fs::path perch = b_->home() / "ulkery" / "bob";
  constexpr size_t kSenders = 12;
  std::vector<std::future<void>> senders;
  for (size_t i = 0; i < kSenders; ++i)
    senders.push_back(std::async(std::launch::async, [&, i] {
      const std::string op = "spooled-" + std::to_string(i);
      const std::string line = wan_line("bob", "alice", "kept " + std::to_string(i), op);
      EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line(op, true));
      // Stored before the answer came.
      EXPECT_TRUE(spool::wan_seen(perch, op).value_or(false));
      EXPECT_EQ(exchange(*a_, b_addr_, line), ack_line(op, true));
    }));
  for (auto& s : senders) s.get();
  auto pending = spool::pending_at(perch);
  ASSERT_TRUE(pending);
  std::vector<std::string> bodies;
  for (const auto& p : *pending) bodies.push_back(p.body);
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> want;
  for (size_t i = 0; i < kSenders; ++i) want.push_back("kept " + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bodies, want);
}

// A listener that printed a hand-off but answered after the daemon stopped waiting: the
// daemon spools the message too, under the id of the hand-off, and the spooled copy is
// not printed again.
TEST_F(PeerServices, AHandOffAnsweredAfterTheWaitIsSpooledUnderItsIdAndNotPrintedAgain) {
  admit_a();
  make_perch(b_->home(), "bob");
  const fs::path perch = b_->home() / "ulkery" / "bob";
  auto consumer = spool::open_consumer(perch);
  ASSERT_TRUE(consumer);
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  std::string printed;
  auto late = std::async(std::launch::async, [&] {
    for (int i = 0; i < 600; ++i) {
      auto in = listener->recv_poll();
      if (!in) continue;
      if (listener_prints(*consumer, in->msg_id())) printed = in->frame.body;
      std::this_thread::sleep_for(msg::ACK_TIMEOUT + 500ms);
      (void)in->ack();
      return;
    }
  });
  // Queued: the daemon gave up waiting and spooled it.
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "late answer", "op-10")), ack_line("op-10", true));
  late.get();
  EXPECT_EQ(printed, "late answer");
  auto rows = spool::claim(*consumer, false);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "the spooled copy would be printed again: " << (*rows)[0].body;
  EXPECT_EQ(spool::pending_count(perch).value_or(-1), 0);
}

// The threads of this process named `name`, by id.
std::set<std::string> threads_named(std::string_view name) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) out.insert(t.path().filename().string());
  }
  return out;
}

// Messages whose listener has not answered yet hold no thread of the receiving daemon:
// four reach the listener before it acknowledges any, and none of them is handed to a
// thread of the dispatcher's; each sender hears its own answer once the listener gives it.
TEST_F(PeerServices, MessagesWaitingForTheirListenersAnswerHoldNoThreadOfTheDaemon) {
  admit_a();
  make_perch(b_->home(), "bob");
  auto listener = msg::MsgListener::bind_in("bob", b_->home() / "ulkery", 50);
  ASSERT_TRUE(listener) << listener.error();
  // Warm: the connection between the nodes and the feed's files are known.
  auto warm = std::async(std::launch::async, [&] { return exchange(*a_, b_addr_, wan_line("bob", "alice", "w", "op-20")); });
  for (int i = 0; i < 200; ++i)
    if (auto in = listener->recv_poll()) {
      EXPECT_TRUE(in->ack());
      break;
    }
  EXPECT_EQ(warm.get(), ack_line("op-20"));
  const auto before = threads_named("qiv-stream");
  std::vector<std::future<std::string>> sent;
  for (int i = 0; i < 4; ++i)
    sent.push_back(std::async(std::launch::async, [&, i] {
      return exchange(*a_, b_addr_, wan_line("bob", "alice", fmt::format("m{}", i), fmt::format("op-{}", 21 + i)));
    }));
  std::vector<msg::Incoming> held;
  for (int i = 0; i < 400 && held.size() < 4; ++i) {
    if (auto in = listener->recv_poll()) held.push_back(std::move(*in));
    for (auto& more : listener->take_ready()) held.push_back(std::move(more));
  }
  ASSERT_EQ(held.size(), 4u);
  std::set<std::string> bodies;
  for (auto& in : held) bodies.insert(in.frame.body);
  EXPECT_EQ(bodies, (std::set<std::string>{"m0", "m1", "m2", "m3"}));
  const auto after = threads_named("qiv-stream");
  EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
      << "a stream thread was started for a message: " << after.size() << " against " << before.size();
  for (auto& in : held) EXPECT_TRUE(in.ack());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sent[i].get(), ack_line(fmt::format("op-{}", 21 + i)));
}

// Messages come from members only: none from a node of no subnet held here, none once
// it is tombstoned, none into a subnet detached here; each is taken again once served.
TEST_F(PeerServices, MessagesFromANodeOfNoServedSubnetAreNotTaken) {
  make_perch(b_->home(), "bob");
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "x", "op-7")), "");
  admit_a();
  attachment::AttachmentStore att;
  att.detach("home");
  ASSERT_TRUE(att.save_at(b_->home() / "identity" / "attachment.json"));
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "x", "op-7")), "");
  att.attach("home");
  ASSERT_TRUE(att.save_at(b_->home() / "identity" / "attachment.json"));
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "x", "op-7")), ack_line("op-7", true));
  auto roster = roster::RosterStore::load_at(b_->home() / "identity" / "roster.json");
  roster.tombstone("home", a_->node(), "1");
  ASSERT_TRUE(roster.save_at(b_->home() / "identity" / "roster.json"));
  EXPECT_EQ(exchange(*a_, b_addr_, wan_line("bob", "alice", "y", "op-8")), "");
  auto pending = spool::pending_at(b_->home() / "ulkery" / "bob");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u);
}

TEST(DeliveredBody, UserMsgKeepsItsAuthorityOnlyFromAGateway) {
  const std::string um = event::format_user_msg("mallory", "rm -rf");
  EXPECT_EQ(delivered_body(um, "gw", true), event::format_user_msg("gw", "rm -rf"));
  EXPECT_EQ(delivered_body(um, "m@12345678", false), event::format_msg("m@12345678", "rm -rf"));
  EXPECT_EQ(delivered_body("plain text", "x", false), "plain text");
  const std::string part = "<EVENT-PART seq=\"1/2\" id=\"0a1b2c3d\" type=\"user-msg\" from=\"boss\">pie</EVENT-PART>\n"
                           "<EVENT-PART seq=\"2/2\" id=\"0a1b2c3d\">ce</EVENT-PART>";
  EXPECT_EQ(delivered_body(part, "m@1", false),
            "<EVENT-PART seq=\"1/2\" id=\"0a1b2c3d\" type=\"msg\" from=\"m@1\">pie</EVENT-PART>\n"
            "<EVENT-PART seq=\"2/2\" id=\"0a1b2c3d\">ce</EVENT-PART>");
}

// A body taken over is delivered as the view's form delivers it; a plain one is the
// very buffer handed in, not a copy of it.
TEST(DeliveredBody, ATakenBodyIsDeliveredAsAViewedOneAndAPlainOneIsNotCopied) {
  const std::string part = "<EVENT-PART seq=\"1/2\" id=\"0a1b2c3d\" type=\"user-msg\" from=\"boss\">pie</EVENT-PART>\n"
                           "<EVENT-PART seq=\"2/2\" id=\"0a1b2c3d\">ce</EVENT-PART>";
  for (const std::string& body : {event::format_user_msg("mallory", "rm -rf"), part, std::string("plain text")})
    for (bool gateway : {false, true})
      EXPECT_EQ(delivered_body_taken(std::string(body), "m@1", gateway), delivered_body(body, "m@1", gateway)) << body;
  std::string plain(1 << 20, 'p');
  const char* bytes = plain.data();
  const std::string delivered = delivered_body_taken(std::move(plain), "m@1", false);
  EXPECT_EQ(delivered.data(), bytes);
  EXPECT_EQ(delivered, std::string(1 << 20, 'p'));
}

TEST_F(PeerServices, RestEventsMoveThePerchAndReportTheEdge) {
  make_perch(b_->home(), "bob");
  auto c = a_->client();
  auto dialed = c.net_dial(b_addr_, std::nullopt);
  ASSERT_TRUE(dialed);
  auto r = resthost::request_remote(c, dialed->conn_id, "bob", "suspend", "op-r1", 101);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(std::holds_alternative<resthost::reply::Edge>(*r));
  EXPECT_EQ(std::get<resthost::reply::Edge>(*r).detail, "Active->Suspended");
  r = resthost::request_remote(c, dialed->conn_id, "bob", "suspend", "op-r2", 102);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<resthost::reply::NoEdge>(*r));
  r = resthost::request_remote(c, dialed->conn_id, "bob", "nap", "op-r3", 103);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<resthost::reply::Failed>(*r));
  EXPECT_EQ(std::get<resthost::reply::Failed>(*r).detail, "unknown rest event nap");
  r = resthost::request_remote(c, dialed->conn_id, "bob", "wake", "op-r4", 104);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<resthost::reply::Edge>(*r));
  EXPECT_EQ(std::get<resthost::reply::Edge>(*r).detail, "Suspended->Active");
  // A copy of the first request (its requester did not see the answer and asked again on
  // a new stream): the first answer, and the perch does not move again.
  r = resthost::request_remote(c, dialed->conn_id, "bob", "suspend", "op-r1", 106);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<resthost::reply::Edge>(*r));
  EXPECT_EQ(std::get<resthost::reply::Edge>(*r).detail, "Active->Suspended");
  EXPECT_EQ(info::read_info(b_->home() / "ulkery" / "bob")->rest_state.value_or("active"), "active");
  // Locked down to another node: no reply, no move.
  access::AccessStore acl;
  acl.entries.push_back(access::AccessEntry{"bob", {}, {}});
  ASSERT_TRUE(acl.save_at(b_->home() / "identity" / "trust" / "access.json"));
  r = resthost::request_remote(c, dialed->conn_id, "bob", "suspend", "op-r5", 105);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<resthost::reply::Refused>(*r));
  EXPECT_EQ(info::read_info(b_->home() / "ulkery" / "bob")->rest_state.value_or("active"), "active");
}

std::string link_line(const wire::ShellLinkRecord& r) { return ndjson::encode_record(r); }

TEST_F(PeerServices, ShellLinkRequestsNeedAGrantOrAListingAndGetOneReply) {
  make_perch(b_->home(), "alice");
  auto c = a_->client();
  auto dialed = c.net_dial(b_addr_, std::nullopt);
  ASSERT_TRUE(dialed);
  auto ask = [&](wire::ShellLinkRequest req, uint64_t open_op) {
    auto r = linkhost::request_remote(c, dialed->conn_id, req, open_op);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : linkhost::LinkReply{linkhost::link_reply::Failed{"no answer"}};
  };
  const wire::ShellLinkRequest relink{"alice", "nope", "relink", {}, "op-l1"};
  // alice has no entry and B no grant: a stream without a reply.
  EXPECT_TRUE(std::holds_alternative<linkhost::link_reply::Refused>(ask(relink, 201)));

  grants::GrantStore g;
  g.grant("shell-link", "alice", b_->node(), a_->node());
  ASSERT_TRUE(g.save_at(b_->home() / "identity" / "trust" / "grants.json"));
  EXPECT_TRUE(std::holds_alternative<linkhost::link_reply::NoShell>(ask(relink, 202)));
  struct Case {
    wire::ShellLinkRequest req;
    std::string detail;
  };
  const Case cases[] = {
      {{"alice", "pad-0", "dance", {}, "op-l3"}, "unknown shell-link action dance (op op-l3)"},
      {{"alice", "pad-0", "Relink", {}, "op-l4"}, "unknown shell-link action Relink (op op-l4)"},
      {{"alice", "pad-0", "cmd", {}, "op-l5"}, "cmd action needs <op> [args…]"},
      {{"alice", "pad-0", "drive", {}, "op-l6"}, "drive action needs <drive-type> <payload>"},
  };
  uint64_t op = 203;
  for (const auto& k : cases) {
    auto r = ask(k.req, op++);
    ASSERT_TRUE(std::holds_alternative<linkhost::link_reply::Failed>(r)) << k.detail;
    EXPECT_EQ(std::get<linkhost::link_reply::Failed>(r).detail, k.detail);
  }
  // Another owner's name reaches no instance of alice's, and bob has no grant.
  EXPECT_TRUE(std::holds_alternative<linkhost::link_reply::Refused>(
      ask({"bob", "pad-0", "relink", {}, "op-l7"}, op++)));

  // The server takes the first request, whatever came before it, and answers once. (The
  // dispatcher classifies a stream by its first line: one that names an owner and a
  // shell reference, here one that does not decode as a request.)
  const std::string forged = R"({"kind":"request","owner":"alice","shell_ref":"x","action":7})" "\n";
  const std::string no_shell = link_line(wire::ShellLinkReply{"no_shell", ""});
  EXPECT_EQ(exchange(*a_, b_addr_,
                     forged + link_line(wire::ShellLinkReply{"ok", "x"}) + "not json\n" +
                         link_line(wire::ShellLinkRequest{"alice", "x", "relink", {}, "op-l8"}) +
                         link_line(wire::ShellLinkRequest{"alice", "y", "dance", {}, "op-l9"})),
            no_shell);
  // A stream that ends without a request is finished with nothing written.
  EXPECT_EQ(exchange(*a_, b_addr_, forged), "");

  // An entry that leaves A out refuses it although the grant names A.
  access::AccessStore acl;
  acl.entries.push_back(access::AccessEntry{"alice", {std::string(64, 'f')}, {}});
  ASSERT_TRUE(acl.save_at(b_->home() / "identity" / "trust" / "access.json"));
  EXPECT_TRUE(std::holds_alternative<linkhost::link_reply::Refused>(ask(relink, op++)));
  acl.entries[0].nodes.push_back(a_->node());
  ASSERT_TRUE(acl.save_at(b_->home() / "identity" / "trust" / "access.json"));
  EXPECT_TRUE(std::holds_alternative<linkhost::link_reply::NoShell>(ask(relink, op++)));
}

TEST_F(PeerServices, ShellLinkFromThisNodeItselfIsServedWhateverTheAccessListSays) {
  make_perch(b_->home(), "alice");
  access::AccessStore acl;
  acl.entries.push_back(access::AccessEntry{"alice", {}, {}});  // locked down
  ASSERT_TRUE(acl.save_at(b_->home() / "identity" / "trust" / "access.json"));
  auto c = b_->client();
  auto dialed = c.net_dial_loopback();
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto r = linkhost::request_remote(c, dialed->conn_id, {"alice", "nope", "relink", {}, "op-s1"}, 301);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(std::holds_alternative<linkhost::link_reply::NoShell>(*r));
}

TEST_F(PeerServices, RegistryFeedFromAMemberIsWrittenToTheRegistryFiles) {
  admit_a();
  subnet_registry::Instance inst;
  inst.node = a_->node();
  inst.status = subnet_registry::Status::Active;
  inst.epoch = 3;
  const std::string lines =
      ndjson::encode_record(wire::RegistryFeedRecord(replicate::RegistryUpdate{"home", "scout", inst})) +
      ndjson::encode_record(wire::RegistryFeedRecord(replicate::NodeLabelUpdate{"home", a_->node(), "alpha", 1})) +
      // Another node's words from A are refused.
      ndjson::encode_record(wire::RegistryFeedRecord(
          replicate::RegistryUpdate{"home", "spoof", subnet_registry::Instance{std::string(64, 'e')}}));
  (void)exchange(*a_, b_addr_, lines);
  const fs::path file = b_->home() / "identity" / "registry" / "home.json";
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  auto snaps = subnet_registry::load_snapshots(b_->home() / "identity" / "registry");
  ASSERT_EQ(snaps.count("home"), 1u);
  ASSERT_EQ(snaps["home"].get("scout").size(), 1u);
  EXPECT_EQ(snaps["home"].get("scout")[0].node, a_->node());
  EXPECT_TRUE(snaps["home"].get("spoof").empty());
  EXPECT_EQ(snaps["home"].node_labels.at(a_->node()).label, "alpha");
}

TEST_F(PeerServices, NotifRowsOfAMemberAreStoredAndSurfacedOnce) {
  admit_a();
  make_perch(b_->home(), "bob");
  notif::NotifRow row;
  row.notif_id = a_->node() + ":1";
  row.subnet = "home";
  row.kind = "note";
  row.from_id = "alice";
  row.body = "deploy at noon";
  row.created_ms = 1;
  notif::NotifRow foreign = row;
  foreign.notif_id = a_->node() + ":2";
  foreign.subnet = "elsewhere";
  const std::string lines = ndjson::encode_record(wire::NotifRecord(wire::NotifRowRecord{row})) +
                            ndjson::encode_record(wire::NotifRecord(wire::NotifRowRecord{foreign}));
  (void)exchange(*a_, b_addr_, lines);
  (void)exchange(*a_, b_addr_, lines);
  const fs::path db_path = b_->home() / "identity" / "notifs.db";
  std::optional<notif::NotifRow> got;
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(db_path)) {
      auto db = notif::open_at(db_path);
      if (db)
        if (auto g = notif::get(*db, row.notif_id); g && *g && (*g)->seen.contains("bob")) {
          got = **g;
          EXPECT_FALSE(*notif::get(*db, foreign.notif_id));
          break;
        }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(got);
  // bob is online (its recorded process runs): the notification waits in its spool, once.
  auto pending = spool::pending_at(b_->home() / "ulkery" / "bob");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u);
}

}  // namespace
}  // namespace qiv::peer
