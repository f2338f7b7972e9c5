/*
 * Exercises the table of seeds keyed by parent pid, the socket service that serves it, and the
 * client calls for that service. Service tests run the accept loop on a second thread and talk to
 * it over real sockets. Inline tests run one connection on the test's own thread, with the
 * client's bytes already waiting in the socket. The remaining tests use the table alone, or a
 * client call against a hand-written server. A service thread ends only after a stop request, so
 * each test that starts one must send a stop before it joins.
 */
#include "daemon/local/seedmap.h"

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::seedmap {
namespace {

using frame::Envelope;

// Only the pid and session vary. The working directory and creation time are fixed, so the JSON
// replies can be compared as literal text.
Seed seed(uint32_t pid, std::string session) { return Seed{pid, std::move(session), "/w", "1700000000"}; }

// The seed service on a socket of its own, stopped through its own "stop" when done.
struct Service {
  qiv::testing::TempDir dir;
  // Computed from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string name = daemon::seed_socket_name(dir.str());
  std::shared_ptr<SeedMap> map = std::make_shared<SeedMap>();
  // Written by the service thread when the accept loop returns, so read it only after the join.
  IoResult<> result;
  std::thread thread;
  bool stopped = false;

  Service() {
    // Binding happens before the thread starts, so a client that connects right after construction
    // already finds a listening socket.
    auto listener = transport::bind(name).value();
    thread = std::thread([this, l = std::move(listener)]() mutable { result = serve_listener(std::move(l), map, name); });
  }
  void stop_and_join() {
    // Lets a test that has already stopped and joined the service set the flag itself. The
    // destructor then neither sends a second stop nor joins twice.
    if (stopped) return;
    stopped = true;
    EXPECT_TRUE(seedmap::stop(name));
    thread.join();
  }
  ~Service() { stop_and_join(); }
};

// The hello has already been sent on the returned stream, which is why tests can write a request
// as their first frame. Inline connects with the plain call and has to send the hello itself.
transport::LocalStream open(const std::string& name) { return transport::connect_brain(name).value(); }

void send(transport::LocalStream& s, std::string_view kind, Json payload) {
  ASSERT_TRUE(codec::write_frame(s, Envelope::make(kind, std::move(payload))));
}

// Gives the frame as compact JSON, so one string comparison covers version, kind, payload and
// member order. A read error comes back in angle brackets and thus shows up as an ordinary
// mismatch.
std::string next(transport::LocalStream& s) {
  auto env = codec::read_frame<Envelope>(s);
  // Closed: the end of the stream, or a reset when the service left requests unread.
  if (!env)
    return env.error().kind == IoKind::UnexpectedEof || env.error().kind == IoKind::ConnectionReset
               ? "<closed>"
               : "<" + env.error().message + ">";
  return json_compact(rec::to_json(*env)).value();
}

TEST(SeedMapService, PutThenTakeTwice) {
  Service svc;
  ASSERT_TRUE(put(svc.name, seed(42, "s1")));
  auto first = take(svc.name, 42);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, seed(42, "s1"));
  auto second = take(svc.name, 42);
  ASSERT_TRUE(second);
  // The first take removed the seed. Finding nothing is a successful call with an empty value, not
  // an error.
  EXPECT_EQ(*second, std::nullopt);

  auto s = open(svc.name);
  send(s, "seed_take", rec::to_json(TakeReq{42}));
  // On the wire a missing seed is a payload without the "seed" member, not a null one.
  EXPECT_EQ(next(s), R"({"protocol_version":1,"kind":"seed_result","payload":{}})");
}

TEST(SeedMapService, RepliesInRequestOrderOnOneConnection) {
  Service svc;
  auto s = open(svc.name);
  // Seven requests are written before any reply is read. Six replies must come back in the same
  // order, because "what" gets none.
  send(s, "ping", nullptr);
  send(s, "ping", nullptr);
  send(s, "what", nullptr);  // no answer, the connection stays
  send(s, "seed_put", rec::to_json(seed(7, "a")));
  // A second put for pid 7 replaces the first. Each put is answered with the seed it stored, so
  // the replies run "a", "b", and then "b" again for the take.
  send(s, "seed_put", rec::to_json(seed(7, "b")));
  send(s, "seed_take", Json::parse(R"({"parent_pid":7,"parent_pid":7})"));
  // The payload of a ping is not looked at: 5 earns the same pong as null.
  send(s, "ping", 5);
  EXPECT_EQ(next(s), R"({"protocol_version":1,"kind":"pong","payload":null})");
  EXPECT_EQ(next(s), R"({"protocol_version":1,"kind":"pong","payload":null})");
  EXPECT_EQ(next(s),
            R"({"protocol_version":1,"kind":"seed_result","payload":{"seed":{"parent_pid":7,"session_id":"a","cwd":"/w","created":"1700000000"}}})");
  EXPECT_EQ(next(s),
            R"({"protocol_version":1,"kind":"seed_result","payload":{"seed":{"parent_pid":7,"session_id":"b","cwd":"/w","created":"1700000000"}}})");
  EXPECT_EQ(next(s),
            R"({"protocol_version":1,"kind":"seed_result","payload":{"seed":{"parent_pid":7,"session_id":"b","cwd":"/w","created":"1700000000"}}})");
  EXPECT_EQ(next(s), R"({"protocol_version":1,"kind":"pong","payload":null})");
  EXPECT_TRUE(ping(svc.name));
}

TEST(SeedMapService, UnreadablePayloadClosesWithoutReply) {
  Service svc;
  struct Case {
    std::string kind;
    std::string payload;
  } cases[] = {
      {"seed_take", R"({"parent_pid":4294967296})"},
      {"seed_take", R"({"parent_pid":-1})"},
      {"seed_take", R"({"parent_pid":1.5})"},
      {"seed_take", "[]"},
      {"seed_put", R"({"parent_pid":1,"session_id":"s"})"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh connection, because the service ends the one that carried the bad
    // payload.
    auto s = open(svc.name);
    send(s, c.kind, Json::parse(c.payload));
    // The service may already have closed the connection: this write can fail.
    (void)codec::write_frame(s, Envelope::make("ping", nullptr));
    EXPECT_EQ(next(s), "<closed>") << c.payload;
  }
  auto s = open(svc.name);
  // 4294967295 is 2^32 - 1, the largest pid accepted. The answer also shows that the five closed
  // connections did not end the service.
  send(s, "seed_take", Json::parse(R"({"parent_pid":4294967295})"));
  EXPECT_EQ(next(s), R"({"protocol_version":1,"kind":"seed_result","payload":{}})");
}

TEST(SeedMapService, StopAnswersThenEndsTheAcceptLoop) {
  Service svc;
  // Opened before the stop, to show below that stopping ends the accepting of connections, not
  // those already open.
  auto before = open(svc.name);
  auto s = open(svc.name);
  send(s, "stop", nullptr);
  EXPECT_EQ(next(s), R"({"protocol_version":1,"kind":"stopping","payload":null})");
  EXPECT_EQ(next(s), "<closed>");
  // Joined directly, since the stop was sent by hand above. Going through stop_and_join would send
  // another stop to a socket that no longer listens.
  svc.thread.join();
  svc.stopped = true;
  EXPECT_TRUE(svc.result) << svc.result.error().message;
  // The socket is gone; a connection from before is still served.
  auto after = transport::connect(svc.name);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, IoKind::ConnectionRefused);
  send(before, "ping", nullptr);
  EXPECT_EQ(next(before), R"({"protocol_version":1,"kind":"pong","payload":null})");
}

// Served with stop waiters, the stop's connection stays open after "stopping" and hears
// "stopped" once the daemon let go of its sockets; a stop asked after that hears it at
// once. A service without waiters says nothing more: its process's end is the answer.
TEST(SeedMapService, AStopWaitsUntilTheDaemonSaysItLetGo) {
  qiv::testing::TempDir dir;
  const std::string name = daemon::seed_socket_name(dir.str());
  auto waiters = std::make_shared<StopWaiters>();
  std::thread serving([l = transport::bind(name).value(), name, waiters]() mutable {
    (void)serve_listener(std::move(l), std::make_shared<SeedMap>(), name, waiters);
  });
  std::optional<IoResult<std::pair<StopEnd, pid_t>>> ended;
  // The call blocks until it hears "stopped" or its bound runs out, so it needs its own thread
  // while the test plays the daemon.
  std::thread asking([&] { ended = stop_and_wait(name, std::chrono::seconds(20)); });
  serving.join();  // the stop came: the accept loop is over, the asker still waits
  // Gives an answer that came too early time to show up before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended.has_value());
  waiters->released();
  asking.join();
  // The outer optional says the asking thread stored an outcome, the inner result says the call
  // succeeded.
  ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().message : "no answer");
  EXPECT_EQ((*ended)->first, StopEnd::Released);
  EXPECT_EQ((*ended)->second, ::getpid());  // the daemon here is this process

  // No one answers "stopped" and the process goes on: the bound says so.
  auto silent_waiters = std::make_shared<StopWaiters>();
  std::thread silent([l = transport::bind(name).value(), name, silent_waiters]() mutable {
    (void)serve_listener(std::move(l), std::make_shared<SeedMap>(), name, silent_waiters);
  });
  // released() is not called before this returns, so the 300 ms run out. That is reported as a
  // successful result with TimedOut, not as an error.
  auto timed = stop_and_wait(name, std::chrono::milliseconds(300));
  silent.join();
  ASSERT_TRUE(timed) << timed.error().message;
  EXPECT_EQ(timed->first, StopEnd::TimedOut);
  silent_waiters->released();  // a requester that left meanwhile is passed over
}

