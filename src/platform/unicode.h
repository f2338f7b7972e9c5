// Unicode case mapping (libunistring behind it).
#pragma once

#include <string>
#include <string_view>

namespace qiv::unicode {

// The full lower-case mapping of UTF-8 text, without locale tailoring: "SEND" becomes
// "send", "ẞ" becomes "ß", "İ" becomes "i̇" (two code points). A malformed byte
// becomes U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace qiv::unicode
