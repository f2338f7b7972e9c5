// Writing compact JSON into a buffer the caller already has.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace qiv {

// Appends the compact text of `value` to `out`, reserving room for it first; false
// (with `out` cut back) when a string is not valid UTF-8. The same bytes as
// json_compact, without a text of its own to copy afterwards.
bool json_append_compact(std::string& out, const Json& value);
// Appends one JSON string, quoted and escaped as json_append_compact writes it; false
// (with `out` cut back) when the text is not valid UTF-8. For a writer of many small
// records whose shape it knows, without a value built for each.
bool json_append_string(std::string& out, std::string_view text);

// Appends `text` as a compact JSON string (its quotes included), the bytes the compact
// writer gives for it, straight from the caller's text: no value holds a copy. False,
// with `out` cut back, when the text is not valid UTF-8.
bool json_append_string(std::string& out, std::string_view text);

}  // namespace qiv
