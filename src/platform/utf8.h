// UTF-8 helpers over byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiv::utf8 {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view s);

// Decodes the code point at s[i], advancing i; returns U+FFFD for a malformed sequence
// (advancing one byte).
char32_t next(std::string_view s, size_t& i);

void append(std::string& out, char32_t cp);

// Number of code points (a malformed byte counts as one).
size_t length(std::string_view s);

// The Unicode White_Space characters (ASCII space, tab, line breaks, NEL, no-break
// space and the other space separators).
bool is_whitespace(char32_t cp);

// s without leading and trailing white space.
std::string_view trim(std::string_view s);
// s without trailing white space; leading white space stays.
std::string_view trim_end(std::string_view s);

}  // namespace qiv::utf8

namespace qiv::utf8 {

// The bytes as text: each malformed byte becomes U+FFFD.
std::string lossy(std::string_view s);

}  // namespace qiv::utf8
