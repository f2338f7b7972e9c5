// The pairing ceremony, the rendezvous meet and the seed-proof gate over real QUIC
// endpoints on loopback: a joiner pairs with the host on the pairing protocol (the
// right code admits, a wrong one is refused), finds the host through its meet endpoint,
// and the paired nodes then pass the gate on the ordinary peer protocol.
#include "net/peer_quic.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/gate_async.h"
#include "net/pair_code.h"
#include "net/seedgate_store.h"

namespace qiv::peerquic {
namespace {

using namespace std::chrono_literals;
using endpoint::Connection;
using endpoint::Endpoint;

constexpr auto WAIT = 20s;
endpoint::Deadline soon() { return endpoint::Clock::now() + WAIT; }
constexpr uint64_t kNow = 1'740'000'015;  // 15 s into its step

pairing::TotpSeed lab_seed() {
  pairing::TotpSeed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

Endpoint bind_loopback(const identity::SecretKey& key, std::vector<std::string> alpns) {
  auto ep = endpoint::bind(key, {endpoint::RelayChoice::Kind::Disabled, {}}, true, alpns,
                           {endpoint::BIND_LOOPBACK, 0});
  if (!ep) ADD_FAILURE() << ep.error().message();
  return ep ? *ep : Endpoint();
}

// The next connection the endpoint accepts, handshake done.
Connection accept_one(const Endpoint& ep) {
  auto in = endpoint::accept(ep, soon());
  if (!in) return {};
  auto c = in->complete(soon());
  if (!c) ADD_FAILURE() << c.error();
  return c ? *c : Connection();
}

// The next accepted connection of this ALPN. A dial races the host's addresses and calls
// off the slower attempts, but on a slow machine (ThreadSanitizer) the host may already
// have completed one of those: an earlier ceremony's leftover waits in the accept queue.
Connection accept_alpn(const Endpoint& ep, std::string_view alpn) {
  for (;;) {
    Connection c = accept_one(ep);
    if (!c || c.alpn() == alpn) return c;
    c.close(0, "left over");
  }
}

struct Outcome {
  pairing::PairResult<> joiner;
  pairing::PairResult<pairing::PairedJoiner> host;
};

class PairOverQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    host = bind_loopback(identity::generate_secret(),
                         {std::string(endpoint::ALPN_NET), std::string(endpoint::ALPN_PAIR)});
    joiner = bind_loopback(identity::generate_secret(), {std::string(endpoint::ALPN_NET)});
    ASSERT_TRUE(host && joiner);
    host_subnets.add_joined("lab", lab_seed(), 4).value();
    host_roster.members.push_back({std::string(64, 'a'), "lab", "desk", "m-a", std::nullopt, "100", 2});
  }

  // The host's side of one pairing connection, accepted on a thread of its own.
  std::future<pairing::PairResult<pairing::PairedJoiner>> serve_pairing() {
    return std::async(std::launch::async, [this] {
      Connection c = accept_one(host);
      EXPECT_EQ(c.alpn(), endpoint::ALPN_PAIR);
      auto r = run_host(host, c, kNow, host_subnets, host_roster, limiter, soon());
      c.wait_closed(soon());  // the joiner closes once it has what it came for
      return r;
    });
  }

  pairing::PairResult<> join_on(const Connection& c, std::string_view code) {
    pairing::JoinParams p{};
    p.subnet = "lab";
    p.code = code;
    p.now = kNow;
    p.intro = pairing::Intro{"laptop", "m-j"};
    auto r = run_joiner(joiner, c, p, joiner_subnets, joiner_roster, soon());
    Connection(c).close(0, "paired");
    return r;
  }

  Outcome pair(std::string_view code) {
    auto served = serve_pairing();
    auto c = endpoint::connect_alpn(joiner, endpoint::own_addr(host), endpoint::ALPN_PAIR, soon());
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return {std::unexpected(pairing::PairingError::io("no connection")), served.get()};
    }
    auto joined = join_on(*c, code);
    return {std::move(joined), served.get()};
  }

  std::string right_code() { return pairing::totp_code(lab_seed(), kNow); }

