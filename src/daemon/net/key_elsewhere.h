// A node key proven from two places at once: a copied home. A peer keeps one connection
// per node key, so two daemons with one key take each other's place there (or one keeps
// it and the other is turned away again and again), and the peer's traffic for the node
// goes to whichever holds it that moment.
//
// The peer says what it saw: a connection it closes for another of the same key from
// another address (a newer one that key dialled, or a live one it keeps) carries both
// addresses in its close reason (after kSuperseded, so an older node reads it as
// before). The node that gets such a close while it holds no other connection to that
// peer and dials none knows the other one is not its own: another daemon, live this
// moment (the peer just took its handshake, or heard it answer), holds its key. A node
// that moved gets no such close (its old address is gone) or holds the other connection
// itself, so nothing is said on a guess. The word is kept for the status view and logged
// once per address the other daemon was seen at.
//
// The peer itself tells a copy apart only by what follows: the same two addresses of
// one key meet again, both answering, the connection kept the last time a party to it
// again, while a node that moved or dialled again from another of its addresses stays
// where it went, and a node killed and started again meets with new connections each
// run (KeyTwice).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "daemon/local/net_msg.h"

namespace qiv::nethost {

// The close reason of a connection given up for another of the same key from
// `kept_from`, the closed one having come from `this_from`: kSuperseded when the two
// addresses are the same or either is unknown.
std::string superseded_reason(std::string_view kept_from, std::string_view this_from);

// What a superseded close reason says of the two addresses, from the peer's close text
// ("closed by peer: 0 (superseded: …)"); none for any other text.
struct Superseded {
  std::string there;  // the connection kept
  std::string here;   // the closed one's
};
std::optional<Superseded> parse_superseded(std::string_view close_text);
// Whether the peer itself closed the connection as superseded (with or without the two
// addresses): it gave that one up for another connection of its own.
bool given_up_by_peer(std::string_view close_text);

// The latest word of one kind, and what of it was logged already.
class Sightings {
 public:
  // Keeps `word` as the latest; true when `key` was not logged before (now it is).
  bool keep(msg::NetKeyElsewhere word, const std::string& key);
  // With `ago_ms` as of now.
  std::optional<msg::NetKeyElsewhere> latest() const;

 private:
  mutable std::mutex mu_;
  std::optional<msg::NetKeyElsewhere> latest_;
  std::chrono::steady_clock::time_point at_;
  std::set<std::string, std::less<>> logged_;
  std::deque<std::string> logged_order_;  // the oldest first, the one to forget when full
};

class KeyElsewhere {
 public:
  // Notes the peer's word; true when `there` is new (the daemon's log says so once per
  // address).
  bool note(const std::string& peer, const Superseded& s) { return seen_.keep({peer, s.there, s.here, 0}, s.there); }
  std::optional<msg::NetKeyElsewhere> latest() const { return seen_.latest(); }

 private:
  Sightings seen_;
};

// The log line: "NODE_KEY_ELSEWHERE: …".
std::string key_elsewhere_line(const std::string& peer, const Superseded& s);

// The peer's side: a key whose live connection from one address this host gave up for
// one from another, and the same two addresses meet so again within KEY_TWICE_WINDOW
// (either way round) with the connection kept the first time given up now, or kept
// again against one the node dialled after it, is two daemons with one key: two
// daemons take the connection from each other, or one keeps it and the other is turned
// away again and again. (Connection ids count up as connections register; two given up
// at once for one newcomer are one meeting; this host's own dial that lost to the
// node's connection says nothing of the node's daemons.) The latest such node
// for the status view; logged once per node and pair of addresses. One daemon holding
// two connections of its own (dialled over the relay and directly, or at once by two
// callers) gives one up itself: its own superseded close clears what was noted of the
// node, so that one daemon reached over two paths is never taken for two. One that is
// killed first meets again with two new connections, neither the one kept before.
inline constexpr std::chrono::seconds KEY_TWICE_WINDOW{60};
class KeyTwice {
 public:
  struct Pair {
    uint64_t given_up = 0;  // the host's ids of the two connections, in order of registering
    uint64_t kept = 0;
    bool given_up_theirs = true;  // the one given up was dialled by the node
  };
  // A live connection of `node` from `s.here` was given up for one from `s.there`; true
  // when that makes the pair new (the log says so once).
  bool note(const std::string& node, const Superseded& s, Pair conns);
  // `node` closed one of its connections itself for another of its own.
  void forgive(const std::string& node);
  // `peer` the node, `there` and `here` its two addresses.
  std::optional<msg::NetKeyElsewhere> latest() const { return seen_.latest(); }

 private:
  struct Last {
    Superseded s;
    uint64_t kept = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::string, Last, std::less<>> last_;  // per node: its latest replacement
  Sightings seen_;
};

// The log line: "PEER_KEY_TWICE: …".
std::string key_twice_line(const std::string& node, const Superseded& s);

}  // namespace qiv::nethost
