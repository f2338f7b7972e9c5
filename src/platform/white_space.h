// Unicode white space: the characters with the White_Space property, and trimming by
// them. Text that is not well-formed UTF-8 keeps its bytes; a malformed byte is never
// white space.
#pragma once

#include <string_view>

namespace qiv::unicode {

// Tab, line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t cp);

// The text with white space removed from both ends (a view into the argument).
std::string_view trim_white_space(std::string_view s);

// True for the empty text and for text of white space only.
bool is_blank(std::string_view s);

}  // namespace qiv::unicode
