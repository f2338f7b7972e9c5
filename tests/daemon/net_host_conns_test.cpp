// One connection per peer node, between two hosts on loopback: dials share the one
// connection, dials from both sides at once leave one connection that both sides keep,
// a peer that restarted elsewhere replaces its former connection, a connection that
// loses to another finishes the message under way before it is closed, and a host whose
// key another host dials with from elsewhere learns it.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <thread>

#include "../net/udp_proxy.h"
#include "daemon/net/net_host.h"
#include "net_host_fixture.h"

namespace qiv::nethost {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<NetHost> start_keyed(const identity::SecretKey& key) {
  NetHostConfig cfg;
  cfg.relay = endpoint::RelayChoice{endpoint::RelayChoice::Kind::Disabled, {}};
  cfg.secret_key = key;
  cfg.bind_mode = endpoint::BindMode{endpoint::BIND_LOOPBACK, 0};
  cfg.no_local_discovery = true;
  cfg.gate = token_gate("seed-1");
  auto h = NetHost::start(std::move(cfg));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

// What the endpoint holds, handshakes included: a dial to both of a host's loopback
// addresses leaves the acceptor the attempt it lost until that one's deadline, so the
// tests that count these dial one address only.
uint64_t endpoint_conns(const NetHost& h) { return endpoint::stats(h.endpoint()).connections; }

endpoint::EndpointAddr v4_addr(NetHost& h) {
  auto all = h.own_endpoint_addr();
  endpoint::EndpointAddr out{all.id, {}};
  for (const auto& s : h.endpoint().local_sockets())
    if (s.family() == AF_INET) out.addrs.push_back(endpoint::ip_addr(s.sa()));
  return out;
}

// The one connection a host lists, or 0 while it lists none or more than one.
uint64_t only_conn(NetHost& h) {
  auto listed = h.connections();
  return listed.size() == 1 ? listed[0].conn_id : 0;
}

// Presence as a subscriber saw it: for each connection id, its events in order.
std::map<uint64_t, std::vector<std::string>> presence_by_conn(Subscriber& sub) {
  std::map<uint64_t, std::vector<std::string>> out;
  while (auto env = sub.next(300ms)) {
    auto ev = payload<msg::NetPresenceEvent>(env, "net-presence-event");
    out[ev.conn_id].push_back(ev.kind);
  }
  return out;
}

// Sends a line on a new stream of `from`'s connection to `to` and says on which of
// `to`'s connections it arrived.
uint64_t arrives_on(NetHost& from, uint64_t conn, NetHost& to, const std::string& line) {
  auto sid = from.open_stream(conn);
  EXPECT_TRUE(sid) << sid.error().message;
  if (!sid) return 0;
  EXPECT_TRUE(from.send(*sid, line + "\n", true));
  uint64_t on = 0;
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : to.list_unread_inbound())
      if (to.take_first_line(s.stream_id) == line) on = s.conn_id;
    return on != 0;
  }));
  return on;
}

// Runs `f` and `g` on two threads let go at the same moment.
void at_once(const std::function<void()>& f, const std::function<void()>& g) {
  std::barrier start(2);
  std::thread tf([&] {
    start.arrive_and_wait();
    f();
  });
  std::thread tg([&] {
    start.arrive_and_wait();
    g();
  });
  tf.join();
  tg.join();
}

