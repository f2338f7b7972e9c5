#include "live/lines.h"

#include <gtest/gtest.h>

namespace qiv::live {
namespace {

TEST(OutputLines, SplitsTrimsTheEndsAndDropsBlankLines) {
  using L = std::vector<std::string>;
  struct Case {
    std::string text;
    L lines;
  } cases[] = {
      {"", {}},
      {"\n\n \t\n", {}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one  \r\n\r\n  two\t\n", {"one", "  two"}},  // leading white space stays
      {"a\u00a0\u3000\nb\r", {"a", "b"}},            // Unicode White_Space at the end goes
      {"x\ry\n", {"x\ry"}},                          // a "\r" inside a line stays
      {"{\"role\":\"user\"}\n\n{\"role\":\"agent\"}", {"{\"role\":\"user\"}", "{\"role\":\"agent\"}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_lines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace qiv::live
