// What the endpoint benches share: the daemon's heap policy, an endpoint bound on
// loopback, the address of its IPv4 socket, a generous deadline, and the median of
// interleaved rounds.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "net/endpoint.h"

namespace qiv::endpoint::bench {

// The endpoint runs in the daemon, which keeps buffers of up to 16 MiB in the heap for
// reuse (run_foreground); the benches do the same. A bulk stream's reads are handed
// buffers of up to 1 MiB: under glibc's own thresholds the heap often gives those back
// to the system once read, and the receiving thread then faults every page in afresh.
inline const bool daemon_heap_policy = [] {
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return true;
}();

using BenchClock = std::chrono::steady_clock;

// What one bulk transfer of the benches carries.
constexpr size_t BULK = 256 << 20;

inline double secs(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double mbps(size_t bytes, BenchClock::duration d) { return static_cast<double>(bytes) / 1e6 / secs(d); }

inline Deadline soon() { return Clock::now() + std::chrono::seconds(60); }

inline Endpoint loopback(const identity::SecretKey& key = identity::generate_secret(),
                         const TransportConfig& transport = transport_config()) {
  auto ep = endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, {std::string(ALPN_NET)},
                           BindMode{BIND_LOOPBACK, 0}, transport);
  if (!ep) std::abort();
  return *ep;
}

inline SockAddr v4_socket(const Endpoint& ep) {
  for (auto& s : ep.local_sockets())
    if (s.family() == AF_INET) return s;
  std::abort();
}

inline EndpointAddr v4_addr(const Endpoint& ep) {
  return EndpointAddr{own_pubkey(ep), {ip_addr(v4_socket(ep).sa())}};
}

using qiv::bench::median;

}  // namespace qiv::endpoint::bench