  Endpoint host, joiner;
  subnet::SubnetStore host_subnets, joiner_subnets;
  roster::RosterStore host_roster, joiner_roster;
  pairing::RateLimiter limiter;
};

TEST_F(PairOverQuic, RightCodeAdmitsUnderTheConnectionsOwnIds) {
  auto out = pair(right_code());
  ASSERT_TRUE(out.joiner.has_value()) << out.joiner.error().message();
  ASSERT_TRUE(out.host.has_value()) << out.host.error().message();
  // The host names the joiner by the key its connection proved.
  EXPECT_EQ(out.host->pubkey_hex, endpoint::own_id_hex(joiner));
  EXPECT_EQ(out.host->intro, (pairing::Intro{"laptop", "m-j"}));
  const subnet::SubnetRecord* lab = joiner_subnets.get("lab");
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(lab->seed_hex, subnet::seed_to_hex(lab_seed()));
  EXPECT_EQ(lab->epoch, 4u);
  EXPECT_EQ(joiner_roster.members, host_roster.members);
}

TEST_F(PairOverQuic, WrongCodeIsRefused) {
  std::string code = right_code();
  code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
  auto out = pair(code);
  ASSERT_FALSE(out.joiner.has_value());
  EXPECT_EQ(out.joiner.error().message(), "key confirmation failed — pairing aborted");
  ASSERT_FALSE(out.host.has_value());
  EXPECT_EQ(out.host.error().message(), "key confirmation failed — pairing aborted");
  EXPECT_TRUE(joiner_subnets.subnets.empty());
  EXPECT_TRUE(joiner_roster.members.empty());
  // Counted against where the joiner came from: its address, without the port.
  ASSERT_EQ(limiter.subnets.size(), 1u);
  const auto& [key, standing] = *limiter.subnets.begin();
  EXPECT_EQ(key, pairing::admission_key("lab", "ip:127.0.0.1"));
  EXPECT_EQ(standing.failures, 1u);
}

TEST_F(PairOverQuic, SilentHostEndsTheCeremonyAtItsDeadline) {
  std::promise<void> done;
  std::thread quiet([&] {
    Connection c = accept_one(host);  // accepted, but no ceremony runs on it
    done.get_future().wait();
  });
  auto c = endpoint::connect_alpn(joiner, endpoint::own_addr(host), endpoint::ALPN_PAIR, soon());
  ASSERT_TRUE(c) << c.error().message();
  pairing::JoinParams p{};
  p.subnet = "lab";
  p.code = right_code();
  p.now = kNow;
  auto r = run_joiner(joiner, *c, p, joiner_subnets, joiner_roster, endpoint::Clock::now() + 300ms);
  done.set_value();
  quiet.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, pairing::PairingError::Kind::Io) << r.error().message();
  EXPECT_TRUE(joiner_subnets.subnets.empty());
}

TEST_F(PairOverQuic, PairedNodesPassTheGateOnThePeerProtocol) {
  ASSERT_TRUE(pair(right_code()).joiner.has_value());
  auto accepted = std::async(std::launch::async, [this] {
    Connection c = accept_alpn(host, endpoint::ALPN_NET);
    EXPECT_EQ(c.alpn(), endpoint::ALPN_NET);
    return run_gate(host, c, seedproofx::SeedProofRole::Acceptor, seedproofx::keys_from_store(host_subnets), nullptr,
                    soon());
  });
  auto c = endpoint::connect(joiner, endpoint::own_addr(host), soon());
  ASSERT_TRUE(c) << c.error().message();
  auto dialed = run_gate(joiner, *c, seedproofx::SeedProofRole::Dialer, seedproofx::keys_from_store(joiner_subnets),
                         nullptr, soon());
  EXPECT_EQ(dialed, seedproofx::SubnetSet{"lab"});
  EXPECT_EQ(accepted.get(), seedproofx::SubnetSet{"lab"});
}

