// Keyword hints: `api hint` reads the user's whole message and prints at most one hint
// line from the adapter manifest's [[hints]] entries, each entry at most once per
// harness session. The session's seen set lives in sessions/<key>/hints-seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/api.h"

namespace qiv::api {

struct HintEntry {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
};

// 16 lowercase hex digits of a SipHash-1-3 (zero keys) over the keyword count, each
// keyword, the text and the regex flag: stable across runs, new after any edit.
std::string hint_key(const HintEntry& h);

// The first unseen entry that matches (case-insensitive substring, or a regular
// expression on the message as received) gives the line, and is recorded as seen in
// `session_dir`/hints-seen; none when nothing unseen matches.
std::optional<std::string> select_and_mark_hint(std::string_view adapter, const std::vector<HintEntry>& hints,
                                                const std::filesystem::path& session_dir, std::string_view message);

// What api_hint needs of the manifest: its adapter name and its [[hints]] in order.
using HintsOf = std::function<std::pair<std::string, std::vector<HintEntry>>(const AgentCtx&)>;

// "NO_MANIFEST: hint needs --manifest\n" and 1 without a manifest; else 0.
int api_hint(const AgentCtx& ctx, std::string_view session, const HintsOf& hints_of);

}  // namespace qiv::api
