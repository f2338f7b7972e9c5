// The seed-proof gate with both roles on two threads over a real loopback socket: which
// subnets get verified, the refusal of a peer that cannot prove a seed, the re-seed of a
// node that missed a rotation, the roster exchange into real store files, and the
// own tombstone a refused node is handed.
#include "net/seedgate.h"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_pair.h"
#include "net/pair_bytes.h"
#include "net/roster_admission.h"
#include "net/seedgate_store.h"
#include "testutil.h"

namespace qiv::seedproofx {
namespace {

identity::PublicKey key_of(uint8_t b) {
  identity::SecretKey s;
  s.bytes.fill(b);
  return identity::public_key(s);
}

const identity::PublicKey kDialer = key_of(0x31);
const identity::PublicKey kAcceptor = key_of(0x32);

std::string seed_of(char c) { return std::string(20, c); }
SubnetKeys held(std::string name, char seed = 's', uint64_t epoch = 1) { return {std::move(name), seed_of(seed), epoch, {}}; }

struct Results {
  std::optional<SubnetSet> dialer;
  std::optional<SubnetSet> acceptor;
};

Results meet(const std::vector<SubnetKeys>& dialer_keys, const std::vector<SubnetKeys>& acceptor_keys,
             const GateHooks* dialer_hooks = nullptr, const GateHooks* acceptor_hooks = nullptr) {
  auto [dial, accept] = testing_net::loopback_pair();
  auto acceptor = std::async(std::launch::async, [&, fd = std::move(accept)]() mutable {
    peerlink::SocketConn conn(std::move(fd));
    return run_gate(conn, {kDialer.bytes, kAcceptor, SeedProofRole::Acceptor}, acceptor_keys, acceptor_hooks);
  });
  peerlink::SocketConn conn(std::move(dial));
  auto d = run_gate(conn, {kAcceptor.bytes, kDialer, SeedProofRole::Dialer}, dialer_keys, dialer_hooks);
  return {std::move(d), acceptor.get()};
}

const SubnetSet kNone{};

TEST(SeedGate, WhichSubnetsAreVerified) {
  struct Case {
    const char* name;
    std::vector<SubnetKeys> dialer, acceptor;
    std::optional<SubnetSet> want;  // both sides
  } cases[] = {
      {"same subnet", {held("lab")}, {held("lab")}, SubnetSet{"lab"}},
      {"the common one", {held("a"), held("b")}, {held("b"), held("c")}, SubnetSet{"b"}},
      {"nothing in common", {held("a")}, {held("c")}, std::nullopt},
      {"repeats and order", {held("b"), held("a"), held("b")}, {held("a"), held("b")}, SubnetSet{"a", "b"}},
      {"a different seed proves nothing", {held("lab", 'x')}, {held("lab", 'y')}, std::nullopt},
      {"a different epoch proves nothing", {held("lab", 's', 2)}, {held("lab", 's', 3)}, std::nullopt},
      {"no subnets at all", {}, {held("lab")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = meet(c.dialer, c.acceptor);
    EXPECT_EQ(r.dialer, c.want);
    EXPECT_EQ(r.acceptor, c.want);
  }
}

// Records what reached a side's hooks.
struct Recorder {
  std::mutex mu;
  std::vector<RosterLists> rosters;
  std::vector<std::string> proven;  // the peer named with each roster
  std::vector<SeedGrant> grants;
  AdmitVerdict verdict = AdmitVerdict::Allow;
  RosterLists to_send;

  GateHooks hooks() {
    GateHooks h;
    h.roster_source = [this](const SubnetSet&, const std::any&) { return to_send; };
    h.roster_sink = [this](RosterLists l, std::string_view peer) {
      std::lock_guard lock(mu);
      rosters.push_back(std::move(l));
      proven.emplace_back(peer);
    };
    h.admission = [this](std::string_view, std::string_view) { return verdict; };
    h.seed_sink = [this](std::string_view s, std::string_view seed, uint64_t e) {
      std::lock_guard lock(mu);
      grants.push_back({std::string(s), std::string(seed), e});
    };
    return h;
  }
};

TEST(SeedGate, NodeThatMissedARotationIsHandedTheNewSeed) {
  SubnetKeys newer{"lab", seed_of('5'), 5, PreviousSeed{seed_of('4'), 4}};
  SubnetKeys older{"lab", seed_of('4'), 4, {}};
  for (bool newer_dials : {true, false}) {
    SCOPED_TRACE(newer_dials);
    Recorder n, o;
    GateHooks nh = n.hooks(), oh = o.hooks();
    auto r = newer_dials ? meet({newer}, {older}, &nh, &oh) : meet({older}, {newer}, &oh, &nh);
    const auto& at_newer = newer_dials ? r.dialer : r.acceptor;
    const auto& at_older = newer_dials ? r.acceptor : r.dialer;
    EXPECT_EQ(at_newer, kNone);  // admitted, nothing verified
    EXPECT_EQ(at_older, SubnetSet{"lab"});
    EXPECT_EQ(o.grants, (std::vector<SeedGrant>{{"lab", seed_of('5'), 5}}));
    EXPECT_TRUE(n.grants.empty());
    // Only the side whose current seed was proved names the peer to its roster sink.
    const std::string newer_id = identity::pubkey_hex(newer_dials ? kDialer : kAcceptor);
    EXPECT_EQ(o.proven, std::vector<std::string>{newer_id});
    EXPECT_EQ(n.proven, std::vector<std::string>{""});
  }
}

// A member at epoch 5 keeps the generations since epoch 2; a node that went away at
// epoch e dials it, proves its one seed, is answered with that generation and handed
// every seed after it, oldest first. One from before what the member keeps gets nothing.
TEST(SeedGate, ANodeAwayThroughSeveralRotationsIsHandedEverySeedSince) {
  auto gen = [](uint64_t e) { return PreviousSeed{seed_of(static_cast<char>('0' + e)), e}; };
  SubnetKeys member{"lab", seed_of('5'), 5, gen(4), {gen(2), gen(3)}};
  for (uint64_t away : {4, 3, 2, 1}) {
    SCOPED_TRACE(away);
    Recorder m, o;
    GateHooks mh = m.hooks(), oh = o.hooks();
    auto r = meet({{"lab", seed_of(static_cast<char>('0' + away)), away, {}, {}}}, {member}, &oh, &mh);
    std::vector<SeedGrant> since;
    for (uint64_t e = away + 1; away > 1 && e <= 5; ++e) since.push_back({"lab", seed_of(static_cast<char>('0' + e)), e});
    EXPECT_EQ(r.dialer, away > 1 ? std::optional(SubnetSet{"lab"}) : std::nullopt);
    EXPECT_EQ(r.acceptor, away > 1 ? std::optional(kNone) : std::nullopt);
    EXPECT_EQ(o.grants, since);
    EXPECT_TRUE(m.grants.empty());
  }
}

// A member at epoch 3 went on from the winner (w) of a tie at epoch 2 and keeps the
// loser (l) there too. A node that took the loser and went away proves it and is handed
// epoch 3, whichever side dials (the member's next dial proves what the node proved);
// one away since epoch 1 is handed one seed an epoch, the winner's line.
TEST(SeedGate, ANodeThatTookATiesLosingSeedAndWentAwayIsHandedTheSeedsSince) {
  const PreviousSeed one{seed_of('1'), 1};
  const SubnetKeys member{"lab", seed_of('3'), 3, PreviousSeed{seed_of('w'), 2}, {one, {seed_of('l'), 2}}};
  const SubnetKeys took_the_loser{"lab", seed_of('l'), 2, one, {}};
  const SubnetKeys away_since_one{"lab", seed_of('1'), 1, {}, {}};
  const std::vector<SeedGrant> third{{"lab", seed_of('3'), 3}};
  const std::vector<SeedGrant> both{{"lab", seed_of('w'), 2}, {"lab", seed_of('3'), 3}};
  struct Case {
    const char* name;
    SubnetKeys node;
    bool node_dials;
    std::vector<SeedGrant> want;
  } cases[] = {
      {"the loser, dialling", took_the_loser, true, third},
      {"the loser, dialled", took_the_loser, false, third},
      {"away since epoch 1", away_since_one, true, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder m, o;
    GateHooks mh = m.hooks(), oh = o.hooks();
    std::optional<uint64_t> last;
    mh.proved = [&](std::string_view, std::string_view, std::optional<uint64_t> e) { last = e; };
    mh.proved_last = [&](std::string_view, std::string_view) { return last; };
    if (c.node_dials) {
      auto r = meet({c.node}, {member}, &oh, &mh);
      EXPECT_EQ(r.dialer, SubnetSet{"lab"});
    } else {
      (void)meet({member}, {c.node}, &mh, &oh);
      EXPECT_TRUE(o.grants.empty());
      auto r = meet({member}, {c.node}, &mh, &oh);
      EXPECT_EQ(r.acceptor, SubnetSet{"lab"});
    }
    EXPECT_EQ(o.grants, c.want);
    EXPECT_TRUE(m.grants.empty());
  }
}

// A peer tombstoned once the rosters crossed (the exchange just told this side of its
// revoke) is handed no seed and tied with no seed: x at epoch 2 meets y, behind at epoch
// 1, or z, tied at epoch 2; both dial directions.
TEST(SeedGate, APeerRevokedOnceTheRostersCrossedIsHandedNoSeedNorTied) {
  const SubnetKeys x{"lab", seed_of('x'), 2, PreviousSeed{seed_of('1'), 1}, {}};
  const SubnetKeys y{"lab", seed_of('1'), 1, {}, {}};
  const SubnetKeys z{"lab", seed_of('z'), 2, PreviousSeed{seed_of('1'), 1}, {}};
  for (const SubnetKeys* peer : {&y, &z})
    for (bool x_dials : {true, false}) {
      SCOPED_TRACE(std::string(peer == &y ? "behind" : "tied") + (x_dials ? ", x dials" : ", x is dialled"));
      struct Hears : Recorder {
        std::vector<SeedGrant> ties;
        GateHooks revoking() {
          GateHooks h = hooks();
          h.admission = [this](std::string_view, std::string_view) {
            std::lock_guard lock(mu);
            return rosters.empty() ? AdmitVerdict::Allow : AdmitVerdict::Deny;
          };
          h.tie_sink = [this](std::string_view s, std::string_view seed, uint64_t e) {
            std::lock_guard lock(mu);
            ties.push_back({std::string(s), std::string(seed), e});
          };
          return h;
        }
      } xr, pr;
      GateHooks xh = xr.revoking(), ph = pr.hooks();
      std::vector<SeedGrant> peer_ties;
      ph.tie_sink = [&](std::string_view s, std::string_view seed, uint64_t e) {
        peer_ties.push_back({std::string(s), std::string(seed), e});
      };
      auto r = x_dials ? meet({x}, {*peer}, &xh, &ph) : meet({*peer}, {x}, &ph, &xh);
      EXPECT_EQ(x_dials ? r.dialer : r.acceptor, std::nullopt);
      EXPECT_TRUE(pr.grants.empty());
      EXPECT_TRUE(peer_ties.empty());
      EXPECT_TRUE(xr.ties.empty());
    }
}

// Two members rotated from one seed each on its own: same epoch, the previous seed
// shared. Each hands the other its seed, which goes to the tie hook (the store's keeps
// the winner: AdoptionKeepsTheGenerationsSinceAndATieTakesTheWinner); a peer the
// admission hook denies or does not list, or one that does not hold the shared previous
// seed, is handed nothing and hands nothing in.
TEST(SeedGate, TwoSeedsOfOneEpochFromTheSharedPreviousGoToTheTieHook) {
  const SubnetKeys x{"lab", seed_of('x'), 2, PreviousSeed{seed_of('1'), 1}, {}};
  const SubnetKeys y{"lab", seed_of('y'), 2, PreviousSeed{seed_of('1'), 1}, {}};
  const SubnetKeys stranger{"lab", seed_of('z'), 2, PreviousSeed{seed_of('9'), 1}, {}};
  struct Case {
    const char* name;
    SubnetKeys peer;
    AdmitVerdict verdict;  // x's of y
    bool tied;
  } cases[] = {
      {"a live member", y, AdmitVerdict::Allow, true},
      {"denied", y, AdmitVerdict::Deny, false},
      {"not listed", y, AdmitVerdict::CurrentOnly, false},
      {"no shared previous seed", stranger, AdmitVerdict::Allow, false},
  };
  for (const auto& c : cases)
    for (bool x_dials : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (x_dials ? ", x dials" : ", y dials"));
      struct Ties : Recorder {
        std::vector<SeedGrant> ties;
        GateHooks with_tie() {
          GateHooks h = hooks();
          h.tie_sink = [this](std::string_view s, std::string_view seed, uint64_t e) {
            std::lock_guard lock(mu);
            ties.push_back({std::string(s), std::string(seed), e});
          };
          return h;
        }
      } xr, yr;
      xr.verdict = c.verdict;
      GateHooks xh = xr.with_tie(), yh = yr.with_tie();
      auto r = x_dials ? meet({x}, {c.peer}, &xh, &yh) : meet({c.peer}, {x}, &yh, &xh);
      const auto& at_x = x_dials ? r.dialer : r.acceptor;
      EXPECT_EQ(at_x, c.tied ? std::optional(kNone) : std::nullopt);
      const std::vector<SeedGrant> none, to_x{{"lab", c.peer.seed, 2}}, to_y{{"lab", x.seed, 2}};
      EXPECT_EQ(xr.ties, c.tied ? to_x : none);
      EXPECT_EQ(yr.ties, c.tied ? to_y : none);
      EXPECT_TRUE(xr.grants.empty() && yr.grants.empty());
    }
}

TEST(SeedGate, AdmissionPolicyKeepsTheNewSeedBack) {
  SubnetKeys newer{"lab", seed_of('5'), 5, PreviousSeed{seed_of('4'), 4}};
  SubnetKeys older{"lab", seed_of('4'), 4, {}};
  for (AdmitVerdict v : {AdmitVerdict::CurrentOnly, AdmitVerdict::Deny}) {
    Recorder n, o;
    n.verdict = v;
    GateHooks nh = n.hooks(), oh = o.hooks();
    auto r = meet({newer}, {older}, &nh, &oh);
    EXPECT_EQ(r.dialer, std::nullopt);
    EXPECT_TRUE(o.grants.empty());
  }
}

TEST(SeedGate, DeniedSubnetIsNotVerifiedEvenWithTheCurrentSeed) {
  Recorder d, a;
  a.verdict = AdmitVerdict::Deny;
  GateHooks dh = d.hooks(), ah = a.hooks();
  auto r = meet({held("lab")}, {held("lab")}, &dh, &ah);
  EXPECT_EQ(r.acceptor, std::nullopt);
  EXPECT_EQ(r.dialer, SubnetSet{"lab"});
}

roster::RosterEntry member(char key, std::string subnet, uint64_t lease = 1) {
  return {std::string(64, key), std::move(subnet), "l", "m", std::nullopt, "100", lease};
}

TEST(SeedGate, RosterOfVerifiedSubnetsOnlyReachesTheSink) {
  Recorder d, a;
  d.to_send = {{member('a', "lab"), member('b', "other")},
               {{std::string(64, 'c'), "lab", "1"}, {std::string(64, 'd'), "other", "2"}}};
  a.to_send = {{member('e', "lab")}, {}};
  GateHooks dh = d.hooks(), ah = a.hooks();
  auto r = meet({held("lab"), held("other", 'o')}, {held("lab"), held("other", 'p')}, &dh, &ah);
  EXPECT_EQ(r.acceptor, SubnetSet{"lab"});
  ASSERT_EQ(a.rosters.size(), 1u);
  EXPECT_EQ(a.rosters[0], (RosterLists{{member('a', "lab")}, {{std::string(64, 'c'), "lab", "1"}}}));
  ASSERT_EQ(d.rosters.size(), 1u);
  EXPECT_EQ(d.rosters[0], (RosterLists{{member('e', "lab")}, {}}));
  EXPECT_EQ(a.proven, std::vector<std::string>{identity::pubkey_hex(kDialer)});
  EXPECT_EQ(d.proven, std::vector<std::string>{identity::pubkey_hex(kAcceptor)});
}

TEST(SeedGate, UnprovenPeerFeedsNoHook) {
  Recorder d, a;
  d.to_send = {{member('a', "lab")}, {}};
  GateHooks dh = d.hooks(), ah = a.hooks();
  // The dialer knows the subnet's previous seed only and claims a newer epoch for it.
  auto r = meet({held("lab", 'x', 9)}, {held("lab", 'y', 1)}, &dh, &ah);
  EXPECT_EQ(r.acceptor, std::nullopt);
  for (const auto& l : a.rosters) EXPECT_EQ(l, RosterLists{});
  EXPECT_TRUE(a.grants.empty());
}

TEST(SeedGate, PeerWithoutHooksLeavesTheResultStanding) {
  Recorder a;
  GateHooks ah = a.hooks();
  auto r = meet({held("lab")}, {held("lab")}, nullptr, &ah);
  EXPECT_EQ(r.dialer, SubnetSet{"lab"});
  EXPECT_EQ(r.acceptor, SubnetSet{"lab"});
  EXPECT_TRUE(a.rosters.empty());
  EXPECT_TRUE(a.grants.empty());
}

TEST(SeedGate, FrameLengthsOutOfRangeEndTheGate) {
  for (uint32_t len : {0u, MAX_GATE_FRAME_LEN + 1}) {
    auto [dial, accept] = testing_net::loopback_pair();
    auto acceptor = std::async(std::launch::async, [fd = std::move(accept)]() mutable {
      peerlink::SocketConn conn(std::move(fd));
      return run_gate(conn, {kDialer.bytes, kAcceptor, SeedProofRole::Acceptor}, {held("lab")}, nullptr);
    });
    peerlink::SocketStream s(std::move(dial));
    std::string header;
    pairbytes::put_u32(header, len);
    ASSERT_TRUE(s.write_all(header).has_value());
    (void)s.finish();
    EXPECT_EQ(acceptor.get(), std::nullopt);
  }
}

void send_frame(peerlink::Stream& s, const seedproof::SeedProofMsg& m) {
  std::string out;
  pairbytes::put_lp(out, seedproof::encode(m));
  ASSERT_TRUE(s.write_all(out).has_value());
}

std::optional<seedproof::SeedProofMsg> recv_frame(peerlink::Stream& s) {
  std::array<char, 4> h;
  if (!s.read_exact(h.data(), 4)) return std::nullopt;
  std::string body(pairbytes::get_u32(reinterpret_cast<const unsigned char*>(h.data())), '\0');
  if (!s.read_exact(body.data(), body.size())) return std::nullopt;
  return seedproof::decode(body);
}

TEST(SeedGate, AcceptorListingAnUnheldSubnetFailsTheDialer) {
  auto [dial, accept] = testing_net::loopback_pair();
  std::thread acceptor([fd = std::move(accept)]() mutable {
    peerlink::SocketStream s(std::move(fd));
    (void)recv_frame(s);
    send_frame(s, seedproof::msg::Offer{{}, {"lab", "zzz"}});
    char c;
    (void)s.read_exact(&c, 1);  // until the dialer gives up
  });
  peerlink::SocketConn conn(std::move(dial));
  EXPECT_EQ(run_gate(conn, {kAcceptor.bytes, kDialer, SeedProofRole::Dialer}, {held("lab")}, nullptr), std::nullopt);
  acceptor.join();
}

TEST(SeedGate, ThreeProofsForOneSubnetFailTheAcceptor) {
  auto [dial, accept] = testing_net::loopback_pair();
  auto acceptor = std::async(std::launch::async, [fd = std::move(accept)]() mutable {
    peerlink::SocketConn conn(std::move(fd));
    return run_gate(conn, {kDialer.bytes, kAcceptor, SeedProofRole::Acceptor}, {held("lab")}, nullptr);
  });
  peerlink::SocketStream s(std::move(dial));
  send_frame(s, seedproof::msg::Offer{{}, {"lab"}});
  (void)recv_frame(s);
  send_frame(s, seedproof::msg::Proofs{{{1, {}}, {1, {}}, {1, {}}}});
  EXPECT_EQ(acceptor.get(), std::nullopt);
}

TEST(SeedGate, InvalidRemoteIdGivesNothing) {
  auto [dial, accept] = testing_net::loopback_pair();
  peerlink::SocketConn conn(std::move(dial));
  std::array<uint8_t, 32> bad;
  bad.fill(0xff);  // not a curve point
  EXPECT_EQ(run_gate(conn, {bad, kDialer, SeedProofRole::Dialer}, {held("lab")}, nullptr), std::nullopt);
}

TEST(SeedGateSteps, WrongRoleProvesNothing) {
  Meeting m{kDialer, kAcceptor, {}, {}};
  m.dialer_nonce.fill(1);
  m.acceptor_nonce.fill(2);
  auto sets = build_contexts({"lab"}, {held("lab")}, m).value();
  auto as_acceptor = compute_proofs(sets[0], SeedProofRole::Acceptor);
  EXPECT_EQ(select_subnets(sets, {as_acceptor}, SeedProofRole::Dialer, "", nullptr), Selection{});
  EXPECT_EQ(select_subnets(sets, {as_acceptor}, SeedProofRole::Acceptor, "", nullptr).verified, SubnetSet{"lab"});
  EXPECT_EQ(build_contexts({"nope"}, {held("lab")}, m), std::nullopt);
}

TEST(SeedGateSteps, FramesAreTakenWholeAsTheyCome) {
  std::string buf = gate_frame("one") + gate_frame("two");
  const std::string tail = buf.substr(10);
  buf.resize(10);  // the first frame (7 bytes) and part of the second
  bool bad = false;
  EXPECT_EQ(take_frame(buf, bad), std::optional<std::string>("one"));
  EXPECT_EQ(take_frame(buf, bad), std::nullopt);
  EXPECT_FALSE(bad);
  buf += tail;
  EXPECT_EQ(take_frame(buf, bad), std::optional<std::string>("two"));
  EXPECT_TRUE(buf.empty());
  EXPECT_FALSE(bad);

  std::string empty("\0\0\0\0", 4);
  EXPECT_EQ(take_frame(empty, bad), std::nullopt);
  EXPECT_TRUE(bad);
  bad = false;
  std::string huge("\0\x01\0\x01", 4);  // 65,537
  EXPECT_EQ(take_frame(huge, bad), std::nullopt);
  EXPECT_TRUE(bad);
}

// The acceptor's steps as a caller without a stream drives them: a peer whose stream
// ends before its offer, and an offer of nothing this side holds, give nothing.
TEST(SeedGateSteps, AcceptorStepsEndOnAMissingOrEmptyOffer) {
  const std::vector<SubnetKeys> keys{held("lab")};
  AcceptorSteps ended({kDialer.bytes, kAcceptor, SeedProofRole::Acceptor}, keys, nullptr);
  auto step = ended.feed(std::nullopt);
  EXPECT_FALSE(step.more);
  EXPECT_TRUE(step.send.empty());
  EXPECT_EQ(ended.result(), std::nullopt);

  AcceptorSteps strangers({kDialer.bytes, kAcceptor, SeedProofRole::Acceptor}, keys, nullptr);
  step = strangers.feed(seedproof::encode(seedproof::msg::Offer{seedproof::fresh_nonce(), {"other"}}));
  EXPECT_FALSE(step.more);
  ASSERT_EQ(step.send.size(), 1u);  // its own offer, of nothing
  EXPECT_TRUE(step.must_send);
  EXPECT_EQ(strangers.result(), std::nullopt);
}

TEST(SeedGateSteps, RosterCodec) {
  RosterLists lists{{member('a', "lab"), member('b', "lab", 7)}, {{std::string(64, 'c'), "lab", "5"}}};
  lists.members[1].address = Json{{"id", "ab"}, {"addrs", Json::array({Json{{"Ip", "127.0.0.1:1"}}})}};
  std::string body = encode_roster(lists);
  EXPECT_EQ(decode_roster(body), lists);  // the member without an address stays without one
  EXPECT_EQ(decode_roster(body + '\0'), std::nullopt);
  EXPECT_EQ(decode_roster(body.substr(0, body.size() - 1)), std::nullopt);
  EXPECT_EQ(decode_roster(encode_roster({})), RosterLists{});

  std::string bad_json;
  pairbytes::put_u32(bad_json, 1);
  for (std::string_view t : {"k", "lab", "l", "m"}) pairbytes::put_lp(bad_json, t);
  pairbytes::put_lp(bad_json, "{");
  pairbytes::put_lp(bad_json, "1");
  pairbytes::put_u64(bad_json, 1);
  pairbytes::put_u32(bad_json, 0);
  EXPECT_EQ(decode_roster(bad_json), std::nullopt);
}

TEST(SeedGateSteps, SeedsCodec) {
  EXPECT_EQ(encode_seeds({}).size(), 4u);
  std::vector<SeedGrant> grants{{"lab", seed_of('5'), 5}, {"b", "", 0}};
  EXPECT_EQ(decode_seeds(encode_seeds(grants)), grants);
  EXPECT_EQ(decode_seeds(encode_seeds(grants) + "x"), std::nullopt);
  EXPECT_EQ(seed_entries({"lab", "gone"}, {held("lab", '5', 5)}), (std::vector<SeedGrant>{{"lab", seed_of('5'), 5}}));
}

// The store files of node `who` ("d", "a") in dir.
StorePaths paths_in(const testing::TempDir& dir, const std::string& who) {
  return {dir.path() / (who + "-subnet.json"), dir.path() / (who + "-roster.json")};
}

// The seed of "lab" at `epoch`, and a subnet store holding it (with the seed of the epoch
// before as the previous one, when asked).
subnet::Seed lab_seed(uint64_t epoch) {
  subnet::Seed s;
  s.fill(static_cast<uint8_t>(epoch * 0x11));
  return s;
}
subnet::SubnetStore lab_at(uint64_t epoch, bool with_previous = false) {
  subnet::SubnetStore store;
  store.add_joined("lab", lab_seed(epoch), epoch).value();
  if (with_previous) store.subnets[0].prev_seed_hex = subnet::seed_to_hex(lab_seed(epoch - 1));
  return store;
}

// The store-backed hooks: two nodes with real files, one behind a rotation.
TEST(SeedGateStores, RosterMergeAndReseedIntoFiles) {
  testing::TempDir dir;
  const StorePaths dpaths = paths_in(dir, "d"), apaths = paths_in(dir, "a");
  const subnet::Seed s4 = lab_seed(4), s5 = lab_seed(5);
  subnet::SubnetStore dsub = lab_at(5, true), asub = lab_at(4);
  ASSERT_TRUE(dsub.save_at(dpaths.subnets).has_value());
  ASSERT_TRUE(asub.save_at(apaths.subnets).has_value());

  roster::RosterStore droster, aroster;
  droster.members = {member('a', "lab", 3), {identity::pubkey_hex(kAcceptor), "lab", "acc", "m", {}, "1", 1}};
  droster.tombstone("lab", std::string(64, 'c'), "9");
  aroster.members = {member('a', "lab", 2), member('e', "lab")};
  ASSERT_TRUE(droster.save_at(dpaths.roster).has_value());
  ASSERT_TRUE(aroster.save_at(apaths.roster).has_value());

  GateHooks dh = store_hooks(dpaths), ah = store_hooks(apaths);
  auto r = meet(keys_from_store(dsub), keys_from_store(asub), &dh, &ah);
  EXPECT_EQ(r.dialer, kNone);  // the acceptor proved only the replaced seed
  EXPECT_EQ(r.acceptor, SubnetSet{"lab"});

  // The node behind adopted the new seed and keeps the old one as previous.
  auto after = subnet::SubnetStore::load_at(apaths.subnets);
  EXPECT_EQ(after.get("lab")->seed_hex, subnet::seed_to_hex(s5));
  EXPECT_EQ(after.get("lab")->epoch, 5u);
  EXPECT_EQ(after.get("lab")->prev_seed_hex, subnet::seed_to_hex(s4));
  struct stat st {};
  ASSERT_EQ(::stat(apaths.subnets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The node ahead sent its roster with the seed, so the tombstone arrived before the
  // seed it protects; it took nothing in itself, having verified nothing.
  auto behind = roster::RosterStore::load_at(apaths.roster);
  EXPECT_TRUE(behind.is_tombstoned("lab", std::string(64, 'c')));
  EXPECT_EQ(behind.member("lab", std::string(64, 'a'))->lease_epoch, 3u);
  EXPECT_EQ(roster::RosterStore::load_at(dpaths.roster), droster);

  // Meeting again, both are at epoch 5, verify each other and merge each other's roster:
  // the larger lease wins, the tombstone arrives.
  auto again = meet(keys_from_store(dsub), keys_from_store(after), &dh, &ah);
  EXPECT_EQ(again.dialer, SubnetSet{"lab"});
  EXPECT_EQ(again.acceptor, SubnetSet{"lab"});
  auto aroster_after = roster::RosterStore::load_at(apaths.roster);
  EXPECT_EQ(aroster_after.member("lab", std::string(64, 'a'))->lease_epoch, 3u);
  EXPECT_TRUE(aroster_after.is_tombstoned("lab", std::string(64, 'c')));
  EXPECT_TRUE(roster::RosterStore::load_at(dpaths.roster).is_member("lab", std::string(64, 'e')));
}

TEST(SeedGateStores, AdmissionAndAdoptionRules) {
  roster::RosterStore roster;
  roster.members = {member('a', "lab")};
  roster.tombstone("lab", std::string(64, 'b'), "1");
  EXPECT_EQ(roster_admission(roster, "lab", std::string(64, 'a')), AdmitVerdict::Allow);
  EXPECT_EQ(roster_admission(roster, "lab", std::string(64, 'b')), AdmitVerdict::Deny);
  EXPECT_EQ(roster_admission(roster, "lab", std::string(64, 'z')), AdmitVerdict::CurrentOnly);

  subnet::Seed s;
  s.fill(1);
  subnet::SubnetStore store;
  store.add_joined("lab", s, 4).value();
  EXPECT_FALSE(adopt_seed(store, "lab", seed_of('x'), 4));         // not newer
  EXPECT_FALSE(adopt_seed(store, "lab", std::string(19, 'x'), 5));  // not a subnet seed
  EXPECT_FALSE(adopt_seed(store, "gone", seed_of('x'), 5));         // not held
  EXPECT_TRUE(adopt_seed(store, "lab", seed_of('x'), 5));
  EXPECT_EQ(store.get("lab")->prev_seed_hex, subnet::seed_to_hex(s));

  auto keys = keys_from_store(store);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].seed, seed_of('x'));
  ASSERT_TRUE(keys[0].previous.has_value());
  EXPECT_EQ(keys[0].previous->epoch, 4u);
}

// What adoption keeps: a seed one epoch on makes the held one previous and the previous
// an older generation (the newest MAX_OLDER_SEEDS kept); one further on keeps no
// previous; a tied seed replaces only the current one, and only when it wins.
TEST(SeedGateStores, AdoptionKeepsTheGenerationsSinceAndATieTakesTheWinner) {
  subnet::SubnetStore store = lab_at(1);
  for (uint64_t e = 2; e <= 12; ++e) ASSERT_TRUE(adopt_seed(store, "lab", std::string(pairbytes::view(lab_seed(e))), e));
  const auto* rec = store.get("lab");
  EXPECT_EQ(rec->prev_seed_hex, subnet::seed_to_hex(lab_seed(11)));
  ASSERT_EQ(rec->older_seeds.size(), subnet::MAX_OLDER_SEEDS);
  for (size_t i = 0; i < rec->older_seeds.size(); ++i) {
    EXPECT_EQ(rec->older_seeds[i].epoch, 3 + i);
    EXPECT_EQ(rec->older_seeds[i].seed_hex, subnet::seed_to_hex(lab_seed(3 + i)));
  }
  auto keys = keys_from_store(store);
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_TRUE(keys[0].previous.has_value());
  EXPECT_EQ(keys[0].previous->epoch, 11u);
  ASSERT_EQ(keys[0].older.size(), subnet::MAX_OLDER_SEEDS);
  EXPECT_EQ(keys[0].older.front().epoch, 3u);
  EXPECT_EQ(keys[0].older.front().seed, std::string(pairbytes::view(lab_seed(3))));

  // A jump of two epochs: the held seed goes with its own epoch, no previous is held.
  ASSERT_TRUE(adopt_seed(store, "lab", seed_of('j'), 14));
  EXPECT_EQ(store.get("lab")->prev_seed_hex, std::nullopt);
  EXPECT_EQ(store.get("lab")->older_seeds.back(), (subnet::OlderSeed{subnet::seed_to_hex(lab_seed(12)), 12}));
  EXPECT_EQ(keys_from_store(store)[0].previous, std::nullopt);

  // The tie at epoch 14.
  const std::string held = seed_of('j'), other = seed_of('k');
  const auto before = store;
  EXPECT_FALSE(adopt_tied_seed(store, "lab", other, 13));                // not this epoch
  EXPECT_FALSE(adopt_tied_seed(store, "lab", std::string(19, 'k'), 14));  // not a subnet seed
  EXPECT_FALSE(adopt_tied_seed(store, "lab", held, 14));                 // the same seed
  EXPECT_EQ(store, before);
  EXPECT_EQ(adopt_tied_seed(store, "lab", other, 14), tie_wins(other, held));
  const bool other_won = tie_wins(other, held);
  const std::string now = other_won ? other : held, lost = other_won ? held : other;
  auto hex = [](const std::string& seed) {
    return subnet::seed_to_hex(std::span(reinterpret_cast<const uint8_t*>(seed.data()), 20));
  };
  EXPECT_EQ(store.get("lab")->seed_hex, hex(now));
  EXPECT_EQ(store.get("lab")->epoch, 14u);
  // The seed that lost, whichever side held it, is kept at its epoch, the newest of the
  // older generations (the oldest goes: the bound), and offered at that epoch.
  auto kept = before.get("lab")->older_seeds;
  kept.push_back({hex(lost), 14});
  kept.erase(kept.begin());
  EXPECT_EQ(store.get("lab")->older_seeds, kept);
  EXPECT_EQ(keys_from_store(store)[0].older.back(), (PreviousSeed{lost, 14}));
  const auto settled = store;
  EXPECT_FALSE(adopt_tied_seed(store, "lab", lost, 14));  // the loser does not come back
  EXPECT_EQ(store, settled);
}

// A member at epoch 4 dials a node that went away at epoch 2. It proves first, so the
// node cannot verify it, but it learns which generation the node proved; its next dial
// proves that one, and the node is handed both seeds since. Real store files.
TEST(SeedGateStores, AMemberDialingANodeAwayThroughSeveralRotationsProvesWhatItLastProved) {
  testing::TempDir dir;
  const StorePaths mpaths = paths_in(dir, "d"), opaths = paths_in(dir, "a");
  subnet::SubnetStore msub = lab_at(1);
  for (uint64_t e = 2; e <= 4; ++e) ASSERT_TRUE(adopt_seed(msub, "lab", std::string(pairbytes::view(lab_seed(e))), e));
  ASSERT_TRUE(msub.save_at(mpaths.subnets).has_value());
  ASSERT_TRUE(lab_at(2).save_at(opaths.subnets).has_value());
  roster::RosterStore mroster;
  mroster.members = {{identity::pubkey_hex(kAcceptor), "lab", "away", "m", {}, "1", 1}};
  ASSERT_TRUE(mroster.save_at(mpaths.roster).has_value());
  GateHooks mh = store_hooks(mpaths), oh = store_hooks(opaths);
  auto at_node = [&] { return subnet::SubnetStore::load_at(opaths.subnets); };

  auto first = meet(keys_from_store(msub), keys_from_store(at_node()), &mh, &oh);
  EXPECT_EQ(first.acceptor, std::nullopt);
  EXPECT_EQ(at_node().get("lab")->epoch, 2u);

  auto second = meet(keys_from_store(msub), keys_from_store(at_node()), &mh, &oh);
  EXPECT_EQ(second.acceptor, SubnetSet{"lab"});
  EXPECT_EQ(second.dialer, kNone);
  const auto node = at_node();
  const auto* caught_up = node.get("lab");
  ASSERT_NE(caught_up, nullptr);
  EXPECT_EQ(caught_up->epoch, 4u);
  EXPECT_EQ(caught_up->seed_hex, subnet::seed_to_hex(lab_seed(4)));
  EXPECT_EQ(caught_up->prev_seed_hex, subnet::seed_to_hex(lab_seed(3)));

  auto third = meet(keys_from_store(msub), keys_from_store(at_node()), &mh, &oh);
  EXPECT_EQ(third.acceptor, SubnetSet{"lab"});
  EXPECT_EQ(third.dialer, SubnetSet{"lab"});
}

// Two members tied at epoch 2 meet through the store hooks: the one whose seed loses
// takes the other's, keeps the shared previous seed, and drops its trigger so its daemon
// carries the winner to the members it is connected to; the winner keeps its seed. Both
// keep the losing seed among the older generations, at epoch 2.
TEST(SeedGateStores, ATieMovesTheLosingSideOnlyAndTellsItsDaemon) {
  testing::TempDir dir;
  StorePaths paths[2] = {paths_in(dir, "d"), paths_in(dir, "a")};
  const identity::PublicKey ids[2] = {kDialer, kAcceptor};
  const std::string seeds[2] = {seed_of('x'), seed_of('y')};
  subnet::SubnetStore subs[2];
  for (int i = 0; i < 2; ++i) {
    paths[i].tie_trigger = dir.path() / (std::to_string(i) + "-round-now");
    subs[i] = lab_at(1);
    ASSERT_TRUE(adopt_seed(subs[i], "lab", seeds[i], 2));
    ASSERT_TRUE(subs[i].save_at(paths[i].subnets).has_value());
    roster::RosterStore r;
    r.members = {{identity::pubkey_hex(ids[1 - i]), "lab", "peer", "m", {}, "1", 1}};
    ASSERT_TRUE(r.save_at(paths[i].roster).has_value());
  }
  GateHooks dh = store_hooks(paths[0]), ah = store_hooks(paths[1]);
  auto r = meet(keys_from_store(subs[0]), keys_from_store(subs[1]), &dh, &ah);
  EXPECT_EQ(r.dialer, kNone);
  EXPECT_EQ(r.acceptor, kNone);
  const int winner = tie_wins(seeds[0], seeds[1]) ? 0 : 1;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto after = subnet::SubnetStore::load_at(paths[i].subnets);
    const auto* rec = after.get("lab");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->seed_hex, subnet::seed_to_hex(std::span(reinterpret_cast<const uint8_t*>(seeds[winner].data()), 20)));
    EXPECT_EQ(rec->epoch, 2u);
    EXPECT_EQ(rec->prev_seed_hex, subnet::seed_to_hex(lab_seed(1)));
    const std::string& lost = seeds[1 - winner];
    const std::vector<subnet::OlderSeed> kept{
        {subnet::seed_to_hex(std::span(reinterpret_cast<const uint8_t*>(lost.data()), 20)), 2}};
    EXPECT_EQ(rec->older_seeds, kept);
    EXPECT_EQ(std::filesystem::exists(paths[i].tie_trigger), i != winner);
  }
  // Meeting again, they verify each other.
  auto again = meet(keys_from_store(subnet::SubnetStore::load_at(paths[0].subnets)),
                    keys_from_store(subnet::SubnetStore::load_at(paths[1].subnets)), &dh, &ah);
  EXPECT_EQ(again.dialer, SubnetSet{"lab"});
  EXPECT_EQ(again.acceptor, SubnetSet{"lab"});
}

// A node revoked while it was away (D, at epoch 4) dials a member that holds its
// tombstone (A), and A refuses it. D missed the rotation since: A hands it its own
// tombstone (nothing else of the subnet), which D takes only from a member it lists. D
// holds A's current seed (the revoke rotated nothing yet, or D paired again since) or
// missed two rotations: A hands it its signed revocation instead, which D checks itself,
// and refuses when it paired again after it. Real store files on both sides.
TEST(SeedGateStores, ARefusedNodeIsHandedItsOwnTombstoneByAMemberItLists) {
  const std::string d_hex = identity::pubkey_hex(kDialer), a_hex = identity::pubkey_hex(kAcceptor);
  identity::SecretKey a_secret;
  a_secret.bytes.fill(0x32);
  const std::string other(64, 'c'), third(64, 'e');
  struct Case {
    const char* name;
    bool revoked;      // A holds D's tombstone
    uint64_t a_epoch;  // A's seed epoch (D holds 4; A holds the one before too)
    bool signed_by_a;  // A holds its signed revocation of D
    bool d_lists_a;    // A is a member in D's roster
    bool d_rejoined;   // D noted a re-pairing after the revoke
    std::optional<SubnetSet> at_a;
    bool d_knows;      // D ends up holding its own tombstone
    bool d_takes_c;    // D takes A's tombstone of another node
    bool d_holds_revocation;
  } cases[] = {
      {"revoked, one rotation since", true, 5, true, true, false, std::nullopt, true, false, false},
      {"revoked, one rotation, by a member D does not list", true, 5, true, false, false, std::nullopt, false, false,
       false},
      {"revoked, the same seed: the signed revocation", true, 4, true, true, false, std::nullopt, true, false, true},
      {"revoked, the same seed, no signature held", true, 4, false, true, false, std::nullopt, false, false, false},
      {"revoked, the same seed, D paired again since", true, 4, true, true, true, std::nullopt, false, false, false},
      {"revoked, the same seed, by a member D does not list", true, 4, true, false, false, std::nullopt, false, false,
       false},
      {"revoked, two rotations: the signed revocation", true, 6, true, true, false, std::nullopt, true, false, true},
      {"revoked, two rotations, no signature held", true, 6, false, true, false, std::nullopt, false, false, false},
      {"a member D does not list, not revoked", false, 4, false, false, false, SubnetSet{"lab"}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const StorePaths dpaths = paths_in(dir, "d"), apaths = paths_in(dir, "a");
    const subnet::SubnetStore dsub = lab_at(4), asub = lab_at(c.a_epoch, c.a_epoch > 4);
    roster::RosterStore droster, aroster;
    droster.members = {{d_hex, "lab", "d", "m", {}, "1", 1}};
    if (c.d_lists_a) droster.members.push_back({a_hex, "lab", "a", "m", {}, "1", 1});
    if (c.d_rejoined) droster.rejoins.push_back({d_hex, "lab", "100"});
    aroster.members = {{a_hex, "lab", "a", "m", {}, "1", 1}, {d_hex, "lab", "d", "m", {}, "1", 1}, member('e', "lab")};
    aroster.tombstone("lab", other, "7");
    aroster.revocations.push_back(rosteradmit::sign_revocation(a_secret, "lab", other, "7"));
    if (c.revoked) aroster.tombstone("lab", d_hex, "9");
    if (c.signed_by_a) aroster.revocations.push_back(rosteradmit::sign_revocation(a_secret, "lab", d_hex, "9"));
    ASSERT_TRUE(dsub.save_at(dpaths.subnets).has_value());
    ASSERT_TRUE(asub.save_at(apaths.subnets).has_value());
    ASSERT_TRUE(droster.save_at(dpaths.roster).has_value());
    ASSERT_TRUE(aroster.save_at(apaths.roster).has_value());

    GateHooks dh = store_hooks(dpaths), ah = store_hooks(apaths);
    auto r = meet(keys_from_store(dsub), keys_from_store(asub), &dh, &ah);
    EXPECT_EQ(r.acceptor, c.at_a);
    auto d_after = roster::RosterStore::load_at(dpaths.roster);
    EXPECT_EQ(d_after.is_tombstoned("lab", d_hex), c.d_knows);
    EXPECT_EQ(d_after.is_tombstoned("lab", other), c.d_takes_c);
    // A revocation travels only in a frame with nothing else for D: an older build
    // refuses that frame.
    EXPECT_EQ(d_after.revocation("lab", d_hex) != nullptr, c.d_holds_revocation);
    EXPECT_EQ(d_after.revocation("lab", other), nullptr);
    // A refusal carries the refused node's own tombstone and nothing else of the subnet.
    if (c.revoked) EXPECT_EQ(d_after.member("lab", third), nullptr);
    if (c.d_knows) EXPECT_EQ(d_after.tombstones.size(), 1u);
    EXPECT_EQ(roster::RosterStore::load_at(apaths.roster), aroster);
  }
}

// A peer that proves the current seed but that this node does not list cannot make it
// believe it was revoked; one it lists can, and either's other tombstones are taken.
TEST(SeedGateStores, OnlyAListedMemberTellsANodeItWasRevoked) {
  const std::string d_hex = identity::pubkey_hex(kDialer), a_hex = identity::pubkey_hex(kAcceptor);
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed);
    testing::TempDir dir;
    const StorePaths dpaths = paths_in(dir, "d");
    roster::RosterStore droster;
    droster.members = {{d_hex, "lab", "d", "m", {}, "1", 1}};
    if (listed) droster.members.push_back({a_hex, "lab", "a", "m", {}, "1", 1});
    ASSERT_TRUE(droster.save_at(dpaths.roster).has_value());
    Recorder a;
    a.to_send = {{}, {{d_hex, "lab", "9"}, {std::string(64, 'c'), "lab", "7"}}};
    GateHooks dh = store_hooks(dpaths), ah = a.hooks();
    auto r = meet({held("lab")}, {held("lab")}, &dh, &ah);
    EXPECT_EQ(r.dialer, SubnetSet{"lab"});
    auto d_after = roster::RosterStore::load_at(dpaths.roster);
    EXPECT_EQ(d_after.is_tombstoned("lab", d_hex), listed);
    EXPECT_TRUE(d_after.is_tombstoned("lab", std::string(64, 'c')));
  }
}

}  // namespace
}  // namespace qiv::seedproofx
