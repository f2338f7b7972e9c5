// Endpoint ids: the names of endpoints, and the parts of an address.
//
// An id is 1 to 64 characters (code points, not bytes), each an ASCII letter or digit,
// "-", "_", Hiragana or Katakana (U+3040..U+30FF) or a CJK ideograph (U+4E00..U+9FFF).
// No separator, colon, at-sign or dot is allowed, so a valid id is always one safe path
// component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qiv {

inline constexpr size_t MAX_ENDPOINT_ID_CHARS = 64;

struct EndpointIdError {
  enum class Kind : uint8_t { Empty, TooLong, BadChar };
  Kind kind = Kind::Empty;
  size_t len = 0;                      // TooLong: characters of the id
  size_t max = MAX_ENDPOINT_ID_CHARS;  // TooLong
  char32_t ch = 0;                     // BadChar: the first disallowed character
  size_t pos = 0;                      // BadChar: its position in characters from 0

  // "endpoint id must not be empty", "endpoint id too long (65 chars; max 64)", ...
  std::string message() const;
  // Empty, TooLong { len: 65, max: 64 }, BadChar { ch: ' ', pos: 2 }
  std::string debug() const;
  bool operator==(const EndpointIdError&) const = default;
};

bool is_allowed_id_char(char32_t ch);

// Checks emptiness, then length, then each character from the start. Bytes that are not
// UTF-8 count as one character each and are refused as U+FFFD.
std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id);

}  // namespace qiv
