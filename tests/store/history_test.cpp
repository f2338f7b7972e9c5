/*
 * These tests check the two line logs of a perch directory, history.log and digest.log. Raw text
 * goes in through append_history and append_digest, while the entry functions first turn a body
 * into one line of JSON with its kind and time. A HeldLog stands for one log over several appends,
 * and the mirrored form shortens bodies before they are written. Successful appends return the
 * number of bytes written, which the tests compare along with the file's content.
 */
#include "store/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "testutil.h"

namespace qiv::history {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(History, AppendsLinesAndCountsBytes) {
  TempDir dir;
  struct Case {
    std::string text;
    // The count includes the line break that is added when the text lacks one: the first text is
    // 27 bytes and gives 28, and an empty text gives 1. A text that already ends in a break gets
    // no second one.
    size_t bytes;
  } cases[] = {
      {R"({"role":"user","text":"hi"})", 28},
      {"ends with a break\n", 18},
      {"", 1},
      {"two\nlines", 10},
  };
  // All cases go to the same file, so the expected text grows with them and also shows that
  // earlier lines survive.
  std::string want;
  for (const auto& c : cases) {
    auto n = append_history(dir.path(), c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(*n, c.bytes) << c.text;
    want += c.text.ends_with('\n') ? c.text : c.text + "\n";
  }
  EXPECT_EQ(testing::read_file(dir.path() / "history.log"), want);
  EXPECT_FALSE(fs::exists(dir.path() / "digest.log"));
}

TEST(History, MissingPerchIsCreated) {
  TempDir dir;
  fs::path perch = dir.path() / "ulkery" / "a" / "nested" / "a-w1";
  ASSERT_TRUE(append_digest(perch, R"({"role":"agent"})"));
  EXPECT_EQ(testing::read_file(perch / "digest.log"), "{\"role\":\"agent\"}\n");
}

TEST(History, ContextEntryIsOneEscapedLine) {
  TempDir dir;
  // The quotes and the line break in the body must be escaped, or the entry would spread over two
  // lines of the log.
  auto n = append_entry(dir.path(), KIND_ULK_MESSAGE, "say \"hi\"\nthen go", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(n);
  std::string want =
      R"({"context_kind":"ulk_message","body":"say \"hi\"\nthen go","ts":"2026-01-02T03:04:05Z"})"
      "\n";
  EXPECT_EQ(testing::read_file(dir.path() / "digest.log"), want);
  EXPECT_EQ(*n, want.size());

  // The byte 0xff cannot occur in UTF-8, so the entry is refused and the log keeps its earlier
  // content.
  auto bad = append_entry(dir.path(), KIND_ECHO_MIRROR, "\xff", "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
  EXPECT_EQ(testing::read_file(dir.path() / "digest.log"), want);
}

TEST(History, AHeldLogFollowsItsPathWhenTheFileIsReplacedOrRemoved) {
  TempDir dir;
  fs::path perch = dir.path() / "b";
  HeldLog log(perch, DIGEST_LOG);
  ASSERT_TRUE(log.append("one"));  // the perch and the file are made
  ASSERT_TRUE(log.append("two\n"));
  EXPECT_EQ(testing::read_file(perch / "digest.log"), "one\ntwo\n");
  // Another file put in its place (a rename over it) gets the next line.
  fs::rename(perch / "digest.log", dir.path() / "old.log");
  testing::write_file(perch / "digest.log", "new\n");
  // Writing through a file kept open from before the rename would put this line into old.log,
  // which is checked below to be unchanged.
  ASSERT_TRUE(log.append("three"));
  EXPECT_EQ(testing::read_file(perch / "digest.log"), "new\nthree\n");
  EXPECT_EQ(testing::read_file(dir.path() / "old.log"), "one\ntwo\n");
  // Removed with its perch: made again.
  fs::remove_all(perch);
  // The returned count covers both lines of this call together.
  auto n = append_entries(log, KIND_ULK_MESSAGE, std::vector<std::string>{"a", "b"}, "t");
  ASSERT_TRUE(n);
  std::string want = R"({"context_kind":"ulk_message","body":"a","ts":"t"})" "\n"
                     R"({"context_kind":"ulk_message","body":"b","ts":"t"})" "\n";
  EXPECT_EQ(testing::read_file(perch / "digest.log"), want);
  EXPECT_EQ(*n, want.size());
}

// Many entries in one write are, byte for byte, the lines the record writer gives each
// alone; a body that is not UTF-8 is left out and the others stand.
TEST(History, EntriesWrittenTogetherAreTheRecordsLinesAndABadBodyIsLeftOut) {
  TempDir dir;
  HeldLog log(dir.path(), DIGEST_LOG);
  const std::vector<std::string> bodies = {
      "plain", "say \"hi\" \\ then\n\ttab\x01\x1f", "caf\u00e9 \u2028 \U0001F600", "\xff\xfe", "", "last"};
  auto n = append_entries(log, KIND_ULK_MESSAGE, bodies, "2026-01-02T03:04:05Z");
  ASSERT_TRUE(n);
  std::string want;
  for (const auto& b : bodies) {
    auto line = json_compact(rec::to_json(ContextEntry{std::string(KIND_ULK_MESSAGE), b, "2026-01-02T03:04:05Z"}));
    // The bad body gives no line here either, so the expected text skips it in the same way.
    if (line) want += *line + "\n";
  }
  EXPECT_EQ(testing::read_file(dir.path() / "digest.log"), want);
  EXPECT_EQ(*n, want.size());
  // Six bodies go in and five lines are expected, which proves that just one was dropped, and that
  // the empty body still has its entry.
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 5);
}

TEST(History, FailuresAreReturned) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  // "file" is a regular file, so no directory can be made beneath it.
  EXPECT_FALSE(append_history(dir.path() / "file" / "perch", "x"));
  // A directory under the log's name makes the append itself fail, although the perch exists.
  fs::create_directory(dir.path() / "history.log");
  auto r = append_history(dir.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, 0);
}

