#include "daemon/net/net_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "daemon/net/net_host_state.h"
#include "net_host_fixture.h"
#include "testutil.h"

// The network host's connection to itself (dial_loopback) and the stream table it shares
// with every connection: lingering, slow readers, first lines, arrivals, subscriptions.

namespace qiv::nethost {
namespace {

using namespace std::chrono_literals;

TEST(NetHostLoopback, DialIsOneSilentRowAndItsStreamsReachTheFarEnd) {
  auto h = start_host(token_gate("seed-1"));
  ASSERT_TRUE(h);
  Subscriber presence;
  h->subscribe_presence(presence.conn, 0);
  auto l1 = h->dial_loopback();
  auto l2 = h->dial_loopback();
  EXPECT_EQ(l1.conn_id, l2.conn_id);
  EXPECT_EQ(l1.remote_id_hex, h->node_id());
  EXPECT_EQ(h->conn_count(), 1u);
  EXPECT_TRUE(h->conn_info(l1.conn_id).is_null());
  EXPECT_TRUE(presence.quiet());

  auto near = h->open_stream(l1.conn_id);
  ASSERT_TRUE(near);
  uint64_t far = *near - 1;
  Subscriber far_sub, near_sub;
  ASSERT_TRUE(h->subscribe_stream(far, far_sub.conn, 0));
  ASSERT_TRUE(h->subscribe_stream(*near, near_sub.conn, 0));
  ASSERT_TRUE(h->send(*near, "hello", true));
  auto data = payload<msg::NetStreamData>(far_sub.next(), "net-stream-data");
  EXPECT_EQ(data.stream_id, far);
  EXPECT_EQ(data.seq, 0u);
  EXPECT_EQ(chunk_bytes(data), "hello");
  EXPECT_EQ(payload<msg::NetStreamEof>(far_sub.next(), "net-stream-eof").next_seq, 1u);

  ASSERT_TRUE(h->send(far, "world", true));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(near_sub.next(), "net-stream-data")), "world");
  EXPECT_EQ(payload<msg::NetStreamEof>(near_sub.next(), "net-stream-eof").next_seq, 1u);

  auto listed = h->list_streams();
  ASSERT_EQ(listed.size(), 2u);
  for (auto& s : listed) {
    EXPECT_EQ(s.conn_id, l1.conn_id);
    EXPECT_EQ(s.initiated_locally, s.stream_id == *near);
    EXPECT_TRUE(s.finished);
  }
}

// A finished stream that was read and has no subscriber any more is dropped with its
// data once it lingered; a subscribed one, and one still open, stay listed.
TEST(NetHostLoopback, FinishedUnwatchedStreamsAreDroppedAfterTheLinger) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  h->set_stream_linger(200ms);
  auto conn = h->dial_loopback().conn_id;
  auto listed = [&](uint64_t id) {
    for (auto& s : h->list_streams())
      if (s.stream_id == id) return true;
    return false;
  };
  auto near = h->open_stream(conn);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  auto kept_near = h->open_stream(conn);
  ASSERT_TRUE(kept_near);
  const uint64_t kept_far = *kept_near - 1;
  {
    Subscriber reader;
    ASSERT_TRUE(h->subscribe_stream(far, reader.conn, 0));
    ASSERT_TRUE(h->send(*near, "done", true));
    EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(reader.next(), "net-stream-data")), "done");
    EXPECT_EQ(payload<msg::NetStreamEof>(reader.next(), "net-stream-eof").next_seq, 1u);
    h->unsubscribe_stream(far, reader.conn);
  }
  Subscriber watcher;
  ASSERT_TRUE(h->subscribe_stream(kept_far, watcher.conn, 0));
  ASSERT_TRUE(h->send(*kept_near, "still watched", true));
  EXPECT_EQ(payload<msg::NetStreamData>(watcher.next(), "net-stream-data").seq, 0u);
  EXPECT_TRUE(eventually([&] { return !listed(far); }));
  EXPECT_TRUE(listed(kept_far));
  EXPECT_TRUE(listed(*near));  // its own direction was never ended by the far end
  auto gone = h->subscribe_stream(far, watcher.conn, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no such stream " + std::to_string(far));
}