TEST_F(PairOverQuic, UnpairedNodeIsNotVerifiedByTheGate) {
  joiner_subnets.add_joined("lab", pairing::TotpSeed{}, 4).value();  // same name, other seed
  auto accepted = std::async(std::launch::async, [this] {
    Connection c = accept_one(host);
    return run_gate(host, c, seedproofx::SeedProofRole::Acceptor, seedproofx::keys_from_store(host_subnets), nullptr,
                    soon());
  });
  auto c = endpoint::connect(joiner, endpoint::own_addr(host), soon());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(run_gate(joiner, *c, seedproofx::SeedProofRole::Dialer, seedproofx::keys_from_store(joiner_subnets),
                     nullptr, soon()),
            std::nullopt);
  EXPECT_EQ(accepted.get(), std::nullopt);
}

// The acceptor's gate without a thread: its steps run as posted tasks (here a thread
// each), its outcome reaches `done` once.
std::future<std::optional<seedproofx::SubnetSet>> accept_gate_on(const Endpoint& own, Connection c,
                                                                 std::vector<seedproofx::SubnetKeys> keys,
                                                                 std::shared_ptr<const seedproofx::GateHooks> hooks,
                                                                 endpoint::Deadline deadline) {
  auto result = std::make_shared<std::promise<std::optional<seedproofx::SubnetSet>>>();
  auto got = result->get_future();
  accept_gate_async(own, std::move(c), std::move(keys), std::move(hooks), deadline,
                    [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); },
                    [result](std::optional<seedproofx::SubnetSet> r) { result->set_value(std::move(r)); });
  return got;
}

TEST_F(PairOverQuic, PairedNodesPassTheGateWhoseAcceptorHoldsNoThread) {
  ASSERT_TRUE(pair(right_code()).joiner.has_value());
  // Hooks on both sides: the roster and re-seed frames follow the proofs.
  auto sunk = std::make_shared<std::vector<seedproofx::RosterLists>>();
  seedproofx::GateHooks joiner_hooks;
  joiner_hooks.roster_sink = [sunk](seedproofx::RosterLists got, std::string_view) { sunk->push_back(std::move(got)); };
  auto host_hooks = std::make_shared<seedproofx::GateHooks>();
  host_hooks->roster_source = [this](const seedproofx::SubnetSet&, const std::any&) {
    return seedproofx::RosterLists{host_roster.members, {}};
  };
  auto accepted = std::async(std::launch::async, [&] {
    Connection c = accept_alpn(host, endpoint::ALPN_NET);
    return accept_gate_on(host, c, seedproofx::keys_from_store(host_subnets), host_hooks, soon()).get();
  });
  auto c = endpoint::connect(joiner, endpoint::own_addr(host), soon());
  ASSERT_TRUE(c) << c.error().message();
  auto dialed = run_gate(joiner, *c, seedproofx::SeedProofRole::Dialer, seedproofx::keys_from_store(joiner_subnets),
                         &joiner_hooks, soon());
  EXPECT_EQ(dialed, seedproofx::SubnetSet{"lab"});
  EXPECT_EQ(accepted.get(), seedproofx::SubnetSet{"lab"});
  ASSERT_EQ(sunk->size(), 1u);
  EXPECT_EQ(sunk->front().members, host_roster.members);
}

TEST_F(PairOverQuic, UnpairedNodeIsNotVerifiedByTheGateWhoseAcceptorHoldsNoThread) {
  joiner_subnets.add_joined("lab", pairing::TotpSeed{}, 4).value();  // same name, other seed
  auto accepted = std::async(std::launch::async, [this] {
    Connection c = accept_one(host);
    return accept_gate_on(host, c, seedproofx::keys_from_store(host_subnets), nullptr, soon()).get();
  });
  auto c = endpoint::connect(joiner, endpoint::own_addr(host), soon());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(run_gate(joiner, *c, seedproofx::SeedProofRole::Dialer, seedproofx::keys_from_store(joiner_subnets),
                     nullptr, soon()),
            std::nullopt);
  EXPECT_EQ(accepted.get(), std::nullopt);
}

