// The rows of the listing that this node settles on its own: every local perch, and the
// calling session's own endpoint for the SELF pin, read from the perches' info.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/endpoint/rows.h"
#include "store/info.h"

namespace qiv::rows {

// Every perch under root (the ulkery directory), each top-level perch followed by its
// nested ones (workers, Direro companions), in directory order. kind is the recorded
// endpoint kind ("-" when none), state the recorded status with a rest state other than
// active after it ("offline Suspended"), ready the ready marker of an online perch,
// alive whether the recorded process runs.
std::vector<LocalPerchRow> local_perch_rows(const std::filesystem::path& root);

// The row of one endpoint's perch; none when it has no readable info.json.
std::optional<LocalPerchRow> local_perch_row(const std::filesystem::path& root, std::string_view id);

// The SELF pin of the endpoint: its status text is "{kind}  ready={} alive={}" and the
// state after a space ("live_agent  ready=true alive=true online"), or "no perch" when
// the endpoint has no perch here; the description is the perch's recorded blurb, and a
// recorded companion failure adds its line.
std::string self_pin_of(const std::filesystem::path& root, std::string_view id);

}  // namespace qiv::rows
