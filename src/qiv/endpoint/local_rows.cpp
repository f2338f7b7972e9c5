/*
 * Turns the info.json of local perches into listing rows and, for one endpoint, into the SELF pin.
 * Lookups by id validate the id and resolve its directory before reading the record, while the
 * full listing walks the directories. Rows and pin both take their values from row_of, so they
 * agree on state, ready and alive. An unreadable record drops the row, but the pin is still built
 * and says "no perch".
 */
#include "qiv/endpoint/local_rows.h"

#include <fmt/format.h>

#include <charconv>

#include "msg/send.h"
#include "proto/identity.h"
#include "store/liveness.h"
#include "store/perch.h"
#include "store/proc.h"

namespace qiv::rows {

namespace fs = std::filesystem;

namespace {

// A pid is recorded as a number or as text, and text counts only when all of it parses as a
// uint32_t: "4321" gives 4321, while "4321x", "-1", an empty text or a value above 4294967295
// gives none.
std::optional<uint32_t> pid_number(const info::PidValue& pid) {
  if (const uint32_t* n = pid.number()) return *n;
  const std::string& text = std::get<std::string>(pid.value);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// "Active", "Dormant", "Suspended" for the stored lower-case texts; others as stored.
std::string rest_name(std::string_view stored) {
  if (stored == "active") return "Active";
  if (stored == "dormant") return "Dormant";
  if (stored == "suspended") return "Suspended";
  return std::string(stored);
}

// The recorded status; a perch that records none (a harness-hosted listener) is online
// while its process runs, as the ready check counts it.
std::optional<std::string> state_of(const fs::path& dir, const info::InfoJson& rec) {
  // A recorded status wins; the liveness check runs only when there is none.
  std::optional<std::string> state = rec.status;
  if (!state) state = info::perch_is_online(dir) ? "online" : "offline";
  if (rec.rest_state && *rec.rest_state != "active" && !rec.rest_state->empty()) {
    std::string rest = rest_name(*rec.rest_state);
    state = state ? *state + " " + rest : rest;
  }
  return state;
}

LocalPerchRow row_of(const fs::path& root, const fs::path& dir, std::string_view id, const info::InfoJson& rec) {
  LocalPerchRow row;
  row.id = std::string(id);
  row.kind = rec.state.empty() ? "-" : rec.state;
  row.state = state_of(dir, rec);
  row.ready = msg::is_ready(id, root);
  auto pid = pid_number(rec.pid);
  // Without a usable pid the perch counts as not alive, and pid_alive is not asked.
  row.alive = pid && proc::pid_alive(*pid);
  return row;
}

// The id's perch directory; none for an id that is no endpoint id (it would not stay one
// path component under root).
std::optional<fs::path> perch_dir_of(const fs::path& root, std::string_view id) {
  if (!validate_endpoint_id(id)) return std::nullopt;
  return perch::resolve_under(root, id, perch::ParentHint::Infer());
}

}  // namespace

std::optional<LocalPerchRow> local_perch_row(const fs::path& root, std::string_view id) {
  auto dir = perch_dir_of(root, id);
  if (!dir) return std::nullopt;
  auto rec = info::read_info(*dir);
  if (!rec) return std::nullopt;
  return row_of(root, *dir, id, *rec);
}

std::vector<LocalPerchRow> local_perch_rows(const fs::path& root) {
  std::vector<LocalPerchRow> rows;
  auto add = [&](const fs::path& dir, const std::string& id) {
    if (auto rec = info::read_info(dir)) rows.push_back(row_of(root, dir, id, *rec));
  };
  for (const std::string& id : perch::list_perches(root)) {
    const fs::path dir = root / id;
    add(dir, id);
    // Nested perches are visited even when the parent's record could not be read, since add drops
    // only that one row. The walk goes one level deep, and a nested row carries its bare name, not
    // a path.
    for (const std::string& nested : perch::list_perches(dir / "nested")) add(dir / "nested" / nested, nested);
  }
  return rows;
}

std::string self_pin_of(const fs::path& root, std::string_view id) {
  auto dir = perch_dir_of(root, id);
  // An invalid id and a missing record both leave rec empty, so they end in the same pin.
  auto rec = dir ? info::read_info(*dir) : std::nullopt;
  if (!rec) return render_self_pin(id, "no perch", std::nullopt, std::nullopt);
  LocalPerchRow row = row_of(root, *dir, id, *rec);
  std::string status = fmt::format("{}  ready={} alive={}", row.kind, row.ready, row.alive);
  if (row.state) status += " " + *row.state;
  return render_self_pin(id, status, rec->resources, rec->psyche_host_error);
}

}  // namespace qiv::rows
