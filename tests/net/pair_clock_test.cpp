/*
 * Exercises the clock correction used for pairing, over loopback UDP and with made-up times, so no
 * outside time server is needed. FakeNtp answers on its own thread; a test points a query at its
 * address(), and finish() joins that thread before the request count is read. Later tests cover
 * the cache that holds a measured offset, the message printed on a correction, and the saturating
 * arithmetic. The QIV_NTP_SERVER variable and the set_ntp_enabled switch belong to the whole
 * process, so a test that changes them puts them back before it ends.
 */
#include "net/pair_clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/io.h"

namespace qiv::pairing {
namespace {

// A one-shot SNTP server on 127.0.0.1: waits for one request and answers it with
// `reply_len` bytes whose transmit seconds are `transmit_secs`. A rogue socket can
// first send a reply of its own to the client from another address.
class FakeNtp {
 public:
  // The socket is bound before the thread starts, so a request sent before recvfrom runs waits in
  // the socket's queue. The lambda keeps `this`, so the object must stay where it was built, and
  // reply_len may be at most 48, the size of the reply buffer.
  FakeNtp(uint32_t transmit_secs, size_t reply_len = 48, bool rogue_first = false) {
    sock_ = udp_socket();
    port_ = bound_port(sock_.get());
    thread_ = std::thread([this, transmit_secs, reply_len, rogue_first] {
      unsigned char req[64];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(sock_.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;  // woken by finish() without a request
      requests_ = 1;
      request_ok_ = n == 48 && req[0] == 0x23;
      if (rogue_first) {
        Fd rogue = udp_socket();
        // The false reply goes out first and is 1000 seconds ahead, so a client that takes
        // whatever arrives first shows it in its result. Its sender differs from the server by
        // port alone.
        unsigned char fake[48] = {};
        put_secs(fake, transmit_secs + 1000);
        sendto(rogue.get(), fake, sizeof fake, 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
      unsigned char reply[48] = {};
      reply[0] = 0x24;
      put_secs(reply, transmit_secs);
      sendto(sock_.get(), reply, reply_len, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    });
  }
  ~FakeNtp() { finish(); }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // Stops and joins the server; how many requests it saw.
  int finish() {
    // Ends a recvfrom still waiting for a request, so that join() need not sit out the five-second
    // timeout.
    shutdown(sock_.get(), SHUT_RDWR);
    // The join orders the thread's plain writes to requests_ and request_ok_ before the reads
    // here; the joinable() test lets the destructor call finish() a second time.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }
  // Read after finish(), since the server thread sets the flag without a lock.
  bool request_ok() const { return request_ok_; }

 private:
  // The port stays zero in the bind, which makes the kernel pick a free one; bound_port() reads it
  // back.
  static Fd udp_socket() {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{5, 0};  // a test that never asks does not hang here
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // High byte first: 0x01020304 becomes 1, 2, 3, 4 in bytes 40 to 43. A reply cut to 43 bytes thus
  // lacks the lowest byte of the seconds.
  static void put_secs(unsigned char* p, uint32_t secs) {
    p[40] = static_cast<unsigned char>(secs >> 24);
    p[41] = static_cast<unsigned char>(secs >> 16);
    p[42] = static_cast<unsigned char>(secs >> 8);
    p[43] = static_cast<unsigned char>(secs);
  }

  Fd sock_;
  uint16_t port_ = 0;
  std::thread thread_;
  int requests_ = 0;
  bool request_ok_ = false;
};

constexpr uint64_t kLocal = 1'700'000'000;
uint32_t ntp_secs(uint64_t unix_secs) { return static_cast<uint32_t>(unix_secs + NTP_UNIX_EPOCH_DELTA); }

// "off" is matched by exact case, so "OFF" comes back as a server name.
TEST(PairClock, ServerList) {
  EXPECT_TRUE(ntp_servers("off").empty());
  EXPECT_EQ(ntp_servers("127.0.0.1:9"), std::vector<std::string>{"127.0.0.1:9"});
  EXPECT_EQ(ntp_servers(""), std::vector<std::string>{""});
  EXPECT_EQ(ntp_servers("OFF"), std::vector<std::string>{"OFF"});
  auto builtin = ntp_servers(std::nullopt);
  ASSERT_EQ(builtin.size(), 2u);
  for (const auto& s : builtin) EXPECT_TRUE(s.ends_with(":123")) << s;

  // 0xff cannot occur in UTF-8; such a value gives the built-in list instead of being used as a
  // name.
  setenv("QIV_NTP_SERVER", "\xff:123", 1);
  EXPECT_EQ(ntp_servers_from_env(), builtin);
  setenv("QIV_NTP_SERVER", "off", 1);
  EXPECT_TRUE(ntp_servers_from_env().empty());
  unsetenv("QIV_NTP_SERVER");
  EXPECT_EQ(ntp_servers_from_env(), builtin);
}

TEST(PairClock, QueryReadsTheTransmitSeconds) {
  FakeNtp server(ntp_secs(kLocal + 90));
  EXPECT_EQ(ntp_query(server.address(), NTP_TIMEOUT), kLocal + 90);
  EXPECT_EQ(server.finish(), 1);
  EXPECT_TRUE(server.request_ok());
}

TEST(PairClock, OffsetsFromTheFirstAnsweringServer) {
  struct Case {
    int64_t skew;
  } cases[] = {{90}, {-7}, {0}};
  for (const auto& c : cases) {
    // A negative skew wraps when converted to unsigned, yet the sum is right modulo 2^64: for -7
    // it is 1699999993. The offset is server time minus local time.
    FakeNtp server(ntp_secs(kLocal + c.skew));
    EXPECT_EQ(ntp_offset_from({server.address()}, [] { return kLocal; }), c.skew);
  }
}

TEST(PairClock, ShortOrPreEpochRepliesGiveNoTime) {
  FakeNtp short_reply(ntp_secs(kLocal), 43);
  EXPECT_EQ(ntp_query(short_reply.address(), NTP_TIMEOUT), std::nullopt);
  // NTP seconds count from 1900, so zero lies before the Unix epoch and has no Unix time.
  FakeNtp zero(0);
  EXPECT_EQ(ntp_query(zero.address(), NTP_TIMEOUT), std::nullopt);
  FakeNtp exactly_44(ntp_secs(kLocal), 44);
  EXPECT_EQ(ntp_query(exactly_44.address(), NTP_TIMEOUT), kLocal);
}

// The first server's time is 500 seconds ahead, so an offset of 12 can come from the second one
// alone.
TEST(PairClock, ShortReplyMovesOnToTheNextServer) {
  FakeNtp first(ntp_secs(kLocal + 500), 43);
  FakeNtp second(ntp_secs(kLocal + 12));
  EXPECT_EQ(ntp_offset_from({first.address(), second.address()}, [] { return kLocal; }), 12);
  EXPECT_EQ(first.finish(), 1);
  EXPECT_EQ(second.finish(), 1);
}

// Accepting the rogue datagram would give kLocal + 1003; the query has to drop it and keep
// waiting.
TEST(PairClock, DatagramFromAnotherAddressIsNotTheReply) {
  FakeNtp server(ntp_secs(kLocal + 3), 48, /*rogue_first=*/true);
  EXPECT_EQ(ntp_query(server.address(), NTP_TIMEOUT), kLocal + 3);
}

TEST(PairClock, UnresolvableServerGivesNothing) {
  EXPECT_EQ(ntp_query("no-port-here", NTP_TIMEOUT), std::nullopt);
  EXPECT_EQ(ntp_query("", NTP_TIMEOUT), std::nullopt);
  EXPECT_EQ(ntp_offset_from({}, [] { return kLocal; }), std::nullopt);
}

// The server is configured and listening, so a count of zero shows that the switch stopped the
// query before anything was sent.
TEST(PairClock, SwitchOffAsksNoServer) {
  FakeNtp server(ntp_secs(kLocal + 90));
  setenv("QIV_NTP_SERVER", server.address().c_str(), 1);
  set_ntp_enabled(false);
  EXPECT_EQ(ntp_offset(), std::nullopt);
  set_ntp_enabled(true);
  EXPECT_EQ(server.finish(), 0);
  unsetenv("QIV_NTP_SERVER");
}

TEST(PairClock, OffMeansNoCorrectionAndNoMessage) {
  setenv("QIV_NTP_SERVER", "off", 1);
  EXPECT_EQ(ntp_offset(), std::nullopt);
  OffsetCache cache;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ceremony_clock_offset(cache), 0);
  const auto t = ceremony_now(cache);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.offset, 0);
  unsetenv("QIV_NTP_SERVER");
}

// The lifetime is 900 seconds: 899 is still served from the cache, 900 measures again. The time is
// passed in, so the test need not sleep, and `measured` is true on the calls that ran the
// callback.
TEST(PairClock, CacheMeasuresOncePerLifetime) {
  OffsetCache cache;
  int calls = 0;
  auto measure = [&]() -> std::optional<int64_t> {
    ++calls;
    return 90;
  };
  const auto t0 = OffsetCache::Clock::time_point{} + std::chrono::hours(1);
  auto a = cache.get(t0, measure);
  auto b = cache.get(t0 + std::chrono::seconds(899), measure);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(a.measured);
  EXPECT_FALSE(b.measured);
  EXPECT_EQ(b.offset, 90);
  auto c = cache.get(t0 + std::chrono::seconds(900), measure);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(c.measured);
}

// A failure is stored as offset 0 like a real result, so the call ten seconds later does not
// measure again.
TEST(PairClock, FailedMeasurementIsCachedAsZero) {
  OffsetCache cache;
  int calls = 0;
  auto measure = [&]() -> std::optional<int64_t> {
    ++calls;
    return std::nullopt;
  };
  const auto t0 = OffsetCache::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(cache.get(t0, measure).offset, 0);
  EXPECT_EQ(cache.get(t0 + std::chrono::seconds(10), measure).offset, 0);
  EXPECT_EQ(calls, 1);
}

TEST(PairClock, ProcessOffsetPrintsOnceWhenCorrected) {
  FakeNtp server(ntp_secs(now_unix() + 100000));  // far enough that a second tick cannot zero it
  setenv("QIV_NTP_SERVER", server.address().c_str(), 1);
  OffsetCache cache;
  ::testing::internal::CaptureStderr();
  const int64_t offset = ceremony_clock_offset(cache);
  // Served from the cache: it prints nothing more and does not need the server, which answers a
  // single request.
  const auto again = ceremony_now(cache);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("QIV_NTP_SERVER");
  EXPECT_GT(offset, 99990);
  EXPECT_EQ(again.offset, offset);
  EXPECT_EQ(err, fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock "
                             "untouched)\n",
                             offset));
  EXPECT_EQ(server.finish(), 1);
}

// kMin has no positive int64_t counterpart, so plain negation would overflow. With now at kMax the
// exact result is 2^64 - 1 - 2^63 = 2^63 - 1, which is kMax / 2; the results out of range stop at
// 0 or kMax.
TEST(PairClock, CorrectedTimeSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    uint64_t now;
    int64_t offset;
    uint64_t out;
  } cases[] = {{1000, 90, 1090},   {1000, -7, 993},  {1000, -5000, 0}, {1000, kMin, 0},
               {kMax - 5, 90, kMax}, {kMax, kMin, kMax / 2}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(apply_offset(c.now, c.offset), c.out) << c.now << " " << c.offset;
}

}  // namespace
}  // namespace qiv::pairing