// The subscriber's next frame of `kind`, past the others.
std::optional<frame::Envelope> next_of(Subscriber& s, std::string_view kind) {
  for (;;) {
    auto env = s.next();
    if (!env || env->kind == kind) return env;
  }
}

// A stream its subscriber let go of for good goes as soon as it has ended both ways,
// however long the linger: at once when it already had, else when its end comes. A
// release by a connection that does not hold the subscription changes nothing.
TEST(NetHostLoopback, AReleasedStreamGoesOnceItHasEndedBothWays) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  auto conn = h->dial_loopback().conn_id;
  auto listed = [&](uint64_t id) {
    for (auto& s : h->list_streams())
      if (s.stream_id == id) return true;
    return false;
  };
  // Ended both ways, then released: gone with the release.
  auto near = h->open_stream(conn);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  Subscriber sender, server, stranger;
  ASSERT_TRUE(h->subscribe_stream(*near, sender.conn, 0));
  ASSERT_TRUE(h->subscribe_stream(far, server.conn, 0));
  ASSERT_TRUE(h->send(*near, "ask", true));
  EXPECT_EQ(payload<msg::NetStreamEof>(next_of(server, "net-stream-eof"), "net-stream-eof").next_seq, 1u);
  ASSERT_TRUE(h->send(far, "answer", true));
  EXPECT_EQ(payload<msg::NetStreamEof>(next_of(sender, "net-stream-eof"), "net-stream-eof").next_seq, 1u);
  h->release_stream(*near, stranger.conn);
  EXPECT_TRUE(listed(*near));
  h->release_stream(*near, sender.conn);
  EXPECT_FALSE(listed(*near));
  h->release_stream(far, server.conn);
  EXPECT_FALSE(listed(far));

  // Released before the far end finished: it goes once that end comes.
  auto near2 = h->open_stream(conn);
  ASSERT_TRUE(near2);
  const uint64_t far2 = *near2 - 1;
  Subscriber sender2;
  ASSERT_TRUE(h->subscribe_stream(*near2, sender2.conn, 0));
  ASSERT_TRUE(h->send(*near2, "ask", true));
  ASSERT_TRUE(h->send(far2, "answer", false));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(next_of(sender2, "net-stream-data"), "net-stream-data")), "answer");
  h->release_stream(*near2, sender2.conn);
  EXPECT_TRUE(listed(*near2));
  ASSERT_TRUE(h->send(far2, "", true));
  EXPECT_TRUE(eventually([&] { return !listed(*near2); }));
  EXPECT_TRUE(sender2.quiet());  // nothing more of it came to the connection that let go
}

// A subscriber whose reading end nobody reads until the test does: writes to it block
// once the socket is full.
struct NotReading {
  Fd unread;
  std::shared_ptr<broker::ConnWriter> writer;
  static std::optional<NotReading> make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    auto [recv, send] = transport::LocalStream(Fd(fds[0])).split();
    (void)recv;
    return NotReading{Fd(fds[1]), std::make_shared<broker::ConnWriter>(std::move(send))};
  }
};

// A loopback stream whose opener's end a NotReading reader takes raw; `far` is the
// served end, which a local service writes.
struct RawLoopback {
  std::shared_ptr<NetHost> host;
  uint64_t near = 0, far = 0;
  NotReading reader;
  static std::optional<RawLoopback> make() {
    auto h = start_host(nullptr);
    if (!h) return std::nullopt;
    auto near = h->open_stream(h->dial_loopback().conn_id);
    auto reader = NotReading::make();
    if (!near || !reader || !h->subscribe_stream_raw(*near, reader->writer, 0)) return std::nullopt;
    return RawLoopback{h, *near, *near - 1, std::move(*reader)};
  }
};

