// The relay server: lets nodes that cannot reach each other directly exchange their QUIC
// datagrams through a machine both can reach, addressed by node id (net/relay_wire.h).
//
// It promises: a client is forwarded to and from only once it proved its node id by
// signing a fresh challenge; a node id has one connection (a newer proven one replaces
// the older); an unproven client gets the TLS handshake and the challenge, nothing it
// could amplify, and is dropped after AUTH_TIMEOUT; each client's forwarding is capped in
// bytes and datagrams per second, and what waits to be written to a client is bounded
// (datagrams past it are dropped: QUIC recovers them). One thread runs every client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "proto/keys.h"

namespace qiv::relay {

struct ServerConfig {
  std::string listen;         // "addr:port" for TCP and for the UDP address probes
  std::string public_host;    // the host written into the URL; empty: the listen address
  identity::SecretKey key;    // the server's own key, named by its URL
  uint64_t bytes_per_sec = 512ull << 20;  // per client, forwarded
  uint64_t pkts_per_sec = 400'000;
  size_t max_queue = 4 << 20;  // bytes waiting to be written to one client
  size_t max_clients = 65'536;
  std::chrono::milliseconds auth_timeout{10'000};
  std::chrono::milliseconds status_every{60'000};  // 0: no status lines
  std::function<void(const std::string&)> log;     // one line at a time; none: silent
};

struct ServerStats {
  uint64_t clients = 0;        // connected now, proven or not
  uint64_t authenticated = 0;  // proven now
  uint64_t forwarded_pkts = 0;
  uint64_t forwarded_bytes = 0;
  uint64_t dropped_pkts = 0;   // over a cap, or to a node not connected
  uint64_t refused_auth = 0;   // hellos whose signature did not check out
  uint64_t udp_probes = 0;
};
std::string status_line(const ServerStats& s);

class Server {
 public:
  // Binds the listener; the error names the address and the reason.
  static std::expected<std::unique_ptr<Server>, std::string> start(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What nodes are given to reach and authenticate this server.
  const std::string& url() const;
  uint16_t port() const;
  // Serves until stop() (from any thread); the thread calling run() is the one thread.
  void run();
  void stop();
  ServerStats stats() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::relay
