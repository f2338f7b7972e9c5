/*
 * Decodes and encodes UTF-8, with one strict decoder, sequence, behind validation, counting,
 * trimming and repair. valid stops at the first sequence it rejects, while next puts U+FFFD in its
 * place and moves one byte, so loops built on next reach the end of any input. The trims return
 * views into their argument, so its bytes must outlive the result.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

#include "platform/word_scan.h"

namespace qiv::utf8 {

namespace {
// Length of the well-formed sequence at s[i], or 0.
size_t sequence(std::string_view s, size_t i, char32_t& cp) {
  // Needs i < s.size(); the loops here check that before they call.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a character.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects values that a shorter form could hold, such as C0 80 for 0, as well as surrogates and
  // values beyond the Unicode range.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

bool valid(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    // Long ASCII runs (base64 text, a message's body) sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= s.size() && _mm_movemask_epi8(words::load16(s, i)) == 0) i += 16;
#endif
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Some byte here is not ASCII: sequence takes one character, then the fast scan is tried
      // again.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t n = sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t next(std::string_view s, size_t& i) {
  char32_t cp;
  size_t n = sequence(s, i, cp);
  if (n == 0) {
    // Only one byte is skipped, so a cut-off E2 82 gives two U+FFFD, one for each byte.
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

// Encodes cp as given, without checking for surrogates or the upper limit; next yields neither.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t length(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

bool is_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    if (!is_whitespace(next(s, i))) {
      // next has already moved past the character to keep, so go back to its start.
      i = at;
      break;
    }
  }
  s.remove_prefix(i);
  return trim_end(s);
}

std::string_view trim_end(std::string_view s) {
  // Step back over continuation bytes to the start of each character.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    char32_t cp = next(s, j);
    // j differs from end when the last bytes are not one whole character; such a malformed tail is
    // kept. For "a" then C2 A0, start lands on C2, the no-break space decodes up to end, and end
    // becomes 1.
    if (j != end || !is_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace qiv::utf8

namespace qiv::utf8 {

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  // Only a first guess: U+FFFD takes three bytes, so the result can outgrow the input.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) append(out, next(s, i));
  return out;
}

}  // namespace qiv::utf8
