#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "msg/handoff.h"
#include "msg/listener.h"
#include "msg/render.h"
#include "msg/send.h"
#include "platform/tcp.h"
#include "store/liveregistry.h"
#include "store/spool.h"
#include "testutil.h"

namespace qiv::msg {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::write_file;

class Channel : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "ulkery"; }
  fs::path perch(std::string_view id) const { return root() / id; }
  // A perch with info.json whose process is this one.
  void make_perch(std::string_view id) {
    fs::create_directories(perch(id));
    write_file(perch(id) / "info.json",
               fmt::format(R"({{"id":"{}","started":"0","pid":{},"session_id":"s","state":"live_agent"}})", id,
                           ::getpid()));
  }
  std::vector<spool::DrainedMsg> drain(std::string_view id) {
    auto rows = spool::drain_all_at(perch(id));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<spool::DrainedMsg>{};
  }
  // A sender on its own thread, as a sender process would be: it waits for the answer
  // of the listener this thread holds.
  std::future<SendResult> send_async(std::string target, std::string from, std::string body) {
    return std::async(std::launch::async, [=, this] { return send(target, from, body, root()); });
  }
  std::future<bool> send_live_async(std::string target, std::string from, std::string body) {
    return std::async(std::launch::async, [=, this] { return send_live(target, from, body, root()); });
  }
  // A peer writing raw bytes and hanging up.
  void raw_send(const MsgListener& l, const std::string& bytes) {
    auto conn = tcp::connect(*tcp::parse_addr(l.address()), std::chrono::seconds(2));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tcp::write_all(conn->get(), bytes.data(), bytes.size(), tcp::Clock::now() + std::chrono::seconds(2)));
  }
  MsgListener listen(std::string_view id, std::optional<int32_t> poll_ms = 2000) {
    auto l = MsgListener::bind_in(id, root(), poll_ms);
    EXPECT_TRUE(l) << l.error();
    return std::move(*l);
  }

  TempDir dir_;
};

TEST_F(Channel, BindRegistersTheListenersAddress) {
  make_perch("agent-1");
  auto l = listen("agent-1");
  EXPECT_TRUE(l.address().starts_with("127.0.0.1:"));
  auto row = liveregistry::agent_row("agent-1", root());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, l.address());
  EXPECT_EQ(row->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(l.perch_dir(), perch("agent-1"));
}

TEST_F(Channel, LiveSendArrivesTrimmedAndLeavesNoSpoolCopy) {
  make_perch("agent-1");
  auto l = listen("agent-1");
  auto out = send_async("agent-1", "north", "  hello\n world \n");
  auto f = l.recv_poll();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame, (MsgFrame{"north", "hello\n world"}));
  EXPECT_TRUE(f->wants_ack());
  EXPECT_TRUE(f->sender_waiting());
  EXPECT_TRUE(f->ack());
  EXPECT_EQ(out.get().value(), DeliverOutcome::Sent);
  EXPECT_TRUE(drain("agent-1").empty());
}

TEST_F(Channel, AMessageTheListenerDoesNotAcknowledgeIsSpooled) {
  make_perch("agent-1");
  auto l = listen("agent-1");
  auto out = send_async("agent-1", "north", "keep me");
  {
    auto f = l.recv_poll();
    ASSERT_TRUE(f);
    f->give_back(perch("agent-1"));  // could not hand it on: the sender keeps it
  }
  EXPECT_EQ(out.get().value(), DeliverOutcome::Queued);
  auto rows = drain("agent-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "keep me");
}

// A sender that sends again writes on the connection its last message was acknowledged
// on; once the listener has let that connection go idle, the next message comes on a
// fresh one. Each message arrives once and nothing is spooled.
TEST_F(Channel, AnAcknowledgedConnectionCarriesTheSendersNextMessage) {
  make_perch("agent-1");
  auto l = listen("agent-1", 200);
  std::promise<void> go_third;
  auto third = go_third.get_future();
  bool sent[3] = {false, false, false};
  std::thread sender([&] {
    sent[0] = send_live("agent-1", "north", "one", root());
    sent[1] = send_live("agent-1", "north", "two", root());
    third.wait();
    sent[2] = send_live("agent-1", "north", "three", root());
  });
  auto take = [&]() -> std::optional<Incoming> {
    for (int i = 0; i < 50; ++i)
      if (auto f = l.recv_poll()) return f;
    return std::nullopt;
  };
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    auto f = take();
    if (!f) break;
    bodies.push_back(f->frame.body);
    EXPECT_TRUE(f->ack());
  }
  // The second message's connection waits for the sender's next frame.
  EXPECT_FALSE(l.try_recv());
  EXPECT_EQ(l.pending(), 1u);
  // Idle past KEEP_OPEN, it is let go.
  auto until = std::chrono::steady_clock::now() + KEEP_OPEN + std::chrono::seconds(3);
  while (l.pending() > 0 && std::chrono::steady_clock::now() < until) EXPECT_FALSE(l.recv_poll());
  EXPECT_EQ(l.pending(), 0u);
  go_third.set_value();
  if (auto f = take()) {
    bodies.push_back(f->frame.body);
    EXPECT_TRUE(f->ack());
  }
  sender.join();
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(sent[0] && sent[1] && sent[2]);
  EXPECT_TRUE(drain("agent-1").empty());
}