// A dialer that never opens the gate's stream, or stops half way, ends the acceptor's
// gate at its deadline with nothing.
TEST_F(PairOverQuic, AStalledDialerEndsTheAsynchronousGateAtItsDeadline) {
  auto accepted = std::async(std::launch::async, [this] {
    Connection c = accept_one(host);
    return accept_gate_on(host, c, seedproofx::keys_from_store(host_subnets), nullptr,
                          endpoint::Clock::now() + 300ms)
        .get();
  });
  auto c = endpoint::connect(joiner, endpoint::own_addr(host), soon());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(accepted.get(), std::nullopt);

  auto half = std::async(std::launch::async, [this] {
    Connection c = accept_one(host);
    return accept_gate_on(host, c, seedproofx::keys_from_store(host_subnets), nullptr,
                          endpoint::Clock::now() + 300ms)
        .get();
  });
  auto c2 = endpoint::connect(joiner, endpoint::own_addr(host), soon());
  ASSERT_TRUE(c2) << c2.error().message();
  auto s = c2->open_bi(soon());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(std::string("\0\0\0\x10part", 8), soon()));  // a frame's head and less than its body
  EXPECT_EQ(half.get(), std::nullopt);
}

TEST_F(PairOverQuic, JoinerFindsTheHostThroughItsMeetEndpoint) {
  const uint64_t window = pairing::totp_step(kNow).step;
  auto bound = pairing::meet_host("lab", window, meet_bind({endpoint::RelayChoice::Kind::Disabled, {}},
                                                           {endpoint::BIND_LOOPBACK, 0}));
  ASSERT_TRUE(bound) << bound.error().message();
  auto& meet = static_cast<QuicMeetListener&>(**bound);
  const auto meet_addrs = endpoint::own_addr(meet.endpoint()).addrs;

  // Probes of the neighbouring windows reach the same sockets and are refused in the
  // handshake; the host serves until the probe of its own window is answered.
  std::atomic<bool> stopping{false};
  std::thread serving([&] {
    while (!stopping) {
      if (pairing::meet_serve(meet, endpoint::addr_to_json(endpoint::own_addr(host)))) return;
    }
  });
  auto served = serve_pairing();
  QuicMeetDialer dialer(joiner, [&](const identity::PublicKey&) { return meet_addrs; });
  auto found = pairing::meet_join(dialer, "lab", window);
  stopping = true;
  meet.close();
  serving.join();
  ASSERT_TRUE(found) << found.error().message();
  const Connection& c = static_cast<QuicConn&>(**found).connection();
  EXPECT_EQ(c.remote_key(), endpoint::own_pubkey(host));
  EXPECT_EQ(c.alpn(), endpoint::ALPN_PAIR);
  auto joined = join_on(c, right_code());
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  ASSERT_TRUE(served.get().has_value());
  EXPECT_NE(joiner_subnets.get("lab"), nullptr);
}

TEST(MeetBind, MeetEndpointsTakeTheNetworkEndpointsModeButNotItsPort) {
  struct Case {
    endpoint::BindMode network, meet;
  };
  for (const Case& c : {Case{{endpoint::BIND_DEFAULT, 0}, {endpoint::BIND_DEFAULT, 0}},
                        Case{{endpoint::BIND_LOOPBACK, 0}, {endpoint::BIND_LOOPBACK, 0}},
                        Case{{endpoint::BIND_PORT, 4433}, {endpoint::BIND_DEFAULT, 0}}}) {
    const endpoint::BindMode got = meet_bind_mode(c.network);
    EXPECT_EQ(got.tag, c.meet.tag) << c.network.tag;
    EXPECT_EQ(got.port, c.meet.port) << c.network.tag;
  }
}

TEST(MeetBind, ClosedMeetEndpointAcceptsNothing) {
  auto bind = meet_bind({endpoint::RelayChoice::Kind::Disabled, {}}, {endpoint::BIND_LOOPBACK, 0});
  auto l = bind(identity::generate_secret());
  ASSERT_TRUE(l) << l.error();
  auto& meet = static_cast<QuicMeetListener&>(**l);
  EXPECT_FALSE(meet.endpoint().is_closed());
  meet.close();
  EXPECT_FALSE(meet.accept().has_value());
}

}  // namespace
}  // namespace qiv::peerquic
