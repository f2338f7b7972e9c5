/*
 * Checks the one-line JSON form of the sync records in both directions. One table pins the exact
 * text that records are written as and sends them through a round trip; the other tests feed the
 * reader lines it must refuse and a line with its keys in an unusual order.
 */
#include "net/sync_records.h"

#include <gtest/gtest.h>

#include "wire_cases.h"

namespace qiv::wire {
namespace {

using testing::read_line;
using testing::round_trips;

TEST(SyncRecord, KeysInWritingOrderTipsInByteOrder) {
  struct Case {
    SyncRecord rec;
    const char* line;
  };
  // refs keep the order given, while have_tips comes out sorted by byte value. Both are written
  // even when empty, since the reader requires them.
  const Case cases[] = {
      {SyncRequest{"s1", {"p-x", "a-ann"}, {{"p-x", "c2"}, {"a-ann", "c1"}, {"B", "c0"}}},
       R"({"kind":"request","sync_id":"s1","refs":["p-x","a-ann"],"have_tips":{"B":"c0","a-ann":"c1","p-x":"c2"}})"},
      {SyncRequest{"s1", {}, {}}, R"({"kind":"request","sync_id":"s1","refs":[],"have_tips":{}})"},
      {sync_deny("s1", {"zz"}),
       R"({"kind":"deny","sync_id":"s1","refs":["zz"],"message":"refused: not synced/visible to this origin"})"},
      {SyncChunk{"s1", 0, "AA=="}, R"({"kind":"chunk","sync_id":"s1","offset":0,"data_b64":"AA=="})"},
      {SyncDone{"s1", 65536, {"a-ann"}}, R"({"kind":"done","sync_id":"s1","total":65536,"refs":["a-ann"]})"},
      {sync_bundle_failed("s1", "git exited 128"),
       R"({"kind":"err","sync_id":"s1","message":"bundle failed: git exited 128"})"},
  };
  for (const auto& c : cases) {
    // to_line ends the record with a newline, which the table leaves out.
    EXPECT_EQ(to_line(c.rec), std::string(c.line) + "\n");
    EXPECT_TRUE(round_trips(c.rec)) << c.line;
  }
}

TEST(SyncRecord, LinesThatAreNoRecord) {
  // The lines fail on a missing field, a wrong type inside a list or map, a repeated key, a
  // negative total or the case of kind.
  const char* cases[] = {
      R"({"kind":"request","sync_id":"s","refs":[]})",  // have_tips is required
      R"({"kind":"request","sync_id":"s","refs":[],"have_tips":null})",
      R"({"kind":"request","sync_id":"s","refs":["a-x",3],"have_tips":{}})",
      R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a-x":1}})",
      R"({"kind":"request","sync_id":"s","sync_id":"s","refs":[],"have_tips":{}})",
      R"({"kind":"done","sync_id":"s","total":-1,"refs":[]})",
      R"({"kind":"done","sync_id":"s","total":0})",
      R"({"kind":"deny","sync_id":"s","refs":[]})",
      R"({"kind":"Done","sync_id":"s","total":0,"refs":[]})",
  };
  for (const char* c : cases) EXPECT_FALSE(read_line<SyncRecord>(c)) << c;
}

TEST(SyncRecord, ReadsInAnyOrderIgnoringUnknownKeys) {
  // kind comes last, so the reader cannot count on knowing the record type before it meets the
  // other fields.
  auto r = read_line<SyncRecord>(R"({"have_tips":{"a-x":"c"},"refs":["a-x"],"v":1,"sync_id":"s","kind":"request"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<SyncRequest>(*r), (SyncRequest{"s", {"a-x"}, {{"a-x", "c"}}}));
}

}  // namespace
}  // namespace qiv::wire