// A connected pair served inline, so a test controls the client's side exactly.
struct Inline {
  qiv::testing::TempDir dir;
  std::string name = daemon::seed_socket_name(dir.str());
  transport::LocalListener listener = transport::bind(name).value();
  // Connecting before accepting works on one thread because the pending connection waits in the
  // listener's queue.
  transport::LocalStream client = transport::connect(name).value();
  transport::LocalStream server = listener.accept().value();
  SeedMap map;
  std::atomic<bool> stop{false};

  // Moves the server end away, so it can be called once per object. It runs on the test's thread,
  // so the client must first have sent something that ends the connection, or have left; otherwise
  // the call would wait for another frame.
  IoResult<> serve() { return serve_connection(std::move(server), map, stop, name); }
};

TEST(SeedMapConnection, FirstFrameMustBeTheHello) {
  Inline c;
  send(c.client, "ping", nullptr);
  auto r = c.serve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(r.error().message, "expected hello frame, got kind ping");
  EXPECT_EQ(next(c.client), "<closed>");  // nothing was written back
}

TEST(SeedMapConnection, ClientLeavingIsASuccess) {
  Inline c;
  ASSERT_TRUE(transport::send_hello(c.client, frame::Role::Brain));
  // Assigning an empty stream closes the client's end. The service then reads a plain end of
  // stream after the hello.
  c.client = transport::LocalStream();
  EXPECT_TRUE(c.serve());
}