TEST_F(Channel, ASenderThatHungUpIsSeenGone) {
  make_perch("agent-1");
  auto l = listen("agent-1");
  raw_send(l, frame_bytes("north", "late") + ACK_REQUEST);
  auto f = l.recv_poll();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->wants_ack());
  EXPECT_FALSE(f->sender_waiting());
}

TEST_F(Channel, ASenderThatAsksForNothingIsServedAsBefore) {
  make_perch("agent-1");
  auto l = listen("agent-1");
  raw_send(l, frame_bytes("north", "plain"));
  auto f = l.recv_poll();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame, (MsgFrame{"north", "plain"}));
  EXPECT_FALSE(f->wants_ack());
  EXPECT_TRUE(f->ack());
  // It counted the message delivered when it wrote it: one given back is kept here.
  f->give_back(perch("agent-1"));
  EXPECT_EQ(drain("agent-1").size(), 1u);
}

TEST_F(Channel, ARunningListenerIsReachedWhateverItsPerchStatusSays) {
  make_perch("agent-1");
  write_file(perch("agent-1") / "info.json",
             fmt::format(R"({{"id":"agent-1","started":"0","pid":{},"session_id":"s","state":"live_agent","status":"offline"}})",
                         ::getpid()));
  auto l = listen("agent-1");
  auto out = send_async("agent-1", "n", "hi");
  auto f = l.recv_poll();
  ASSERT_TRUE(f);
  f->ack();
  EXPECT_EQ(out.get().value(), DeliverOutcome::Sent);
}

TEST_F(Channel, TryRecvWithNothingPendingReturnsNone) {
  make_perch("agent-1");
  auto l = listen("agent-1", std::nullopt);
  EXPECT_FALSE(l.try_recv());
  auto sent = send_live_async("agent-1", "", "x");
  std::optional<Incoming> f;
  for (int i = 0; i < 1000 && !f; ++i) {
    f = l.try_recv();
    if (!f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame, (MsgFrame{"", "x"}));
  EXPECT_TRUE(f->ack());
  EXPECT_TRUE(sent.get());
}

TEST_F(Channel, NoListenerQueuesOneOrdinaryRow) {
  make_perch("agent-1");
  auto out = send("agent-1", "north", " hi ", root());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, DeliverOutcome::Queued);
  auto pending = spool::pending_at(perch("agent-1"));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].body, "hi");
  EXPECT_TRUE(spool::drain_non_deferred_at(perch("agent-1")).value().size() == 1);
}

TEST_F(Channel, RefusalsWriteNothing) {
  make_perch("agent-1");
  EXPECT_EQ(send("agent-1", "n", " \n\t\r\n ", root()).value(), DeliverOutcome::EmptyBody);
  EXPECT_EQ(send("ghost", "n", "hi", root()).value(), DeliverOutcome::UnknownTarget);
  EXPECT_EQ(send("../agent-1", "n", "hi", root()).value(), DeliverOutcome::UnknownTarget);
  EXPECT_EQ(queue_deferred("ghost", "n", "hi", root()).value(), DeliverOutcome::UnknownTarget);
  EXPECT_EQ(queue_deferred("agent-1", "n", "  ", root()).value(), DeliverOutcome::EmptyBody);
  EXPECT_TRUE(drain("agent-1").empty());
  EXPECT_FALSE(fs::exists(perch("ghost")));
}

