// Joining the mesh on loopback: a peer connection's set-up (QUIC handshake plus the
// seed-proof gate) and the pairing ceremony on a fresh pairing connection (the host
// search left out), against a raw TCP connect on loopback as the floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/endpoint.h"
#include "net/pair_clock.h"
#include "net/pair_code.h"
#include "net/peer_quic.h"
#include "net/seedgate_store.h"

namespace {

using namespace qiv;
using namespace qiv::endpoint;
using namespace std::chrono_literals;

Deadline soon() { return Clock::now() + 20s; }

Endpoint loopback() {
  auto ep = endpoint::bind(identity::generate_secret(), RelayChoice{RelayChoice::Kind::Disabled, {}}, true,
                           {std::string(ALPN_NET), std::string(ALPN_PAIR)}, BindMode{BIND_LOOPBACK, 0});
  if (!ep) std::abort();
  return *ep;
}

EndpointAddr v4_only(EndpointAddr a) {
  std::erase_if(a.addrs, [](const TransportAddr& t) { return !t.value.starts_with("127."); });
  return a;
}

subnet::SubnetStore one_subnet() {
  subnet::SubnetStore s;
  if (!s.create("lab")) std::abort();
  return s;
}

// A member holding "lab": gates every net connection and hosts every pairing one.
struct Member {
  Endpoint ep = loopback();
  subnet::SubnetStore subnets = one_subnet();
  roster::RosterStore roster;
  pairing::RateLimiter limiter;
  std::thread accepter;
  std::vector<std::thread> workers;

  Member() {
    accepter = std::thread([this] {
      while (auto inc = accept(ep)) {
        auto conn = inc->complete(soon());
        if (!conn) continue;
        workers.emplace_back([this, c = *conn] {
          if (c.alpn() == ALPN_PAIR) {
            (void)peerquic::run_host(ep, c, pairing::now_unix(), subnets, roster, limiter, soon());
          } else {
            (void)peerquic::run_gate(ep, c, seedproofx::SeedProofRole::Acceptor,
                                     seedproofx::keys_from_store(subnets), nullptr, soon());
          }
          (void)c.wait_closed(soon());
        });
      }
    });
  }
  ~Member() {
    ep.close();
    accepter.join();
    for (auto& w : workers) w.join();
  }
};

void BM_RawTcpConnect(benchmark::State& state) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(l, 64) != 0) std::abort();
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  for (auto _ : state) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), len) != 0) state.SkipWithError("connect");
    int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(a);
    ::close(c);
  }
  ::close(l);
}
BENCHMARK(BM_RawTcpConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A member dialling a member: handshake, then the seed proof both ways.
void BM_GatedConnection(benchmark::State& state) {
  Member host;
  Endpoint me = loopback();
  auto keys = seedproofx::keys_from_store(host.subnets);
  auto to = v4_only(own_addr(host.ep));
  for (auto _ : state) {
    auto c = connect(me, to, soon());
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    auto ok = peerquic::run_gate(me, *c, seedproofx::SeedProofRole::Dialer, keys, nullptr, soon());
    if (!ok || ok->empty()) state.SkipWithError("gate refused");
    state.PauseTiming();
    c->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GatedConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ceremony with the right code on a fresh pairing connection: handshake, SPAKE2,
// both confirmations, the seed and roster handed over.
void BM_PairingCeremony(benchmark::State& state) {
  Member host;
  Endpoint me = loopback();
  auto to = v4_only(own_addr(host.ep));
  auto seed = *host.subnets.get("lab")->seed_bytes();
  for (auto _ : state) {
    subnet::SubnetStore mine;
    roster::RosterStore my_roster;
    const std::string code = pairing::totp_code(seed, pairing::now_unix());
    auto c = connect_alpn(me, to, ALPN_PAIR, soon());
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    pairing::JoinParams p;
    p.subnet = "lab";
    p.code = code;
    p.now = pairing::now_unix();
    auto r = peerquic::run_joiner(me, *c, p, mine, my_roster, soon());
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    c->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairingCeremony)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
