// JSON values and the two writers every record goes through.
//
// Values keep object keys in insertion order with one entry per key. The compact
// writer puts no whitespace between tokens and escapes only the double quote, the
// backslash and control characters; everything else is raw UTF-8. The pretty writer
// indents by two spaces, for the whole-file stores.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace qiv {

using Json = nlohmann::ordered_json;

// Fails (with the writer's message) only when a string is not valid UTF-8.
std::expected<std::string, std::string> json_compact(const Json& value);
std::expected<std::string, std::string> json_pretty(const Json& value);

// For values built from known-good text; invalid UTF-8 becomes U+FFFD.
std::string json_compact_lossy(const Json& value);

}  // namespace qiv
