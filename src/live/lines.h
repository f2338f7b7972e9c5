// The output of an adapter command read as lines: what a history fetcher, a normalizer
// or a digest extractor prints becomes the list its caller works on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qiv::live {

// The text split at "\n" with one "\r" before each break dropped, every line cut at its
// trailing white space (Unicode White_Space) and the lines left empty dropped. Leading
// white space stays; the lines keep their order.
std::vector<std::string> output_lines(std::string_view text);

}  // namespace qiv::live
