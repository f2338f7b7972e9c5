// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded when written.
// The decoder takes canonical text only: padding exactly as written, zero unused bits,
// no whitespace. Its errors read "Invalid padding", "Invalid byte {}, offset {}.",
// "Invalid last symbol {}, offset {}." and "Encoded text cannot have a 6-bit remainder.".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qiv::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`, written in place: one growth, no text of
// its own to copy again.
void encode_append(std::string& out, std::string_view bytes);
// The length of the encoding of n bytes.
constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace qiv::base64