TEST_F(Channel, ReadyPerchWithoutInfoIsAccepted) {
  fs::create_directories(perch("agent-2"));
  write_file(perch("agent-2") / "ready", "");
  EXPECT_TRUE(is_ready("agent-2", root()));
  EXPECT_FALSE(has_perch("agent-2", root()));
  EXPECT_EQ(send("agent-2", "n", "hi", root()).value(), DeliverOutcome::Queued);
}

TEST_F(Channel, DeferredRowsWaitForAFullDrain) {
  make_perch("agent-1");
  EXPECT_EQ(queue_deferred("agent-1", "qiv-shells", " ctx ", root()).value(), DeliverOutcome::Queued);
  EXPECT_TRUE(spool::drain_non_deferred_at(perch("agent-1")).value().empty());
  auto all = drain("agent-1");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].from, "qiv-shells");
  EXPECT_EQ(all[0].body, "ctx");
}

TEST_F(Channel, FailedSpoolAppendIsAnErrorNotQueued) {
  make_perch("agent-1");
  fs::create_directories(perch("agent-1") / "spool.db");  // a directory where the database belongs
  auto out = send("agent-1", "n", "hi", root());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("spool append failed: ")) << out.error().message;
  EXPECT_FALSE(queue_deferred("agent-1", "n", "hi", root()));
}

TEST_F(Channel, DeadListenerRowIsPrunedAndTheMessageSpooled) {
  make_perch("agent-1");
  // A row left by a process that is gone, pointing at a port nobody listens on.
  auto closed = tcp::listen_loopback(1);
  ASSERT_TRUE(closed);
  std::string addr = tcp::local_address(closed->get()).value();
  closed->reset();
  ASSERT_TRUE(liveregistry::register_agent_with_pid("agent-1", addr, 0x3fffffff, root()));
  EXPECT_EQ(send("agent-1", "n", "hi", root()).value(), DeliverOutcome::Queued);
  EXPECT_FALSE(liveregistry::agent_row("agent-1", root()));
  EXPECT_EQ(drain("agent-1").size(), 1u);
}

