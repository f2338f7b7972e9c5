#include "platform/white_space.h"

#include "platform/utf8.h"

namespace qiv::unicode {

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  // One forward pass: decoding backwards would have to re-find where sequences start.
  // A malformed byte decodes as U+FFFD, which is not white space, so it is kept.
  size_t begin = s.size(), end = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    if (is_white_space(utf8::next(s, i))) continue;
    if (begin == s.size()) begin = at;
    end = i;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

}  // namespace qiv::unicode
