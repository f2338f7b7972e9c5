#include "platform/regex.h"

#include <re2/re2.h>

namespace qiv::regex {

std::optional<bool> search(std::string_view pattern, std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);  // a bad pattern is an answer here, not a diagnostic
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return std::nullopt;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace qiv::regex
