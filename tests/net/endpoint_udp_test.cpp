// The endpoint's UDP socket over loopback: a batch that holds the datagrams of several
// senders, one sender's coalesced into one arrival, names each datagram's own sender
// and the address it came to.
#include "net/endpoint_udp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace qiv;
using namespace qiv::endpoint;

namespace {

udp::Socket open_loopback() {
  auto s = udp::Socket::open(*parse_sockaddr("127.0.0.1:0"));
  if (!s) std::abort();
  return std::move(*s);
}

bool same(const SockAddr& a, const SockAddr& b) { return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0; }

TEST(EndpointUdp, EachDatagramOfABatchNamesItsOwnSender) {
  udp::Socket rx = open_loopback(), a = open_loopback(), b = open_loopback();
  const SockAddr to = rx.local();
  // Three equal datagrams from `a` (one segmented send where the kernel offers it), one
  // from `b` between two of `a`'s sends, each datagram starting with its sender's mark.
  std::array<std::array<uint8_t, 1000>, 5> bufs{};
  const std::array<uint8_t, 5> marks{'a', 'a', 'a', 'b', 'a'};
  std::vector<udp::OutPkt> from_a;
  for (size_t i = 0; i < 3; ++i) {
    bufs[i].fill(marks[i]);
    from_a.push_back(udp::OutPkt{bufs[i].data(), bufs[i].size(), &to, nullptr, 0});
  }
  ASSERT_EQ(a.send(from_a), 3u);
  bufs[3].fill('b');
  const udp::OutPkt one_b{bufs[3].data(), 300, &to, nullptr, 0};
  ASSERT_EQ(b.send({&one_b, 1}), 1u);
  bufs[4].fill('a');
  const udp::OutPkt last_a{bufs[4].data(), 200, &to, nullptr, 0};
  ASSERT_EQ(a.send({&last_a, 1}), 1u);

  std::map<uint8_t, std::vector<size_t>> lens;  // by mark
  std::vector<udp::InPkt> in;
  for (size_t got = 0; got < 5;) {
    pollfd pfd{rx.fd(), POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 5000), 0) << "datagrams missing";
    rx.receive(in);
    for (const udp::InPkt& p : in) {
      ASSERT_NE(p.from, nullptr);
      ASSERT_NE(p.local, nullptr);
      const SockAddr& sender = p.data[0] == 'a' ? a.local() : b.local();
      EXPECT_TRUE(same(*p.from, sender)) << "datagram " << got << " names another sender";
      EXPECT_TRUE(same(*p.local, to));
      EXPECT_TRUE(std::all_of(p.data, p.data + p.len, [&](uint8_t x) { return x == p.data[0]; }));
      lens[p.data[0]].push_back(p.len);
      ++got;
    }
  }
  EXPECT_EQ(lens['a'], (std::vector<size_t>{1000, 1000, 1000, 200}));
  EXPECT_EQ(lens['b'], (std::vector<size_t>{300}));
}

}  // namespace

// A socket asked for a smaller batch takes no more per receive, and a batch short of
// it means nothing more waits.
TEST(EndpointUdp, ASmallerReceiveBatchTakesNoMorePerCall) {
  auto small = udp::Socket::open(*parse_sockaddr("127.0.0.1:0"), 2);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->recv_batch(), 2u);
  udp::Socket tx = open_loopback();
  const SockAddr to = small->local();
  // Sizes that never coalesce: each datagram is a message of its own.
  std::array<std::array<uint8_t, 100>, 5> bufs{};
  std::vector<udp::OutPkt> pkts;
  for (size_t i = 0; i < bufs.size(); ++i) {
    bufs[i].fill(static_cast<uint8_t>('a' + i));
    pkts.push_back(udp::OutPkt{bufs[i].data(), 10 + i * 10, &to, nullptr, 0});
  }
  ASSERT_EQ(tx.send(pkts), pkts.size());
  std::vector<uint8_t> marks;
  std::vector<udp::InPkt> in;
  for (;;) {
    pollfd pfd{small->fd(), POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 5000), 0) << "datagrams missing";
    const size_t msgs = small->receive(in);
    ASSERT_LE(msgs, 2u);
    for (const udp::InPkt& p : in) marks.push_back(p.data[0]);
    if (marks.size() == pkts.size()) {
      EXPECT_LT(msgs, 2u);  // five in batches of two: the last one short
      break;
    }
  }
  EXPECT_EQ(marks, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  // Out of range asks clamp to what a socket can hold.
  auto none = udp::Socket::open(*parse_sockaddr("127.0.0.1:0"), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->recv_batch(), 1u);
}

