// `qiv endpoint digest <id> [--follow] [--json]`: what a local agent is doing now, as
// its session digest.
//
// The transcript is the adapter's [digest] extractor run over the session log (the
// perch's recorded adapter and session id fill its templates), else the contract
// records the harness pushed into the perch's digest.log; it is projected into turns
// under the adapter's projection options and rendered as the digest proof renders it.
// What was put in front of the agent from outside (the context entries of digest.log)
// follows as tagged lines, the newest five.
//
// A snapshot prints once and exits 0. --follow prints the snapshot, then every change
// as it lands (checked every 250 ms): the new lines when the digest only grew, else
// "── /refresh ──" and the whole digest; it ends when standard output closes or the
// perch goes away ("DIGEST_END:{id} (perch gone)"). --json prints the view as one
// compact JSON object per line instead (with --follow, one per change).
//
// Refusals: "ERROR: invalid endpoint id: {}" (2); "LOCAL_ONLY:{id} — …" for a
// qualified id and "NO_PERCH:{id} — …" for an id without a perch here (1). An
// extractor that fails prints "DIGEST_SOURCE_WARN:{id}: {why}" and the pushed records
// are used instead.
#pragma once

#include <string>
#include <string_view>

namespace qiv::cli {

int endpoint_digest(std::string_view id, bool follow, bool json);

// The rendered snapshot and its JSON form, as the command prints them once.
struct DigestSnapshot {
  std::string text;
  std::string json;  // compact, no line break
};
DigestSnapshot digest_snapshot(std::string_view id);

}  // namespace qiv::cli
