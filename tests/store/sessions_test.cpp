/*
 * Exercises a perch's sessions.log, which holds one JSON object per line, oldest first.
 * append_session gives true when it wrote a line, false when the newest entry already has that
 * session id, and an error when the perch, the log or the entry cannot be used. An append also
 * rewrites what it read, dropping invalid lines and anything beyond the newest 64. That is why an
 * unreadable log has to fail the append, although read_sessions merely returns an empty list for
 * it.
 */
#include "store/sessions.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::sessions {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The timestamp is fixed so that whole entries compare equal and the expected file text can be
// spelled out literally.
SessionEntry entry(std::string id, SessionTrigger t = SessionTrigger::Boot, std::optional<std::string> cwd = {}) {
  return SessionEntry{"2026-01-02T03:04:05Z", std::move(id), t, std::move(cwd)};
}

std::vector<std::string> ids(const std::vector<SessionEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.session_id);
  return out;
}

TEST(Sessions, FirstBootCreatesPerchAndOneLine) {
  TempDir dir;
  // Neither directory level exists yet, so the append has to create both before it can write.
  fs::path perch = dir.path() / "ulkery" / "agent";
  auto r = append_session(perch, entry("s1", SessionTrigger::Boot, "/work/x"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(testing::read_file(perch / "sessions.log"),
            "{\"ts\":\"2026-01-02T03:04:05Z\",\"session_id\":\"s1\",\"trigger\":\"boot\",\"cwd\":\"/work/x\"}\n");
}

TEST(Sessions, EntryWithoutCwdLeavesTheKeyOutAndReadsAbsent) {
  TempDir dir;
  ASSERT_TRUE(append_session(dir.path(), entry("s1", SessionTrigger::Compact)));
  EXPECT_EQ(testing::read_file(dir.path() / "sessions.log"),
            "{\"ts\":\"2026-01-02T03:04:05Z\",\"session_id\":\"s1\",\"trigger\":\"compact\"}\n");
  auto es = read_sessions(dir.path());
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0], entry("s1", SessionTrigger::Compact));
}

TEST(Sessions, OnlyTheNewestEntryIsCompared) {
  TempDir dir;
  ASSERT_TRUE(*append_session(dir.path(), entry("S")));
  std::string before = testing::read_file(dir.path() / "sessions.log");
  // Trigger and cwd differ from the stored entry, yet nothing is written: the session id alone
  // decides.
  auto again = append_session(dir.path(), entry("S", SessionTrigger::Clear, "/elsewhere"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(testing::read_file(dir.path() / "sessions.log"), before);

  ASSERT_TRUE(*append_session(dir.path(), entry("T")));
  // S is already in the log but T is now the newest, so S is accepted a second time.
  ASSERT_TRUE(*append_session(dir.path(), entry("S")));
  EXPECT_EQ(ids(read_sessions(dir.path())), (std::vector<std::string>{"S", "T", "S"}));
}

TEST(Sessions, ClearThenCompactKeepsOrderAndTriggers) {
  TempDir dir;
  ASSERT_TRUE(*append_session(dir.path(), entry("a", SessionTrigger::Clear)));
  ASSERT_TRUE(*append_session(dir.path(), entry("b", SessionTrigger::Compact)));
  auto es = read_sessions(dir.path());
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].trigger, SessionTrigger::Clear);
  EXPECT_EQ(es[1].trigger, SessionTrigger::Compact);
}

TEST(Sessions, KeepsTheNewest64Lines) {
  TempDir dir;
  // Ids s0 to s64 make 65 appends, one over the limit, so s0 is the one pushed out.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(*append_session(dir.path(), entry("s" + std::to_string(i))));
  auto es = read_sessions(dir.path());
  ASSERT_EQ(es.size(), SESSIONS_LOG_MAX_LINES);
  EXPECT_EQ(es.front().session_id, "s1");
  EXPECT_EQ(es.back().session_id, "s64");
  std::string text = testing::read_file(dir.path() / "sessions.log");
  // Counting newlines in the file shows that the log itself was trimmed, not just the list handed
  // back by the reader.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64);
}

