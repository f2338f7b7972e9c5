/*
 * Parses a filter pattern into terms, scores texts against them and orders the matches. Both sides
 * are decoded to one element per character and folded one for one, so an index means the same
 * character in the original text and in its folded copies. Matching reads a folded copy, while
 * bonuses read the original, where case still shows word humps. rank parses once and scores each
 * text with the same terms.
 */
#include "qiv/picker/picker_fuzzy.h"

#include <unicase.h>
#include <unictype.h>
#include <uninorm.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "platform/utf8.h"

namespace qiv::picker::fuzzy {
namespace {

// Points per matched character, with bonuses for where it stands. A word start (8) beats a camel
// hump (7), and both beat merely following the previous match (4).
constexpr int kMatch = 16;
constexpr int kBoundary = 8;
constexpr int kCamel = 7;
constexpr int kConsecutive = 4;
// Skipping characters costs 3 for the first and 1 for each further one, so a gap of three costs 5.
constexpr int kGapStart = 3;
constexpr int kGapExtend = 1;

// The base letter of an accented one ("é" to "e"); other characters unchanged.
char32_t strip_accent(char32_t c) {
  if (c < 0x80) return c;
  const uint32_t in = c;
  size_t n = 0;
  uint32_t* d = u32_normalize(UNINORM_NFD, &in, 1, nullptr, &n);
  if (d == nullptr) return c;
  // The canonical decomposition puts the base letter first and its marks after it. Keeping only
  // the first element also keeps the text's length, which the shared indexes depend on.
  const char32_t base = n > 0 ? static_cast<char32_t>(d[0]) : c;
  std::free(d);
  return base;
}

// The simple case folding of one character: its full folding when that is one
// character, else its lower case.
char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const uint32_t in = c;
  size_t n = 0;
  uint32_t* f = u32_casefold(&in, 1, nullptr, nullptr, nullptr, &n);
  if (f == nullptr) return c;
  // "ß" folds to the two characters "ss", which would shift every later index, so its lower case
  // is used instead.
  const char32_t out = n == 1 ? static_cast<char32_t>(f[0]) : static_cast<char32_t>(uc_tolower(c));
  std::free(f);
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8::next(s, i));
  return out;
}

bool is_word_char(char32_t c) { return uc_is_alnum(c); }

// The bonus of a match at position j of the original text: word starts and camel humps.
int bonus_at(const std::u32string& orig, size_t j) {
  // The first character counts as a word start whatever it is. Otherwise "foo_bar" earns 8 at the
  // "b" and "fooBar" earns 7 at the "B".
  if (j == 0) return kBoundary;
  char32_t prev = orig[j - 1], cur = orig[j];
  if (!is_word_char(prev) && is_word_char(cur)) return kBoundary;
  if (uc_is_lower(prev) && uc_is_upper(cur)) return kCamel;
  return 0;
}

// The score of the term's characters matched consecutively from position `at`.
int run_score(const std::u32string& orig, size_t at, size_t len) {
  int s = 0;
  for (size_t k = 0; k < len; ++k) {
    int b = bonus_at(orig, at + k);
    // The first character's bonus counts double, so where a run starts weighs most: "bar" scores
    // 32 + 20 + 20 = 72 in "foo_bar" but 16 + 20 + 20 = 56 in "foobar".
    s += kMatch + (k == 0 ? 2 * b : std::max(b, kConsecutive));
  }
  return s;
}

// Best in-order match with gaps: a small dynamic programme over needle and text positions.
std::optional<int> fuzzy_score(const std::u32string& needle, const std::u32string& hay, const std::u32string& orig) {
  const size_t m = needle.size(), n = hay.size();
  if (m > n) return std::nullopt;
  constexpr int kNone = std::numeric_limits<int>::min();
  // In each round cur[j] is the best score with needle[i] matched exactly at j, and prev holds the
  // same for the character before it. kNone marks a position that cannot be reached.
  std::vector<int> prev(n, kNone), cur(n, kNone);
  for (size_t i = 0; i < m; ++i) {
    std::fill(cur.begin(), cur.end(), kNone);
    for (size_t j = i; j < n; ++j) {
      if (hay[j] != needle[i]) continue;
      int b = bonus_at(orig, j);
      if (i == 0) {
        cur[j] = kMatch + 2 * b;
        continue;
      }
      int best = kNone;
      for (size_t k = i - 1; k < j; ++k) {
        // Must be skipped before any arithmetic: subtracting a gap penalty from kNone, the
        // smallest int, could overflow.
        if (prev[k] == kNone) continue;
        size_t gap = j - k - 1;
        // For "fb" in "foo_bar", the "f" scores 16 + 2 * 8 = 32; the "b" follows a gap of 3 and
        // adds 16 + 8 - 3 - 2 = 19, making 51.
        int s = prev[k] + kMatch +
                (gap == 0 ? std::max(b, kConsecutive) : b - kGapStart - static_cast<int>(gap - 1) * kGapExtend);
        best = std::max(best, s);
      }
      cur[j] = best;
    }
    std::swap(prev, cur);
  }
  int best = kNone;
  for (int s : prev) best = std::max(best, s);
  if (best == kNone) return std::nullopt;
  // Long gaps can push the sum below zero. It is still a match, and score() casts the value to
  // unsigned, so the floor is 0.
  return std::max(best, 0);
}