// A batch that mixes the families (a connection on an IPv4 socket validating an IPv6
// path) sends each datagram from the socket of its family when the sockets are paired,
// in order; unpaired, the other family's datagrams are refused and counted as sent.
TEST(EndpointUdp, APairedSocketSendsTheOtherFamilysDatagramsFromItsPartner) {
  auto v6 = udp::Socket::open(*parse_sockaddr("[::1]:0"));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  udp::Socket v4 = open_loopback();
  auto rx6 = udp::Socket::open(*parse_sockaddr("[::1]:0"));
  ASSERT_TRUE(rx6.has_value());
  udp::Socket rx4 = open_loopback();
  const SockAddr to6 = rx6->local(), to4 = rx4.local();
  std::array<uint8_t, 100> x{}, y{}, z{};
  x.fill('x');
  y.fill('y');
  z.fill('z');
  const std::array<udp::OutPkt, 3> mixed{udp::OutPkt{x.data(), x.size(), &to4, nullptr, 0},
                                         udp::OutPkt{y.data(), y.size(), &to6, nullptr, 0},
                                         udp::OutPkt{z.data(), z.size(), &to4, nullptr, 0}};
  auto read_all = [](udp::Socket& s, size_t want) {
    std::vector<std::pair<uint8_t, SockAddr>> got;
    std::vector<udp::InPkt> in;
    while (got.size() < want) {
      pollfd pfd{s.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      s.receive(in);
      for (const auto& p : in) got.emplace_back(p.data[0], *p.from);
    }
    return got;
  };
  EXPECT_EQ(v4.send(mixed), 3u);  // unpaired: the IPv6 one is refused for good
  v4.pair_with(&*v6);
  EXPECT_EQ(v4.send(mixed), 3u);
  auto at4 = read_all(rx4, 4);
  ASSERT_EQ(at4.size(), 4u);
  for (const auto& [mark, from] : at4) EXPECT_TRUE(same(from, v4.local()));
  EXPECT_EQ(at4[0].first, 'x');
  EXPECT_EQ(at4[1].first, 'z');
  auto at6 = read_all(*rx6, 1);
  ASSERT_EQ(at6.size(), 1u);
  EXPECT_EQ(at6[0].first, 'y');
  EXPECT_TRUE(same(at6[0].second, v6->local()));
  pollfd pfd{rx6->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);  // nothing more: the unpaired send put none there
}

// What left the node: a destination the kernel refused every datagram to (here an IPv6
// one, from an unpaired IPv4 socket) has had nothing leave since before its first
// refusal, unless a datagram to anywhere was taken after that moment and before the
// refusal; a destination never refused is never said to have had nothing leave.
TEST(EndpointUdp, NothingLeftForADestinationOnlyWhileTheKernelRefusedAllSentSince) {
  udp::Socket v4 = open_loopback();
  udp::Socket rx4 = open_loopback();
  const SockAddr to4 = rx4.local(), to6 = *parse_sockaddr("[::1]:9");
  std::array<uint8_t, 10> x{};
  const udp::OutPkt four{x.data(), x.size(), &to4, nullptr, 0}, six{x.data(), x.size(), &to6, nullptr, 0};
  const auto before_all = Clock::now();
  EXPECT_EQ(v4.send({&four, 1}), 1u);
  const auto after_taken = Clock::now();
  EXPECT_FALSE(v4.nothing_left_since(to6, after_taken));  // nothing sent to it yet
  EXPECT_EQ(v4.send({&six, 1}), 1u);                       // refused for good, counted as sent
  EXPECT_EQ(v4.send({&six, 1}), 1u);
  EXPECT_TRUE(v4.nothing_left_since(to6, after_taken));
  EXPECT_FALSE(v4.nothing_left_since(to6, before_all)) << "a datagram was taken after that";
  EXPECT_FALSE(v4.nothing_left_since(to4, after_taken));
  // Taken later to elsewhere: nothing to it left still.
  EXPECT_EQ(v4.send({&four, 1}), 1u);
  EXPECT_TRUE(v4.nothing_left_since(to6, after_taken));
}

namespace {

// Whether the page holding `p` is resident.
bool resident(const uint8_t* p) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char v = 0;
  if (::mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) / page * page), 1, &v) != 0) return true;
  return (v & 1) != 0;
}

}  // namespace

// A burst's batch touches the slots past the first; a socket gone quiet gives their pages
// back, keeps the first slot's, and receives into fresh pages afterwards.
TEST(EndpointUdp, AQuietSocketGivesBackThePagesABurstTouched) {
  udp::Socket rx = open_loopback(), tx = open_loopback();
  const SockAddr to = rx.local();
  // Sizes that never coalesce, so each takes a slot of its own.
  std::array<std::array<uint8_t, 200>, 6> bufs{};
  std::vector<udp::OutPkt> pkts;
  for (size_t i = 0; i < bufs.size(); ++i) {
    bufs[i].fill(static_cast<uint8_t>('a' + i));
    pkts.push_back(udp::OutPkt{bufs[i].data(), 100 + i * 10, &to, nullptr, 0});
  }
  auto burst = [&](std::vector<const uint8_t*>& at) {
    ASSERT_EQ(tx.send(pkts), pkts.size());
    // All of them queued before the first receive (a loaded machine delivers them late).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<udp::InPkt> in;
    std::string marks;
    for (size_t got = 0; got < pkts.size();) {
      pollfd pfd{rx.fd(), POLLIN, 0};
      ASSERT_GT(::poll(&pfd, 1, 5000), 0) << "datagrams missing";
      rx.receive(in);
      for (const udp::InPkt& p : in) {
        EXPECT_TRUE(std::all_of(p.data, p.data + p.len, [&](uint8_t x) { return x == p.data[0]; }));
        marks.push_back(static_cast<char>(p.data[0]));
        at.push_back(p.data);
        ++got;
      }
    }
    EXPECT_EQ(marks, "abcdef");
  };
  std::vector<const uint8_t*> at;
  burst(at);
  // Datagrams queued before the receive all go in one batch, one slot each.
  ASSERT_EQ(at.size(), pkts.size());
  ASSERT_GT(at.back(), at.front());
  EXPECT_TRUE(resident(at.back()));
  // Timed: kept while the burst is under a second old, and said to be held.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(rx.shed_ring(now, std::chrono::seconds(1)));
  EXPECT_TRUE(resident(at.back()));
  EXPECT_FALSE(rx.shed_ring(now + std::chrono::seconds(2), std::chrono::seconds(1)));
  EXPECT_TRUE(resident(at.front())) << "the first slot is kept";
  for (size_t i = 1; i < at.size(); ++i)
    if (at[i] - at[0] >= 65'536) EXPECT_FALSE(resident(at[i])) << "datagram " << i;
  std::vector<const uint8_t*> again;
  burst(again);
  EXPECT_EQ(again, at);
}
