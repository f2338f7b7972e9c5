// What an acceptor learns in one take of the endpoint's lock: a read says whether the
// stream's end came with its bytes, and an accept with no stream there starts the wait
// for the next, whose completion gets it; one with a stream there gives it and starts
// nothing.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qiv::endpoint {
namespace one_look_test {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }
constexpr auto WAIT = 20s;

Endpoint bind_here(const identity::SecretKey& key) {
  auto ep = endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, {std::string(ALPN_NET)},
                           BindMode{BIND_LOOPBACK, 0});
  if (!ep) ADD_FAILURE() << ep.error().message();
  return ep ? *ep : Endpoint();
}

TEST(EndpointOneLook, AnAcceptOrWaitAndAReadThatSaysTheEndCame) {
  auto ka = identity::generate_secret(), kb = identity::generate_secret();
  Endpoint a = bind_here(ka), b = bind_here(kb);
  ASSERT_TRUE(a && b);
  auto inc = std::async(std::launch::async, [&] { return accept(b, in(WAIT)); });
  auto client = connect(a, own_addr(b), in(WAIT));
  ASSERT_TRUE(client) << client.error().message();
  auto incoming = inc.get();
  ASSERT_TRUE(incoming);
  auto server = incoming->complete(in(WAIT));
  ASSERT_TRUE(server) << server.error();

  // Nothing there: the wait for the next starts, and its completion has it.
  std::atomic<int> later_calls{0};
  std::promise<Stream> later;
  auto later_one = [&](IoResult<Stream> s) {
    EXPECT_TRUE(s) << s.error().message;
    if (later_calls.fetch_add(1) == 0) later.set_value(s ? *s : Stream());
  };
  auto none = server->accept_bi_or_async(later_one);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::TimedOut);
  auto whole = client->open_bi(in(WAIT));
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->write_and_finish("hello", in(WAIT)));
  ASSERT_TRUE(whole->wait_acknowledged(in(WAIT)));
  auto first = later.get_future();
  ASSERT_EQ(first.wait_for(WAIT), std::future_status::ready);
  Stream got = first.get();
  ASSERT_TRUE(got);
  bool ended = false;
  auto bytes = got.read(64, in(WAIT), ended);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "hello");
  EXPECT_TRUE(ended);
  auto after = got.read(64, Clock::now());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "");

  // A stream there: given at once, nothing started for the next.
  auto open = client->open_bi(in(WAIT));
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->write("partial", in(WAIT)));
  ASSERT_TRUE(open->wait_acknowledged(in(WAIT)));
  // Acknowledged: the acceptor's transport holds it.
  auto there = server->accept_bi_or_async([](IoResult<Stream>) { ADD_FAILURE() << "a wait was started"; });
  ASSERT_TRUE(there) << there.error().message;
  bytes = there->read(64, in(WAIT), ended);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "partial");
  EXPECT_FALSE(ended);
  ASSERT_TRUE(open->finish());
  bytes = there->read(64, in(WAIT), ended);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "");
  EXPECT_FALSE(ended);  // no bytes came with it
  EXPECT_EQ(later_calls.load(), 1);
}

}  // namespace one_look_test
}  // namespace qiv::endpoint