TEST(NetHostOneConnection, EveryDialToANodeIsHandedTheSameConnection) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  Subscriber b_presence;
  b->subscribe_presence(b_presence.conn, 0);

  auto first = a->dial_addr(v4_addr(*b));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->dialled_now);
  for (int i = 0; i < 20; ++i) {
    auto again = a->dial(b->own_addr());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->conn_id, first->conn_id);
    EXPECT_FALSE(again->dialled_now);
  }
  // By node id alone, and from many threads at once.
  auto by_id = endpoint::endpoint_id_from_hex(b->node_id());
  ASSERT_TRUE(by_id);
  std::vector<uint64_t> got(16);
  std::vector<std::thread> dials;
  for (size_t i = 0; i < got.size(); ++i)
    dials.emplace_back([&, i] {
      auto d = i % 2 ? a->dial_addr(*by_id) : a->dial_addr(v4_addr(*b));
      got[i] = d ? d->conn_id : 0;
    });
  for (auto& t : dials) t.join();
  for (uint64_t id : got) EXPECT_EQ(id, first->conn_id);

  // The peer dialling back is handed the same connection too.
  auto back = b->dial_addr(v4_addr(*a));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->dialled_now);
  EXPECT_EQ(back->conn_id, only_conn(*b));
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(b->conn_count(), 1u);
  EXPECT_EQ(endpoint_conns(*a), 1u);
  EXPECT_EQ(endpoint_conns(*b), 1u);
  auto seen = presence_by_conn(b_presence);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->second, std::vector<std::string>{"connected"});
}

// Dials that cross: whichever way they interleave, both hosts end with one connection,
// the same one, and presence says connected once per connection that was kept.
TEST(NetHostOneConnection, DialsFromBothSidesAtOnceLeaveOneConnectionBothSidesKeep) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  Subscriber a_presence, b_presence;
  a->subscribe_presence(a_presence.conn, 0);
  b->subscribe_presence(b_presence.conn, 0);
  const auto a_addr = v4_addr(*a);
  const auto b_addr = v4_addr(*b);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    IoResult<NetHost::Dialed> from_a = io_fail(IoKind::Other, ""), from_b = io_fail(IoKind::Other, "");
    at_once([&] { from_a = a->dial_addr(b_addr); }, [&] { from_b = b->dial_addr(a_addr); });
    ASSERT_TRUE(from_a) << from_a.error().message;
    ASSERT_TRUE(from_b) << from_b.error().message;
    ASSERT_TRUE(eventually([&] {
      return only_conn(*a) && only_conn(*b) && endpoint_conns(*a) == 1 && endpoint_conns(*b) == 1;
    })) << a->connections().size() << " " << b->connections().size() << " " << endpoint_conns(*a) << " "
        << endpoint_conns(*b);
    // One connection, seen from both ends: what one side sends on it the other gets on it.
    const uint64_t on_a = only_conn(*a), on_b = only_conn(*b);
    EXPECT_EQ(arrives_on(*a, on_a, *b, "to b " + std::to_string(round)), on_b);
    EXPECT_EQ(arrives_on(*b, on_b, *a, "to a " + std::to_string(round)), on_a);
    EXPECT_EQ(a->dial_addr(b_addr)->conn_id, on_a);
    EXPECT_EQ(b->dial_addr(a_addr)->conn_id, on_b);

    ASSERT_TRUE(a->close_conn(on_a, "next round"));
    ASSERT_TRUE(eventually([&] { return endpoint_conns(*a) == 0 && endpoint_conns(*b) == 0; }));
    ASSERT_TRUE(eventually([&] { return a->connections().empty() && b->connections().empty(); }));
  }
  for (Subscriber* sub : {&a_presence, &b_presence}) {
    // One kept per round; one handed out for a moment before the other came may have
    // its pair of events too.
    auto seen = presence_by_conn(*sub);
    EXPECT_GE(seen.size(), 8u);
    for (const auto& [id, kinds] : seen)
      EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "disconnected"})) << id;
  }
}

