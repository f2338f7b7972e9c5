// Reading one manifest table from TOML text and from its in-memory value, and checking
// the error texts of both.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/record_toml.h"

namespace qiv::manifest::testing {

// An expected failure: the message, the key path the in-memory read names, and where
// the text read points.
struct ErrorCase {
  const char* toml;
  const char* message;
  const char* path;
  int line;
  int column;
};

template <class Doc>
rec::Result<Doc> from_value(std::string_view toml) {
  return rec::from_toml<Doc>(toml::parse(toml));
}

template <class Doc>
void expect_errors(const ErrorCase* begin, const ErrorCase* end) {
  for (const ErrorCase* c = begin; c != end; ++c) {
    auto t = rec::from_toml_text<Doc>(c->toml);
    auto v = from_value<Doc>(c->toml);
    ASSERT_FALSE(t) << c->toml;
    ASSERT_FALSE(v) << c->toml;
    std::string in = *c->path ? fmt::format("in `{}`\n", c->path) : "";
    EXPECT_EQ(v.error(), std::string(c->message) + "\n" + in) << c->toml;
    std::string head = fmt::format("TOML parse error at line {}, column {}\n", c->line, c->column);
    EXPECT_EQ(t.error().substr(0, head.size()), head) << c->toml << "\n" << t.error();
    std::string tail = "\n" + std::string(c->message) + "\n";
    EXPECT_TRUE(t.error().ends_with(tail)) << c->toml << "\n" << t.error();
  }
}

template <class Doc, size_t N>
void expect_errors(const ErrorCase (&cases)[N]) {
  expect_errors<Doc>(cases, cases + N);
}

// Reads `toml` from both sources; both must give `want`.
template <class Doc, class T, class Get>
void expect_reads(std::string_view toml, const T& want, Get get) {
  auto t = rec::from_toml_text<Doc>(toml);
  ASSERT_TRUE(t) << toml << "\n" << t.error();
  EXPECT_EQ(get(*t), want) << toml;
  auto v = from_value<Doc>(toml);
  ASSERT_TRUE(v) << toml << "\n" << v.error();
  EXPECT_EQ(get(*v), want) << toml;
}

}  // namespace qiv::manifest::testing
