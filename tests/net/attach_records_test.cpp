/*
 * Pins down the attach stream, in which records travel as one JSON line each and raw output as a
 * head line followed by as many bytes as it announces. Records are written and read through the
 * ndjson codec, and the direct line builders must give exactly the codec's bytes. AttachReader
 * takes the stream in arbitrary pieces and hands chunks and records on in order, while
 * OutputCursor decides by sequence number which output is new.
 */
#include "net/attach_records.h"

#include <gtest/gtest.h>

#include "wire_cases.h"

namespace qiv::wire {
namespace {

using testing::read_line;
using testing::round_trips;

TEST(AttachRecord, WrittenWithKindFirstAndFieldsInOrder) {
  struct Case {
    AttachRecord rec;
    const char* line;
  };
  // Unset optional members of a request are left out of its line, whereas an exit without a code
  // is written with an explicit null. The sizes and exit codes include the ends of their ranges,
  // such as 65535 and -2147483648.
  const Case cases[] = {
      {AttachRequest{7, 0, AttachIntent::Take}, R"({"kind":"request","session_id":7,"from_seq":0,"intent":"take"})"},
      {AttachOutput{3, "aGk="}, R"({"kind":"output","seq":3,"data_b64":"aGk="})"},
      {AttachInput{"aGk=", 9}, R"({"kind":"input","data_b64":"aGk=","op_id":9})"},
      {AttachResize{24, 80}, R"({"kind":"resize","rows":24,"cols":80})"},
      {AttachSize{65535, 1}, R"({"kind":"size","rows":65535,"cols":1})"},
      {AttachExit{std::nullopt}, R"({"kind":"exit","code":null})"},
      {AttachExit{-2147483648}, R"({"kind":"exit","code":-2147483648})"},
      {AttachDisplaced{"ab12"}, R"({"kind":"displaced","by":"ab12"})"},
      {AttachRequest{7, 0, AttachIntent::Viewer, std::nullopt, true},
       R"({"kind":"request","session_id":7,"from_seq":0,"intent":"viewer","raw":true})"},
      {AttachRawOutput{5, 3}, R"({"kind":"output_raw","seq":5,"length":3})"},
      {AttachInputStopped{}, R"({"kind":"input_stopped"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ndjson::encode_record(c.rec), std::string(c.line) + "\n");
    EXPECT_TRUE(round_trips(c.rec)) << c.line;
  }
}

// The first line also has kind last: the order is fixed for writing, not for reading. Absent and
// null mean the same for code, but a null intent is refused in the next test.
TEST(AttachRecord, AbsentIntentIsControlAndAbsentCodeIsNone) {
  auto req = read_line<AttachRecord>(R"({"session_id":1,"from_seq":2,"kind":"request"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(std::get<AttachRequest>(*req), (AttachRequest{1, 2, AttachIntent::Control}));
  for (const char* line : {R"({"kind":"exit"})", R"({"kind":"exit","code":null})"}) {
    auto e = read_line<AttachRecord>(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(std::get<AttachExit>(*e).code, std::nullopt);
  }
}

// Numbers fail one past their range (65536 rows, 18446744073709551616 as seq) and when spelled as
// 1e3 or 1.0, though those are whole. Names and values are case-sensitive, and a declared member
// given twice spoils the line.
TEST(AttachRecord, LinesThatAreNoRecord) {
  const char* cases[] = {
      R"({"kind":"resize","rows":65536,"cols":80})",
      R"({"kind":"resize","rows":-1,"cols":80})",
      R"({"kind":"request","session_id":-1,"from_seq":0})",
      R"({"kind":"request","session_id":1,"from_seq":0,"intent":"Take"})",
      R"({"kind":"request","session_id":1,"from_seq":0,"intent":null})",
      R"({"kind":"request","session_id":"1","from_seq":0})",
      R"({"kind":"request","session_id":1e3,"from_seq":0})",
      R"({"kind":"output","seq":1.0,"data_b64":""})",
      R"({"kind":"output","seq":18446744073709551616,"data_b64":""})",
      R"({"kind":"output","seq":1,"seq":2,"data_b64":""})",
      R"({"kind":"output","kind":"output","seq":1,"data_b64":""})",
      R"({"kind":"exit","code":2147483648})",
      R"({"kind":"exit","code":-2147483649})",
      R"({"kind":"Exit","code":0})",
      R"({"kind":"detach"})",
      R"({"seq":1,"data_b64":""})",
      R"({"kind":"displaced"})",
      R"(["displaced","x"])",
  };
  for (const char* c : cases) EXPECT_FALSE(read_line<AttachRecord>(c)) << c;
}

// The op_id is the largest 64-bit value, which a parser going through a double would round.
TEST(AttachRecord, UndeclaredMembersAreIgnoredEvenRepeated) {
  auto r = read_line<AttachRecord>(R"({"kind":"input","x":1,"x":2,"data_b64":"AA==","op_id":18446744073709551615})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<AttachInput>(*r).op_id, 18446744073709551615u);
}

TEST(AttachRecord, DataThatIsNotBase64StillReadsAsARecord) {
  // Whether the data decodes is the user's matter: it fails the attach, not the line.
  auto r = read_line<AttachRecord>(R"({"kind":"output","seq":0,"data_b64":"YQ"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<AttachOutput>(*r).data_b64, "YQ");
}

TEST(AttachRecord, TruncationNoticeIsEightyBytes) { EXPECT_EQ(kOutputTruncatedNotice.size(), 80u); }

// A number is accepted if it is at least next(), which then becomes that number plus one. After 7,
// next() is 8, so 5 is dropped although it was never shown, and 8 is taken.
TEST(OutputCursor, ReplaysAreDroppedAndJumpsAccepted) {
  OutputCursor c;
  std::vector<uint64_t> shown;
  for (uint64_t seq : {0, 1, 1, 0, 2, 7, 5, 8}) {
    if (c.accept(seq)) shown.push_back(seq);
  }
  EXPECT_EQ(shown, (std::vector<uint64_t>{0, 1, 2, 7, 8}));
  EXPECT_EQ(c.next(), 9u);
}

// One past the largest number would wrap to 0, so the cursor has to remember that it is exhausted;
// otherwise 0 would look new again.
TEST(OutputCursor, NothingFollowsTheLastSeq) {
  OutputCursor c;
  EXPECT_TRUE(c.accept(18446744073709551615u));
  EXPECT_TRUE(c.exhausted());
  EXPECT_FALSE(c.accept(18446744073709551615u));
  EXPECT_FALSE(c.accept(0));
}

// Zero and the 20-digit maximum cover the shortest and longest numbers; the line feed that ends
// the head is part of the comparison.
TEST(AttachRecord, ARawOutputHeadIsTheRecordsLine) {
  for (uint64_t seq : {uint64_t{0}, uint64_t{42}, UINT64_MAX})
    for (uint64_t n : {uint64_t{0}, uint64_t{65536}})
      EXPECT_EQ(raw_output_head(seq, n), ndjson::encode_record(AttachRecord{AttachRawOutput{seq, n}}));
}

TEST(AttachRecord, ARingOutputLineIsTheRecordsLine) {
  for (uint64_t v : {uint64_t{0}, uint64_t{4096}, UINT64_MAX})
    EXPECT_EQ(ring_output_line(v, v, v), ndjson::encode_record(AttachRecord{AttachRingOutput{v, v, v}}));
}

// What a reader hands over, as "r{seq}:{bytes}" for raw chunks and the record's line for
// the others.
std::vector<std::string> read_all(AttachReader& reader, const std::vector<std::string>& pieces, bool* ok = nullptr) {
  std::vector<std::string> got;
  bool fine = true;
  for (const auto& p : pieces)
    if (!reader.feed(
            p,
            [&](AttachRecord&& r) {
              // Records are encoded again so that they and the raw chunks fit in one list of
              // strings, which shows their order. Neither callback returns false, so a false from
              // feed is the reader's own verdict.
              got.push_back(ndjson::encode_record(r));
              return true;
            },
            [&](uint64_t seq, std::string_view bytes) {
              got.push_back("r" + std::to_string(seq) + ":" + std::string(bytes));
              return true;
            })) {
      // Reading stops at the first refused piece, and what came before it is still returned.
      fine = false;
      break;
    }
  if (ok) *ok = fine;
  return got;
}

TEST(AttachReader, RawChunksAndRecordsInStreamOrderHoweverTheBytesArrive) {
  const std::string size_line = ndjson::encode_record(AttachRecord{AttachSize{24, 80}});
  // Raw bytes may hold line feeds and what looks like a record.
  const std::string body = "a\nb{\"kind\":\"exit\",\"code\":1}\n";
  // The zero-length head must still give an empty chunk, "r4:", and the line that is not JSON is
  // passed over without ending the stream.
  const std::string stream = raw_output_head(3, body.size()) + body + size_line + raw_output_head(4, 0) +
                             raw_output_head(5, 2) + "zz" + "not json\n" + size_line;
  const std::vector<std::string> want{"r3:" + body, size_line, "r4:", "r5:zz", size_line};
  {
    AttachReader whole;
    EXPECT_EQ(read_all(whole, {stream}), want);
  }
  // Both pieces are non-empty at every cut. A cut inside the raw body must still give one chunk,
  // so the reader holds the bytes back until the announced length is there.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    AttachReader split;
    EXPECT_EQ(read_all(split, {stream.substr(0, cut), stream.substr(cut)}), want) << "cut at " << cut;
  }
  AttachReader bytewise;
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(read_all(bytewise, bytes), want);
}

TEST(AttachReader, ARawHeadOverTheBoundIsAStreamFault) {
  AttachReader reader;
  bool ok = true;
  // One byte of body follows the head, so the refusal comes from the announced length and not from
  // the data received. Unlike a line that is not JSON, this ends the stream.
  auto got = read_all(reader, {raw_output_head(1, kRawOutputMax + 1) + "x"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(reader.error(), "raw output of 16777217 bytes is longer than 16777216");
}

}  // namespace
// The text is meant to be base64, yet quotes, a backslash, a line feed and a two-byte character
// must be written just as the codec writes them.
TEST(AttachRecord, AnOutputLineIsTheRecordsLine) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, ""}, {3, "aGk="}, {UINT64_MAX, std::string(90'000, 'A')}, {5, "not \"base64\"\n\\"}, {6, "\xc3\xa9"}};
  for (const auto& [seq, text] : cases)
    EXPECT_EQ(output_line(seq, text), ndjson::encode_record(AttachRecord{AttachOutput{seq, text}})) << text.size();
}

}  // namespace qiv::wire