// One node dials two of the peer's addresses at once (as over a direct path and the
// relay's): the two connections may register in opposite orders on the two sides, each
// keeping its later one. The side whose kept one the other gives up takes its own
// retiring one back instead of closing that too: one connection is left that both keep,
// never none, and neither side takes the other's choice for a second daemon's.
TEST(NetHostOneConnection, TwoDialsAtOnceOverTwoPathsLeaveOneConnectionBothKeep) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  const auto all = b->own_endpoint_addr();
  endpoint::EndpointAddr b_v4 = v4_addr(*b), b_v6{all.id, {}};
  for (const auto& s : b->endpoint().local_sockets())
    if (s.family() == AF_INET6) b_v6.addrs.push_back(endpoint::ip_addr(s.sa()));
  if (b_v6.addrs.empty()) GTEST_SKIP() << "no IPv6 loopback";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    at_once([&] { (void)a->dial_fresh(b_v4); }, [&] { (void)a->dial_fresh(b_v6); });
    ASSERT_TRUE(eventually([&] {
      return only_conn(*a) && only_conn(*b) && endpoint_conns(*a) == 1 && endpoint_conns(*b) == 1;
    })) << a->connections().size() << " " << b->connections().size() << " " << endpoint_conns(*a) << " "
        << endpoint_conns(*b);
    const uint64_t on_a = only_conn(*a), on_b = only_conn(*b);
    EXPECT_EQ(arrives_on(*a, on_a, *b, "to b " + std::to_string(round)), on_b);
    EXPECT_EQ(arrives_on(*b, on_b, *a, "to a " + std::to_string(round)), on_a);
    EXPECT_FALSE(a->key_elsewhere());
    EXPECT_FALSE(b->peer_key_twice());
    ASSERT_TRUE(a->close_conn(on_a, "next round"));
    ASSERT_TRUE(eventually([&] { return endpoint_conns(*a) == 0 && endpoint_conns(*b) == 0; }));
    ASSERT_TRUE(eventually([&] { return a->connections().empty() && b->connections().empty(); }));
  }
}

// The peer's process ends without a word (its datagrams stop) and a new one with the
// same key, on another port, dials in: its connection takes the former one's place at
// once, whichever of the two the lower-id rule would have kept.
TEST(NetHostOneConnection, APeerRestartedOnANewPortReplacesItsFormerConnection) {
  for (bool b_lower : {false, true}) {
    SCOPED_TRACE(b_lower);
    identity::SecretKey ka, kb;
    do {
      ka = identity::generate_secret();
      kb = identity::generate_secret();
    } while ((identity::pubkey_hex(identity::public_key(kb)) < identity::pubkey_hex(identity::public_key(ka))) !=
             b_lower);
    auto a = start_keyed(ka);
    auto b = start_keyed(kb);
    ASSERT_TRUE(a && b);
    Subscriber a_presence;
    a->subscribe_presence(a_presence.conn, 0);
    endpoint::SockAddr b_v4;
    for (const auto& s : b->endpoint().local_sockets())
      if (s.family() == AF_INET) b_v4 = s;
    std::atomic<bool> cut{false};
    testing_udp::UdpProxy path(b_v4, [&](bool) { return cut.load(); });
    auto before = a->dial_addr(endpoint::EndpointAddr{identity::public_key(kb), {endpoint::ip_addr(path.front().sa())}});
    ASSERT_TRUE(before) << before.error().message;

    cut = true;  // nothing of b's end (its close included) reaches a any more
    b.reset();
    auto b2 = start_keyed(kb);
    ASSERT_TRUE(b2);
    auto after = b2->dial_addr(v4_addr(*a));
    ASSERT_TRUE(after) << after.error().message;
    ASSERT_TRUE(eventually([&] { return only_conn(*a) != 0 && only_conn(*a) != before->conn_id; }));
    const uint64_t now_on = only_conn(*a);
    EXPECT_EQ(arrives_on(*b2, after->conn_id, *a, "back"), now_on);
    auto redial = a->dial_addr(b2->own_endpoint_addr());
    ASSERT_TRUE(redial);
    EXPECT_EQ(redial->conn_id, now_on);
    auto seen = presence_by_conn(a_presence);
    EXPECT_EQ(seen[before->conn_id], (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_EQ(seen[now_on], std::vector<std::string>{"connected"});
    EXPECT_TRUE(eventually([&] { return endpoint_conns(*a) == 1; }));
  }
}

// A fresh dial (a new proof) replaces the primary; a message already under way on the
// former one still arrives whole and is answered, and only then does the former one
// close. A caller still holding its id is given the kept one.
TEST(NetHostOneConnection, TheLoserFinishesItsStreamsBeforeItCloses) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  auto old = a->dial_addr(v4_addr(*b));
  ASSERT_TRUE(old);
  auto sid = a->open_stream(old->conn_id);
  ASSERT_TRUE(sid);
  ASSERT_TRUE(a->send(*sid, "half a ", false));
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)).has_value(); }));

  auto fresh = a->dial_fresh(v4_addr(*b));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->dialled_now);
  EXPECT_NE(fresh->conn_id, old->conn_id);
  EXPECT_EQ(only_conn(*a), fresh->conn_id);
  ASSERT_TRUE(eventually([&] { return only_conn(*b) != 0 && only_conn(*b) != in->conn_id; }));
  EXPECT_EQ(a->dial_addr(b->own_endpoint_addr())->conn_id, fresh->conn_id);
  // A caller still holding the former id opens on the connection kept.
  EXPECT_EQ(arrives_on(*a, old->conn_id, *b, "kept"), only_conn(*b));

  // Past the settling time the former connection still carries its stream.
  std::this_thread::sleep_for(RETIRE_SETTLE + 200ms);
  ASSERT_TRUE(a->send(*sid, "message\n", true));
  Subscriber at_b;
  ASSERT_TRUE(b->subscribe_stream(in->stream_id, at_b.conn, 0));
  std::string got;
  for (;;) {
    auto env = at_b.next();
    ASSERT_TRUE(env);
    if (env->kind == "net-stream-eof") break;
    got += chunk_bytes(payload<msg::NetStreamData>(env, "net-stream-data"));
  }
  EXPECT_EQ(got, "half a message\n");
  Subscriber at_a;
  ASSERT_TRUE(a->subscribe_stream(*sid, at_a.conn, 0));
  ASSERT_TRUE(b->send(in->stream_id, "ack\n", true));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(at_a.next(), "net-stream-data")), "ack\n");
  ASSERT_TRUE(eventually([&] { return !a->conn(old->conn_id) && endpoint_conns(*a) == 1 && endpoint_conns(*b) == 1; }));
}

