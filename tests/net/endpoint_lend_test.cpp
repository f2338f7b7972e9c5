// A thread lent to the endpoint: it reads what a peer sends and runs the completions that
// brings itself, gives the sockets back to the I/O thread when its round is over, and
// end_lend or the close end a lend in progress.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qiv::endpoint {
namespace lend_test {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }
constexpr auto WAIT = 20s;

Endpoint bind_here(const identity::SecretKey& key) {
  auto ep = endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, {std::string(ALPN_NET)},
                           BindMode{BIND_LOOPBACK, 0});
  if (!ep) ADD_FAILURE() << ep.error().message();
  return ep ? *ep : Endpoint();
}

// The thread the next accepted stream's completion ran on, and what the stream carried.
std::pair<std::thread::id, std::string> accept_one(Connection& server, Connection& client) {
  std::promise<std::pair<std::thread::id, Stream>> got;
  server.accept_bi_async([&](IoResult<Stream> s) {
    EXPECT_TRUE(s) << s.error().message;
    got.set_value({std::this_thread::get_id(), s ? *s : Stream()});
  });
  auto s = client.open_bi(in(WAIT));
  EXPECT_TRUE(s);
  if (!s) return {};
  EXPECT_TRUE(s->write_and_finish("hello", in(WAIT)));
  auto [on, stream] = got.get_future().get();
  std::string bytes;
  for (;;) {
    auto r = stream.read(64, in(WAIT));
    if (!r || r->empty()) break;
    bytes += *r;
  }
  return {on, bytes};
}

TEST(EndpointLend, ALentThreadRunsTheCompletionsItsDatagramsBringAndThenGivesTheSocketsBack) {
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

  std::atomic<bool> lending{true}, polling{false};
  std::thread::id lender_id;
  std::thread lender([&] {
    lender_id = std::this_thread::get_id();
    while (lending.load()) {
      polling = true;
      (void)lend(b, in(50ms));
    }
  });
  while (!polling.load()) std::this_thread::yield();
  // The lender polls by now, most often: a stream that came before it did went by the
  // I/O thread, so a few are tried.
  bool on_lender = false;
  for (int i = 0; i < 50 && !on_lender; ++i) {
    std::this_thread::sleep_for(5ms);
    auto [on, bytes] = accept_one(*server, *client);
    EXPECT_EQ(bytes, "hello");
    on_lender = on == lender_id;
  }
  lending = false;
  lender.join();
  EXPECT_TRUE(on_lender);
  EXPECT_GE(stats(b).lent_rounds, 1u);
  // The sockets went back: with no lender the I/O thread reads and completes as before.
  auto [on, bytes] = accept_one(*server, *client);
  EXPECT_EQ(bytes, "hello");
  EXPECT_NE(on, lender_id);
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST(EndpointLend, EndLendAndTheCloseEndALendInProgress) {
  Endpoint b = bind_here(identity::generate_secret());
  ASSERT_TRUE(b);
  // Asked to end before it starts, a lend returns at once.
  end_lend(b);
  EXPECT_TRUE(lend(b));
  // Nothing comes: only end_lend ends a lend without a deadline.
  auto ended = std::async(std::launch::async, [&] { return lend(b); });
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  end_lend(b);
  EXPECT_FALSE(ended.get());
  auto closed = std::async(std::launch::async, [&] { return lend(b); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  b.close();
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(lend(b, in(10ms)));
}

}  // namespace lend_test
}  // namespace qiv::endpoint
