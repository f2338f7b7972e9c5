// Similar names, for the "did you mean" tips of usage errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::cli {

// Edit distance counting insertions, deletions, substitutions and swaps of neighbours,
// over code points.
size_t edit_distance(std::string_view a, std::string_view b);

// The candidates nearest to `typed`, in their given order, when near enough to be a slip
// (at most one edit for names up to four characters, two beyond that); otherwise none.
std::vector<std::string> similar_names(std::string_view typed,
                                       const std::vector<std::string_view>& candidates);

}  // namespace qiv::cli
