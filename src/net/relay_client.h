// A node's side of a relay server (net/relay_wire.h): keeps one authenticated connection
// to the relay, reconnecting with a growing pause whenever it drops, and carries the
// endpoint's QUIC datagrams for nodes it reaches only through the relay.
//
// The endpoint sees a relayed node as an ordinary peer on this machine: each such node
// has a proxy, a UDP socket of this client on the endpoint's own address; what the
// endpoint sends to a node's proxy goes to that node through the relay, and what the
// relay brings from a node is sent to the endpoint from that node's proxy. A proxy takes
// datagrams from the endpoint's own socket address only: no other process on this
// machine can send through the relay as this node. So QUIC runs
// end to end over the relay unchanged, and a connection may later move to a direct
// path. Datagrams that meet a full queue or a relay that is down are dropped, as a
// network would; QUIC sends them again. Between the endpoint and its proxies bursts go
// whole (segmented sends, coalesced reads) while each datagram keeps its boundaries, so
// a relayed transfer costs a system call per burst rather than per datagram.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint_addr.h"
#include "proto/keys.h"

namespace qiv::relay {

struct ClientStatus {
  std::string url;
  bool connected = false;
  std::string reflexive;   // this node's address as the relay sees its TCP connection
  std::string last_error;  // why the last attempt or connection ended; empty if none did
  uint64_t connects = 0;   // connections made so far
  uint64_t sent = 0, received = 0;  // datagrams through the relay
  uint64_t proxies = 0;             // nodes reached through it
};

class Client {
 public:
  // Checks the URL and starts the connection's thread; the relay need not be up yet.
  static std::expected<std::shared_ptr<Client>, std::string> start(const identity::SecretKey& key, std::string url,
                                                                    const endpoint::SockAddr& endpoint_at);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The address standing for `node` on this machine (made on first use); none past the
  // cap on relayed nodes.
  std::optional<endpoint::SockAddr> proxy_for(const identity::PublicKey& node);
  // The node a proxy address stands for; none for any other address.
  std::optional<identity::PublicKey> node_at(const endpoint::SockAddr& addr) const;
  ClientStatus status() const;
  const std::string& url() const;
  // Messages between nodes that are not QUIC (net/punch_wire.h). `on` gets each that
  // arrives, on the client's thread and never under its lock; what is sent waits in a
  // small queue (dropped past it or while the relay is down, as datagrams are).
  using ControlFn = std::function<void(const identity::PublicKey& from, std::string msg)>;
  void on_control(ControlFn on);
  void send_control(const identity::PublicKey& node, std::string msg);
  // The relay's word that a node this one sent to is not connected to it: `on` gets
  // the node, on the client's thread and never under its lock.
  using GoneFn = std::function<void(const identity::PublicKey& node)>;
  void on_gone(GoneFn on);
  // Each time the relay accepts this node (the first connection and every one after a
  // drop): `on` is called on the client's thread and never under its lock.
  using ConnectedFn = std::function<void()>;
  void on_connected(ConnectedFn on);
  // Where UDP probes for this node's reflexive address go (the relay's UDP port is its
  // TCP port): the address the relay's TCP connection reached, then, when the relay's
  // name also resolves in the other family, an address of it in that family; none
  // before the first connection.
  std::vector<endpoint::SockAddr> udp_targets() const;
  // Waits until the relay has accepted this node, at most `ms`; true when it has.
  bool wait_connected(int ms) const;
  // Ends the connection and the thread; the proxies close with the client.
  void stop();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::relay
