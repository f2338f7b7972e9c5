/*
 * Exercises the local socket transport from end to end: names derived from a home root, exclusive
 * binding, the hello exchange, split streams and the check of the user at the other end. Most
 * tests use a connected pair made through a real listener within one process. Others fork children
 * that hold a name or change to another user, and these report through a pipe or their exit code.
 * The tests that change user need root, because the child gives up its ids before it touches the
 * socket.
 */
#include "daemon/local/transport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::transport {
namespace {

using frame::Envelope;
using frame::Role;

// A socket name of its own per test, derived from a fresh temporary directory.
struct Names {
  qiv::testing::TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above name. The directory
  // lives as long as the name, which keeps another test from being given the same one.
  std::string name = daemon::seed_socket_name(dir.str());
};

// A connected pair through a real listener.
struct Pair {
  Names names;
  LocalListener listener;
  LocalStream client;
  LocalStream server;
  Pair() {
    listener = transport::bind(names.name).value();
    // One thread can do both ends because connect returns once the connection is queued at the
    // listener, without waiting for accept.
    client = connect(names.name).value();
    server = listener.accept().value();
  }
};

// Drops to another user, as a client of another login would be.
void become_nobody() {
  // Groups and group id go first, since a process that has given up uid 0 may no longer change
  // them. Setting the real, effective and saved ids together leaves no way back to root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(90);
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus its number, so SIGKILL reads as 137 and cannot be
  // mistaken for the small exit codes used here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SocketNames, FixedShapePerHomeRoot) {
  std::string id = daemon::socket_id("/home/a/.local/share/qiv-core");
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A trailing slash does not change the id, so both spellings of a home root reach the same
  // sockets.
  EXPECT_EQ(daemon::socket_id("/home/a/.local/share/qiv-core/"), id);
  EXPECT_NE(daemon::socket_id("/home/b/.local/share/qiv-core"), id);
  EXPECT_EQ(daemon::broker_socket_name("/x"), "qiv-daemon-broker-" + daemon::socket_id("/x") + ".sock");
  EXPECT_EQ(daemon::seed_socket_name("/x"), "qiv-daemon-seed-" + daemon::socket_id("/x") + ".sock");
  EXPECT_EQ(daemon::drive_socket_name("/x"), "qiv-daemon-drive-" + daemon::socket_id("/x") + ".sock");
  EXPECT_EQ(daemon::digest_socket_name("/x"), "qiv-daemon-digest-" + daemon::socket_id("/x") + ".sock");
  EXPECT_EQ(daemon::tunnel_socket_name("/x"), "qiv-daemon-tunnel-" + daemon::socket_id("/x") + ".sock");
}

TEST(Transport, BindIsExclusiveWhileTheHolderLives) {
  Names n;
  {
    auto first = transport::bind(n.name);
    ASSERT_TRUE(first) << first.error().message;
    // The second bind comes from the same process, so exclusion holds per listener and not per
    // process or user.
    auto second = transport::bind(n.name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoKind::AddrInUse);
  }
  EXPECT_TRUE(transport::bind(n.name)) << "a dropped listener frees its name";
}

TEST(Transport, NameIsFreeAgainWhenItsHolderDies) {
  Names n;
  // ready tells the parent that the name is bound; release keeps the child alive until the parent
  // closes its writing end. The child has to close its own copy of that end, or its read would
  // never see the end of the pipe.
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(release[1]);
    auto l = transport::bind(n.name);
    char ok = l ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    char c;
    (void)::read(release[0], &c, 1);
    ::_exit(0);  // no cleanup: the kernel alone frees the name
  }
  char ok = 0;
  // Waiting for this byte makes certain that the child tried to bind before the parent does.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto held = transport::bind(n.name);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, IoKind::AddrInUse);
  ::close(release[1]);
  // The child must be gone before the next bind, since its listener lives until the process ends.
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_TRUE(transport::bind(n.name));
  for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}

TEST(Transport, ConnectFailsAtOnceWithoutAListener) {
  Names n;
  auto s = connect(n.name);
  ASSERT_FALSE(s);
  // A name nobody holds is refused immediately, which lets a caller tell a missing daemon from a
  // slow one.
  EXPECT_EQ(s.error().kind, IoKind::ConnectionRefused);
}

TEST(Transport, NamesThatCannotBeAddressedAreRefused) {
  // A Linux socket address has 108 bytes for the name and one is not available, so 107 is the
  // longest. The last case passes its length because the literal would otherwise stop at the NUL.
  for (std::string bad : {std::string(), std::string(108, 'a'), std::string("a\0b", 3)}) {
    auto l = transport::bind(bad);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, IoKind::InvalidInput);
    auto c = connect(bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, IoKind::InvalidInput);
  }
  // Each Names() here is a different name, but all have the same length: 16 for the prefix, 16 for
  // the id and 5 for ".sock", 37 in all. Padding with 70 characters reaches exactly 107, the
  // longest that binds.
  EXPECT_TRUE(transport::bind(Names().name + std::string(107 - Names().name.size(), 'x')));
}

