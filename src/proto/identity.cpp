/*
 * Checks endpoint ids and words the refusals. validate_endpoint_id stops at the first rule broken
 * and fills in just the EndpointIdError fields that belong to it; message and debug then pick
 * those fields by kind.
 */
#include "proto/identity.h"

#include <fmt/format.h>

#include "platform/record.h"
#include "platform/utf8.h"

namespace qiv {

std::string EndpointIdError::message() const {
  switch (kind) {
    case Kind::Empty: return "endpoint id must not be empty";
    case Kind::TooLong: return fmt::format("endpoint id too long ({} chars; max {})", len, max);
    case Kind::BadChar:
      return fmt::format(
          "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
          "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
          rec::debug_quote_char(ch), pos);
  }
  // Reached only when kind holds a value outside the enum, since every enumerator returns above.
  return {};
}

std::string EndpointIdError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooLong: return fmt::format("TooLong {{ len: {}, max: {} }}", len, max);
    case Kind::BadChar: return fmt::format("BadChar {{ ch: {}, pos: {} }}", rec::debug_quote_char(ch), pos);
  }
  return {};
}

bool is_allowed_id_char(char32_t c) {
  // Compares code points, so é (U+00E9) and half-width ｱ (U+FF71) are refused.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id) {
  using K = EndpointIdError::Kind;
  if (id.empty()) return std::unexpected(EndpointIdError{K::Empty});
  // 64 Kanji pass although they take 192 bytes.
  if (size_t n = utf8::length(id); n > MAX_ENDPOINT_ID_CHARS)
    return std::unexpected(EndpointIdError{.kind = K::TooLong, .len = n});
  size_t i = 0;
  // i is a byte offset, pos a character count: in "あ b" the space is reported at 1, not 3.
  for (size_t pos = 0; i < id.size(); ++pos) {
    char32_t c = utf8::next(id, i);
    if (!is_allowed_id_char(c)) return std::unexpected(EndpointIdError{.kind = K::BadChar, .ch = c, .pos = pos});
  }
  return {};
}

}  // namespace qiv