TEST(Sessions, InvalidLinesAreSkippedAndDroppedAtTheNextAppend) {
  TempDir dir;
  const std::string a = R"({"ts":"t1","session_id":"a","trigger":"boot","extra":1})";
  const std::string b = R"({"ts":"t2","session_id":"b","trigger":"clear","cwd":"/b"})";
  // Between the two good lines stand a blank line, text that is not JSON, an unknown trigger, a
  // missing ts and a repeated key. The last line has no newline and must still be read.
  testing::write_file(dir.path() / "sessions.log",
                      a + "\n   \n" + "not json\n" + R"({"ts":"t","session_id":"x","trigger":"reboot"})" + "\n" +
                          R"({"session_id":"y","trigger":"boot"})" + "\n" +
                          R"({"ts":"t","session_id":"z","session_id":"z","trigger":"boot"})" + "\n" + b);
  EXPECT_EQ(ids(read_sessions(dir.path())), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(*append_session(dir.path(), SessionEntry{"t3", "c", SessionTrigger::Boot, std::nullopt}));
  // Surviving entries are written again from their parsed fields: the first loses its "extra" key,
  // and b gains the newline it lacked, so the new entry starts on its own line.
  EXPECT_EQ(testing::read_file(dir.path() / "sessions.log"),
            R"({"ts":"t1","session_id":"a","trigger":"boot"})"
            "\n" +
                b + "\n" + R"({"ts":"t3","session_id":"c","trigger":"boot"})" + "\n");
}

TEST(Sessions, CrlfLinesReadTheSame) {
  TempDir lf, crlf;
  const std::string a = R"({"ts":"t1","session_id":"a","trigger":"boot","cwd":"/a"})";
  const std::string b = R"({"ts":"t2","session_id":"b","trigger":"compact"})";
  testing::write_file(lf.path() / "sessions.log", a + "\n" + b + "\n");
  // The last line ends in a bare carriage return with no line feed, which must be stripped as
  // well.
  testing::write_file(crlf.path() / "sessions.log", a + "\r\n" + b + "\r");
  auto want = read_sessions(lf.path());
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(read_sessions(crlf.path()), want);
  EXPECT_EQ(want[0].cwd, "/a");
}

// A log that exists but cannot be read is never replaced by one built from nothing.
TEST(Sessions, UnreadableLogIsLeftAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    bool as_directory;
    std::string content;
  };
  // Byte 0xff never occurs in UTF-8. The second case fails in the file system rather than in the
  // content, so only the failure itself is checked there, not its kind.
  const Case cases[] = {
      {"not utf8", false, "{\"ts\":\"t\",\"session_id\":\"\xff\",\"trigger\":\"boot\"}\n"},
      {"directory in its place", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path perch = dir.path() / c.name;
    fs::create_directories(perch);
    if (c.as_directory) fs::create_directory(perch / "sessions.log");
    else testing::write_file(perch / "sessions.log", c.content);
    EXPECT_TRUE(read_sessions(perch).empty());
    auto r = append_session(perch, entry("new"));
    ASSERT_FALSE(r);
    if (!c.as_directory) {
      EXPECT_EQ(r.error().kind, IoKind::InvalidData);
      EXPECT_EQ(testing::read_file(perch / "sessions.log"), c.content);
    } else {
      EXPECT_TRUE(fs::is_directory(perch / "sessions.log"));
    }
  }
}

TEST(Sessions, PerchThatCannotBeCreatedIsAnError) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  // The parent of the wanted perch is a regular file, so no directory can be made under it, and
  // the error carries a nonzero code.
  auto r = append_session(dir.path() / "file" / "perch", entry("s"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, 0);
}

TEST(Sessions, EntryThatIsNotUtf8IsRefused) {
  TempDir dir;
  ASSERT_TRUE(*append_session(dir.path(), entry("a")));
  std::string before = testing::read_file(dir.path() / "sessions.log");
  // Byte 0xc3 opens a two-byte UTF-8 sequence that is never completed. The entry is refused before
  // the existing log is touched.
  auto r = append_session(dir.path(), entry("b\xc3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(testing::read_file(dir.path() / "sessions.log"), before);
}

}  // namespace
}  // namespace qiv::sessions
