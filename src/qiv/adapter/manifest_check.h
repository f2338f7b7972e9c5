// The warnings of registering a manifest: reading skips every table and key that no
// manifest table declares, so a misspelt one would change nothing without a word. One
// line per such table or key, in the order of the document, a close known name offered:
//
//   MANIFEST_UNKNOWN_KEY: <file>: `[sesion.psyche_init]` is not a manifest table and is
//     skipped (did you mean `[session.psyche_init]`?)
//   MANIFEST_UNKNOWN_KEY: <file>: `comand` in `[session.psyche_init]` is not a manifest
//     key and is skipped (did you mean `command`?)
//
// The shipped profiles, which mirror the manifest's layout, are walked the same way.
// Only warnings: what the reader does with the text (and whether it registers) is not
// changed, and text that is not TOML gives no lines (its reader reports it).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::cli {

// The lines (no line feed) for the manifest text read from `file`.
std::vector<std::string> manifest_unknown_key_lines(std::string_view file, std::string_view text);

// Writes the lines for the manifest a registration of `source` (a directory holding
// manifest.toml, or the manifest itself) reads, each with its line feed. A manifest that
// cannot be read writes nothing: the registration reports it.
void warn_unknown_manifest_keys(const std::filesystem::path& source, const std::function<void(std::string_view)>& err);

}  // namespace qiv::cli
