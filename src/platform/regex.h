// Regular expressions (RE2 behind it: linear time, no back-references or look-around).
#pragma once

#include <optional>
#include <string_view>

namespace qiv::regex {

// Whether `pattern`, compiled with the engine's default options, matches anywhere in
// `text` (unanchored unless the pattern anchors itself); nothing when the pattern does
// not compile. Never logs or prints.
std::optional<bool> search(std::string_view pattern, std::string_view text);

}  // namespace qiv::regex
