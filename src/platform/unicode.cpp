#include "platform/unicode.h"

#include <unicase.h>

#include <cstdlib>
#include <memory>

#include "platform/utf8.h"

namespace qiv::unicode {

std::string to_lower(std::string_view text) {
  // Decoded first, so a malformed byte is one U+FFFD and the mapping never refuses.
  std::u32string in;
  for (size_t i = 0; i < text.size();) in.push_back(utf8::next(text, i));
  size_t n = 0;
  std::unique_ptr<uint32_t, decltype(&std::free)> lower(
      u32_tolower(reinterpret_cast<const uint32_t*>(in.data()), in.size(), nullptr, nullptr, nullptr, &n), &std::free);
  std::string out;
  if (!lower) return std::string(text);  // out of memory: the text as it came
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) utf8::append(out, static_cast<char32_t>(lower.get()[i]));
  return out;
}

}  // namespace qiv::unicode
