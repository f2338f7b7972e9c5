// A node that holds no subnet says nothing on the local link: its daemon sends no
// multicast DNS until the node holds a subnet, and then announces itself. The daemon runs
// in one network namespace of a veth pair; a listener in the other, bound to the
// multicast-DNS port and joined to its group on that link, hears what it sends.
// Skipped where namespaces cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mesh_util.h"
#include "net/mdns.h"
#include "platform/io.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

// A UDP socket on port 5353 of namespace `ns`, joined to the group on the interface of
// `local`; it stays in that namespace whichever thread reads it.
class LinkListener {
 public:
  LinkListener(const std::string& ns, const std::string& local) {
    std::thread([&] {
      Fd netns(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!netns || ::setns(netns.get(), CLONE_NEWNET) != 0) return;
      Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int on = 1;
      ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(mdns::MDNS_PORT);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      ip_mreq join{};
      ::inet_pton(AF_INET, std::string(mdns::MDNS_GROUP).c_str(), &join.imr_multiaddr);
      ::inet_pton(AF_INET, local.c_str(), &join.imr_interface);
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0)
        fd_ = std::move(s);
    }).join();
  }
  bool ok() const { return static_cast<bool>(fd_); }

  // The multicast-DNS messages that have arrived from `from`, read without waiting.
  int messages_from(const std::string& from) {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[9000];
      sockaddr_in src{};
      socklen_t len = sizeof src;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
      if (n <= 0) break;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
      if (text == from && mdns::decode(std::string_view(buf, size_t(n)))) ++heard_;
    }
    return heard_;
  }

 private:
  Fd fd_;
  int heard_ = 0;
};

TEST(LocalDiscoveryTwoMachines, ANodeWithoutASubnetSendsNoMulticastDnsUntilItHoldsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TempHome home;
  TwoMachines m(37);
  if (!m.ok()) GTEST_SKIP() << "network namespaces or veth pairs cannot be made here";
  LinkListener link(m.ns(1), m.address(1));
  ASSERT_TRUE(link.ok());
  // Local discovery on, every interface bound: what a fresh machine runs.
  Node a = m.node(0, home, R"({"bind_port":47137})");
  ASSERT_EQ(a.run({"daemon", "start"}).exit_code, 0) << a.log();
  ASSERT_TRUE(eventually([&] { return contains(a.log(), "NET_UP: node "); })) << a.log();
  // Commands that use the network but hold no subnet leave the link quiet too.
  EXPECT_EQ(a.run({"daemon", "status"}).exit_code, 0);
  EXPECT_EQ(a.run({"ready", "w1", "--once"}).exit_code, 0);
  // A node that announces does so as it starts, three times a second apart: past that
  // spell nothing has come (the end of the test shows the listener hears the link).
  std::this_thread::sleep_for(mdns::ANNOUNCE_GAP * (mdns::ANNOUNCE_COUNT + 1));
  EXPECT_EQ(link.messages_from(m.address(0)), 0) << a.log();
  EXPECT_FALSE(contains(a.log(), "LOCAL_DISCOVERY_UP")) << a.log();

  // Holding a subnet, it announces itself.
  ASSERT_EQ(a.run({"subnet", "create", "lab"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return link.messages_from(m.address(0)) > 0; }, std::chrono::seconds(60))) << a.log();
  EXPECT_TRUE(contains(a.log(), "LOCAL_DISCOVERY_UP: announcing this node on the local network")) << a.log();
}

}  // namespace
}  // namespace qiv::testing
