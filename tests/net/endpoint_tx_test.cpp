// The endpoint's sending thread over a real loopback socket pair: batches leave in the
// order they were handed over, a batch with nothing queued ahead goes out in place, one
// sent after queued ones waits its turn, stopping sends what is queued, and after a quiet
// spell the thread ends and the next hand-over starts another.
#include "net/endpoint_tx.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "thread_names.h"

using namespace qiv;
using namespace std::chrono_literals;
using namespace qiv::endpoint;

namespace {

struct Pair {
  udp::Socket a, b;
};

Pair open_pair() {
  auto lo = parse_sockaddr("127.0.0.1:0");
  auto a = udp::Socket::open(*lo);
  auto b = udp::Socket::open(*lo);
  if (!a || !b) std::abort();
  return Pair{std::move(*a), std::move(*b)};
}

// Kept small: a receive buffer the system caps low still holds all of a test's datagrams.
// Fills `b` with `n` datagrams to `to`, each `size` bytes starting with its number.
void fill(tx::Batch* b, udp::Socket& from, const SockAddr& to, uint32_t first, size_t n, size_t size = 200) {
  b->reset(&from, n * size, n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = b->buf.data() + i * size;
    std::fill(p, p + size, uint8_t(0xab));
    const uint32_t seq = first + static_cast<uint32_t>(i);
    std::memcpy(p, &seq, sizeof seq);
    b->to[i] = to;
    b->local[i] = SockAddr{};
    b->pkts.push_back(udp::OutPkt{p, size, &b->to[i], &b->local[i], 0});
  }
}

// The sequence numbers of everything `sock` receives until `want` have arrived (or a
// second passes with nothing new).
std::vector<uint32_t> receive(udp::Socket& sock, size_t want) {
  std::vector<uint32_t> got;
  std::vector<udp::InPkt> in;
  while (got.size() < want) {
    pollfd pfd{sock.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) break;
    sock.receive(in);
    for (auto& p : in) {
      uint32_t seq = 0;
      std::memcpy(&seq, p.data, sizeof seq);
      got.push_back(seq);
    }
  }
  return got;
}

std::vector<uint32_t> iota(uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(EndpointTx, HandedOverBatchesLeaveInOrder) {
  auto [a, b] = open_pair();
  tx::Sender s;
  constexpr uint32_t BATCHES = 20, EACH = 4;
  for (uint32_t i = 0; i < BATCHES; ++i) {
    tx::Batch* t = s.take();
    fill(t, a, b.local(), i * EACH, EACH);
    auto r = s.submit(t, true);
    EXPECT_TRUE(r.queued);
    EXPECT_EQ(r.sent, EACH);
  }
  EXPECT_EQ(receive(b, BATCHES * EACH), iota(BATCHES * EACH));
}

bool has_tx_thread() { return !testing_threads::threads_named("qiv-peer-tx").empty(); }

TEST(EndpointTx, AfterAQuietSpellTheThreadEndsAndTheNextHandOverStartsAnother) {
  auto [a, b] = open_pair();
  tx::Sender s;
  uint32_t next = 0;
  for (int spell = 0; spell < 3; ++spell) {
    for (int i = 0; i < 4; ++i, next += 4) {
      tx::Batch* t = s.take();
      fill(t, a, b.local(), next, 4);
      EXPECT_TRUE(s.submit(t, true).queued);
    }
    EXPECT_TRUE(has_tx_thread());
    auto until = std::chrono::steady_clock::now() + 10 * tx::QUIET_END;
    while (has_tx_thread() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(has_tx_thread()) << "spell " << spell;
  }
  EXPECT_EQ(receive(b, next), iota(next));
  // Stopped once it has ended, later batches still go out, in place.
  s.stop();
  tx::Batch* t = s.take();
  fill(t, a, b.local(), next, 4);
  EXPECT_FALSE(s.submit(t, true).queued);
  s.release(t);
  EXPECT_EQ(receive(b, 4), (std::vector<uint32_t>{next, next + 1, next + 2, next + 3}));
}

TEST(EndpointTx, WithNothingQueuedABatchIsSentInPlace) {
  auto [a, b] = open_pair();
  tx::Sender s;
  tx::Batch* t = s.take();
  fill(t, a, b.local(), 0, 3);
  auto r = s.submit(t, false);
  EXPECT_FALSE(r.queued);
  EXPECT_EQ(r.sent, 3u);
  EXPECT_FALSE(s.busy());
  s.release(t);
  EXPECT_EQ(receive(b, 3), iota(3));
}

TEST(EndpointTx, SingleDatagramsAndSmallBatchesWaitBehindQueuedOnes) {
  auto [a, b] = open_pair();
  tx::Sender s;
  uint32_t next = 0;
  for (int round = 0; round < 10; ++round) {
    tx::Batch* t = s.take();
    fill(t, a, b.local(), next, 8);
    next += 8;
    s.submit(t, true);
    // Whatever comes next may not overtake it, in place or not.
    tx::Batch* small = s.take();
    fill(small, a, b.local(), next++, 1);
    if (!s.submit(small, false).queued) s.release(small);
    std::array<uint8_t, 100> one{};
    std::memcpy(one.data(), &next, sizeof next);
    ++next;
    const SockAddr to = b.local();
    EXPECT_TRUE(s.send_one(a, udp::OutPkt{one.data(), one.size(), &to, nullptr, 0}));
  }
  EXPECT_EQ(receive(b, next), iota(next));
}

TEST(EndpointTx, StoppingSendsWhatIsQueuedAndLaterBatchesGoInPlace) {
  auto [a, b] = open_pair();
  tx::Sender s;
  for (uint32_t i = 0; i < 3; ++i) {
    tx::Batch* t = s.take();
    fill(t, a, b.local(), i * 8, 8);
    s.submit(t, true);
  }
  s.stop();
  EXPECT_FALSE(s.busy());
  tx::Batch* t = s.take();
  fill(t, a, b.local(), 24, 8);
  auto r = s.submit(t, true);
  EXPECT_FALSE(r.queued);
  EXPECT_EQ(r.sent, 8u);
  s.release(t);
  EXPECT_EQ(receive(b, 32), iota(32));
}

}  // namespace
