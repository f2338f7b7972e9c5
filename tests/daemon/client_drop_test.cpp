// What a client wrote before it dropped its connection, on a stream it asked to have
// abandoned then: held back as it is read, handed back in order with the stream's
// finish, or left for the abandon.
#include "daemon/broker/client_drop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "daemon/local/msg.h"
#include "platform/io.h"
#include "daemon/local/transport.h"

namespace qiv::broker {
namespace {

std::string raw_body(uint64_t stream, std::string_view bytes, bool finish) {
  return msg::net_stream_raw_send_frame(stream, "", bytes, finish).substr(4);  // after the length
}

// The broker's writer to a client whose end of the connection is `client`.
std::unique_ptr<ConnWriter> connection(Fd& client) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  client = Fd(fds[1]);
  auto [recv, send] = transport::LocalStream(Fd(fds[0])).split();
  return std::make_unique<ConnWriter>(std::move(send));
}

TEST(DropWatch, TellsTheSendsAndTheirFinishesApartFromEveryOtherBody) {
  struct Case {
    std::string body;
    std::optional<std::pair<uint64_t, bool>> send;
  };
  const Case cases[] = {
      {msg::net_stream_send_body(7, "keys", false), std::pair{7u, false}},
      {msg::net_stream_send_body(7, "", true), std::pair{7u, true}},
      {raw_body(9, "keys", false), std::pair{9u, false}},
      {raw_body(9, "", true), std::pair{9u, true}},
      {R"({"protocol_version":1,"kind":"sessions","payload":null})", std::nullopt},
      {"not a body", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = body_send(c.body);
    ASSERT_EQ(got.has_value(), c.send.has_value()) << c.body;
    if (got) EXPECT_EQ(std::pair(got->stream_id, got->finish), *c.send) << c.body;
  }
  EXPECT_TRUE(asks_abandon_if_dropped(Json{{"conn_id", 1}, {"abandon_if_dropped", true}}));
  EXPECT_FALSE(asks_abandon_if_dropped(Json{{"conn_id", 1}}));  // an older client's
}

TEST(DropWatch, AfterTheClientDropsItsUnfinishedStreamsAreHeldAndAFinishedOneGoesInOrder) {
  Fd client;
  auto writer = connection(client);
  ASSERT_TRUE(writer);
  const ConnWriter& conn = *writer;

  DropWatch watch;
  std::string early = msg::net_stream_send_body(7, "k1", false);
  EXPECT_FALSE(watch.hold(early, conn));  // nothing watched
  watch.watch(7);
  watch.watch(9);
  EXPECT_FALSE(watch.hold(early, conn));  // the client is there: applied now
  client.reset();

  std::string k2 = msg::net_stream_send_body(7, "k2", false), on9 = raw_body(9, "k", false);
  std::string other = msg::net_stream_send_body(8, "x", false);
  std::string request = R"({"protocol_version":1,"kind":"sessions","payload":null})";
  EXPECT_TRUE(watch.hold(k2, conn));
  EXPECT_TRUE(watch.hold(on9, conn));
  EXPECT_FALSE(watch.hold(other, conn));  // not watched: applied as ever
  EXPECT_FALSE(watch.hold(request, conn));
  EXPECT_FALSE(watch.take_again());

  // Stream 7's finish among the unread frames: it ended in order after all.
  std::string fin = msg::net_stream_send_body(7, "k3", true);
  EXPECT_TRUE(watch.hold(fin, conn));
  EXPECT_EQ(watch.take_again(), msg::net_stream_send_body(7, "k2", false));
  EXPECT_EQ(watch.take_again(), msg::net_stream_send_body(7, "k3", true));
  EXPECT_FALSE(watch.take_again());
  EXPECT_FALSE(watch.watching(7));
  EXPECT_TRUE(watch.watching(9));  // left to abandon at the end, its frame with it
}

// A send that stopped waiting for the far end once the client hung up: what it had not
// handed over is held first, and the frames after it are held without asking the socket
// again; the stream's finish among them hands back all of it, in order.
TEST(DropWatch, TheRestOfASendThatStoppedWaitingGoesFirstAndOnlyIfItsStreamFinishes) {
  Fd client;  // still there: the rest alone says the client has gone
  auto conn = connection(client);
  ASSERT_TRUE(conn);
  DropWatch watch;
  for (uint64_t stream : {7, 9}) {
    watch.watch(stream);
    watch.hold_rest(stream, msg::net_stream_send_body(stream, "rest", false));
  }
  std::string k = msg::net_stream_send_body(7, "k", false), fin = msg::net_stream_send_body(7, "", true);
  EXPECT_TRUE(watch.hold(k, *conn));
  EXPECT_FALSE(watch.take_again());
  EXPECT_TRUE(watch.hold(fin, *conn));
  EXPECT_EQ(watch.take_again(), msg::net_stream_send_body(7, "rest", false));
  EXPECT_EQ(watch.take_again(), msg::net_stream_send_body(7, "k", false));
  EXPECT_EQ(watch.take_again(), msg::net_stream_send_body(7, "", true));
  EXPECT_FALSE(watch.take_again());
  EXPECT_TRUE(watch.watching(9));  // never finished: abandoned at the end, its rest with it
}

}  // namespace
}  // namespace qiv::broker