// What a local service writes on its loopback stream reaches the opener's reader on the
// writer's own thread. An opener that stops reading holds that thread no longer than
// the bound: its connection is cut (it reads the end, never half a frame) and the
// writes go on.
TEST(NetHostLoopback, AServedWriteToAnOpenerThatStoppedReadingEndsItsConnection) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  h->set_op_bound(300ms);
  auto near = h->open_stream(h->dial_loopback().conn_id);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  auto stuck = NotReading::make();
  ASSERT_TRUE(stuck);
  Fd& unread = stuck->unread;
  ASSERT_TRUE(h->subscribe_stream(*near, stuck->writer, 0));
  std::string block(1 << 20, 'z');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h->send(far, block, false));
  // The reader's end drains what was written and then reads the end of the stream.
  size_t got = 0;
  for (;;) {
    pollfd p{unread.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1);
    char buf[65536];
    ssize_t n = ::read(unread.get(), buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got += size_t(n);
  }
  EXPECT_LT(got, 4 * block.size());
  // The stream and the host go on: a new reader gets what comes next, then the end.
  Subscriber later;
  ASSERT_TRUE(h->subscribe_stream(*near, later.conn, 0));
  ASSERT_TRUE(h->send(far, "more", true));
  std::string last;
  for (;;) {
    auto env = later.next();
    ASSERT_TRUE(env);
    if (env->kind == "net-stream-eof") break;
    last = chunk_bytes(payload<msg::NetStreamData>(env, "net-stream-data"));
  }
  EXPECT_EQ(last, "more");
}

// Reads exactly `n` bytes from `fd`, or fewer when it ends first.
std::string read_bytes(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) break;
    char buf[65536];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

// A served write whose parts are borrowed reaches a raw reader as one frame of those
// bytes, and the stream keeps them for a later reader's replay after the writer let go
// of its buffers.
TEST(NetHostLoopback, ASharedWriteReachesItsReaderWholeAndReplaysWhole) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  auto near = h->open_stream(h->dial_loopback().conn_id);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  auto first = NotReading::make();
  ASSERT_TRUE(first);
  ASSERT_TRUE(h->subscribe_stream_raw(*near, first->writer, 0));
  std::string want;
  {
    auto chunk = std::make_shared<const std::string>(std::string(5000, 'c') + "tail");
    broker::SharedBytes bytes;
    bytes.append("head:");
    bytes.append_shared(chunk, *chunk);
    bytes.append(":end");
    want = "head:" + *chunk + ":end";
    ASSERT_TRUE(h->send_shared(far, std::move(bytes), false));
  }
  const std::string frame = msg::raw_frame_head(msg::kRawFrameMark, *near, 0, want.size()) + want;
  EXPECT_EQ(read_bytes(first->unread.get(), frame.size()), frame);
  auto second = NotReading::make();
  ASSERT_TRUE(second);
  ASSERT_TRUE(h->subscribe_stream_raw(*near, second->writer, 0));
  EXPECT_EQ(read_bytes(second->unread.get(), frame.size()), frame);
}

