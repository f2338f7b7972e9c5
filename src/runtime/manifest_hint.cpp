/*
 * Tests a hint's keywords against one message in written order and stops at the first hit.
 */
#include "runtime/manifest_hint.h"

#include "platform/regex.h"
#include "platform/unicode.h"

namespace qiv::manifest {

std::optional<std::string> Hint::matches(std::string_view message) const {
  if (keywords.empty()) return std::nullopt;
  std::string lowered;
  if (!regex) lowered = unicode::to_lower(message);
  for (const std::string& k : keywords) {
    // A search error counts as a miss, so later keywords still get tried.
    bool hit = regex ? regex::search(k, message).value_or(false)
                     : lowered.find(unicode::to_lower(k)) != std::string::npos;
    if (hit) return k;
  }
  return std::nullopt;
}

}  // namespace qiv::manifest
