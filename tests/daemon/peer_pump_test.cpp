// The peer pump: where it looks for a member, and that it finds one it has no usable
// address for (known by id alone, moved away, announced elsewhere), with two network
// hosts on loopback and a stand-in for local discovery.
#include "daemon/net/peer_pump.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "daemon/net/pairhost.h"
#include "net/endpoint.h"
#include "net/roster_feed.h"
#include "../net/udp_proxy.h"
#include "net_host_fixture.h"
#include "testutil.h"

namespace qiv::mesh {
namespace {

using namespace std::chrono_literals;
using endpoint::TransportAddr;
namespace fs = std::filesystem;

TransportAddr ip(std::string v) { return {TransportAddr::Kind::Ip, std::move(v)}; }

Json addr_json(const std::string& id_hex, std::vector<TransportAddr> addrs) {
  return endpoint::addr_to_json(endpoint::EndpointAddr{*identity::pubkey_from_hex(id_hex), std::move(addrs)});
}

const std::string kPeer = identity::pubkey_hex(identity::public_key(identity::generate_secret()));

TEST(PumpCandidates, FreshestSourceFirstEachAddressOnce) {
  Sources s;
  s.found = {ip("10.0.0.5:7000")};
  s.roster = {addr_json(kPeer, {ip("10.0.0.5:7000"), ip("10.0.1.5:7000"), {TransportAddr::Kind::Relay, "https://r/"}}),
              Json::parse(R"({"id":"nonsense","addrs":[{"Ip":"10.9.9.9:1"}]})")};
  s.kept = addr_json(kPeer, {ip("10.0.0.5:6000")});
  s.learned = {ip("10.0.0.5:6000"), ip("[fd00::5]:7000")};
  EXPECT_EQ(candidates(s),
            (std::vector{ip("10.0.0.5:7000"), ip("10.0.1.5:7000"), ip("10.0.0.5:6000"), ip("[fd00::5]:7000")}));
  EXPECT_TRUE(candidates(Sources{}).empty());

  EXPECT_FALSE(has_new({}, {ip("10.0.0.5:7000")}));
  EXPECT_FALSE(has_new({ip("10.0.0.5:7000")}, {ip("10.0.1.5:1"), ip("10.0.0.5:7000")}));
  EXPECT_TRUE(has_new({ip("10.0.0.5:7000"), ip("10.0.0.5:7001")}, {ip("10.0.0.5:7000")}));
}

TEST(PumpCandidates, EveryLiveMemberIsWantedAddressOrNot) {
  const std::string own(64, 'a'), paired(64, 'b'), bare(64, 'c'), gone(64, 'd'), elsewhere(64, 'e');
  subnet::SubnetStore served;
  served.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "", false});
  served.subnets.push_back(subnet::SubnetRecord{"work", std::string(40, 'a'), 0, {}, {}, "", false});
  roster::RosterStore r;
  r.record_member("home", own, "", "", std::nullopt, "1", 1);
  r.record_member("home", paired, "", "", Json::parse(R"({"id":"x","addrs":[]})"), "1", 1);
  r.record_member("work", paired, "", "", Json::parse(R"({"id":"y","addrs":[]})"), "1", 1);
  r.record_member("home", bare, "", "", std::nullopt, "1", 1);
  r.record_member("home", gone, "", "", std::nullopt, "1", 1);
  r.tombstone("home", gone, "5");
  r.record_member("detached", elsewhere, "", "", std::nullopt, "1", 1);
  peeraddrs::PeerAddrStore kept;
  kept.addrs[bare] = Json::parse(R"({"id":"z","addrs":[]})");

  auto w = wanted_peers(served, r, kept, own);
  ASSERT_EQ(w.members.size(), 2u);
  ASSERT_TRUE(w.members.contains(paired));
  EXPECT_EQ(w.members[paired].roster.size(), 2u);  // one per subnet it is in
  EXPECT_FALSE(w.members[paired].kept);
  ASSERT_TRUE(w.members.contains(bare));
  EXPECT_TRUE(w.members[bare].roster.empty());
  EXPECT_TRUE(w.members[bare].kept);
  EXPECT_EQ(w.revoked, std::set<std::string>{gone});
}