// A terminal's batch that fell behind reaches it as one frame up to SHARED_SEND_MAX,
// tried or sent (a quarter of that was four frames and four wake-ups); a larger one
// still goes in pieces the pipe's reader takes. A stream of another node keeps the
// default bound.
TEST(NetHostLoopback, ASharedBatchUpToTheSharedBoundGoesAsOneFrame) {
  auto l = RawLoopback::make();
  ASSERT_TRUE(l);
  const auto& h = l->host;
  const uint64_t far = l->far;
  EXPECT_EQ(h->shared_send_max(far), SHARED_SEND_MAX);
  EXPECT_EQ(h->shared_send_max(far + 1000), broker::kSharedSendDefault);
  NotReading* reader = &l->reader;
  reader->writer->widen_send_buffer();  // as the broker does for a raw subscriber
  const auto chunk = std::make_shared<const std::string>(std::string(300'000, 'b'));
  auto batch = [&](int chunks) {
    broker::SharedBytes b;
    for (int i = 0; i < chunks; ++i) {
      b.append("head:");
      b.append_shared(chunk, *chunk);
    }
    return b;
  };
  auto frame_of = [&](uint64_t seq, std::string_view body) {
    return msg::raw_frame_head(msg::kRawFrameMark, l->near, seq, body.size()) + std::string(body);
  };
  std::string three;
  for (int i = 0; i < 3; ++i) three += "head:" + *chunk;
  broker::SharedBytes tried = batch(3);
  ASSERT_TRUE(h->try_send_shared(far, tried));
  ASSERT_TRUE(h->send_shared(far, batch(3), false));
  EXPECT_EQ(read_bytes(reader->unread.get(), 2 * frame_of(0, three).size()), frame_of(0, three) + frame_of(1, three));
  // Past the bound: in pieces of what the pipe's reader takes, in order.
  std::string four = three + "head:" + *chunk;
  ASSERT_TRUE(h->send_shared(far, batch(4), false));
  std::string want;
  uint64_t seq = 2;
  for (size_t at = 0; at < four.size(); at += PIPE_READ_MAX) want += frame_of(seq++, std::string_view(four).substr(at, PIPE_READ_MAX));
  EXPECT_EQ(read_bytes(reader->unread.get(), want.size()), want);
}

// A send that must not wait goes whole at once or not at all: to an opener that stops
// reading, tries go through until its socket is full, then fail WouldBlock with the
// bytes left to the caller; the reader gets exactly the frames that went, in order, and
// once it has read them the next try goes again.
TEST(NetHostLoopback, ASendThatMustNotWaitGoesWholeOrNotAtAll) {
  auto l = RawLoopback::make();
  ASSERT_TRUE(l);
  const auto& h = l->host;
  const uint64_t far = l->far;
  NotReading* reader = &l->reader;
  const auto chunk = std::make_shared<const std::string>(std::string(60'000, 'q'));
  auto piece = [&] {
    broker::SharedBytes b;
    b.append("head:");
    b.append_shared(chunk, *chunk);
    return b;
  };
  uint64_t went = 0;
  for (;; ++went) {
    ASSERT_LT(went, 4096u) << "the socket never filled";
    broker::SharedBytes b = piece();
    auto r = h->try_send_shared(far, b);
    if (!r) {
      ASSERT_EQ(r.error().kind, IoKind::WouldBlock) << r.error().message;
      EXPECT_EQ(b.size(), 5 + chunk->size());  // still the caller's
      break;
    }
  }
  ASSERT_GT(went, 0u);
  const std::string body = "head:" + *chunk;
  for (uint64_t seq = 0; seq < went; ++seq) {
    const std::string frame = msg::raw_frame_head(msg::kRawFrameMark, l->near, seq, body.size()) + body;
    ASSERT_EQ(read_bytes(reader->unread.get(), frame.size()), frame) << "frame " << seq;
  }
  pollfd p{reader->unread.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "more than the frames that went";
  broker::SharedBytes again = piece();
  ASSERT_TRUE(h->try_send_shared(far, again));
  const std::string frame = msg::raw_frame_head(msg::kRawFrameMark, l->near, went, body.size()) + body;
  EXPECT_EQ(read_bytes(reader->unread.get(), frame.size()), frame);
  // A stream the host does not hold is no stream to wait for.
  broker::SharedBytes nowhere = piece();
  auto gone = h->try_send_shared(far + 1000, nowhere);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().kind, IoKind::WouldBlock);
}

// The opener's writes go straight into the served end too: a send that must not wait
// reaches the served end's reader whole (before, the opener's direction always went
// through the pipe and its reader thread, so such a send could never go), and an
// unread served end hears of its first bytes as the dispatcher must.
TEST(NetHostLoopback, AnOpenersWriteReachesTheServedEndOnTheWritersThread) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  auto near = h->open_stream(h->dial_loopback().conn_id);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  const uint64_t seen = h->wait_arrival(0, 0ms);
  broker::SharedBytes first;
  first.append("{\"target\":1}\n");
  ASSERT_TRUE(h->try_send_shared(*near, first));
  EXPECT_TRUE(eventually([&] { return h->wait_arrival(seen, 0ms) != seen; }));
  auto reader = NotReading::make();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(h->subscribe_stream_raw(far, reader->writer, 0));
  const std::string line = "{\"target\":1}\n";
  const std::string want = msg::raw_frame_head(msg::kRawFrameMark, far, 0, line.size()) + line;
  EXPECT_EQ(read_bytes(reader->unread.get(), want.size()), want);
  broker::SharedBytes key;
  key.append("k");
  ASSERT_TRUE(h->try_send_shared(*near, key));
  const std::string want_key = msg::raw_frame_head(msg::kRawFrameMark, far, 1, 1) + "k";
  EXPECT_EQ(read_bytes(reader->unread.get(), want_key.size()), want_key);
  ASSERT_TRUE(h->send(*near, "", true));
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : h->list_streams())
      if (s.stream_id == far) return s.finished;
    return false;
  }));
}

