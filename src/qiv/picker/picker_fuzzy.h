// The picker's fuzzy filter: a pattern of whitespace-separated terms that must all match
// a text, scored so the best matches can go first.
//
// Term syntax: a leading "!" negates the term (the text must not contain it), a leading
// "'" asks for a substring, a leading "^" for a prefix, a trailing "$" for a suffix ("^x$"
// is the whole text); a backslash makes the next character literal (a blank, "!", "'",
// "^", "$" or "\"). A plain term matches its characters in order with gaps allowed.
// Letters match regardless of case. Accented letters of the text match their base letter,
// unless the term itself holds a letter that would lose an accent: then that term
// matches accents exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::picker::fuzzy {

enum class TermKind : uint8_t { Fuzzy, Substring, Prefix, Suffix, Exact };

struct Term {
  std::u32string chars;  // case-folded; accents stripped unless `normalize` is false
  TermKind kind = TermKind::Fuzzy;
  bool negate = false;
  bool normalize = true;

  bool operator==(const Term&) const = default;
};

// The terms of a pattern; empty terms are dropped, so a blank pattern has none.
std::vector<Term> parse(std::string_view pattern);

// The text's score against every term, higher is better, or none when a term fails.
// No terms match everything with score 0.
std::optional<uint32_t> score(const std::vector<Term>& terms, std::string_view text);

// The positions of the texts that match, best score first; equal scores keep input order.
std::vector<size_t> rank(std::string_view pattern, const std::vector<std::string_view>& texts);

}  // namespace qiv::picker::fuzzy