// A primary that carried traffic a while is kept while it answers, against a newcomer
// the rule would pick (a later one its dialler made: what a dial after a short loss of
// the link makes) as against any other, on both hosts: a stream opened before goes on.
TEST(NetHostOneConnection, ASettledPrimaryThatAnswersIsKeptAgainstEveryNewcomer) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  auto old = a->dial_addr(v4_addr(*b));
  ASSERT_TRUE(old);
  ASSERT_TRUE(eventually([&] { return only_conn(*b) != 0; }));
  const uint64_t old_b = only_conn(*b);
  auto sid = a->open_stream(old->conn_id);
  ASSERT_TRUE(sid);
  ASSERT_TRUE(a->send(*sid, "half a ", false));
  std::this_thread::sleep_for(PRIMARY_SETTLED + 200ms);
  for (NetHost* d : {a.get(), b.get()}) {
    auto fresh = d->dial_fresh(v4_addr(d == a.get() ? *b : *a));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_FALSE(fresh->dialled_now);
    EXPECT_EQ(fresh->conn_id, d == a.get() ? old->conn_id : old_b);
  }
  ASSERT_TRUE(eventually([&] { return endpoint_conns(*a) == 1 && endpoint_conns(*b) == 1; }));
  EXPECT_EQ(only_conn(*a), old->conn_id);
  EXPECT_EQ(only_conn(*b), old_b);
  ASSERT_TRUE(a->send(*sid, "message\n", true));
  std::string got;
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : b->list_unread_inbound())
      if (s.conn_id == old_b) got = b->take_first_line(s.stream_id).value_or("");
    return !got.empty();
  }));
  EXPECT_EQ(got, "half a message");
}