TEST(History, MirrorBody) {
  std::string long_text(250, 'a');
  std::string two_hundred(200, 'a');
  // Every fifth character is a space, so the 200th is one too, and the cut text keeps it before
  // the ellipsis.
  std::string words;
  while (words.size() < 260) words += "word ";
  std::string multibyte;
  // The limit counts characters, not bytes: 201 two-byte letters are cut to 200, which is 400
  // bytes.
  for (int i = 0; i < 201; ++i) multibyte += "\u00e9";
  // A run of white space, Unicode spaces included, becomes one space, and this happens before the
  // limit applies: 199 letters and a run make 200 characters, so the "b" after them is what brings
  // the ellipsis. Spaces at the ends are reduced but not removed, and a bad byte becomes U+FFFD.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a  b\t\n c", "a b c"},
      {"  lead and trail  ", " lead and trail "},
      {"no\u00a0break", "no break"},
      {two_hundred, two_hundred},
      {long_text, two_hundred + "\u2026"},
      {multibyte, multibyte.substr(0, 400) + "\u2026"},
      {"mixed\u00e9 \u2003\u3000 x\x0b\x0cy\u0085z", "mixed\u00e9 x y z"},
      {"bad \xff byte  here", "bad \xef\xbf\xbd byte here"},
      // Words and single spaces up to the limit, then the limit falling on a space.
      {words, words.substr(0, 200) + "\u2026"},
      {two_hundred + " ", two_hundred + "\u2026"},
      {std::string(199, 'a') + "  \t b", std::string(199, 'a') + " \u2026"},
      {"a \u00e9 b \t\u00e9", "a \u00e9 b \u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirror_body(c.in), c.out) << c.in;
}

TEST(History, MirroredEntriesAreTheEntriesOfTheMirroredBodies) {
  TempDir dir;
  const std::vector<std::string> bodies{"  one  two ", std::string(300, 'x'), "bad \xff", "", "\u00e9 \n\n z"};
  std::vector<std::string> mirrored;
  // Trimming comes first because mirror_body alone would keep a space at either end. It also
  // replaces the bad byte, so that body keeps its entry instead of being left out.
  for (const auto& b : bodies) mirrored.push_back(mirror_body(utf8::trim(b)));
  ASSERT_TRUE(append_entries(dir.path() / "a", "ulk_message", mirrored, "2026-01-01T00:00:00Z"));
  HeldLog log(dir.path() / "b", DIGEST_LOG);
  ASSERT_TRUE(append_mirrored_entries(log, "ulk_message", bodies, "2026-01-01T00:00:00Z"));
  EXPECT_EQ(testing::read_file(dir.path() / "b" / DIGEST_LOG), testing::read_file(dir.path() / "a" / DIGEST_LOG));
}

}  // namespace
}  // namespace qiv::history