// An offer of the opener's writes (an attach server taking keys in this process): made
// only while nothing unread is on the way; what it takes never becomes the stream's
// data; what it leaves does, as the next chunk, and ends the offer, so nothing taken
// later overtakes it; an ended offer takes nothing more.
TEST(NetHostLoopback, AnOfferTakesTheOpenersWritesOnlyWhileNothingIsUnread) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  auto near = h->open_stream(h->dial_loopback().conn_id);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  Subscriber far_sub;
  ASSERT_TRUE(h->subscribe_stream(far, far_sub.conn, 0));
  std::vector<std::string> taken;
  auto take = [&](std::string_view b) {
    if (!b.starts_with("key")) return false;
    taken.emplace_back(b);
    return true;
  };
  EXPECT_FALSE(h->offer_inline(*near, 0, take));  // the opener's own end is offered nothing
  ASSERT_TRUE(h->send(*near, "request\n", false));
  EXPECT_FALSE(h->offer_inline(far, 0, take));  // chunk 0 is on its way
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(far_sub.next(), "net-stream-data")), "request\n");
  ASSERT_TRUE(h->offer_inline(far, 1, take));
  ASSERT_TRUE(h->send(*near, "key-a", false));
  broker::SharedBytes shared;
  shared.append("key-b");
  EXPECT_FALSE(h->try_send_shared(*near, shared));  // an offer is made on the waiting way
  ASSERT_TRUE(h->send_shared(*near, std::move(shared), false));
  EXPECT_EQ(taken, (std::vector<std::string>{"key-a", "key-b"}));
  ASSERT_TRUE(h->send(*near, "resize", false));
  ASSERT_TRUE(h->send(*near, "key-c", false));
  auto one = payload<msg::NetStreamData>(far_sub.next(), "net-stream-data");
  EXPECT_EQ(one.seq, 1u);
  EXPECT_EQ(chunk_bytes(one), "resize");
  auto two = payload<msg::NetStreamData>(far_sub.next(), "net-stream-data");
  EXPECT_EQ(two.seq, 2u);
  EXPECT_EQ(chunk_bytes(two), "key-c");
  EXPECT_EQ(taken.size(), 2u);
  ASSERT_TRUE(h->offer_inline(far, 3, take));
  ASSERT_TRUE(h->send(*near, "key-d", false));
  EXPECT_EQ(taken.back(), "key-d");
  h->end_inline(far);
  ASSERT_TRUE(h->send(*near, "key-e", true));
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(far_sub.next(), "net-stream-data")), "key-e");
  EXPECT_EQ(payload<msg::NetStreamEof>(far_sub.next(), "net-stream-eof").next_seq, 4u);
  EXPECT_FALSE(h->offer_inline(far, 4, take));  // ended
}

// A served write waiting for an opener that does not read keeps its stream busy until
// the bound; the periodic sweep passes over that stream instead of waiting for it, so
// the dispatcher's look at unread streams, and sends on other streams, go on meanwhile.
TEST(NetHostLoopback, TheSweepDoesNotWaitForAStreamWhoseReaderIsSlow) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  h->set_op_bound(30s);
  const uint64_t conn = h->dial_loopback().conn_id;
  auto near = h->open_stream(conn);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  auto stuck = NotReading::make();
  ASSERT_TRUE(stuck);
  Fd& unread = stuck->unread;
  ASSERT_TRUE(h->subscribe_stream(*near, stuck->writer, 0));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(h->send(far, std::string(4 << 20, 'z'), false));
    written = true;
  });
  // The write has begun, and cannot have ended: the socket holds far less than it.
  pollfd p{unread.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  (void)h->list_unread_inbound();
  auto other = h->open_stream(conn);
  ASSERT_TRUE(other);
  Subscriber reader;
  ASSERT_TRUE(h->subscribe_stream(*other - 1, reader.conn, 0));
  ASSERT_TRUE(h->send(*other, "meanwhile", false));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(reader.next(), "net-stream-data")), "meanwhile");
  EXPECT_FALSE(written.load());
  // The reader catches up; the write completes.
  std::thread drain([&] {
    char buf[65536];
    while (::read(unread.get(), buf, sizeof buf) > 0) {
    }
  });
  writer.join();
  EXPECT_TRUE(written.load());
  stuck->writer->shut_down();
  ::shutdown(unread.get(), SHUT_RDWR);
  drain.join();
}

