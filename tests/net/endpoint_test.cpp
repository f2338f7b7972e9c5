#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qiv;
using namespace qiv::endpoint;
using namespace std::chrono_literals;

namespace {

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

Endpoint bind_loopback(const identity::SecretKey& key, std::vector<std::string> alpns = {std::string(ALPN_NET)},
                       TransportConfig cfg = transport_config()) {
  auto ep = endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, alpns, BindMode{BIND_LOOPBACK, 0}, cfg);
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message());
  return *ep;
}

TEST(Endpoint, HandshakeAndEcho) {
  auto ka = identity::generate_secret(), kb = identity::generate_secret();
  Endpoint a = bind_loopback(ka), b = bind_loopback(kb);
  std::thread server([&] {
    auto inc = accept(b, in(10s));
    ASSERT_TRUE(inc);
    auto conn = inc->complete(in(10s));
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(conn->remote_key(), identity::public_key(ka));
    auto s = conn->accept_bi(in(10s));
    ASSERT_TRUE(s) << s.error().message;
    std::string got;
    for (;;) {
      auto r = s->read(65536, in(10s));
      ASSERT_TRUE(r) << r.error().message;
      if (r->empty()) break;
      got += *r;
    }
    ASSERT_TRUE(s->write("echo:" + got, in(10s)));
    ASSERT_TRUE(s->finish());
    conn->wait_closed(in(10s));
  });
  auto conn = connect(a, own_addr(b), in(10s));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remote_key(), identity::public_key(kb));
  EXPECT_EQ(conn->alpn(), ALPN_NET);
  auto s = conn->open_bi(in(10s));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("hello", in(10s)));
  ASSERT_TRUE(s->finish());
  std::string got;
  for (;;) {
    auto r = s->read(65536, in(10s));
    ASSERT_TRUE(r) << r.error().message;
    if (r->empty()) break;
    got += *r;
  }
  EXPECT_EQ(got, "echo:hello");
  conn->close();
  server.join();
}

}  // namespace
