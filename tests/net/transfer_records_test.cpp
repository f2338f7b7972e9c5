/*
 * Checks the transfer records as JSON lines, the separate chunk_line and read_chunk_line pair, and
 * XferReader, which takes a byte stream apart into records and raw chunks. The bulk pair is held
 * against the record layer: it must write the same bytes and read the same values, or decline a
 * line. The reader tests feed a mixed stream in pieces of several sizes and collect what the two
 * callbacks receive, then check that a bad raw chunk head is refused.
 */
#include "net/transfer_records.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "wire_cases.h"

namespace qiv::wire {
namespace {

using testing::read_line;
using testing::round_trips;

TEST(XferRecord, KeysInWritingOrder) {
  struct Case {
    XferRecord rec;
    const char* line;
  };
  const Case cases[] = {
      {XferFetch{"a/b.txt", "x1", "ann"}, R"({"kind":"fetch","path":"a/b.txt","xfer_id":"x1","endpoint":"ann"})"},
      {XferPush{"p", 5, "x1", ""}, R"({"kind":"push","path":"p","total":5,"xfer_id":"x1","endpoint":""})"},
      {XferChunk{"x1", 65536, "AA=="}, R"({"kind":"chunk","xfer_id":"x1","offset":65536,"data_b64":"AA=="})"},
      {XferDone{"x1", 0}, R"({"kind":"done","xfer_id":"x1","total":0})"},
      {XferErr{"x1", "refused empty path"}, R"({"kind":"err","xfer_id":"x1","message":"refused empty path"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_line(c.rec), std::string(c.line) + "\n");
    EXPECT_TRUE(round_trips(c.rec)) << c.line;
  }
}

TEST(XferRecord, EndpointReadsEmptyWhenAbsentOtherFieldsAreRequired) {
  auto f = read_line<XferRecord>(R"({"xfer_id":"x","path":"p","kind":"fetch"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<XferFetch>(*f), (XferFetch{"p", "x", ""}));
  auto p = read_line<XferRecord>(R"({"kind":"push","path":"p","total":1,"xfer_id":"x","extra":{"a":[]}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<XferPush>(*p).endpoint, "");
}

TEST(XferRecord, LinesThatAreNoRecord) {
  // Numbers must be plain unsigned integers: 1e3 is refused although its value is whole, and so is
  // a number in quotes. 18446744073709551616 is 2^64, one more than 64 bits hold; the check after
  // the loop shows that one less is accepted.
  const char* cases[] = {
      R"({"kind":"push","path":"p","xfer_id":"x","endpoint":"e"})",  // no total
      R"({"kind":"fetch","path":"p","endpoint":"e"})",               // no xfer_id
      R"({"kind":"fetch","path":"p","path":"q","xfer_id":"x"})",
      R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":7})",
      R"({"kind":"Fetch","path":"p","xfer_id":"x"})",
      R"({"path":"p","xfer_id":"x"})",
      R"({"kind":"chunk","xfer_id":"x","offset":-1,"data_b64":""})",
      R"({"kind":"chunk","xfer_id":"x","offset":1.5,"data_b64":""})",
      R"({"kind":"chunk","xfer_id":"x","offset":1e3,"data_b64":""})",
      R"({"kind":"chunk","xfer_id":"x","offset":"12","data_b64":""})",
      R"({"kind":"done","xfer_id":"x","total":18446744073709551616})",
      R"({"kind":"err","xfer_id":"x"})",
  };
  for (const char* c : cases) EXPECT_FALSE(read_line<XferRecord>(c)) << c;
  EXPECT_TRUE(read_line<XferRecord>(R"({"kind":"done","xfer_id":"x","total":18446744073709551615})"));
}

TEST(XferRecord, AFullChunkFitsItsStatedSize) {
  std::string block(ndjson::kChunkBytes, '\x7f');
  XferChunk c{"x", 0, base64::encode(block)};
  // Base64 turns three bytes into four characters and pads the last group. 65536 bytes are 21845
  // full groups and one byte over, so 21846 groups of four, or 87384 characters.
  EXPECT_EQ(c.data_b64.size(), 87384u);
  auto back = read_line<XferRecord>(to_line(XferRecord{c}));
  ASSERT_TRUE(back);
  EXPECT_EQ(base64::decode(std::get<XferChunk>(*back).data_b64).value(), block);
}

TEST(XferRecord, TheBulkChunkPathWritesAndReadsWhatTheRecordLayerDoes) {
  for (std::string id : {"x", "a/b c", "ü-1", "quote\"d", ""}) {
    // The length 3 is given because the literal starts with a zero byte, which would otherwise end
    // the string at once.
    for (std::string bytes : {std::string(), std::string("\0\xff\n", 3), std::string(65536, 'z')}) {
      const std::string line = chunk_line(id, 65536, bytes);
      EXPECT_EQ(line, to_line(XferRecord{XferChunk{id, 65536, base64::encode(bytes)}})) << id;
      // read_chunk_line takes the line without its newline. The view points into line, which lives
      // until the end of the loop body.
      auto fast = read_chunk_line(std::string_view(line).substr(0, line.size() - 1));
      if (id.find('"') != std::string::npos) {
        EXPECT_FALSE(fast);  // escaped: left to the record layer
        continue;
      }
      ASSERT_TRUE(fast) << line;
      EXPECT_EQ(*fast, (XferChunk{id, 65536, base64::encode(bytes)}));
    }
  }
  // read_chunk_line accepts just the exact layout that chunk_line writes. An extra key, a space
  // after a comma or an escape in the data is valid JSON and is still declined, as are a leading
  // zero and an offset of 2^64.
  for (const char* other : {R"({"kind":"chunk","xfer_id":"x","offset":01,"data_b64":""})",
                            R"({"kind":"chunk","xfer_id":"x","offset":18446744073709551616,"data_b64":""})",
                            R"({"kind":"chunk","xfer_id":"x","offset":1,"data_b64":"","x":1})",
                            R"({"kind":"chunk", "xfer_id":"x","offset":1,"data_b64":""})",
                            R"({"kind":"chunk","xfer_id":"x","offset":1,"data_b64":"a\u0041"})"})
    EXPECT_FALSE(read_chunk_line(other)) << other;
  EXPECT_TRUE(read_chunk_line(R"({"kind":"chunk","xfer_id":"x","offset":18446744073709551615,"data_b64":"AA=="})"));
}

TEST(XferRecord, NewFieldsAreLeftOutAtTheirDefaultsAndOlderLinesStillRead) {
  // An offset of 8 or 0 is written either way in a resume record; the fields after it appear when
  // they differ from false, zero or empty.
  EXPECT_EQ(to_line(XferRecord{XferResume{"x", 8, false, 0, "", ""}}), "{\"kind\":\"resume\",\"xfer_id\":\"x\",\"offset\":8}\n");
  EXPECT_EQ(to_line(XferRecord{XferResume{"x", 0, true, 0, "", "ab"}}),
            "{\"kind\":\"resume\",\"xfer_id\":\"x\",\"offset\":0,\"raw\":true,\"have_sha256\":\"ab\"}\n");
  auto old = read_line<XferRecord>(R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":"e"})");
  ASSERT_TRUE(old);
  // Fields that an older line does not have read as their defaults: raw false, offset 0 and an
  // empty tag.
  EXPECT_EQ(std::get<XferFetch>(*old), (XferFetch{"p", "x", "e", false, 0, ""}));
  auto fresh = read_line<XferRecord>(R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":"e","raw":true,"offset":9,"tag":"t"})");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::get<XferFetch>(*fresh), (XferFetch{"p", "x", "e", true, 9, "t"}));
}

TEST(XferReader, RecordsAndRawChunksComeBackWhateverPiecesTheyArriveIn) {
  std::string raw_bytes(300, '\0');
  for (size_t i = 0; i < raw_bytes.size(); ++i) raw_bytes[i] = static_cast<char>(i * 7);
  // Puts a newline inside the raw data, so a reader that went on looking for line ends there would
  // cut the chunk short.
  raw_bytes[10] = '\n';
  // The raw chunk covers offsets 100 to 399, the base64 chunk continues at 400 with two bytes, and
  // the raw chunk at 402 is empty. The line that is no record must be skipped without making feed
  // fail.
  const std::string stream = to_line(XferRecord{XferResume{"x", 0, true, 0, "", ""}}) + raw_head("x", 100, 300) +
                             raw_bytes + chunk_line("x", 400, "ab") + raw_head("x", 402, 0) +
                             "not a record\n" + to_line(XferRecord{XferDone{"x", 402}});
  // Pieces of one byte split heads, lines and raw data at each possible place; the last size hands
  // over the whole stream in one call.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, stream.size()}) {
    XferReader reader;
    std::vector<XferRecord> records;
    std::string got(700, '?');
    uint64_t raw_seen = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(
          std::string_view(stream).substr(at, piece),
          [&](XferRecord&& r) {
            records.push_back(std::move(r));
            return true;
          },
          [&](const XferRaw& h, uint64_t off, std::string_view bytes) {
            EXPECT_EQ(h.xfer_id, "x");
            // off is the position in the file, not within the chunk, so the pieces land in place
            // without a running count.
            got.replace(off, bytes.size(), bytes);
            raw_seen += bytes.size();
            return true;
          }));
    }
    // The three are the resume, the base64 chunk and the done record; raw heads reach the other
    // callback and are not counted here.
    ASSERT_EQ(records.size(), 3u) << piece;
    EXPECT_TRUE(std::holds_alternative<XferResume>(records[0]));
    EXPECT_EQ(std::get<XferChunk>(records[1]).offset, 400u);
    EXPECT_EQ(std::get<XferDone>(records[2]).total, 402u);
    // Together with the comparison below, the sum shows that the bytes arrived complete and none
    // of them twice.
    EXPECT_EQ(raw_seen, 300u);
    EXPECT_EQ(got.substr(100, 300), raw_bytes) << piece;
    EXPECT_FALSE(reader.in_raw());
  }
}

TEST(XferReader, ARawChunkTooLongOrPastAnyFileIsRefused) {
  auto nothing = [](XferRecord&&) { return true; };
  auto none = [](const XferRaw&, uint64_t, std::string_view) { return true; };
  XferReader a;
  // The limit is checked on the head, before any raw data arrives: one byte over 16777216 is
  // enough for feed to fail.
  EXPECT_FALSE(a.feed(raw_head("x", 0, kRawChunkMax + 1), nothing, none));
  EXPECT_EQ(a.error(), "raw chunk of 16777217 bytes is longer than 16777216");
  XferReader b;
  // The end of this chunk would be 18446744073709551614 + 2, which wraps to 0 in 64 bits, so a
  // bare comparison of the sum with a limit would let it through.
  EXPECT_FALSE(b.feed(raw_head("x", UINT64_MAX - 1, 2), nothing, none));
  EXPECT_EQ(b.error(), "raw chunk at 18446744073709551614 with 2 bytes lies past any file");
}

}  // namespace
}  // namespace qiv::wire