// The dispatcher takes a peer's first line from what the host holds: only once it is
// whole, only once, never for a stream opened here; the service's subscription after it
// still replays the stream from its first byte.
TEST(NetHostLoopback, TakeFirstLineOnlyWhenWholeAndOnlyOnce) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  auto conn = h->dial_loopback().conn_id;
  auto seq_of = [&](uint64_t id) {
    for (auto& s : h->list_streams())
      if (s.stream_id == id) return s.next_seq;
    return uint64_t{0};
  };
  auto near = h->open_stream(conn);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  EXPECT_FALSE(h->take_first_line(*near));  // opened here
  ASSERT_TRUE(h->send(*near, "{\"target\":", false));
  ASSERT_TRUE(eventually([&] { return seq_of(far) == 1; }));
  EXPECT_FALSE(h->take_first_line(far));  // not whole yet: nothing counted
  ASSERT_TRUE(h->send(*near, "1}\nrest\n", false));
  ASSERT_TRUE(eventually([&] { return seq_of(far) == 2; }));
  auto unread = [&](uint64_t id) {
    for (auto& s : h->list_unread_inbound())
      if (s.stream_id == id) return true;
    return false;
  };
  EXPECT_TRUE(unread(far));
  EXPECT_FALSE(unread(*near));  // opened here
  auto line = h->take_first_line(far);
  ASSERT_TRUE(line);
  EXPECT_FALSE(unread(far));  // read: left out, though still listed
  EXPECT_EQ(seq_of(far), 2u);
  EXPECT_EQ(*line, "{\"target\":1}");
  EXPECT_FALSE(h->take_first_line(far));  // taken once
  Subscriber service;
  ASSERT_TRUE(h->subscribe_stream(far, service.conn, 0));
  std::string all = chunk_bytes(payload<msg::NetStreamData>(service.next(), "net-stream-data"));
  all += chunk_bytes(payload<msg::NetStreamData>(service.next(), "net-stream-data"));
  EXPECT_EQ(all, "{\"target\":1}\nrest\n");

  // Ended without a line feed: the whole of it.
  auto ended = h->open_stream(conn);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(h->send(*ended, "{}", true));
  ASSERT_TRUE(eventually([&] {
    for (auto& s : h->list_streams())
      if (s.stream_id == *ended - 1) return s.finished;
    return false;
  }));
  auto whole = h->take_first_line(*ended - 1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "{}");
}

// The dispatcher sleeps until the host has news for it: every chunk and the end of an
// inbound stream nobody has read yet, and a wake.
TEST(NetHostLoopback, ArrivalWaitersHearOfEveryChunkAndTheEndOfAnUnreadStream) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  auto conn = h->dial_loopback().conn_id;
  uint64_t seen = h->wait_arrival(0, 0ms);
  // Waits are cut short while streams are listed: asked again until the count moves.
  auto moved = [&] {
    uint64_t now = seen;
    for (int i = 0; i < 30 && now == seen; ++i) now = h->wait_arrival(seen, 60s);
    const bool did = now != seen;
    seen = now;
    return did;
  };
  auto near = h->open_stream(conn);
  ASSERT_TRUE(near);
  ASSERT_TRUE(h->send(*near, "{\"target\":", false));
  EXPECT_TRUE(moved());  // its first chunk
  ASSERT_TRUE(h->send(*near, "1}\n", false));
  EXPECT_TRUE(moved());  // a later one, which makes its first line whole
  ASSERT_TRUE(h->send(*near, "", true));
  EXPECT_TRUE(moved());  // its end
  h->wake_arrival_waiters();
  EXPECT_TRUE(moved());
}

