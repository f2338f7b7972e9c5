// The text blocks of the merged endpoint listing (`qiv endpoint`, `qiv endpoint list`,
// `qiv whoami`): the SELF pin naming the calling session's endpoint, the aligned rows of
// one subnet's endpoints, the local section listing every perch of this node, and how a
// node is named in node listings.
//
// Pure builders: they read nothing and write nothing; the listing prints their text on
// standard output. Widths count characters (Unicode scalar values), never bytes, and
// padding is spaces, never tabs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/subreg_records.h"
#include "store/info.h"

namespace qiv::rows {

// One endpoint of a subnet as its registry knows it.
struct SubnetEndpointRow {
  std::string id;
  std::string node;                       // the hosting node's id, hex
  std::optional<std::string> node_label;  // the node's gossiped label
  std::string status;                     // the registry status's name: "Active", "Dormant", ...
  std::optional<std::string> description;  // the endpoint's description blurb
};

// One perch of this node, advertised or not.
struct LocalPerchRow {
  std::string id;
  std::string kind;                  // the endpoint kind label, "live_agent", ...
  std::optional<std::string> state;  // shown as "-" when absent
  bool ready = false;
  bool alive = false;
};

// One session this node's broker hosts for an endpoint.
struct HostedRow {
  std::string endpoint;
  uint64_t session_id = 0;
  std::optional<std::string> driven_by;  // the controller's label, as the broker holds it
};

// "SELF: {id}  {status}", with "  — {description}" when the description is not blank
// (it is trimmed), and a second line "  psyche-host: FAILED ({reason}; {n} attempt[s];
// {ts})" when the companion failed to start. No final line break.
std::string render_self_pin(std::string_view id, std::string_view status,
                            const std::optional<std::string>& description,
                            const std::optional<info::PsycheHostError>& psyche_error);

// One line per row, in input order: two spaces, then id, status and node (and, with
// detail, the description or "-"), each column but the last padded to its widest entry,
// two spaces between columns. Empty text for no rows.
std::string render_subnet_rows(const std::vector<SubnetEndpointRow>& rows, bool detail);

// "LOCAL (this node)\n", then "  (no local perches)\n" or one line per perch: id in 28
// columns, kind in 14, state (or "-") in 22, then "ready={} alive={}". A text longer than
// its field is written whole.
std::string render_local_section(const std::vector<LocalPerchRow>& rows);

// "HOSTED (sessions this node's broker holds)\n", then one line per session: endpoint in
// 28 columns, "session {id}" in 14, then "attach: qiv rc {endpoint}" when nobody drives
// it, else "driven by {who}; watch: qiv rc {endpoint} --view" (a controller labelled by
// its node id shows the id's first 8 characters). Empty text for no rows.
std::string render_hosted_section(const std::vector<HostedRow>& rows);

// A session's controller as the listings show it: an attach's label "{node id}/{stream}"
// by the node's first 8 characters and "…", any other label made printable.
std::string controller_display(std::string_view by);

// The first 8 characters of a node id (the subnet registry's rule).
using subnet_registry::short_node_id;

// A node named with its label when the label says which node it is: "{label} ({short}…)"
// when the label is not blank, else "{short}…".
std::string labelled_node(std::string_view node, const std::optional<std::string>& label);

// A node in a node listing: the label alone when no other listed node carries it
// (ambiguous false), "{label} ({short}…)" when it is shared, "{short}…" without a label.
std::string node_display(std::string_view node, const std::optional<std::string>& label, bool ambiguous);

}  // namespace qiv::rows
