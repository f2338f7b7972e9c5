// Local discovery's announcements on a link of the test's own: a network namespace made
// for the test with a veth pair inside it, so no datagram reaches a link of the machine.
// Skipped where namespaces cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/mdns.h"
#include "netns.h"
#include "testutil.h"

namespace qiv::mdns::announced {
namespace {

using namespace std::chrono_literals;
using endpoint::TransportAddr;

bool ip_cmd(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return qiv::testing::run(argv).exit_code == 0;
}

// A namespace holding one link (a veth pair, both ends up with an address).
class LinkNamespace {
 public:
  LinkNamespace() : name_(qiv::testing::netns_name("mdns")) {
    ok_ = ::geteuid() == 0 && qiv::testing::netns_add(name_) &&
          ip_cmd({"-n", name_, "link", "add", "l0", "type", "veth", "peer", "name", "l1"}) &&
          ip_cmd({"-n", name_, "addr", "add", "10.234.0.1/24", "dev", "l0"}) &&
          ip_cmd({"-n", name_, "addr", "add", "10.234.0.2/24", "dev", "l1"}) &&
          ip_cmd({"-n", name_, "link", "set", "l0", "up"}) && ip_cmd({"-n", name_, "link", "set", "l1", "up"}) &&
          ip_cmd({"-n", name_, "link", "set", "lo", "up"});
  }
  ~LinkNamespace() { qiv::testing::netns_remove(name_); }
  bool ok() const { return ok_; }
  // Runs fn on a thread inside the namespace: the sockets it makes, and the threads it
  // starts, stay there.
  template <class F>
  void in(F&& fn) {
    std::thread([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    }).join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// What a responder heard, for the test to wait on.
struct Ears {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<identity::PublicKey, std::vector<TransportAddr>>> heard;
  Responder::Heard hook() {
    return [this](const identity::PublicKey& id, std::vector<TransportAddr> addrs) {
      std::lock_guard l(mu);
      heard.emplace_back(id, std::move(addrs));
      cv.notify_all();
    };
  }
  // Waits for an announcement of `id` at `addrs`.
  bool wait_for(const identity::PublicKey& id, const std::vector<TransportAddr>& addrs) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] {
      return std::ranges::any_of(heard, [&](const auto& h) { return h.first == id && h.second == addrs; });
    });
  }
  bool heard_of(const identity::PublicKey& id) {
    std::lock_guard l(mu);
    return std::ranges::any_of(heard, [&](const auto& h) { return h.first == id; });
  }
};

constexpr uint16_t kPort = 5353;

TEST(MdnsAnnounce, OthersHearANodeThatStartsOrMoves) {
  LinkNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespace for the test";
  std::unique_ptr<Responder> a, b;
  ns.in([&] {
    auto ra = Responder::start(kPort);
    auto rb = Responder::start(kPort);
    ASSERT_TRUE(ra && rb);
    a = std::move(*ra);
    b = std::move(*rb);
  });
  ASSERT_TRUE(a && b);
  Ears heard_by_a, heard_by_b;
  a->on_heard(heard_by_a.hook());
  b->on_heard(heard_by_b.hook());

  const auto id = identity::public_key(identity::generate_secret());
  a->publish(id, {{TransportAddr::Kind::Ip, "10.234.0.1:4000"}, {TransportAddr::Kind::Ip, "127.0.0.1:4000"}}, true);
  // Loopback addresses are no use to a node that heard it over the link.
  EXPECT_TRUE(heard_by_b.wait_for(id, {{TransportAddr::Kind::Ip, "10.234.0.1:4000"}}));
  a->publish(id, {{TransportAddr::Kind::Ip, "10.234.0.1:4100"}}, true);
  EXPECT_TRUE(heard_by_b.wait_for(id, {{TransportAddr::Kind::Ip, "10.234.0.1:4100"}}));
  // A responder never hears its own announcements.
  EXPECT_FALSE(heard_by_a.heard_of(id));

  // Hearing leaves answering as it was: b still answers a query for what it publishes.
  const auto other = identity::public_key(identity::generate_secret());
  b->publish(other, {{TransportAddr::Kind::Ip, "10.234.0.2:5000"}});
  std::vector<TransportAddr> found;
  ns.in([&] { found = query(other, 3s, kPort); });
  EXPECT_EQ(found, (std::vector<TransportAddr>{{TransportAddr::Kind::Ip, "10.234.0.2:5000"}}));
  // Published without announcing: nobody hears of it.
  EXPECT_FALSE(heard_by_a.heard_of(other));
  a.reset();
  b.reset();
}

TEST(MdnsAnnounce, NodeNamesReadBack) {
  const auto id = identity::public_key(identity::generate_secret());
  auto back = node_of_name(node_name(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  const std::string name = node_name(id);
  EXPECT_FALSE(node_of_name(name.substr(1)));
  EXPECT_FALSE(node_of_name("a.b.qiv.local"));
  EXPECT_FALSE(node_of_name(name.substr(0, 65) + ".other.local"));
  std::string moved = name;
  std::swap(moved[32], moved[33]);
  EXPECT_FALSE(node_of_name(moved));
}

}  // namespace
}  // namespace qiv::mdns::announced