TEST(NetHostLoopback, SubscriptionsReplayReplaceAndGoLive) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  auto near = h->open_stream(h->dial_loopback().conn_id);
  ASSERT_TRUE(near);
  uint64_t far = *near - 1;
  // One send at a time, each read before the next, so each is one chunk.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(h->send(*near, std::to_string(i), false));
    ASSERT_TRUE(eventually([&] {
      for (auto& s : h->list_streams())
        if (s.stream_id == far) return s.next_seq == uint64_t(i + 1);
      return false;
    }));
  }

  Subscriber beyond;
  ASSERT_TRUE(h->subscribe_stream(far, beyond.conn, 9));
  EXPECT_TRUE(beyond.quiet());
  ASSERT_TRUE(h->send(*near, "5", false));
  auto live = payload<msg::NetStreamData>(beyond.next(), "net-stream-data");
  EXPECT_EQ(live.seq, 5u);

  Subscriber second;
  ASSERT_TRUE(h->subscribe_stream(far, second.conn, 3));
  EXPECT_EQ(payload<msg::NetStreamData>(second.next(), "net-stream-data").seq, 3u);
  EXPECT_EQ(payload<msg::NetStreamData>(second.next(), "net-stream-data").seq, 4u);
  EXPECT_EQ(payload<msg::NetStreamData>(second.next(), "net-stream-data").seq, 5u);
  // The first subscriber's end does not detach the second.
  h->unsubscribe_stream(far, beyond.conn);
  ASSERT_TRUE(h->send(*near, "", true));
  EXPECT_EQ(payload<msg::NetStreamEof>(second.next(), "net-stream-eof").next_seq, 6u);
  EXPECT_TRUE(beyond.quiet());
}

// A served stream whose server failed is cut, not ended: its opener reads the end as
// cut, on the loopback as across the network; one whose end was sent stays ended.
TEST(NetHostLoopback, AServedStreamCutByItsServerEndsCutAtItsOpener) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "network" : "loopback");
    NetHost& server = network ? *b : *a;
    uint64_t conn = a->dial_loopback().conn_id;
    if (network) {
      auto d = a->dial_addr(b->own_endpoint_addr());
      ASSERT_TRUE(d) << d.error().message;
      conn = d->conn_id;
    }
    std::set<uint64_t> done;  // streams served before
    for (const bool ended_first : {false, true}) {
      SCOPED_TRACE(ended_first ? "ended first" : "open");
      auto near = a->open_stream(conn);
      ASSERT_TRUE(near);
      Subscriber opener;
      ASSERT_TRUE(a->subscribe_stream(*near, opener.conn, 0));
      ASSERT_TRUE(a->send(*near, "request\n", false));
      std::optional<uint64_t> served;
      ASSERT_TRUE(eventually([&] {
        for (auto& s : server.list_streams())
          if (!s.initiated_locally && s.next_seq == 1 && !done.contains(s.stream_id)) served = s.stream_id;
        return served.has_value();
      }));
      done.insert(*served);
      ASSERT_TRUE(server.send(*served, "output\n", ended_first));
      EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(opener.next(), "net-stream-data")), "output\n");
      ASSERT_TRUE(server.cut_stream(*served));
      auto eof = payload<msg::NetStreamEof>(opener.next(), "net-stream-eof");
      EXPECT_EQ(eof.next_seq, 1u);
      EXPECT_EQ(eof.cut, ended_first ? std::nullopt : std::optional(true));
      EXPECT_EQ(eof.peer_stopping, std::nullopt);
      EXPECT_FALSE(server.send(*served, "late\n", false));
      ASSERT_TRUE(a->send(*near, "", true));  // done with on both sides
    }
  }
  EXPECT_FALSE(a->cut_stream(999'999));
}

}  // namespace
}  // namespace qiv::nethost
