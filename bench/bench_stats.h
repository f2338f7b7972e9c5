// What the benches share to summarize rounds: the median of a figure's rounds, so a busy
// moment of the shared machine moves one round, not the figure.
#pragma once

#include <algorithm>
#include <vector>

namespace qiv::bench {

// The middle of `v` (the mean of the two middle values for an even count); 0 when empty.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace qiv::bench
