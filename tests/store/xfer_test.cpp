/*
 * Checks the small JSON files that record a transfer's progress. write_progress() stores one
 * record per id and direction, progress_path() turns the id into a file name, and read_progress()
 * returns the record, or nothing when the file is missing or malformed.
 */
#include "store/xfer.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::xfer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Xfer, WritesCompactRecordAndReadsItBack) {
  TempDir dir;
  fs::path transfers = dir.path() / "transfers";
  XferProgress p{"abc", "notes.txt", 0, 10, std::string(STATE_ACTIVE)};
  ASSERT_TRUE(write_progress(transfers, true, p));
  EXPECT_EQ(testing::read_file(transfers / "abc.recv.json"),
            R"({"xfer_id":"abc","path":"notes.txt","bytes_done":0,"bytes_total":10,"state":"active"})");
  EXPECT_EQ(read_progress(transfers, "abc", true), p);
  // The direction is part of the file name, so a receive record is not found when asking for a
  // send.
  EXPECT_FALSE(read_progress(transfers, "abc", false));

  p.bytes_done = 10;
  p.state = STATE_DONE;
  ASSERT_TRUE(write_progress(transfers, false, p));
  EXPECT_EQ(read_progress(transfers, "abc", false), p);
  // Writing the send record must leave the receive one with the same id as it was.
  EXPECT_EQ(read_progress(transfers, "abc", true)->state, "active");
}

// Each character other than an ASCII letter, a digit, - or _ becomes one underscore, so no id can
// name another directory: the six characters of "../../" give six underscores. The count is by
// character, not byte: the five bytes of the two accented and CJK characters give two. A stray
// invalid byte gives one.
TEST(Xfer, IdsAreMadeSafe) {
  fs::path d = "/t";
  struct Case {
    std::string id;
    bool recv;
    const char* file;
  } cases[] = {
      {"abc", true, "abc.recv.json"},        {"a.b/c", true, "a_b_c.recv.json"},
      {"a.b", false, "a_b.send.json"},       {"a_b", false, "a_b.send.json"},
      {"../../etc/x", true, "______etc_x.recv.json"},
      {"a\\b c", true, "a_b_c.recv.json"},   {"x\u00e9\u65e5y", true, "x__y.recv.json"},
      {"bad\xffz", true, "bad_z.recv.json"}, {"", true, ".recv.json"},
      {"", false, ".send.json"},             {"Az-09_", true, "Az-09_.recv.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_path(d, c.id, c.recv), d / c.file) << c.id;
}

// The bodies fail in turn on a missing state, a number given as a string, a negative count, a
// repeated key and text that is not JSON.
TEST(Xfer, MalformedRecordsReadAsNone) {
  TempDir dir;
  const char* bodies[] = {
      R"({"xfer_id":"x","path":"p","bytes_done":0,"bytes_total":1})",
      R"({"xfer_id":"x","path":"p","bytes_done":"0","bytes_total":1,"state":"active"})",
      R"({"xfer_id":"x","path":"p","bytes_done":-1,"bytes_total":1,"state":"active"})",
      R"({"xfer_id":"x","path":"p","bytes_done":0,"bytes_done":0,"bytes_total":1,"state":"active"})",
      "not json",
  };
  for (const char* body : bodies) {
    testing::write_file(dir.path() / "x.recv.json", body);
    EXPECT_FALSE(read_progress(dir.path(), "x", true)) << body;
  }
  // Key order does not matter, an unknown key is ignored, and the state is kept as free text
  // rather than checked against known names.
  testing::write_file(dir.path() / "x.recv.json",
                      R"({"state":"weird","bytes_total":1,"bytes_done":0,"path":"p","xfer_id":"x","more":[]})");
  auto ok = read_progress(dir.path(), "x", true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, "weird");
}

TEST(Xfer, WriteErrors) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  // The parent of the target is a regular file, so the transfers directory cannot be created.
  EXPECT_FALSE(write_progress(dir.path() / "file" / "transfers", true, XferProgress{"a", "p", 0, 0, "active"}));
  // The byte 0xfe cannot occur in UTF-8, so the path has no JSON form. The record is refused and
  // no file is left behind.
  auto bad = write_progress(dir.path(), true, XferProgress{"a", "p\xfe", 0, 0, "active"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
  EXPECT_FALSE(fs::exists(dir.path() / "a.recv.json"));
}

TEST(Xfer, TransfersDirIsUnderTheHomeRoot) {
  TempDir dir;
  ::setenv("QIV_HOME", dir.str().c_str(), 1);
  EXPECT_EQ(transfers_dir(), dir.path() / "transfers");
}

}  // namespace
}  // namespace qiv::xfer
