// Who may send an endpoint traffic it did not ask for.
//
// The access whitelist (identity/trust/access.json): an endpoint without an entry is
// open; an entry restricts it to the nodes it lists; an entry with no nodes locks it
// down. Default-open, the opposite of the consent grants.
//   {
//     "entries": [
//       {"endpoint": "alice", "nodes": ["<node id>"], "users": [...] (only when non-empty)}
//     ]
//   }
// The recent outbound contacts (identity/trust/recent-outbound.json): when a local
// endpoint last contacted a node; a reply from that node within the reply window counts
// as solicited.
//   {"rows": [{"endpoint": "alice", "node": "<node id>", "ts_ms": 1765900000000}]}
// Every remote send notes a contact in it (note_contact), which writes it without waiting
// for the disk: a crash may lose the newest rows (a reply window closes early) or leave
// the file empty.
//
// A missing whitelist opens every endpoint. A damaged one (present but unreadable)
// fails closed: every endpoint counts as locked down until the file is fixed or
// removed, and a store loaded from it refuses to save (that would drop the
// restrictions it may hold). Damaged outbound contacts open no reply window; the next
// contact noted replaces them, the next save moves them aside. All comparisons are
// exact text; the changing operations work in memory and the caller saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/record.h"
#include "store/jsonfile.h"

namespace qiv::access {

// How long after contacting a node its messages count as replies: 15 minutes.
inline constexpr uint64_t REPLY_WINDOW_MS = 900'000;

struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;
  std::vector<std::string> users;  // kept as read; nothing interprets it

  bool operator==(const AccessEntry&) const = default;
  static constexpr std::string_view record_name = "AccessEntry";
  static constexpr auto record_fields() {
    using R = AccessEntry;
    return std::tuple{rec::field("endpoint", &R::endpoint), rec::field("nodes", &R::nodes, rec::Default),
                      rec::field("users", &R::users, rec::Default | rec::SkipEmpty)};
  }
};

struct AccessStore {
  std::vector<AccessEntry> entries;
  // Why the file did not read, when it was present and damaged; the store is then
  // empty, refuses every unsolicited sender and will not save.
  std::optional<std::string> damage;

  static AccessStore load();  // perch::access_path()
  static AccessStore load_at(const jsonfile::Path& path);
  IoResult<> save() const;  // perch::access_path()
  IoResult<> save_at(const jsonfile::Path& path) const;

  // Restricts the endpoint (creating its entry) and lists the node once.
  void allow(std::string_view endpoint, std::string_view node);
  // Removes the node from the endpoint's list; the entry stays, so revoking the last
  // node locks the endpoint down. True when the node was listed.
  bool revoke(std::string_view endpoint, std::string_view node);
  // Drops every entry of the endpoint (back to open); true when there was one.
  bool remove(std::string_view endpoint);
  // The first entry of the endpoint.
  const AccessEntry* entry(std::string_view endpoint) const;

  // The access rule for traffic from another node: refused when the endpoint is
  // restricted and the node is not listed, unless `in_reply_window` (which only the
  // message feed may pass). Traffic from this node itself is the caller's to let
  // through before asking.
  bool refuses(std::string_view endpoint, std::string_view node, bool in_reply_window) const;

  bool operator==(const AccessStore&) const = default;
  static constexpr std::string_view record_name = "AccessStore";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("entries", &AccessStore::entries, rec::Default)};
  }
};

struct OutboundRow {
  std::string endpoint;
  std::string node;
  uint64_t ts_ms = 0;

  bool operator==(const OutboundRow&) const = default;
  static constexpr std::string_view record_name = "OutboundRow";
  static constexpr auto record_fields() {
    using R = OutboundRow;
    return std::tuple{rec::field("endpoint", &R::endpoint), rec::field("node", &R::node),
                      rec::field("ts_ms", &R::ts_ms)};
  }
};

struct RecentOutbound {
  std::vector<OutboundRow> rows;

  static RecentOutbound load();  // perch::recent_outbound_path()
  static RecentOutbound load_at(const jsonfile::Path& path);
  IoResult<> save() const;  // perch::recent_outbound_path()
  IoResult<> save_at(const jsonfile::Path& path) const;

  // Some row of the pair is at most window_ms old at now_ms (a row stamped after
  // now_ms counts as age 0).
  bool contains(std::string_view endpoint, std::string_view node, uint64_t now_ms, uint64_t window_ms) const;
  // Records a contact at now_ms: the pair keeps one row, this one (also over a row
  // stamped later, which a clock stepped back would leave open for too long), and rows
  // that can no longer open the reply window are dropped, so the file stays small.
  void note(std::string_view endpoint, std::string_view node, uint64_t now_ms);

  // load_at, note and an unflushed write under the exclusive lock of "{path}.lock", so
  // senders noting at once never drop each other's rows; the trust directory is made if
  // missing.
  static IoResult<> note_contact_at(const jsonfile::Path& path, std::string_view endpoint, std::string_view node,
                                    uint64_t now_ms);
  static IoResult<> note_contact(std::string_view endpoint, std::string_view node, uint64_t now_ms);

  bool operator==(const RecentOutbound&) const = default;
  static constexpr std::string_view record_name = "RecentOutbound";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("rows", &RecentOutbound::rows, rec::Default)};
  }
};

}  // namespace qiv::access
