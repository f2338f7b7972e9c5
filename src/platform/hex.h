// Lowercase hexadecimal, two digits per byte, high nibble first. The decoders that
// carry their own error texts build on digit().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::hex {

std::string encode(std::string_view bytes);
// 0-9, a-f and A-F; none for anything else.
std::optional<uint8_t> digit(unsigned char c);

}  // namespace qiv::hex