TEST(Transport, SocketsAreCloseOnExec) {
  Pair p;
  // Without the flag a program started by this process would inherit the descriptors and could
  // keep a name or connection alive after its owner closed it.
  for (int fd : {p.listener.fd(), p.client.fd(), p.server.fd()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(Transport, HelloFrameIsExact) {
  Pair p;
  ASSERT_TRUE(send_hello(p.client, Role::Brain));
  // Four bytes of length, most significant first, and a body of 0x55, or 85, bytes make 89. The
  // expected prefix is built with its length because it begins with NUL bytes.
  std::string got(89, '\0');
  ASSERT_TRUE(p.server.read_exact(got.data(), got.size()));
  EXPECT_EQ(got, std::string("\x00\x00\x00\x55", 4) +
                     R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
}

TEST(Transport, ExpectHelloAcceptsAndReturnsIt) {
  Pair p;
  ASSERT_TRUE(send_hello(p.client, Role::Brain));
  auto h = expect_hello(p.server, Role::Brain);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->role, Role::Brain);
}

TEST(Transport, ExpectHelloRefusals) {
  // The last two cases are accepted: a newer version in the payload passes, as only a minimum is
  // required, and the version in the outer envelope plays no part in this check. A hello without a
  // payload is treated as one whose payload is null.
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"protocol_version":1,"kind":"ping","payload":null})", "expected hello frame, got kind ping"},
      {R"({"protocol_version":1,"kind":"Hello","payload":{"protocol_version":1,"role":"brain"}})",
       "expected hello frame, got kind Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", "missing field `role`"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":2,"role":"brain"}})", ""},
      {R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", ""},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since a refusal ends with the server side being dropped.
    Pair p;
    // The body is written as raw text because send_hello can produce only well-formed hellos.
    ASSERT_TRUE(codec::write_body(p.client, c.body));
    auto h = expect_hello(p.server, Role::Brain);
    if (c.error.empty()) {
      EXPECT_TRUE(h) << c.body << ": " << h.error().message;
      continue;
    }
    ASSERT_FALSE(h) << c.body;
    EXPECT_EQ(h.error().kind, IoKind::InvalidData);
    EXPECT_EQ(h.error().message, c.error);
    // The refusal sends nothing back: once the listener drops the stream the client
    // reads the end at once.
    p.server = LocalStream();
    char byte;
    auto n = p.client.read_some(&byte, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << c.body;
  }
}

TEST(Transport, PeerThatClosesBeforeItsHelloIsAnEarlyEnd) {
  Pair p;
  // Assigning an empty stream closes the client's end before anything was sent.
  p.client = LocalStream();
  auto h = expect_hello(p.server, Role::Brain);
  ASSERT_FALSE(h);
  // This kind differs from the InvalidData of a refused hello, so a caller can tell a peer that
  // left from one that sent something wrong.
  EXPECT_EQ(h.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(h.error().message, "failed to fill whole buffer");
}

TEST(Transport, SplitHalvesWorkFromTwoThreads) {
  Pair p;
  auto [rx, tx] = std::move(p.server).split();
  // The server echoes every frame it receives, reading on one thread and writing
  // from another.
  std::thread reader([&rx = rx, &tx = tx] {
    for (;;) {
      // Any read error ends the loop, and the closed client at the end of the test is what causes
      // it.
      auto env = codec::read_frame<Envelope>(rx);
      if (!env) return;
      // The writing thread is joined before the next read, so echoes keep their order and tx
      // outlives each writer.
      std::thread([&tx, e = std::move(*env)] { (void)codec::write_frame(tx, e); }).join();
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(codec::write_frame(p.client, Envelope::make("n", i)));
    auto back = codec::read_frame<Envelope>(p.client);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->payload, i);
  }
  // Must come before the join: the reader is blocked in a read that only the end of the connection
  // finishes.
  p.client = LocalStream();
  reader.join();
}

TEST(Transport, HelloIsCheckedOnAReceivingHalf) {
  Pair p;
  auto [rx, tx] = std::move(p.server).split();
  ASSERT_TRUE(send_hello(p.client, Role::Brain));
  // Both frames are sent before the server reads, so a hello check that read ahead would swallow
  // this one.
  ASSERT_TRUE(codec::write_frame(p.client, Envelope::make("first", nullptr)));
  ASSERT_TRUE(expect_hello(rx, Role::Brain));
  auto env = codec::read_frame<Envelope>(rx);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, "first") << "the hello check reads its frame and nothing beyond";
}

TEST(Transport, HalvesKeepTheConnectionUntilBothAreGone) {
  Pair p;
  auto [rx, tx] = std::move(p.server).split();
  // Replacing the receiving half with an empty one drops it; the sending half must still carry a
  // frame.
  rx = RecvHalf();
  ASSERT_TRUE(codec::write_frame(tx, Envelope::make("still", nullptr)));
  auto env = codec::read_frame<Envelope>(p.client);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, "still");
  // With the second half gone the connection closes, and the client reads zero bytes, the end of
  // the stream.
  tx = SendHalf();
  char byte;
  EXPECT_EQ(p.client.read_some(&byte, 1).value(), 0u);
}

TEST(Transport, WritingToAGonePeerIsAnErrorNotASignal) {
  Pair p;
  p.server = LocalStream();
  // By default a write to a closed socket raises SIGPIPE, which would end the whole test process
  // instead of returning an error.
  auto r = send_hello(p.client, Role::Brain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
}

TEST(Transport, ForeignUserIsClosedBeforeItsHelloIsRead) {
  Names n;
  auto listener = transport::bind(n.name).value();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    become_nobody();
    auto s = connect(n.name);  // a root listener is one it may reach
    // Each failure has its own exit code, so the parent's check shows which step went wrong: 90
    // for changing user, 91 for connecting, 92 for the answer.
    if (!s) ::_exit(91);
    (void)send_hello(*s, Role::Brain);
    char byte;
    auto r = s->read_some(&byte, 1);
    // Closed unread: the end of the stream, or a reset for the unread hello.
    ::_exit((r && *r == 0) || (!r && r.error().kind == IoKind::ConnectionReset) ? 0 : 92);
  }
  // The foreign connection never comes out of accept; our own does.
  std::thread own([&] {
    // Waiting for the child first puts the foreign connection ahead of our own. The main thread
    // must be in accept meanwhile, because the child exits only after the listener has closed its
    // connection.
    EXPECT_EQ(wait_exit(pid), 0);
    auto s = connect(n.name);
    ASSERT_TRUE(s);
    (void)codec::write_frame(*s, Envelope::make("mine", nullptr));
  });
  auto s = listener.accept();
  ASSERT_TRUE(s) << s.error().message;
  auto env = codec::read_frame<Envelope>(*s);
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->kind, "mine");
  // The peer's user is read from the connection, not from anything the client sent.
  EXPECT_EQ(s->peer().value().uid, ::geteuid());
  own.join();
}

TEST(Transport, ClientRefusesAListenerOfAnotherUser) {
  Names n;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    become_nobody();
    auto l = transport::bind(n.name);
    char ok = l ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    // The client becomes a third user, so the holder's uid 65534 is neither its own nor root's.
    // The parent stays root and can still stop the holder.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65533, 65533, 65533) != 0 ||
        ::setresuid(65533, 65533, 65533) != 0)
      ::_exit(90);
    auto s = connect(n.name);
    ::_exit(!s && s.error().kind == IoKind::PermissionDenied ? 0 : 93);
  }
  EXPECT_EQ(wait_exit(client), 0);
  ::kill(holder, SIGKILL);
  // Collects the killed holder so that no zombie process remains; its status says nothing and is
  // ignored.
  wait_exit(holder);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace qiv::transport

