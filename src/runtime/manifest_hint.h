// [[hints]]: keyword hints that an adapter offers its agent when a user message touches
// a topic. The root keeps them in document order, which settles which one shows first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record.h"
#include "runtime/manifest_tables.h"

namespace qiv::manifest {

struct Hint {
  std::vector<std::string> keywords;  // plain words, or patterns when `regex`
  std::string text;
  bool regex = false;

  // The first keyword, as written, that matches `message`. A plain keyword matches when
  // its full Unicode lower-casing is a substring of the message's (an empty keyword
  // matches everything); a regex keyword when the pattern finds a match anywhere in the
  // message itself, case-sensitively unless the pattern says otherwise. A pattern that
  // does not compile matches nothing, silently.
  std::optional<std::string> matches(std::string_view message) const;

  static constexpr std::string_view record_name = "Hint";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("keywords", &Hint::keywords, Default | SkipEmpty), field("text", &Hint::text),
                      field("regex", &Hint::regex, Default)};
  }
  friend bool operator==(const Hint&, const Hint&) = default;
};

static_assert(std::tuple_size_v<decltype(Hint::record_fields())> == kHintKeys.size());

}  // namespace qiv::manifest
