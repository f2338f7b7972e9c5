#include "live/lines.h"

#include "platform/utf8.h"

namespace qiv::live {

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // "\r" is white space, so trimming the end also drops the one before the break.
    line = utf8::trim_end(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace qiv::live
