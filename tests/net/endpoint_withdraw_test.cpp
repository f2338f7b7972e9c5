// Taking back a record the peer provably never got (Stream::withdraw_unacknowledged),
// through a loopback relay that cuts the path either way: withdrawn only when the peer's
// transport acknowledged none of it yet was heard well after the write (and then never
// sent again, however long the connection would have lasted); a record it acknowledged,
// or one written to a peer silent since, is left to arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "endpoint_testing.h"
#include "udp_proxy.h"

namespace qiv::endpoint_testing::withdraw {

using qiv::testing_udp::UdpProxy;

constexpr auto WAIT = 20s;
constexpr uint64_t kCode = 0x72;
// Longer than any probe timeout on loopback, the connection's fresh estimates included.
constexpr auto kWellAfter = 1500ms;

// Two endpoints connected through a relay whose directions can be cut.
struct CutPair {
  Endpoint a = bind_loopback(identity::generate_secret());
  Endpoint b = bind_loopback(identity::generate_secret());
  std::atomic<bool> cut_to_b{false}, cut_to_a{false};
  UdpProxy proxy{v4_socket(b), [this](bool to_b) { return to_b ? cut_to_b.load() : cut_to_a.load(); }};
  Connection client, server;

  bool dial() {
    Acceptor acc(b);
    auto c = connect(a, via(b, proxy.front()), in(WAIT));
    server = acc.get();
    if (!c || !server) return false;
    client = *c;
    return true;
  }
};

// What `s` yields until its end or an error: the bytes that reached its reader, and the
// peer's code when a reset ended it.
struct Arrived {
  std::string bytes;
  std::optional<uint64_t> reset_code;
};
Arrived whatever_arrives(Stream& s) {
  Arrived out;
  for (;;) {
    auto r = s.read(65536, in(WAIT));
    if (!r) {
      out.reset_code = peer_app_code(r.error());
      return out;
    }
    if (r->empty()) return out;
    out.bytes += *r;
  }
}

// The peer talking on a stream of its own every 50 ms until it goes out of scope (what
// it says reaches the other side only where that way is open).
class Talker {
 public:
  explicit Talker(Stream& s) : thread_([this, &s] {
      while (!stop_ && s.write(".", in(WAIT))) std::this_thread::sleep_for(50ms);
    }) {}
  ~Talker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The peer's own stream, its first bytes read on this side.
std::optional<Stream> talk_from_peer(CutPair& p) {
  auto talk = p.server.open_bi(in(WAIT));
  if (!talk || !talk->write("hello", in(WAIT))) return std::nullopt;
  auto heard = p.client.accept_bi(in(WAIT));
  if (!heard || heard->read(5, in(WAIT)).value_or("") != "hello") return std::nullopt;
  return *talk;
}

// What reaches the peer's reader of a record that was withdrawn, once the path healed:
// nothing (no stream, or one its reset ended).
void expect_nothing_reaches(CutPair& p) {
  auto late = p.server.accept_bi(in(2s));
  if (!late) return;
  Arrived got = whatever_arrives(*late);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.reset_code, kCode);
}

struct Case {
  const char* name;
  bool cut_to_b, cut_to_a;  // the path while the record is written and after
  bool withdrawn;
};

TEST(EndpointWithdraw, ARecordIsTakenBackOnlyWhenThePeerProvablyNeverGotIt) {
  const Case cases[] = {
      // A path dead one way (the peer moved behind a NAT): the peer goes on talking and
      // acknowledges nothing, so nothing of the record reached its transport.
      {"the peer heard since acknowledged nothing", true, false, true},
      // The peer took the record: its transport acknowledged the bytes.
      {"the peer acknowledged the record", false, false, false},
      // Nothing heard since (a frozen node holds the datagrams unread and acts on them
      // when it runs again; here the path is cut both ways): it may still get it.
      {"the peer was silent since", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutPair p;
    ASSERT_TRUE(p.dial());
    auto talk = talk_from_peer(p);
    ASSERT_TRUE(talk);

    p.cut_to_b = c.cut_to_b;
    p.cut_to_a = c.cut_to_a;
    const std::string record = pattern(3000, 7);
    auto s = p.client.open_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(record, in(WAIT)));
    ASSERT_TRUE(s->finish());
    const auto written_by = Clock::now();

    std::optional<Stream> took;
    if (!c.cut_to_b) {
      auto got = p.server.accept_bi(in(WAIT));
      ASSERT_TRUE(got);
      took = *got;
      EXPECT_EQ(read_all(*took), record);
    }
    {
      Talker talking(*talk);
      std::this_thread::sleep_until(written_by + kWellAfter);
      std::string why;
      EXPECT_EQ(s->withdraw_unacknowledged(kCode, written_by, &why), c.withdrawn);
      EXPECT_EQ(why, "");  // heard since: no reason added to the text callers already parse
    }
    // Taken back by ending the connection (the transport would send a reset stream's
    // bytes again); left, the connection goes on.
    EXPECT_EQ(p.client.is_closed(), c.withdrawn);
    // The words callers of older builds parse, unchanged.
    if (c.withdrawn)
      EXPECT_EQ(p.client.wait_closed(in(WAIT)),
                "ended to take back a record the peer never acknowledged though it was heard since");

    // The path heals: a withdrawn record never reaches the peer's reader, one left
    // arrives whole.
    p.cut_to_b = false;
    p.cut_to_a = false;
    if (took) continue;
    if (c.withdrawn) {
      expect_nothing_reaches(p);
    } else {
      auto late = p.server.accept_bi(in(WAIT));
      ASSERT_TRUE(late);
      EXPECT_EQ(read_all(*late), record);
    }
  }
}

// A connection gone is no proof of anything: nothing is taken back.
TEST(EndpointWithdraw, NothingIsTakenBackOnAConnectionThatEnded) {
  CutPair p;
  ASSERT_TRUE(p.dial());
  p.cut_to_b = true;
  auto s = p.client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("record", in(WAIT)));
  const auto written_by = Clock::now() - kWellAfter;
  p.client.close(1, "gone");
  EXPECT_FALSE(s->withdraw_unacknowledged(kCode, written_by));
}

}  // namespace qiv::endpoint_testing::withdraw