namespace qiv::daemon {
namespace {

TEST(SocketNames, FollowQivHomeAtEveryCall) {
  const char* saved = std::getenv("QIV_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QIV_HOME", "/srv/a", 1);
  EXPECT_EQ(socket_id(), socket_id("/srv/a"));
  EXPECT_EQ(seed_socket_name(), seed_socket_name("/srv/a"));
  EXPECT_EQ(broker_socket_name(), broker_socket_name("/srv/a"));
  ::setenv("QIV_HOME", "/srv/b", 1);
  // The calls without an argument must follow the new value, so neither the home root nor the id
  // may be cached between calls.
  EXPECT_EQ(tunnel_socket_name(), tunnel_socket_name("/srv/b"));
  EXPECT_EQ(drive_socket_name(), drive_socket_name("/srv/b"));
  EXPECT_EQ(digest_socket_name(), digest_socket_name("/srv/b"));
  EXPECT_NE(socket_id("/srv/a"), socket_id("/srv/b"));
  EXPECT_EQ(socket_id().size(), 16u);
  // The environment belongs to the whole process, so the earlier value, or its absence, is put
  // back for the tests that run afterwards.
  if (old) ::setenv("QIV_HOME", old->c_str(), 1);
  else ::unsetenv("QIV_HOME");
}

}  // namespace
}  // namespace qiv::daemon