// A pump home: subnet "home" held, the roster naming `peer` (at `address`, if any).
struct PumpHome {
  qiv::testing::TempDir dir;
  PumpHome(const std::string& peer, std::optional<Json> address) {
    subnet::SubnetStore subnets;
    subnets.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "", false});
    EXPECT_TRUE(subnets.save_at(identity() / "subnet.json"));
    roster::RosterStore r;
    r.record_member("home", peer, "", "", std::move(address), "1", 0);
    EXPECT_TRUE(r.save_at(identity() / "roster.json"));
  }
  fs::path identity() const { return dir.path() / "identity"; }
};

bool holds(nethost::NetHost& h, const std::string& peer) {
  for (const auto& c : h.connections())
    if (c.remote_id_hex == peer) return true;
  return false;
}

TEST(PeerPump, AMemberKnownByIdAloneIsLookedUpAndDialled) {
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto b = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(a && b);
  PumpHome home(b->node_id(), std::nullopt);
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<endpoint::EndpointAddr> published;
  PumpDiscovery d;
  d.lookup = [&](const identity::PublicKey& id) {
    ++asked;
    return id == endpoint::own_pubkey(b->endpoint()) ? b->own_endpoint_addr().addrs : std::vector<TransportAddr>{};
  };
  d.publish_self = [&](const endpoint::EndpointAddr& own) {
    std::lock_guard l(mu);
    published.push_back(own);
  };
  PeerPump pump(a, home.dir.path(), d);
  ASSERT_TRUE(nethost::eventually([&] { return holds(*a, b->node_id()); }));
  EXPECT_GE(asked.load(), 1);
  // The path that worked is kept for the next start.
  EXPECT_TRUE(nethost::eventually([&] {
    return peeraddrs::PeerAddrStore::load_at(home.identity() / "peer-addrs.json").addrs.contains(b->node_id());
  }));
  // This node's own entry names where it is, at a lease of its own, and was published.
  auto r = roster::RosterStore::load_at(home.identity() / "roster.json");
  const auto* mine = r.member("home", a->node_id());
  ASSERT_TRUE(mine && mine->address);
  EXPECT_TRUE(pairhost::same_address(*mine->address, pairhost::self_address(a->own_endpoint_addr())));
  EXPECT_GE(mine->lease_epoch, 1u);
  std::lock_guard l(mu);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], a->own_endpoint_addr());
}

// A loopback address nothing listens on.
std::string dead_address() { return nethost::bind_loopback_port().at; }

TEST(PeerPump, AFailedDialLooksTheMemberUpAgain) {
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto b = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(a && b);
  a->set_op_bound(1s);  // the stale address fails soon
  PumpHome home(b->node_id(), addr_json(b->node_id(), {ip(dead_address())}));
  std::atomic<int> asked{0};
  PumpDiscovery d;
  d.lookup = [&](const identity::PublicKey&) {
    ++asked;
    return b->own_endpoint_addr().addrs;
  };
  PeerPump pump(a, home.dir.path(), d);
  ASSERT_TRUE(nethost::eventually([&] { return holds(*a, b->node_id()); }));
  // Asked only once the recorded address had failed.
  EXPECT_GE(asked.load(), 1);
}

TEST(PeerPump, AnAnnouncedMemberIsDialledAtOnce) {
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto b = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(a && b);
  PumpHome home(b->node_id(), std::nullopt);
  PeerPump pump(a, home.dir.path());  // no discovery of its own: nothing to dial
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(holds(*a, b->node_id()));
  pump.heard(b->node_id(), b->own_endpoint_addr().addrs);
  ASSERT_TRUE(nethost::eventually([&] { return holds(*a, b->node_id()); }));
  // An announcement of a node that is no member dials nothing.
  auto c = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(c);
  pump.heard(c->node_id(), c->own_endpoint_addr().addrs);
  pump.round();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(holds(*a, c->node_id()));
}

