// What the endpoint's loopback tests share: endpoints bound on loopback ports the system
// picks, a dial with its accepted side, reading a stream to its end, and data of a
// pattern. A test file that uses it puts its own helpers and tests in a namespace inside
// qiv::endpoint_testing, so these are found first and never clash with a neighbour's
// file-local helpers of the same name in a unity batch.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.h"

namespace qiv::endpoint_testing {

using namespace qiv::endpoint;
using namespace std::chrono_literals;

inline Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }
// How long a helper here waits for its peer before failing the test.
inline constexpr auto kHelperWait = 30s;

inline Endpoint bind_loopback(const identity::SecretKey& key, const TransportConfig& cfg = transport_config(),
                              std::vector<std::string> alpns = {std::string(ALPN_NET)}) {
  auto ep = endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, alpns, BindMode{BIND_LOOPBACK, 0},
                           cfg);
  if (!ep) ADD_FAILURE() << ep.error().message();
  return ep ? *ep : Endpoint();
}

// The endpoint's IPv4 socket, and its node reached at another address (a relay's).
inline SockAddr v4_socket(const Endpoint& ep) {
  for (auto& s : ep.local_sockets())
    if (s.family() == AF_INET) return s;
  return {};
}
inline EndpointAddr via(const Endpoint& target, const SockAddr& at) {
  return EndpointAddr{own_pubkey(target), {ip_addr(at.sa())}};
}

inline std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Everything until the end of the stream.
inline std::string read_all(Stream& s) {
  std::string out;
  for (;;) {
    auto r = s.read(65536, in(kHelperWait));
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return out;
    }
    if (r->empty()) return out;
    out += *r;
  }
}

// Accepts one connection on `server` on a thread of its own and hands it over.
struct Acceptor {
  Connection conn;
  std::thread t;
  explicit Acceptor(const Endpoint& server) {
    t = std::thread([this, server] {
      auto inc = accept(server, in(kHelperWait));
      if (!inc) return;
      auto c = inc->complete(in(kHelperWait));
      if (c) conn = *c;
    });
  }
  Connection get() {
    t.join();
    return conn;
  }
};

// Two endpoints on loopback and, once dialled, their connection as each side has it.
struct Connected {
  Endpoint a = bind_loopback(identity::generate_secret());
  Endpoint b = bind_loopback(identity::generate_secret());
  Connection client, server;
  bool dial() {
    Acceptor acc(b);
    auto c = connect(a, own_addr(b), in(kHelperWait));
    server = acc.get();
    if (!c || !server) return false;
    client = *c;
    return true;
  }
};

}  // namespace qiv::endpoint_testing
