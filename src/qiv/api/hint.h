// Keyword hints: `api hint` reads the user's whole message and prints at most one hint
// line from the adapter manifest's [[hints]] entries, each entry at most once per
// harness session. The session's seen set lives in sessions/<key>/hints-seen.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/api/api.h"
#include "runtime/manifest.h"

namespace qiv::api {

// 16 lowercase hex digits of a SipHash-1-3 (zero keys) over the keyword count, each
// keyword, the text and the regex flag: stable across runs, new after any edit.
std::string hint_key(const manifest::Hint& h);

// The first unseen entry that matches (manifest::Hint::matches) gives the line, and is
// recorded as seen in `session_dir`/hints-seen; none when nothing unseen matches.
std::optional<std::string> select_and_mark_hint(std::string_view adapter, const std::vector<manifest::Hint>& hints,
                                                const std::filesystem::path& session_dir, std::string_view message);

// The [[hints]] of the context's manifest, under its [adapter] name. "NO_MANIFEST: hint
// needs --manifest\n" and 1 without a manifest; else 0.
int api_hint(const AgentCtx& ctx, std::string_view session);

}  // namespace qiv::api