// The roster feeds `h` was handed, each read to its end.
std::vector<rosterfeed::RosterFeed> feeds_to(nethost::NetHost& h) {
  std::vector<rosterfeed::RosterFeed> out;
  for (const auto& s : h.list_streams()) {
    if (s.initiated_locally || !s.finished) continue;
    nethost::Subscriber sub;
    if (!h.subscribe_stream(s.stream_id, sub.conn, 0)) continue;
    std::string text;
    for (auto env = sub.next(2s); env && env->kind == "net-stream-data"; env = sub.next(2s))
      text += nethost::chunk_bytes(nethost::payload<msg::NetStreamData>(env, "net-stream-data"));
    if (auto f = rosterfeed::decode(text)) out.push_back(std::move(*f));
  }
  return out;
}

TEST(PeerPump, ARosterChangeIsHandedToAConnectedMember) {
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto b = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(a && b);
  a->set_op_bound(1s);  // the new member is nowhere to be reached
  PumpHome home(b->node_id(), endpoint::addr_to_json(b->own_endpoint_addr()));
  PeerPump pump(a, home.dir.path());
  ASSERT_TRUE(nethost::eventually([&] { return holds(*a, b->node_id()); }));
  pump.round();  // the roster as it stands now is what the others have

  // A member this node learned of (as a merge would bring it) goes on to the member
  // connected here; what did not change does not.
  const roster::RosterEntry news{kPeer, "home", "", "", addr_json(kPeer, {ip(dead_address())}), "5", 3};
  {
    auto r = roster::RosterStore::load_at(home.identity() / "roster.json");
    r.members.push_back(news);
    ASSERT_TRUE(r.save_at(home.identity() / "roster.json"));
  }
  pump.round();
  std::vector<rosterfeed::RosterFeed> got;
  ASSERT_TRUE(nethost::eventually([&] { return !(got = feeds_to(*b)).empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ask);
  EXPECT_EQ(got[0].lists.members, std::vector{news});
}

TEST(PeerPump, AFailedDialAsksAConnectedMemberForItsRoster) {
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto b = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(a && b);
  a->set_op_bound(1s);
  PumpHome home(b->node_id(), endpoint::addr_to_json(b->own_endpoint_addr()));
  {
    // A second member, gone from where it was.
    auto r = roster::RosterStore::load_at(home.identity() / "roster.json");
    r.record_member("home", kPeer, "", "", addr_json(kPeer, {ip(dead_address())}), "1", 0);
    ASSERT_TRUE(r.save_at(home.identity() / "roster.json"));
  }
  PeerPump pump(a, home.dir.path());
  std::vector<rosterfeed::RosterFeed> got;
  ASSERT_TRUE(nethost::eventually([&] {
    got = feeds_to(*b);
    return std::ranges::any_of(got, [](const auto& f) { return f.ask; });
  }));
  // It hands over its own roster as it asks: both members are in it.
  const auto& ask = *std::ranges::find_if(got, [](const auto& f) { return f.ask; });
  EXPECT_TRUE(std::ranges::any_of(ask.lists.members, [](const auto& m) { return m.pubkey_hex == kPeer; }));
}

// A dial that hangs on an address the member left (it too started again on a new
// port) is not waited out: connected members are asked where the member is now.
TEST(PeerPump, ADialStillUnderWayAsksAConnectedMemberForItsRoster) {
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto b = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(a && b);
  a->set_op_bound(120s);  // the dial to the address left behind waits out its handshake
  PumpHome home(b->node_id(), endpoint::addr_to_json(b->own_endpoint_addr()));
  // Another program holds the port now and never answers (a port nothing holds would
  // answer port unreachable, and end the dial at once).
  const auto mute = nethost::bind_loopback_port();
  {
    auto r = roster::RosterStore::load_at(home.identity() / "roster.json");
    r.record_member("home", kPeer, "", "", addr_json(kPeer, {ip(mute.at)}), "1", 0);
    ASSERT_TRUE(r.save_at(home.identity() / "roster.json"));
  }
  ::testing::internal::CaptureStderr();
  PeerPump pump(a, home.dir.path());
  EXPECT_TRUE(nethost::eventually([&] {
    return std::ranges::any_of(feeds_to(*b), [](const auto& f) { return f.ask; });
  }));
  // Asked while the dial still waited (the handshake gives up only after 10 s).
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("PEER_DIAL_FAIL:" + kPeer), std::string::npos) << lines;
}

}  // namespace
}  // namespace qiv::mesh

