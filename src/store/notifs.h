// The notification store: every notification of this node's subnets in one SQLite
// database (`identity/notifs.db`), with who has seen each, when it was last surfaced
// and whether it was dismissed. Rows travel between member nodes and are merged so that
// the merged fields only grow: dismissal latches, `seen` is a union, the surfacing
// stamp a maximum.
//
// Unlike the spool, the caller holds the connection and may run several operations on
// it. Read-modify-write changes (mark_seen, merge_remote) run under BEGIN IMMEDIATE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record.h"
#include "store/epoch.h"
#include "store/sqlite.h"

namespace qiv::notif {

namespace fs = std::filesystem;

struct NotifRow {
  std::string notif_id;  // "{origin}:{epoch value}"
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  uint64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;
  uint64_t last_surfaced_ms = 0;  // 0 = never

  static constexpr std::string_view record_name = "NotifRow";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("notif_id", &NotifRow::notif_id),
                      rec::field("subnet", &NotifRow::subnet),
                      rec::field("kind", &NotifRow::kind),
                      rec::field("from_id", &NotifRow::from_id),
                      rec::field("body", &NotifRow::body),
                      rec::field("created_ms", &NotifRow::created_ms),
                      rec::field("dismissed", &NotifRow::dismissed),
                      rec::field("seen", &NotifRow::seen),
                      rec::field("last_surfaced_ms", &NotifRow::last_surfaced_ms)};
  }
  bool operator==(const NotifRow&) const = default;
};

enum class MergeOutcome { Inserted, Updated, Unchanged };

// The node's own database, `identity/notifs.db` of the home root.
sqlite::Result<sqlite::Db> open();
// Opens (creating the parent directory, the file and the table) a notification
// database at any path. A file there that is no database is moved aside
// ("CORRUPT_STORE:...", standard error) and a fresh one is made (db::open_or_set_aside).
sqlite::Result<sqlite::Db> open_at(const fs::path& path);

// A new undismissed, unseen, never surfaced row with id "{origin}:{n}", n from the
// node's epoch counter. The counter is advanced first: a failing insert leaves that
// value used, a counter that cannot be saved inserts nothing.
sqlite::Result<NotifRow> post(sqlite::Db& db, std::string_view origin, epoch::EpochCounter& counter,
                              std::string_view subnet, std::string_view kind, std::string_view from_id,
                              std::string_view body);
// None when there is no such row; a row that cannot be read is an error.
sqlite::Result<std::optional<NotifRow>> get(sqlite::Db& db, std::string_view notif_id);
// The undismissed rows of a subnet by created_ms, ties by notif_id as text; rows that
// cannot be read are left out.
sqlite::Result<std::vector<NotifRow>> list_open(sqlite::Db& db, std::string_view subnet);
// The same with the dismissed rows, which replication carries too.
sqlite::Result<std::vector<NotifRow>> list_all(sqlite::Db& db, std::string_view subnet);
// True when the endpoint was newly added to `seen`.
sqlite::Result<bool> mark_seen(sqlite::Db& db, std::string_view notif_id, std::string_view endpoint);
// True when last_surfaced_ms moved forward to at_ms.
sqlite::Result<bool> mark_surfaced(sqlite::Db& db, std::string_view notif_id, int64_t at_ms);
// Applies a row received from a member node.
sqlite::Result<MergeOutcome> merge_remote(sqlite::Db& db, const NotifRow& incoming);
// Dismisses a row here (it then replicates dismissed); true when it was not yet.
sqlite::Result<bool> dismiss(sqlite::Db& db, std::string_view notif_id);

// `seen` as stored: a compact JSON array in ascending order. Fails only for text that is
// not valid UTF-8.
sqlite::Result<std::string> seen_json(const std::set<std::string>& seen);
// Text that is not a JSON array of strings reads as the empty set.
std::set<std::string> parse_seen(std::string_view text);
// Milliseconds since the Unix epoch; 0 for an earlier clock.
uint64_t now_ms();

}  // namespace qiv::notif
