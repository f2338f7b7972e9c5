// The endpoint rows the picker offers: one per perch of this node and one per endpoint
// that a member subnet's registry lists, shaped before the picker model sees them.
//
// Pure: nothing here reads files or keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::picker {

// Online or offline: the square every row shows. The finer four-state status (harness
// only, controlled) is derived from the other fields by display_status.
enum class RowStatus : uint8_t { Online, Offline };

std::string_view debug_name(RowStatus s);  // "Online", "Offline"
// "■" online, "▢" offline: one character each.
std::string_view square(RowStatus s);

// One prior session of an endpoint, offered by the resume screen.
struct LedgerEntry {
  std::string session_id;
  std::string ts;       // start time, normally RFC 3339
  std::string trigger;  // "boot", "clear", "compact"
  std::string project;  // may be empty
  std::optional<std::string> cwd;

  bool operator==(const LedgerEntry&) const = default;
};

// One endpoint as the picker shows it.
struct PickerRow {
  std::string id;
  std::string source;   // "local", or a tag naming the subnet, "sub:{name}"
  std::string node;     // "LOCAL" for local rows, else the hosting node as people see it
  // A row of another node: that node's id, which an attach names (`<id>@<node id>`), as
  // the same id may name a session of this node too. Empty for this node's rows.
  std::string at_node;
  std::string adapter;  // adapter selector, "claude-qiv:fast"; empty when unknown
  std::vector<std::string> projects;  // project history, origin included, no duplicates
  std::string description;
  std::vector<LedgerEntry> ledger;
  std::string kind;  // endpoint kind label; empty when unknown
  std::optional<std::string> driven_by;  // the controller, in display form
  uint32_t viewers = 0;
  RowStatus status = RowStatus::Offline;
  bool local = false;
  // true: the broker holds the terminal; false: the harness hosts it; absent: not said.
  std::optional<bool> controllable;
  // true: the hosting node's broker hosts a session for it, which an attach joins;
  // false: it hosts none, so there is nothing to attach to; absent: not known (a node
  // of an older build, or a daemon that did not answer).
  std::optional<bool> hosted;

  bool operator==(const PickerRow&) const = default;
};

// The projects with the origin appended when it is present, non-empty and not already
// listed (exact comparison). Existing entries keep their order.
std::vector<std::string> merge_origin_project(std::vector<std::string> projects,
                                              const std::optional<std::string>& origin);

// A controlling node by name: "{label} ({first 8}…)" with a non-blank label known for the
// node id, else "{first 8}…". Never the bare node id. Absent in, absent out.
std::optional<std::string> driven_by_display(const std::optional<std::string>& driven_by,
                                             const std::map<std::string, std::string>& labels);

// An endpoint of this node listed by a subnet registry too keeps both rows; the subnet
// row takes the local row's status, controllable and kind (a later local row of the same
// id wins). Nothing is removed.
void reconcile_rows(std::vector<PickerRow>& rows);

}  // namespace qiv::picker
