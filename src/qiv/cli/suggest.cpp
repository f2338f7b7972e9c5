/*
 * Finds the known names closest to a mistyped one: similar_names scores each candidate with
 * edit_distance, which fills a table of distances between prefixes of the two decoded strings, and
 * keeps those tied for the smallest score.
 */
#include "qiv/cli/suggest.h"

#include <algorithm>

#include "platform/utf8.h"

namespace qiv::cli {
namespace {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8::next(s, i));
  return out;
}

}  // namespace

size_t edit_distance(std::string_view a8, std::string_view b8) {
  std::u32string a = code_points(a8), b = code_points(b8);
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit: for "ab" against "ba" this takes d[0][0] + 1 = 1,
      // where two substitutions would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

std::vector<std::string> similar_names(std::string_view typed,
                                       const std::vector<std::string_view>& candidates) {
  const size_t limit = utf8::length(typed) <= 4 ? 1 : 2;
  // One past the limit, so the first candidate within it becomes the best; a nearer one later
  // clears the list, and ties are appended.
  size_t best = limit + 1;
  std::vector<std::string> out;
  for (auto c : candidates) {
    size_t d = edit_distance(typed, c);
    if (d > limit || d > best) continue;
    if (d < best) {
      best = d;
      out.clear();
    }
    out.emplace_back(c);
  }
  return out;
}

}  // namespace qiv::cli
