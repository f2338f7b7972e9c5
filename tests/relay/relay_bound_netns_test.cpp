// Endpoints bound to one concrete address each, with a relay, on a network path: two
// namespaces of the test's own joined by a veth pair (10.236.0.1 and 10.236.0.2), the
// relay beside the acceptor. A connection that began direct moves to the relay when the
// direct path dies, and one that began on the relay moves to a direct path, though the
// relay's datagrams and the direct path's come to the same socket address. A relay on
// both families tells an IPv4 client its IPv4 address. Skipped where namespaces cannot
// be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/endpoint.h"
#include "netns.h"
#include "net/relay_wire.h"
#include "platform/io.h"
#include "proto/keys.h"
#include "relay/relay_server.h"
#include "testutil.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

bool sh(const std::vector<std::string>& argv) { return qiv::testing::run(argv).exit_code == 0; }

// Two namespaces, "a" and "b", joined by one veth pair; deleted with the object.
class PairOfNamespaces {
 public:
  PairOfNamespaces() {
    const std::string tag = qiv::testing::netns_name("rlyb");
    a_ = tag + "a";
    b_ = tag + "b";
    if (::geteuid() != 0) return;
    made_ = qiv::testing::netns_add(a_) && qiv::testing::netns_add(b_);
    ok_ = made_ && sh({"ip", "-n", a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b_}) &&
          sh({"ip", "-n", a_, "addr", "add", "10.236.0.1/24", "dev", "va"}) &&
          sh({"ip", "-n", b_, "addr", "add", "10.236.0.2/24", "dev", "vb"}) &&
          sh({"ip", "-n", a_, "link", "set", "va", "up"}) && sh({"ip", "-n", b_, "link", "set", "vb", "up"}) &&
          sh({"ip", "-n", a_, "link", "set", "lo", "up"}) && sh({"ip", "-n", b_, "link", "set", "lo", "up"});
  }
  ~PairOfNamespaces() {
    qiv::testing::netns_remove(a_);
    qiv::testing::netns_remove(b_);
  }
  PairOfNamespaces(const PairOfNamespaces&) = delete;
  PairOfNamespaces& operator=(const PairOfNamespaces&) = delete;