namespace qiv::mesh {
namespace {

// The pump sleeps between rounds; a connection that goes is news it wakes for, and the
// member is dialled again.
TEST(PeerPump, AConnectionThatGoesIsDialledAgain) {
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto b = nethost::start_host(nethost::token_gate("t"));
  ASSERT_TRUE(a && b);
  PumpHome home(b->node_id(), endpoint::addr_to_json(b->own_endpoint_addr()));
  PeerPump pump(a, home.dir.path());
  uint64_t first = 0;
  ASSERT_TRUE(nethost::eventually([&] {
    auto held = a->connections();
    first = held.size() == 1 ? held[0].conn_id : 0;
    return first != 0;
  }));
  ASSERT_TRUE(a->close_conn(first, "cut"));
  ASSERT_TRUE(nethost::eventually([&] {
    auto held = a->connections();
    return held.size() == 1 && held[0].conn_id != first;
  }));
}

// A host of the node whose secret key is `secret`: the same node started again.
std::shared_ptr<nethost::NetHost> host_of(const identity::SecretKey& secret) {
  nethost::NetHostConfig cfg;
  cfg.relay = endpoint::RelayChoice{endpoint::RelayChoice::Kind::Disabled, {}};
  cfg.secret_key = secret;
  cfg.bind_mode = endpoint::BindMode{endpoint::BIND_LOOPBACK, 0};
  cfg.no_local_discovery = true;
  cfg.gate = nethost::token_gate("t");
  auto h = nethost::NetHost::start(std::move(cfg));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

// Whether the primary `h` holds to `peer` runs on one of `addrs`.
bool held_on(nethost::NetHost& h, const std::string& peer, const std::vector<TransportAddr>& addrs) {
  for (const auto& c : h.connections()) {
    if (c.remote_id_hex != peer) continue;
    auto a = endpoint::addr_from_json(h.conn_info(c.conn_id));
    if (a && std::ranges::any_of(a->addrs, [&](const auto& t) { return std::ranges::find(addrs, t) != addrs.end(); }))
      return true;
  }
  return false;
}

// A member that started again announces itself and dials every member; one that holds
// its previous run's connection waits for that dial instead of making a second
// connection of its own.
TEST(PeerPump, AMemberAnnouncedOnANewPortIsLeftToDialFirst) {
  const auto secret = identity::generate_secret();
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto before = host_of(secret);
  ASSERT_TRUE(a && before);
  const std::string b = before->node_id();
  PumpHome home(b, std::nullopt);
  // The member's previous run dialled this node (before the pump starts, so the pump
  // never dials it itself); the pump has no address of its own for it, and no discovery.
  ASSERT_TRUE(before->dial_addr(a->own_endpoint_addr()));
  ASSERT_TRUE(nethost::eventually([&] { return holds(*a, b); }));
  PeerPump pump(a, home.dir.path());

  auto after = host_of(secret);
  ASSERT_TRUE(after);
  const auto now_at = after->own_endpoint_addr().addrs;
  ::testing::internal::CaptureStderr();
  pump.heard(b, now_at);
  pump.round();
  ASSERT_TRUE(after->dial_addr(a->own_endpoint_addr()));
  ASSERT_TRUE(nethost::eventually([&] { return held_on(*a, b, now_at); }));
  pump.round();
  // Past the wait: the announcer's connection stands, and this node never dialled it.
  std::this_thread::sleep_for(ANNOUNCER_DIALS + 1s);
  pump.round();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("PEER_CONNECTED:" + b), std::string::npos) << lines;
  EXPECT_TRUE(held_on(*a, b, now_at));
}

// A member that closed its connection saying it stops is not dialled (a whole mesh
// stopping at once would dial every stopping node from every other); once it announces
// itself started again, it is.
TEST(PeerPump, AMemberThatSaidItStopsIsLeftUntilItAnnouncesItself) {
  const auto secret = identity::generate_secret();
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto before = host_of(secret);
  ASSERT_TRUE(a && before);
  a->set_op_bound(1s);  // a dial to the stopped node would fail soon
  const std::string b = before->node_id();
  PumpHome home(b, endpoint::addr_to_json(before->own_endpoint_addr()));
  // Connected before the pump starts, so every dial the pump makes is one after the stop.
  ASSERT_TRUE(before->dial_addr(a->own_endpoint_addr()));
  ASSERT_TRUE(nethost::eventually([&] { return holds(*a, b); }));
  PeerPump pump(a, home.dir.path());
  pump.round();

  ::testing::internal::CaptureStderr();
  before->stop_taking();
  (void)before->close_answered(endpoint::Clock::now() + 5s);
  ASSERT_TRUE(nethost::eventually([&] { return a->said_stopping(b).has_value(); }));
  for (int i = 0; i < 3; ++i) {
    pump.round();
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1500ms);  // a dial started would have failed by now
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("PEER_DIAL_FAIL:" + b), std::string::npos) << lines;
  EXPECT_EQ(lines.find("PEER_CONNECTED:" + b), std::string::npos) << lines;