std::optional<int> term_score(const Term& t, const std::u32string& hay, const std::u32string& orig) {
  const size_t m = t.chars.size(), n = hay.size();
  auto at = [&](size_t pos) { return hay.compare(pos, m, t.chars) == 0; };
  switch (t.kind) {
    case TermKind::Fuzzy:
      return fuzzy_score(t.chars, hay, orig);
    case TermKind::Substring: {
      std::optional<int> best;
      // Advancing by one also tries overlapping occurrences, and the best placed one counts. Every
      // matched character gives at least 16, so the starting 0 never wins.
      for (size_t pos = hay.find(t.chars); pos != std::u32string::npos; pos = hay.find(t.chars, pos + 1))
        best = std::max(best.value_or(0), run_score(orig, pos, m));
      return best;
    }
    case TermKind::Prefix:
      if (m <= n && at(0)) return run_score(orig, 0, m);
      return std::nullopt;
    case TermKind::Suffix:
      // The length test must come first, because n - m is unsigned and would wrap for a term
      // longer than the text.
      if (m <= n && at(n - m)) return run_score(orig, n - m, m);
      return std::nullopt;
    case TermKind::Exact:
      if (m == n && at(0)) return run_score(orig, 0, m);
      return std::nullopt;
  }
  return std::nullopt;
}

Term finish_term(std::u32string raw, bool negate, bool substring, bool prefix, bool suffix) {
  Term t;
  t.negate = negate;
  // A negated term refuses the text holding it as a substring, unless anchored.
  t.kind = prefix && suffix ? TermKind::Exact
           : prefix         ? TermKind::Prefix
           : suffix         ? TermKind::Suffix
           : substring || negate ? TermKind::Substring
                                 : TermKind::Fuzzy;
  // Decided over the whole term before any character is folded: one accented letter makes all of
  // it exact. "cafe" finds "café", but "café" does not find "cafe".
  for (char32_t c : raw)
    if (strip_accent(c) != c) t.normalize = false;
  for (char32_t c : raw) t.chars.push_back(fold(t.normalize ? strip_accent(c) : c));
  return t;
}

}  // namespace

std::vector<Term> parse(std::string_view pattern) {
  std::vector<Term> terms;
  const std::u32string p = decode(pattern);
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && utf8::is_whitespace(p[i])) ++i;
    if (i >= p.size()) break;
    bool negate = false, substring = false, prefix = false, suffix = false;
    // The "!" is read before the anchor, so "!^ab" is a negated prefix. An escaped "\!" starts
    // with the backslash and so falls through to the literal text.
    if (p[i] == U'!') negate = true, ++i;
    if (i < p.size() && p[i] == U'\'') substring = true, ++i;
    else if (i < p.size() && p[i] == U'^') prefix = true, ++i;
    std::u32string raw;
    bool last_escaped = false;
    while (i < p.size() && !utf8::is_whitespace(p[i])) {
      if (p[i] == U'\\' && i + 1 < p.size()) {
        raw.push_back(p[i + 1]);
        i += 2;
        last_escaped = true;
        continue;
      }
      raw.push_back(p[i++]);
      last_escaped = false;
    }
    if (!raw.empty() && raw.back() == U'$' && !last_escaped) {
      raw.pop_back();
      suffix = true;
    }
    // A bare "!", "^" or "$" has nothing to match yet, so it does not filter the list while the
    // rest is being typed.
    if (raw.empty()) continue;
    terms.push_back(finish_term(std::move(raw), negate, substring, prefix, suffix));
  }
  return terms;
}

std::optional<uint32_t> score(const std::vector<Term>& terms, std::string_view text) {
  const std::u32string orig = decode(text);
  std::u32string plain, stripped;
  for (char32_t c : orig) {
    plain.push_back(fold(c));
    stripped.push_back(fold(strip_accent(c)));
  }
  uint32_t total = 0;
  for (const Term& t : terms) {
    auto s = term_score(t, t.normalize ? stripped : plain, orig);
    if (t.negate) {
      // A negated term only rules texts out; it adds nothing to the score.
      if (s) return std::nullopt;
      continue;
    }
    if (!s) return std::nullopt;
    total += static_cast<uint32_t>(*s);
  }
  return total;
}

std::vector<size_t> rank(std::string_view pattern, const std::vector<std::string_view>& texts) {
  const auto terms = parse(pattern);
  std::vector<std::pair<size_t, uint32_t>> hits;
  for (size_t k = 0; k < texts.size(); ++k)
    if (auto s = score(terms, texts[k])) hits.emplace_back(k, *s);
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<size_t> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.first);
  return out;
}

}  // namespace qiv::picker::fuzzy