  bool ok() const { return ok_; }
  // Runs fn on a thread inside namespace `ns` ("a" or "b"): the sockets it makes, and
  // the threads it starts, stay there.
  template <class F>
  void in(char ns, F&& fn) {
    std::thread([&] {
      int fd = ::open(("/var/run/netns/" + (ns == 'a' ? a_ : b_)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    }).join();
  }
  // UDP stops crossing the veth pair either way; the relay's TCP goes on.
  bool cut_udp() {
    auto nft = [&](const std::string& cmd) { return sh({"ip", "netns", "exec", b_, "nft", cmd}); };
    return nft("add table inet cut") && nft("add chain inet cut in { type filter hook input priority 0 ; }") &&
           nft("add rule inet cut in iifname \"vb\" meta l4proto udp drop") &&
           nft("add chain inet cut out { type filter hook output priority 0 ; }") &&
           nft("add rule inet cut out oifname \"vb\" meta l4proto udp drop");
  }

 private:
  std::string a_, b_;
  bool made_ = false, ok_ = false;
};

struct BoundNodes {
  PairOfNamespaces ns;
  std::unique_ptr<relay::Server> relay;
  std::thread relay_thread;
  identity::SecretKey ka = identity::generate_secret(), kb = identity::generate_secret();
  endpoint::Endpoint a, b;

  BoundNodes() {
    if (!ns.ok()) return;
    ns.in('b', [&] {
      relay::ServerConfig cfg;
      cfg.listen = "10.236.0.2:0";
      cfg.key = identity::generate_secret();
      cfg.status_every = 0ms;
      auto s = relay::Server::start(std::move(cfg));
      ASSERT_TRUE(s.has_value()) << s.error();
      relay = std::move(*s);
    });
    if (!relay) return;
    relay_thread = std::thread([this] { relay->run(); });
    auto bind_at = [&](char where, const identity::SecretKey& key, const std::string& addr, endpoint::Endpoint& out) {
      ns.in(where, [&] {
        endpoint::RelayChoice choice{endpoint::RelayChoice::Kind::Custom, {relay->url()}};
        auto ep = endpoint::bind(key, choice, true, {std::string(endpoint::ALPN_NET)}, {endpoint::BIND_ADDR, 0, addr});
        ASSERT_TRUE(ep.has_value()) << ep.error().message();
        out = *ep;
      });
    };
    bind_at('a', ka, "10.236.0.1:0", a);
    bind_at('b', kb, "10.236.0.2:0", b);
  }
  ~BoundNodes() {
    if (a) a.close();
    if (b) b.close();
    if (relay) {
      relay->stop();
      relay_thread.join();
    }
  }
  bool ready() {
    if (!a || !b) return false;
    for (int i = 0; i < 400; ++i) {
      auto sa = endpoint::relay_state(a), sb = endpoint::relay_state(b);
      if (sa && sa->connected && sb && sb->connected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // a dials b, from inside a's namespace, at `addr`; the accepted side in `accepted`.
  endpoint::Connection dial(const endpoint::EndpointAddr& addr, endpoint::Connection& accepted) {
    std::thread acc([&] {
      auto in = endpoint::accept(b, endpoint::Clock::now() + 20s);
      if (!in) return;
      auto c = in->complete(endpoint::Clock::now() + 20s);
      if (c) accepted = *c;
    });
    endpoint::Connection conn;
    ns.in('a', [&] {
      auto c = endpoint::connect(a, addr, endpoint::Clock::now() + 20s);
      ASSERT_TRUE(c.has_value()) << c.error().message();
      conn = *c;
    });
    acc.join();
    return conn;
  }
};

using testing::within;

// One round trip on a fresh stream.
std::string round_trip(endpoint::Connection& dialer, endpoint::Connection& acceptor, const std::string& text) {
  auto s = dialer.open_bi(endpoint::Clock::now() + 10s);
  if (!s) return "open: " + s.error().message;
  if (!s->write(text) || !s->finish()) return "write failed";
  auto r = acceptor.accept_bi(endpoint::Clock::now() + 10s);
  if (!r) return "accept: " + r.error().message;
  std::string got;
  for (;;) {
    auto piece = r->read(65536, endpoint::Clock::now() + 10s);
    if (!piece) return "read: " + piece.error().message;
    if (piece->empty()) return got;
    got += *piece;
  }
}

TEST(RelayBoundAddress, ADialerThatBeganDirectMovesToTheRelayWhenThePathDies) {
  BoundNodes n;
  if (!n.ns.ok()) GTEST_SKIP() << "network namespaces need root";
  ASSERT_TRUE(n.ready());
  endpoint::SockAddr at_b = n.b.local_sockets().front();
  endpoint::Connection accepted;
  auto conn = n.dial(endpoint::EndpointAddr{identity::public_key(n.kb), {endpoint::ip_addr(at_b.sa())}}, accepted);
  ASSERT_TRUE(conn && accepted);
  ASSERT_FALSE(endpoint::is_relayed(conn));
  EXPECT_EQ(round_trip(conn, accepted, "direct"), "direct");

  ASSERT_TRUE(n.ns.cut_udp());
  EXPECT_TRUE(within(20s, [&] { return endpoint::is_relayed(conn) && endpoint::is_relayed(accepted); }))
      << "dialer relayed: " << endpoint::is_relayed(conn) << ", acceptor relayed: " << endpoint::is_relayed(accepted);
  EXPECT_EQ(round_trip(conn, accepted, "through the relay, on the same connection"),
            "through the relay, on the same connection");
}

TEST(RelayBoundAddress, ADialerThatBeganOnTheRelayMovesToADirectPathAndBack) {
  BoundNodes n;
  if (!n.ns.ok()) GTEST_SKIP() << "network namespaces need root";
  ASSERT_TRUE(n.ready());
  endpoint::Connection accepted;
  auto conn = n.dial(endpoint::EndpointAddr{identity::public_key(n.kb), {}}, accepted);
  ASSERT_TRUE(conn && accepted);
  EXPECT_EQ(round_trip(conn, accepted, "relayed"), "relayed");
  // The punches meet at once: nothing translates between the two.
  EXPECT_TRUE(within(20s, [&] { return !endpoint::is_relayed(conn) && !endpoint::is_relayed(accepted); }));
  EXPECT_EQ(round_trip(conn, accepted, "direct"), "direct");

  ASSERT_TRUE(n.ns.cut_udp());
  EXPECT_TRUE(within(20s, [&] { return endpoint::is_relayed(conn) && endpoint::is_relayed(accepted); }));
  EXPECT_EQ(round_trip(conn, accepted, "back on the relay"), "back on the relay");
}

// A relay on the IPv6 wildcard serves IPv4 clients too, and tells them their addresses
// in IPv4 form, over TCP and in answer to a UDP probe, as their own sockets name them
// (an IPv4 socket takes no IPv6 address for its reflexive one).
TEST(RelayBoundAddress, ARelayOnBothFamiliesTellsAnIpv4ClientItsIpv4Address) {
  PairOfNamespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces need root";
  std::unique_ptr<relay::Server> server;
  ns.in('b', [&] {
    relay::ServerConfig cfg;
    cfg.listen = "[::]:0";
    cfg.public_host = "10.236.0.2";
    cfg.key = identity::generate_secret();
    cfg.status_every = 0ms;
    auto s = relay::Server::start(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
  });
  ASSERT_TRUE(server);
  std::thread running([&] { server->run(); });
  endpoint::Endpoint a;
  std::string answer;
  ns.in('a', [&] {
    endpoint::RelayChoice choice{endpoint::RelayChoice::Kind::Custom, {server->url()}};
    auto ep = endpoint::bind(identity::generate_secret(), choice, true, {std::string(endpoint::ALPN_NET)},
                             {endpoint::BIND_ADDR, 0, "10.236.0.1:0"});
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    a = *ep;
    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->port());
    ::inet_pton(AF_INET, "10.236.0.2", &to.sin_addr);
    const std::string probe = relay::udp_probe(std::string(12, 'p'));
    for (int i = 0; i < 50 && answer.empty(); ++i) {
      ::sendto(udp.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{udp.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      char buf[256];
      ssize_t n = ::recv(udp.get(), buf, sizeof buf, 0);
      if (auto got = relay::read_udp_answer(std::string_view(buf, n > 0 ? size_t(n) : 0))) answer = got->second;
    }
  });
  EXPECT_TRUE(answer.starts_with("10.236.0.1:")) << answer;
  bool up = false;
  for (int i = 0; i < 400 && a && !up; ++i) {
    auto st = endpoint::relay_state(a);
    up = st && st->connected;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  EXPECT_TRUE(endpoint::relay_state(a)->reflexive.starts_with("10.236.0.1:")) << endpoint::relay_state(a)->reflexive;
  a.close();
  server->stop();
  running.join();
}

}  // namespace
}  // namespace qiv