  before.reset();
  auto after = host_of(secret);
  ASSERT_TRUE(after);
  pump.heard(b, after->own_endpoint_addr().addrs);
  EXPECT_TRUE(nethost::eventually([&] { return held_on(*a, b, after->own_endpoint_addr().addrs); }));
}

// A member killed right after this node dialled it and started again at the same
// address ends its former run's connection with a reset (same key, new run): that is
// no refusal by its gate (before, the pump said "its seed-proof gate refused this node"
// and backed off), and it is dialled again at once.
TEST(PeerPump, AMemberThatStartedAgainRightAfterTheDialIsNotTakenForARefusal) {
  const auto secret = identity::generate_secret();
  auto a = nethost::start_host(nethost::token_gate("t"));
  auto before = host_of(secret);
  ASSERT_TRUE(a && before);
  const std::string b = before->node_id();
  auto v4 = [](nethost::NetHost& h) {
    endpoint::SockAddr out;
    for (const auto& sa : h.endpoint().local_sockets())
      if (sa.family() == AF_INET) out = sa;
    return out;
  };
  testing_udp::UdpProxy path(v4(*before));
  PumpHome home(b, addr_json(b, {endpoint::ip_addr(path.front().sa())}));
  ::testing::internal::CaptureStderr();
  PeerPump pump(a, home.dir.path());
  uint64_t first = 0;
  ASSERT_TRUE(nethost::eventually([&] {
    auto held = a->connections();
    first = held.size() == 1 ? held[0].conn_id : 0;
    return first != 0;
  }));
  // The former run falls silent (nothing of it reaches this node any more) and the next
  // takes its address, well within SHORT_LIVED of the dial; this node's next packets on
  // the connection draw the new run's reset.
  auto after = host_of(secret);
  ASSERT_TRUE(after);
  path.rebind();
  path.retarget(v4(*after));
  if (auto st = a->open_stream(first)) (void)a->send(*st, "ping", false);
  uint64_t second = 0;
  const bool again = nethost::eventually([&] {
    auto held = a->connections();
    second = held.size() == 1 && held[0].conn_id != first ? held[0].conn_id : 0;
    return second != 0;
  });
  EXPECT_TRUE(a->restarted(b));
  // Once, until a connection lasts: a run that no longer holds a connection resets it
  // as well (a refusal whose close was lost), and a second short-lived end by a reset
  // is a failure, said and backed off.
  auto third = host_of(secret);
  ASSERT_TRUE(third);
  path.rebind();
  path.retarget(v4(*third));
  if (auto st = a->open_stream(second)) (void)a->send(*st, "ping", false);
  std::this_thread::sleep_for(3s);  // the reset, and the pump's look at the end it made
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(again) << lines;
  const size_t at = lines.find(std::string(kClosedAtOnce));
  ASSERT_NE(at, std::string::npos) << lines;
  EXPECT_EQ(lines.find(std::string(kClosedAtOnce), at + 1), std::string::npos) << "said once: " << lines;
}

}  // namespace
}  // namespace qiv::mesh