// Where the peer found the primary silent and kept the newcomer this host gave up because
// the primary answered it, the peer closes the primary: the newcomer, still open, takes
// its place on both hosts, and stays.
TEST(NetHostOneConnection, ANewcomerGivenUpForAPrimaryThatAnsweredTakesItsPlaceWhenThePeerClosesIt) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  auto old = a->dial_addr(v4_addr(*b));
  ASSERT_TRUE(old);
  ASSERT_TRUE(eventually([&] { return only_conn(*b) != 0; }));
  const uint64_t old_b = only_conn(*b);
  std::this_thread::sleep_for(PRIMARY_SETTLED + 200ms);
  auto fresh = a->dial_fresh(v4_addr(*b));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->conn_id, old->conn_id);
  ASSERT_TRUE(b->close_conn(old_b, "found silent"));
  auto moved = [&] {
    const uint64_t on_a = only_conn(*a), on_b = only_conn(*b);
    return on_a != 0 && on_a != old->conn_id && on_b != 0 && on_b != old_b && endpoint_conns(*a) == 1 &&
           endpoint_conns(*b) == 1;
  };
  ASSERT_TRUE(eventually(moved));
  // Past the newcomer's retirement, which it came back from.
  std::this_thread::sleep_for(RETIRE_SETTLE + 500ms);
  ASSERT_TRUE(moved());
  EXPECT_EQ(arrives_on(*a, only_conn(*a), *b, "on the newcomer"), only_conn(*b));
}

// The connection a held send goes on (newest_conn_to, a lookup by node) is the node's
// one primary, the one the host lists, whatever happened to the node's connections: none
// yet, the first, one replaced by a fresh dial while the former still finishes its
// streams, two dialled from both sides at once, the primary closed.
TEST(NetHostOneConnection, TheConnectionASendIsHandedIsTheNodesPrimaryAsConnectionsComeAndGo) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  const auto a_addr = v4_addr(*a);
  const auto b_addr = v4_addr(*b);
  // The primary the host lists to `node`, 0 when none.
  auto listed = [](NetHost& h, const std::string& node) {
    uint64_t id = 0;
    for (const auto& c : h.connections())
      if (c.remote_id_hex == node) id = c.conn_id;
    return id;
  };
  auto held = [](NetHost& h, const std::string& node) { return h.newest_conn_to(node).value_or(0); };
  // Both hosts, settled: each hands a send the connection it lists, and the two list one
  // connection (0: none) with what one sends on it arriving on the other's.
  auto agree = [&](bool connected) {
    ASSERT_TRUE(eventually([&] {
      return (listed(*a, b->node_id()) != 0) == connected && (listed(*b, a->node_id()) != 0) == connected &&
             endpoint_conns(*a) == (connected ? 1u : 0u) && endpoint_conns(*b) == (connected ? 1u : 0u);
    }));
    const uint64_t on_a = listed(*a, b->node_id()), on_b = listed(*b, a->node_id());
    EXPECT_EQ(held(*a, b->node_id()), on_a);
    EXPECT_EQ(held(*b, a->node_id()), on_b);
    EXPECT_EQ(held(*a, a->node_id()), 0u);  // none to itself, nor to a node never heard of
    EXPECT_EQ(held(*a, std::string(64, '0')), 0u);
    if (connected) EXPECT_EQ(arrives_on(*a, held(*a, b->node_id()), *b, "held"), on_b);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    bool connected;
  };
  uint64_t first = 0;
  const Step steps[] = {
      {"none yet", [] {}, false},
      {"the first",
       [&] {
         auto d = a->dial_addr(b_addr);
         ASSERT_TRUE(d) << d.error().message;
         first = d->conn_id;
       },
       true},
      {"replaced by a fresh dial",
       [&] {
         auto fresh = a->dial_fresh(b_addr);
         ASSERT_TRUE(fresh) << fresh.error().message;
         EXPECT_NE(fresh->conn_id, first);
         // The former one is still open, finishing its streams: not the one handed out.
         EXPECT_EQ(held(*a, b->node_id()), fresh->conn_id);
       },
       true},
      {"closed", [&] { ASSERT_TRUE(a->close_conn(listed(*a, b->node_id()), "step")); }, false},
      {"dialled from both sides at once",
       [&] { at_once([&] { (void)a->dial_addr(b_addr); }, [&] { (void)b->dial_addr(a_addr); }); },
       true},
      {"closed by the peer", [&] { ASSERT_TRUE(b->close_conn(listed(*b, a->node_id()), "step")); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    agree(step.connected);
  }
}

// Two hosts with one node key (a copied home) dial the same peer: the peer keeps one
// connection per key, and the host whose connection it gives up for the other's learns
// that another daemon holds its key, with where the peer saw each; once each has taken
// the connection from the other, the peer says so too. A host's own fresh dial, which
// replaces its connection from the same address, says nothing.
TEST(NetHostOneConnection, AHostWhoseKeyAnotherDialsFromElsewhereLearnsIt) {
  const auto key = identity::generate_secret();
  auto p = start_host(token_gate("seed-1"));
  auto r = start_keyed(key);
  auto t = start_keyed(key);
  ASSERT_TRUE(p && r && t);
  auto at = [](NetHost& h) { return v4_addr(h).addrs.at(0).value; };
  ASSERT_TRUE(r->dial_addr(v4_addr(*p)));
  ASSERT_TRUE(r->dial_fresh(v4_addr(*p)));
  ASSERT_TRUE(eventually([&] { return endpoint_conns(*r) == 1 && endpoint_conns(*p) == 1; }));
  EXPECT_FALSE(r->key_elsewhere());

  ASSERT_TRUE(t->dial_addr(v4_addr(*p)));
  ASSERT_TRUE(eventually([&] { return r->key_elsewhere().has_value(); }));
  EXPECT_EQ(r->key_elsewhere()->peer, p->node_id());
  EXPECT_EQ(r->key_elsewhere()->there, at(*t));
  EXPECT_EQ(r->key_elsewhere()->here, at(*r));
  EXPECT_FALSE(t->key_elsewhere());
  EXPECT_FALSE(p->key_elsewhere());
  EXPECT_FALSE(p->peer_key_twice());

  // The first takes the connection back: now the other learns it too, and the peer,
  // having seen each daemon answer from its own address, names both.
  ASSERT_TRUE(r->dial_addr(v4_addr(*p)));
  ASSERT_TRUE(eventually([&] { return t->key_elsewhere().has_value() && p->peer_key_twice().has_value(); }));
  EXPECT_EQ(t->key_elsewhere()->there, at(*r));
  EXPECT_EQ(p->peer_key_twice()->peer, r->node_id());
  EXPECT_EQ(p->peer_key_twice()->there, at(*r));
  EXPECT_EQ(p->peer_key_twice()->here, at(*t));
}

}  // namespace
}  // namespace qiv::nethost