TEST(SeedMapConnection, SeedWhoseReplyCannotBeWrittenIsKept) {
  Inline c;
  // Put straight into the table, so the take is the only request on the connection.
  c.map.put(seed(9, "kept"));
  ASSERT_TRUE(transport::send_hello(c.client, frame::Role::Brain));
  send(c.client, "seed_take", rec::to_json(TakeReq{9}));
  c.client = transport::LocalStream();  // gone before the reply
  auto r = c.serve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
  // The failed reply must not cost the seed: the table still hands it out afterwards.
  EXPECT_EQ(c.map.take(9), seed(9, "kept"));
}

TEST(SeedMap, RestoreNeverOverwritesANewerSeed) {
  SeedMap map;
  map.put(seed(1, "old"));
  auto taken = map.take(1);
  ASSERT_TRUE(taken);
  // This put falls between the take and the restore. The restore then finds pid 1 occupied and
  // drops "old"; for pid 2, where nothing is stored, it puts the seed back.
  map.put(seed(1, "new"));
  map.restore(*taken);
  EXPECT_EQ(map.take(1), seed(1, "new"));
  map.restore(seed(2, "back"));
  EXPECT_EQ(map.take(2), seed(2, "back"));
  EXPECT_EQ(map.take(2), std::nullopt);
}

TEST(SeedMapClients, PingWantsPong) {
  qiv::testing::TempDir dir;
  std::string name = daemon::seed_socket_name(dir.str());
  auto listener = transport::bind(name).value();
  // A hand-written server that reads the hello and the request, then answers with the wrong kind.
  // The client must judge the reply by its kind, not merely by its arrival.
  std::thread server([&] {
    auto s = listener.accept().value();
    (void)transport::expect_hello(s, frame::Role::Brain);
    (void)codec::read_frame<Envelope>(s);
    (void)codec::write_frame(s, Envelope::make("pang", nullptr));
  });
  auto r = ping(name);
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(r.error().message, "expected pong");
  auto none = ping(name + "-nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::ConnectionRefused);
}

}  // namespace
}  // namespace qiv::seedmap

namespace qiv::seedmap {
namespace {

TEST(SeedMapTable, GetLeavesTheSeedInPlace) {
  SeedMap map;
  EXPECT_FALSE(map.get(5));
  map.put(Seed{5, "s1", "/w", "1"});
  map.put(Seed{5, "s2", "/w", "2"});
  // The second put replaced "s1". Reading with get leaves "s2" there for the take, which then
  // empties the slot.
  EXPECT_EQ(map.get(5)->session_id, "s2");
  EXPECT_EQ(map.take(5)->session_id, "s2");
  EXPECT_FALSE(map.get(5));
}

}  // namespace
}  // namespace qiv::seedmap
