/*
 * Lays out the listing's text blocks from rows the caller has already collected. The subnet table
 * takes two passes, because its column widths come from the rows themselves, while the local and
 * hosted sections use fixed widths. Those two sections drop control characters here; subnet rows
 * and node labels are written as given, so a caller must pass them printable text, as subnet_rows
 * does.
 */
#include "qiv/endpoint/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/utf8.h"
#include "qiv/endpoint/endpoint_list.h"

namespace qiv::rows {

namespace {

// The text followed by spaces up to `width` characters (never cut).
std::string padded(std::string_view text, size_t width) {
  std::string out(text);
  // Counting bytes would misalign non-ASCII text: "é" is two bytes but one character, so at width
  // 3 it needs two spaces, not one.
  size_t len = utf8::length(text);
  if (len < width) out.append(width - len, ' ');
  return out;
}

// Text of white space only counts as absent, for descriptions and labels alike.
bool has_text(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }

}  // namespace

std::string render_self_pin(std::string_view id, std::string_view status,
                            const std::optional<std::string>& description,
                            const std::optional<info::PsycheHostError>& psyche_error) {
  std::string pin = fmt::format("SELF: {}  {}", cli::printable(id), cli::printable(status));
  // The description is the agent's own text: no control character reaches the terminal.
  if (has_text(description)) pin += fmt::format("  — {}", cli::printable(utf8::trim(*description)));
  if (psyche_error) {
    const auto& e = *psyche_error;
    pin += fmt::format("\n  psyche-host: FAILED ({}; {} attempt{}; {})", e.reason, e.attempts,
                       e.attempts == 1 ? "" : "s", e.ts);
  }
  return pin;
}

std::string render_subnet_rows(const std::vector<SubnetEndpointRow>& rows, bool detail) {
  // id, status, node, description.
  std::vector<std::array<std::string, 4>> cells;
  cells.reserve(rows.size());
  // Three widths for four columns: the description can only end a line, so it is never padded.
  std::array<size_t, 3> width{};
  for (const auto& r : rows) {
    std::array<std::string, 4> c{r.id, r.status, labelled_node(r.node, r.node_label),
                                 has_text(r.description) ? *r.description : "-"};
    // Ids "ab" and "abcd" give width 4, so "ab" gets two spaces of padding before the two-space
    // gap.
    for (size_t k = 0; k < width.size(); ++k) width[k] = std::max(width[k], utf8::length(c[k]));
    cells.push_back(std::move(c));
  }
  std::string out;
  for (const auto& c : cells) {
    out += "  " + padded(c[0], width[0]) + "  " + padded(c[1], width[1]) + "  ";
    // Without detail the node ends the line and stays unpadded, which avoids trailing spaces.
    out += detail ? padded(c[2], width[2]) + "  " + c[3] : c[2];
    out += '\n';
  }
  return out;
}

std::string render_local_section(const std::vector<LocalPerchRow>& rows) {
  std::string out = "LOCAL (this node)\n";
  if (rows.empty()) return out + "  (no local perches)\n";
  for (const auto& r : rows)
    out += fmt::format("  {} {} {} ready={} alive={}\n", padded(cli::printable(r.id), 28),
                       padded(cli::printable(r.kind), 14), padded(cli::printable(r.state.value_or("-")), 22), r.ready,
                       r.alive);
  return out;
}

std::string controller_display(std::string_view by) {
  // Without a slash find returns npos and substr takes the whole text, so a bare node id is
  // shortened too. A prefix that is not exactly 64 lower-case hex characters is no node id, and
  // the whole label is shown.
  auto slash = by.find('/');
  std::string_view node = by.substr(0, slash);
  if (node.size() == 64 && node.find_first_not_of("0123456789abcdef") == std::string_view::npos)
    return short_node_id(node) + "…";
  return cli::printable(by);
}

std::string render_hosted_section(const std::vector<HostedRow>& rows) {
  if (rows.empty()) return {};
  std::string out = "HOSTED (sessions this node's broker holds)\n";
  for (const auto& r : rows) {
    const std::string id = cli::printable(r.endpoint);
    std::string state = r.driven_by ? fmt::format("driven by {}; watch: qiv rc {} --view", controller_display(*r.driven_by), id)
                                    : fmt::format("attach: qiv rc {}", id);
    // "session 7" has 9 characters and gets 5 spaces; from a seven-digit id on, the text exceeds
    // 14 and pushes the rest of its line right.
    out += fmt::format("  {} {} {}\n", padded(id, 28), padded(fmt::format("session {}", r.session_id), 14), state);
  }
  return out;
}

std::string labelled_node(std::string_view node, const std::optional<std::string>& label) {
  // The label is trimmed only for the blank test; it is written as stored.
  if (has_text(label)) return fmt::format("{} ({}…)", *label, short_node_id(node));
  return short_node_id(node) + "…";
}

std::string node_display(std::string_view node, const std::optional<std::string>& label, bool ambiguous) {
  // Tested first, because a node without a label has only its short id to show, ambiguous or not.
  if (!has_text(label)) return short_node_id(node) + "…";
  if (ambiguous) return labelled_node(node, label);
  return *label;
}

}  // namespace qiv::rows