namespace qiv::nethost {
namespace {

// A loop that sleeps until connections change hears each change, on either side, and
// nothing once it stopped watching.
TEST(NetHostPresenceWatch, EachSideHearsAConnectionMadeAndClosedUntilItStopsWatching) {
  auto a = start_host(token_gate("seed-1"));
  auto b = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  std::atomic<int> on_a{0}, on_b{0};
  const uint64_t wa = a->watch_presence([&] { ++on_a; });
  const uint64_t wb = b->watch_presence([&] { ++on_b; });
  EXPECT_NE(wa, 0u);
  auto d = a->dial_addr(v4_addr(*b));
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_TRUE(eventually([&] { return on_a >= 1 && on_b >= 1; }));
  const int a_before = on_a, b_before = on_b;
  ASSERT_TRUE(a->close_conn(d->conn_id, "done"));
  ASSERT_TRUE(eventually([&] { return on_a > a_before && on_b > b_before; }));
  a->unwatch_presence(wa);
  b->unwatch_presence(wb);
  const int a_after = on_a, b_after = on_b;
  ASSERT_TRUE(a->dial_addr(v4_addr(*b)));
  ASSERT_TRUE(eventually([&] { return a->connections().size() == 1 && b->connections().size() == 1; }));
  EXPECT_EQ(on_a, a_after);
  EXPECT_EQ(on_b, b_after);
}

}  // namespace
}  // namespace qiv::nethost
