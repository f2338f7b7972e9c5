// Local-network discovery over multicast DNS: where a node can be reached, asked by its
// node id on the local link. A node publishes the ids it answers for (its network
// endpoint, its meet endpoints of the current code step) with their direct addresses;
// a joiner asks for an id and dials what comes back. An answer carries only what any
// peer may know (a node id and socket addresses), and a dial still proves the key, so
// a forged answer costs a failed dial, nothing more.
//
// The name of a node is its 64 hex digits split in two labels under "qiv.local"
// ("<32 hex>.<32 hex>.qiv.local": a DNS label holds at most 63 bytes); its record is
// TXT, one "ip=<socket address>" string per direct address.
//
// Queries go to 224.0.0.251:5353 on every up, multicast-capable IPv4 interface but
// loopback, asking for a unicast reply; the responder answers to the asking socket.
// Nothing is sent or joined on an interface without an IPv4 address.
//
// Announcements: a node that starts or moves tells the link unasked, with the same
// response it would answer a query with, sent to the group (message id 0) a few times
// a second apart. Responders hear each other's announcements; a responder that only
// answers queries drops every response it receives, so announcing costs it nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint_addr.h"
#include "platform/io.h"
#include "proto/keys.h"

namespace qiv::mdns {

inline constexpr uint16_t MDNS_PORT = 5353;
inline constexpr std::string_view MDNS_GROUP = "224.0.0.251";
inline constexpr uint16_t TYPE_TXT = 16;
inline constexpr uint32_t ANSWER_TTL_SECS = 120;

inline constexpr int ANNOUNCE_COUNT = 3;
inline constexpr std::chrono::milliseconds ANNOUNCE_GAP{1000};

// "<32 hex>.<32 hex>.qiv.local", lowercase.
std::string node_name(const identity::PublicKey& id);
// The node a name of that form stands for; none for any other name.
std::optional<identity::PublicKey> node_of_name(std::string_view name);

// The wire form, pure.
struct Question {
  std::string name;  // dotted, lowercase
  uint16_t type = 0;
};
struct Answer {
  std::string name;  // dotted, lowercase
  uint16_t type = 0;
  std::vector<std::string> txt;  // TXT strings; empty for other types
};
struct Message {
  uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Answer> answers;
};
std::string encode_query(uint16_t id, std::string_view name);
std::string encode_response(uint16_t id, std::string_view name, const std::vector<std::string>& txt);
// None for anything malformed: short, a label or pointer out of bounds, a pointer loop,
// a name longer than 255 bytes.
std::optional<Message> decode(std::string_view bytes);

// The TXT strings of a set of direct addresses, and back (strings that are no
// "ip=<socket address>" are skipped).
std::vector<std::string> txt_of(const std::vector<endpoint::TransportAddr>& addrs);
std::vector<endpoint::TransportAddr> addrs_of(const std::vector<std::string>& txt);

// Answers queries for the published ids until dropped. One thread; interfaces that
// come up later are joined within a few seconds.
class Responder {
 public:
  // Binds 0.0.0.0:port shared with other responders on this machine. The socket's
  // error on failure.
  static IoResult<std::unique_ptr<Responder>> start(uint16_t port = MDNS_PORT);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Adds or replaces what is answered for `id`; only Ip transports are published. With
  // `announce`, the id is also announced (ANNOUNCE_COUNT times, ANNOUNCE_GAP apart)
  // when it is new here or its addresses changed; publishing the same again announces
  // nothing.
  void publish(const identity::PublicKey& id, const std::vector<endpoint::TransportAddr>& addrs,
               bool announce = false);
  void withdraw(const identity::PublicKey& id);

  // What this responder hears announced by others (never an id it publishes itself):
  // the node and its direct addresses (loopback ones only when heard over loopback).
  // Called on the responder's thread, which it must not hold up; replaces the previous
  // one, none to stop.
  using Heard = std::function<void(const identity::PublicKey& id, std::vector<endpoint::TransportAddr> addrs)>;
  void on_heard(Heard heard);

  struct Impl;

 private:
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the local network where `id` is, resending a few times within `timeout`: the
// direct addresses of the first answer (loopback addresses only when the answer came
// over loopback), or none. With `give_up`, none as soon as it is set (seen within
// GIVE_UP_SEEN): a daemon that stops does not wait out a question.
inline constexpr std::chrono::milliseconds GIVE_UP_SEEN{50};
std::vector<endpoint::TransportAddr> query(const identity::PublicKey& id, std::chrono::milliseconds timeout,
                                           uint16_t port = MDNS_PORT, const std::atomic<bool>* give_up = nullptr);

}  // namespace qiv::mdns
