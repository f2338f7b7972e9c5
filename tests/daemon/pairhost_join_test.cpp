// The joiner's whole operation against a host on loopback: a first try that fails on the
// code is tried once more at the previous step, and a retry that then finds no host says
// so ("no seed-holder found"), and one that fails past the code says why, not that the
// code was wrong; a joiner that cannot save the seed is not recorded by the host.
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/net/pairhost.h"
#include "net/pair_clock.h"
#include "net/pair_code.h"
#include "testutil.h"

namespace qiv::pairhost {
namespace join_retry {

using namespace std::chrono_literals;

endpoint::Endpoint bind_at(const identity::SecretKey& key, std::string_view alpn, endpoint::BindMode mode) {
  auto ep = endpoint::bind(key, endpoint::RelayChoice{endpoint::RelayChoice::Kind::Disabled, {}}, true,
                           {std::string(alpn)}, std::move(mode));
  if (!ep) ADD_FAILURE() << ep.error().message();
  return ep ? *ep : endpoint::Endpoint();
}

std::string v4_of(const endpoint::Endpoint& ep) {
  for (const auto& s : ep.local_sockets())
    if (s.family() == AF_INET) return endpoint::ip_addr(s.sa()).value;
  return {};
}

// A home of its own, and a host on loopback that holds subnet "lab" (epoch 3) for the
// joiner to pair with.
class PairingJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QIV_HOME", home.str().c_str(), 1);
    pairing::set_ntp_enabled(false);
    seed.fill(0x5a);
    held.add_joined("lab", seed, 3).value();
    host = bind_at(host_key, endpoint::ALPN_PAIR, {endpoint::BIND_LOOPBACK, 0});
    ASSERT_TRUE(host);
    at = v4_of(host);
    ASSERT_FALSE(at.empty());
    responder = {endpoint::own_pubkey(host), {{endpoint::TransportAddr::Kind::Ip, at}}};
  }
  void TearDown() override { ::unsetenv("QIV_HOME"); }

  // Hosts one try: "paired" or the host's error; none when no joiner's connection came.
  std::optional<std::string> host_once() {
    auto incoming = endpoint::accept(host, endpoint::Clock::now() + 30s);
    if (!incoming) return std::nullopt;
    auto conn = incoming->complete(endpoint::Clock::now() + 30s);
    if (!conn) return std::nullopt;
    auto r = peerquic::run_host(host, *conn, pairing::ceremony_now().unix_secs, held, roster, limiter,
                                endpoint::Clock::now() + 30s);
    return r ? std::string("paired") : r.error().message();
  }

  qiv::testing::TempDir home;
  pairing::TotpSeed seed{};
  subnet::SubnetStore held;
  const roster::RosterStore roster;
  pairing::RateLimiter limiter;
  const identity::SecretKey host_key = identity::generate_secret();
  endpoint::Endpoint host;
  std::string at;
  endpoint::EndpointAddr responder;
};

TEST_F(PairingJoin, ARetryThatFindsNoHostIsNoSeedHolderFound) {
  endpoint::Endpoint after;
  // Hosts the first try, then goes: the same node at the same address no longer pairs.
  std::thread serving([&] {
    const auto hosted = host_once();
    if (!hosted) return;
    EXPECT_NE(*hosted, "paired");
    host.close();
    after = bind_at(host_key, endpoint::ALPN_NET, {endpoint::BIND_ADDR, 0, at});
  });

  std::string code = pairing::totp_code(seed, pairing::ceremony_now().unix_secs);
  code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
  endpoint::Endpoint joiner = bind_at(identity::generate_secret(), endpoint::ALPN_NET, {endpoint::BIND_LOOPBACK, 0});
  auto out = pairing_join(joiner, "lab", code, responder, {});
  serving.join();
  EXPECT_EQ(out.kind, broker::PairJoinOutcome::Kind::NoSeedHolder) << out.text;
  EXPECT_FALSE(out.text.empty());
  EXPECT_TRUE(subnet::SubnetStore::load().subnets.empty());
  if (after) after.close();
  joiner.close();
}

// The code was read just before it rotated, so the first try fails on it and the retry
// at the previous step reaches the host and gets past the code; this node then refuses
// the seed (it holds another subnet of that name). The answer says so, not that the code
// was wrong.
TEST_F(PairingJoin, ARetryThatGetsPastTheCodeAndFailsSaysWhy) {
  pairing::TotpSeed other{};
  other.fill(0x07);
  subnet::SubnetStore mine;
  mine.add_joined("lab", other, 9).value();
  ASSERT_TRUE(mine.save().has_value());

  std::vector<std::string> hosted;
  std::thread serving([&] {
    for (int i = 0; i < 2; ++i) {
      auto r = host_once();
      if (!r) return;
      hosted.push_back(*r);
    }
  });

  // Well inside a step, so the code read is the previous step's through both tries.
  while (pairing::ceremony_now().unix_secs % 30 > 20) std::this_thread::sleep_for(500ms);
  const std::string code = pairing::totp_code(seed, pairing::ceremony_now().unix_secs - 30);
  endpoint::Endpoint joiner = bind_at(identity::generate_secret(), endpoint::ALPN_NET, {endpoint::BIND_LOOPBACK, 0});
  auto out = pairing_join(joiner, "lab", code, responder, {});
  serving.join();
  EXPECT_EQ(out.kind, broker::PairJoinOutcome::Kind::Other) << out.text;
  EXPECT_EQ(out.text, "seed store: subnet 'lab' is already held here with another seed");
  ASSERT_EQ(hosted.size(), 2u);
  EXPECT_EQ(hosted[1], "pairing wire protocol error: the joiner refused the seed");
  EXPECT_EQ(subnet::SubnetStore::load().get("lab")->epoch, 9u);
  host.close();
  joiner.close();
}

// The seed is saved before the host hears that it was taken: a save that fails (no file
// may grow here) is answered as a refusal, so the host records no joiner that lost it.
TEST_F(PairingJoin, AJoinerThatCannotSaveTheSeedIsNotRecordedByTheHost) {
  std::string hosted;
  std::thread serving([&] { hosted = host_once().value_or(""); });
  endpoint::Endpoint joiner = bind_at(identity::generate_secret(), endpoint::ALPN_NET, {endpoint::BIND_LOOPBACK, 0});
  while (pairing::ceremony_now().unix_secs % 30 > 25) std::this_thread::sleep_for(500ms);
  const std::string code = pairing::totp_code(seed, pairing::ceremony_now().unix_secs);
  // No file of this process may grow from here on, the seed's included.
  struct rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = was;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto out = pairing_join(joiner, "lab", code, responder, {});
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, old_handler);
  serving.join();
  EXPECT_EQ(out.kind, broker::PairJoinOutcome::Kind::Other) << out.text;
  EXPECT_TRUE(out.text.starts_with("seed save: ")) << out.text;
  EXPECT_EQ(hosted, "pairing wire protocol error: the joiner refused the seed");
  EXPECT_EQ(subnet::SubnetStore::load().get("lab"), nullptr);
  host.close();
  joiner.close();
}

}  // namespace join_retry
}  // namespace qiv::pairhost