// A long frame is read whole however its bytes are cut on the way: its head in pieces,
// cut where the body starts, or a piece long after it; with its trailer's message id or
// without a trailer. A long body that is no UTF-8, or a head whose from runs past the
// frame, is no message. A listener that renders the body as it comes has the text the
// whole body gives, however its line breaks, controls and characters were cut.
TEST_F(Channel, ALongFrameIsReadWholeWhereverItsBytesAreCut) {
  make_perch("agent-1");
  auto l = listen("agent-1", 200);
  std::string body = std::string(100'000, 'b') + "\u00e9" + std::string(50'000, 'c');
  const std::string from = "north@0123";
  const size_t head = 8 + from.size();
  // A CR LF, a C1 control and a character across the cuts below.
  body.replace(70'000 - head - 1, 2, "\r\n");
  body.replace(120'000, 2, "\xc2\x85");
  const std::string id = new_msg_id();
  const std::string framed = frame_bytes(from, body);
  struct Case {
    std::string bytes;
    std::vector<size_t> cuts;
    bool whole;
  };
  std::string bad = framed;
  bad[head + 90'000] = '\xff';
  std::string overrun = framed;
  overrun[4] = '\x7f';  // a from-length of about 2 GiB
  std::string cut_short = framed;
  cut_short.back() = '\xc3';  // a character's first byte, and the body's end
  const std::vector<Case> cases{
      {framed + ACK_REQUEST_ID + id, {70'000, head + 100'001, head + 120'001}, true},
      {cut_short + ACK_REQUEST_ID + id, {head + 10, 70'000}, false},
      {framed + ACK_REQUEST_ID + id, {}, true},
      {framed + ACK_REQUEST_ID + id, {1, 6, head - 1}, true},
      {framed + ACK_REQUEST_ID + id, {head, head + 1, 70'000}, true},
      {framed + ACK_REQUEST_ID + id, {3, framed.size() - 5, framed.size() + 3}, true},
      {framed, {head + 10}, true},
      {bad + ACK_REQUEST_ID + id, {head + 1}, false},
      {overrun + ACK_REQUEST_ID + id, {}, false},
  };
  for (size_t k = 0; k < 2 * cases.size(); ++k) {
    const auto& c = cases[k % cases.size()];
    l.render_ahead = k >= cases.size();
    auto conn = tcp::connect(*tcp::parse_addr(l.address()), std::chrono::seconds(2));
    ASSERT_TRUE(conn);
    std::atomic<bool> written{false};
    std::thread writer([&] {
      size_t at = 0;
      for (size_t cut : c.cuts) {
        ASSERT_TRUE(tcp::write_all(conn->get(), c.bytes.data() + at, cut - at, tcp::Clock::now() + std::chrono::seconds(2)));
        at = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(tcp::write_all(conn->get(), c.bytes.data() + at, c.bytes.size() - at,
                                 tcp::Clock::now() + std::chrono::seconds(2)));
      if (!c.bytes.ends_with(id)) ::shutdown(conn->get(), SHUT_WR);  // no trailer: the end says so
      written = true;
    });
    std::optional<Incoming> got;
    // Until the frame came, or (one that is no message) the listener let its sender go.
    for (int i = 0; i < 20 && !got && !(!c.whole && written && l.pending() == 0); ++i) got = l.recv_poll();
    writer.join();
    if (!c.whole) {
      EXPECT_FALSE(got) << k;
      continue;
    }
    ASSERT_TRUE(got) << k;
    EXPECT_TRUE(got->frame == (MsgFrame{from, body})) << k;
    const bool trailer = c.bytes.ends_with(id);
    EXPECT_EQ(got->wants_ack(), trailer) << k;
    EXPECT_EQ(got->msg_id(), trailer ? msg_id_text(id) : "") << k;
    // Rendered as it came at least when its head came whole in a first read's worth.
    const bool apart = !c.cuts.empty() && c.cuts[0] >= head && c.cuts[0] <= 65536;
    auto rendered = got->take_rendered();
    EXPECT_EQ(rendered.has_value(), l.render_ahead && (apart || rendered)) << k;
    if (rendered) EXPECT_EQ(*rendered, render_delivery_text(from, body)) << k;
    EXPECT_TRUE(got->ack());
  }
}

TEST_F(Channel, SilentPeerDoesNotFreezeTheListener) {
  make_perch("agent-1");
  auto l = listen("agent-1", 2000);
  auto addr = tcp::parse_addr(l.address());
  ASSERT_TRUE(addr);
  // Connects, says nothing, stays connected.
  auto silent = tcp::connect(*addr, std::chrono::seconds(2));
  ASSERT_TRUE(silent);
  EXPECT_FALSE(l.recv_poll());  // gives the silent peer up after its frame bound
  auto sent = send_live_async("agent-1", "north", "after");
  auto f = l.recv_poll();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame.body, "after");
  f->ack();
  EXPECT_TRUE(sent.get());
}

TEST_F(Channel, DroppingAnOlderListenerKeepsTheNewerRow) {
  make_perch("agent-1");
  auto older = std::make_unique<MsgListener>(listen("agent-1"));
  auto newer = listen("agent-1");
  older.reset();
  auto row = liveregistry::agent_row("agent-1", root());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, newer.address());
}

TEST_F(Channel, DroppingRemovesItsRowUnlessKept) {
  make_perch("agent-1");
  { auto l = listen("agent-1"); }
  EXPECT_FALSE(liveregistry::agent_row("agent-1", root()));
  {
    auto l = listen("agent-1");
    l.keep_registration = true;
  }
  EXPECT_TRUE(liveregistry::agent_row("agent-1", root()));
}

TEST_F(Channel, BindFailsWhenTheRegistryCannotBeOpened) {
  // A registry that is no database is kept aside and replaced; one that cannot be
  // opened at all (a directory in its place) fails the bind.
  fs::create_directories(root() / ".registry");
  auto l = MsgListener::bind_in("agent-1", root(), std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with("Failed to register address: ")) << l.error();
}

TEST_F(Channel, BindRefusesIdsThatAreNotEndpointIds) {
  auto l = MsgListener::bind_in("../agent-1", root(), std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with("invalid endpoint id ../agent-1: ")) << l.error();
  EXPECT_FALSE(fs::exists(root() / ".registry"));
}

// What a hand-off's `done` was told, waited for from the test's thread.
struct Told {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> got;  // tag, acknowledged
  HandoffPipe::Done as(std::string tag) {
    return [this, tag](bool acked) {
      std::lock_guard l(mu);
      got.emplace_back(tag, acked);
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// One thread hands off three messages without waiting for any answer: all three reach
// the listener before it acknowledges one, each on a connection of its own, with its id;
// each `done` hears its own answer as it comes, and the connections carry the next ones.
TEST_F(Channel, HandOffsInFlightAtOnceAreEachToldTheirAnswerAsItComes) {
  make_perch("agent-1");
  auto l = listen("agent-1", 200);
  auto pipe = HandoffPipe::start();
  ASSERT_TRUE(pipe);
  Told told;
  const std::string ids[] = {new_msg_id(), new_msg_id(), new_msg_id()};
  for (int i = 0; i < 3; ++i) pipe->send(root(), "agent-1", "north", fmt::format("m{}", i), ids[i], told.as(ids[i]));
  std::vector<Incoming> held;
  for (int i = 0; i < 50 && held.size() < 3; ++i) {
    if (auto f = l.recv_poll()) held.push_back(std::move(*f));
    for (auto& more : l.take_ready()) held.push_back(std::move(more));
  }
  ASSERT_EQ(held.size(), 3u);
  EXPECT_TRUE(told.got.empty());
  std::set<std::string> bodies, seen_ids;
  for (auto& in : held) {
    bodies.insert(in.frame.body);
    seen_ids.insert(in.msg_id());
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(seen_ids, (std::set<std::string>{msg_id_text(ids[0]), msg_id_text(ids[1]), msg_id_text(ids[2])}));
  // Answered last first: each is told as its answer comes.
  ASSERT_TRUE(held[2].ack());
  ASSERT_TRUE(told.wait_for(1));
  EXPECT_TRUE(told.got[0].second);
  EXPECT_EQ(msg_id_text(told.got[0].first), held[2].msg_id());
  ASSERT_TRUE(held[1].ack());
  ASSERT_TRUE(held[0].ack());
  ASSERT_TRUE(told.wait_for(3));
  for (const auto& [id, acked] : told.got) EXPECT_TRUE(acked);
  // The next two go on connections kept from these.
  pipe->send(root(), "agent-1", "north", "m3", new_msg_id(), told.as("m3"));
  pipe->send(root(), "agent-1", "north", "m4", new_msg_id(), told.as("m4"));
  std::set<std::string> later;
  for (int i = 0; i < 50 && later.size() < 2; ++i)
    if (auto f = l.recv_poll()) {
      later.insert(f->frame.body);
      EXPECT_TRUE(f->ack());
    }
  EXPECT_EQ(later, (std::set<std::string>{"m3", "m4"}));
  ASSERT_TRUE(told.wait_for(5));
  EXPECT_TRUE(drain("agent-1").empty());
}

// A listener that answers each frame as soon as it has it, from several callers at once:
// an answer may come while its caller is still on its way back from writing the frame,
// or the moment a kept connection carries the next one; every hand-off is told true,
// none waits for ACK_TIMEOUT for an answer that came, and each reached the listener once.
TEST_F(Channel, HandOffsAnsweredAtOnceAreEachToldTrue) {
  make_perch("agent-1");
  auto l = listen("agent-1", 1);
  auto pipe = HandoffPipe::start();
  ASSERT_TRUE(pipe);
  std::atomic<bool> stop{false};
  std::multiset<std::string> bodies;
  std::thread answerer([&] {
    while (!stop.load()) {
      std::vector<Incoming> got = l.take_ready();
      if (auto f = l.recv_poll()) got.push_back(std::move(*f));
      for (auto& in : got) {
        bodies.insert(in.frame.body);
        EXPECT_TRUE(in.ack());
      }
    }
  });
  constexpr int kCallers = 4, kEach = 250;
  std::atomic<int> acked{0}, refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::promise<bool> told;
        auto answer = told.get_future();
        pipe->send(root(), "agent-1", "north", fmt::format("m{}-{}", t, i), new_msg_id(),
                   [&told](bool ok) { told.set_value(ok); });
        (answer.get() ? acked : refused).fetch_add(1);
      }
    });
  for (auto& c : callers) c.join();
  stop.store(true);
  answerer.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(acked.load(), kCallers * kEach);
  ASSERT_EQ(bodies.size(), size_t(kCallers * kEach));
  for (const auto& b : bodies) EXPECT_EQ(bodies.count(b), 1u) << b;
  EXPECT_TRUE(drain("agent-1").empty());
}

// Told false: with no listener (on the calling thread, before send returns), for a
// frame given back unanswered, and for one still waiting when the pipe ends (its
// connection closed first, so the listener sees the sender gone).
TEST_F(Channel, AHandOffNobodyAcknowledgesIsToldFalse) {
  make_perch("agent-1");
  auto pipe = HandoffPipe::start();
  ASSERT_TRUE(pipe);
  Told told;
  pipe->send(root(), "agent-1", "north", "nobody", new_msg_id(), told.as("away"));
  ASSERT_EQ(told.got.size(), 1u);
  EXPECT_EQ(told.got[0], std::pair(std::string("away"), false));
  auto l = listen("agent-1", 200);
  pipe->send(root(), "agent-1", "north", "refused", new_msg_id(), told.as("given back"));
  pipe->send(root(), "agent-1", "north", "left", new_msg_id(), told.as("ended"));
  std::vector<Incoming> held;
  for (int i = 0; i < 50 && held.size() < 2; ++i) {
    if (auto f = l.recv_poll()) held.push_back(std::move(*f));
    for (auto& more : l.take_ready()) held.push_back(std::move(more));
  }
  ASSERT_EQ(held.size(), 2u);
  auto& refused = held[0].frame.body == "refused" ? held[0] : held[1];
  auto& left = held[0].frame.body == "refused" ? held[1] : held[0];
  refused.give_back(perch("agent-1"));
  ASSERT_TRUE(told.wait_for(2));
  EXPECT_EQ(told.got[1], std::pair(std::string("given back"), false));
  EXPECT_TRUE(left.sender_waiting());
  pipe.reset();
  ASSERT_TRUE(told.wait_for(3));
  EXPECT_EQ(told.got[2], std::pair(std::string("ended"), false));
  EXPECT_FALSE(left.sender_waiting());
  EXPECT_TRUE(drain("agent-1").empty());  // the pipe never spools: its caller does
}

// A kept connection that its listener closed while idle carries no answer: the frame goes
// once more on a fresh connection, and that one's answer is the hand-off's.
TEST_F(Channel, AHandOffOnAKeptConnectionTheListenerLetGoGoesAgainOnAFreshOne) {
  make_perch("agent-1");
  auto server = tcp::listen_loopback(4);
  ASSERT_TRUE(server);
  auto address = tcp::local_address(server->get());
  ASSERT_TRUE(address);
  ASSERT_TRUE(liveregistry::register_agent("agent-1", *address, root()));
  auto pipe = HandoffPipe::start();
  ASSERT_TRUE(pipe);
  Told told;
  // Reads one whole frame with its id trailer off a connection.
  auto read_frame = [](int fd, const std::string& body) {
    std::string want = frame_with_id("north", body, std::string(MSG_ID_LEN, 'i'));
    std::string got(want.size(), '\0');
    EXPECT_TRUE(tcp::read_exact(fd, got.data(), got.size(), tcp::Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(got, want);
  };
  const char ack = ACK;
  pipe->send(root(), "agent-1", "north", "one", std::string(MSG_ID_LEN, 'i'), told.as("one"));
  auto first = tcp::accept(server->get());
  ASSERT_TRUE(first);
  read_frame(first->get(), "one");
  ASSERT_TRUE(tcp::write_all(first->get(), &ack, 1, tcp::Clock::now() + std::chrono::seconds(2)));
  ASSERT_TRUE(told.wait_for(1));
  first->reset();  // let go while idle
  pipe->send(root(), "agent-1", "north", "two", std::string(MSG_ID_LEN, 'i'), told.as("two"));
  auto second = tcp::accept(server->get());
  ASSERT_TRUE(second);
  read_frame(second->get(), "two");
  EXPECT_EQ(told.got.size(), 1u);
  ASSERT_TRUE(tcp::write_all(second->get(), &ack, 1, tcp::Clock::now() + std::chrono::seconds(2)));
  ASSERT_TRUE(told.wait_for(2));
  EXPECT_EQ(told.got[1], std::pair(std::string("two"), true));
}

// The listener a hand-off goes to is the one the registry names now, though the pipe
// keeps what it found last and a connection to it: one registered again on another port
// has the next message, and none goes on the connection kept to the old one; one gone
// without a word (its sockets closed, its row left) tells the next hand-off false at
// once, for its caller to spool.
TEST_F(Channel, AListenerThatMovedOrWentSinceTheLastHandOffIsFoundAtTheNext) {
  const char ack = ACK;
  const std::string id(MSG_ID_LEN, 'i');
  auto deadline = [] { return tcp::Clock::now() + std::chrono::seconds(5); };
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "gone");
    const std::string agent = moved ? "agent-1" : "agent-2";
    make_perch(agent);
    auto first = tcp::listen_loopback(4);
    ASSERT_TRUE(first);
    ASSERT_TRUE(liveregistry::register_agent(agent, *tcp::local_address(first->get()), root()));
    auto pipe = HandoffPipe::start();
    ASSERT_TRUE(pipe);
    Told told;
    pipe->send(root(), agent, "north", "one", id, told.as("one"));
    auto kept = tcp::accept(first->get());
    ASSERT_TRUE(kept);
    std::string frame(frame_with_id("north", "one", id).size(), '\0');
    ASSERT_TRUE(tcp::read_exact(kept->get(), frame.data(), frame.size(), deadline()));
    ASSERT_TRUE(tcp::write_all(kept->get(), &ack, 1, deadline()));
    ASSERT_TRUE(told.wait_for(1));
    Fd second;
    if (moved) {
      auto listening = tcp::listen_loopback(4);
      ASSERT_TRUE(listening);
      second = std::move(*listening);
      ASSERT_TRUE(liveregistry::register_agent(agent, *tcp::local_address(second.get()), root()));
    } else {
      kept->reset();
      first->reset();
    }
    pipe->send(root(), agent, "north", "two", id, told.as("two"));
    if (moved) {
      pollfd dialled{second.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&dialled, 1, 5000), 1) << "nobody dialled the listener's new port";
      auto conn = tcp::accept(second.get());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(tcp::read_exact(conn->get(), frame.data(), frame.size(), deadline()));
      EXPECT_EQ(frame, frame_with_id("north", "two", id));
      ASSERT_TRUE(tcp::write_all(conn->get(), &ack, 1, deadline()));
      char stray = 0;
      EXPECT_FALSE(tcp::read_exact(kept->get(), &stray, 1, tcp::Clock::now() + std::chrono::milliseconds(100)))
          << "the message went to the listener that moved away";
    }
    ASSERT_TRUE(told.wait_for(2));
    EXPECT_EQ(told.got[1], std::pair(std::string("two"), moved));
  }
}

TEST(Render, EnvelopesPassThroughAndOtherBodiesAreWrapped) {
  auto [same, passed] = render_delivery("x", "<EVENT type=\"notify\" from=\"a\">b</EVENT>");
  EXPECT_TRUE(passed);
  EXPECT_EQ(same, "<EVENT type=\"notify\" from=\"a\">b</EVENT>");
  auto [wrapped, p2] = render_delivery("a&b", "<EVENT-PART seq=\"1/1\">x</EVENT-PART>");
  EXPECT_FALSE(p2);
  EXPECT_EQ(wrapped,
            "<EVENT type=\"msg\" from=\"a&amp;b\">&lt;EVENT-PART seq=&quot;1/1&quot;&gt;x&lt;/EVENT-PART&gt;</EVENT>");
  EXPECT_EQ(render_delivery_text("n", "one\ntwo"), "<EVENT type=\"msg\" from=\"n\">one<br>two</EVENT>");
}

TEST(Render, DeliveryLinesSplitAbove400Bytes) {
  std::string head = "<EVENT type=\"msg\" from=\"n\">";
  std::string tail = "</EVENT>";
  std::string fits(400 - head.size() - tail.size(), 'a');
  auto one = delivery_lines("n", fits);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 400u);
  auto two = delivery_lines("n", fits + "a");
  ASSERT_EQ(two.size(), 2u);
  for (const auto& line : two) {
    EXPECT_TRUE(line.starts_with("<EVENT-PART seq=\"")) << line;
    EXPECT_LE(line.size(), 400u);
  }
}

}  // namespace
}  // namespace qiv::msg
