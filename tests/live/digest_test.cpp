/*
 * Checks how digest text is reduced to one line and where the records end up. digest_line is tried
 * alone on white space and length; record_digest_event and DigestWriter then write under a
 * temporary QIV_HOME, and the tests read digest.log back. The variable must be set before the
 * first record_digest_event call, which finds its log through it.
 */
#include "live/digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "live/digest_writer.h"
#include "platform/utf8.h"
#include "testutil.h"

namespace qiv::live {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit is 200 characters and the ellipsis comes on top, so a cut line has 201. In the last
// row 199 letters, one space and the b make 201; the cut falls after the space, which stays, so
// there is no trimming after the cut.
TEST(DigestLine, CollapsesTrimsAndCutsByCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f ", ""},
      {"  one \t\n\ntwo  ", "one two"},
      {"a\u00a0\u2003\u3000b\u0085c", "a b c"},  // no-break, em and ideographic spaces, NEL
      {"x<br>y", "x<br>y"},
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 201), repeat("a", 200) + "\u2026"},
      {repeat("\u00e9", 300), repeat("\u00e9", 200) + "\u2026"},
      {repeat("ab   ", 50), repeat("ab ", 49) + "ab"},  // 250 collapses to 149
      {repeat("a", 199) + "   b", repeat("a", 199) + " \u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_line(c.in), c.out) << c.in;
}

TEST(DigestLine, CollapseComesBeforeTheLimit) {
  std::string text = repeat("abcdefghi ", 19);  // 190 characters after collapsing
  text.insert(0, std::string(60, ' '));
  // The 60 leading spaces and the trailing one go, leaving 19 * 10 - 1 = 189. Cutting the raw 250
  // characters at 200 first would have kept no more than 140 of the text.
  EXPECT_EQ(utf8::length(digest_line(text)), 189u);
}

class RecordDigest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QIV_HOME", home_.str().c_str(), 1); }
  void TearDown() override { ::unsetenv("QIV_HOME"); }
  qiv::testing::TempDir home_;
};

TEST_F(RecordDigest, CreatesThePerchAndAppendsOneRecordALine) {
  record_digest_event("agent-1", "ulk_message", "  <EVENT type=\"msg\" from=\"n\">hi\nthere</EVENT> ");
  record_digest_event("agent-1", "echo_mirror", "");
  auto text = qiv::testing::read_file(home_.path() / "ulkery" / "agent-1" / "digest.log");
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = text.substr(0, nl);
  EXPECT_TRUE(first.starts_with(R"({"context_kind":"ulk_message","body":"<EVENT type=\"msg\" from=\"n\">hi there</EVENT>","ts":")"))
      << first;
  EXPECT_TRUE(first.ends_with("Z\"}"));
  std::string second = text.substr(nl + 1);
  EXPECT_TRUE(second.starts_with(R"({"context_kind":"echo_mirror","body":"","ts":")")) << second;
  EXPECT_TRUE(second.ends_with("\n"));
}

TEST_F(RecordDigest, AWriterWritesItsBatchesInOrderByFlushAndByItsEnd) {
  const auto dir = home_.path() / "ulkery" / "agent-1";
  // The 8 is the length of `"body":"`. A body is taken to end at the next quote, which holds
  // because these bodies contain none.
  auto bodies_of = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("\"body\":\""); at != std::string::npos; at = text.find("\"body\":\"", at + 1))
      out.push_back(text.substr(at + 8, text.find('"', at + 8) - at - 8));
    return out;
  };
  std::vector<std::string> want;
  {
    DigestWriter w(dir);
    for (int b = 0; b < 50; ++b) {
      std::vector<std::string> batch;
      for (int i = 0; i < 20; ++i) {
        batch.push_back("  m" + std::to_string(b * 20 + i) + "\n ");
        want.push_back("m" + std::to_string(b * 20 + i));
      }
      w.record("ulk_message", std::move(batch));
      if (b == 24) {
        // 25 batches of 20 are recorded by now, so 500 bodies must be on disk once flush returns;
        // the rest are due when the writer is destroyed at the end of the block.
        w.flush();
        EXPECT_EQ(bodies_of(qiv::testing::read_file(dir / "digest.log")),
                  std::vector<std::string>(want.begin(), want.end()));
      }
    }
    // An empty batch must add no record, not even one with an empty body.
    w.record("ulk_message", {});
  }
  EXPECT_EQ(bodies_of(qiv::testing::read_file(dir / "digest.log")), want);
}

TEST_F(RecordDigest, NestedEndpointsRecordUnderTheirParent) {
  record_digest_event("agent-1-w2", "ulk_message", "x");
  EXPECT_FALSE(qiv::testing::read_file(home_.path() / "ulkery" / "agent-1" / "nested" / "agent-1-w2" / "digest.log").empty());
}

TEST_F(RecordDigest, UnwritablePerchIsSilent) {
  qiv::testing::write_file(home_.path() / "ulkery", "a file where the directory belongs");
  record_digest_event("agent-1", "ulk_message", "x");  // must neither throw nor fail loudly
  record_digest_event("../escape", "ulk_message", "x");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "escape"));
}

}  // namespace
}  // namespace qiv::live
