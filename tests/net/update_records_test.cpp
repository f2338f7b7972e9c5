/*
 * Checks the JSON lines of the update records both ways: to_line must give the exact text, so
 * member order counts, and read_line must give the same record back. Hand-written lines then show
 * what the reader puts up with and what it refuses, a refusal being an empty optional. The last
 * test covers is_asker_record and one error text.
 */
#include "net/update_records.h"

#include <gtest/gtest.h>

#include "wire_cases.h"

namespace qiv::wire {
namespace {

using testing::read_line;
using testing::round_trips;

TEST(UpdRecord, EveryKindWrittenAndReadBack) {
  struct Case {
    UpdRecord rec;
    const char* line;
  };
  // 18446744073709551615 is 2^64 - 1, which a detour through a double would round. An absent
  // optional is left out of the line, not written as null, and an offer's metadata travels as an
  // escaped string, not as a nested object.
  const Case cases[] = {
      {UpdQuery{"u", 18446744073709551615u, "stable"},
       R"({"kind":"query","upd_id":"u","current_version":18446744073709551615,"channel":"stable"})"},
      {UpdOffer{"u", R"({"version":3})", "ab"},
       R"({"kind":"offer","upd_id":"u","metadata_json":"{\"version\":3}","signature_hex":"ab"})"},
      {UpdUpToDate{"u"}, R"({"kind":"up_to_date","upd_id":"u"})"},
      {UpdFetch{"u"}, R"({"kind":"fetch","upd_id":"u"})"},
      {UpdFetchArtifact{"u", "linux-x86_64"}, R"({"kind":"fetch_artifact","upd_id":"u","platform":"linux-x86_64"})"},
      {UpdStatusQuery{"u"}, R"({"kind":"status_query","upd_id":"u"})"},
      {UpdStatus{"u", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, R"({"kind":"status","upd_id":"u"})"},
      {UpdStatus{"u", "beta", 4, 3, "applied"},
       R"({"kind":"status","upd_id":"u","channel":"beta","staged_version":4,"applied_version":3,"last_outcome":"applied"})"},
      {UpdStatus{"u", std::nullopt, 4, std::nullopt, std::nullopt}, R"({"kind":"status","upd_id":"u","staged_version":4})"},
      {UpdChunk{"u", 65536, "AA=="}, R"({"kind":"chunk","upd_id":"u","offset":65536,"data_b64":"AA=="})"},
      {UpdDone{"u", 65537}, R"({"kind":"done","upd_id":"u","total":65537})"},
      {upd_artifact_unreadable("u", "gone"), R"({"kind":"err","upd_id":"u","message":"artifact unreadable: gone"})"},
  };
  for (const auto& c : cases) {
    std::string text = to_line(c.rec);
    EXPECT_EQ(text, std::string(c.line) + "\n");
    // The first line feed must also be the last character: one inside the record would split it on
    // the stream.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_TRUE(round_trips(c.rec)) << c.line;
  }
}

// Here staged_version is null and the other two are missing; all three must read as nullopt.
TEST(UpdRecord, OptionalStatusFieldsReadNullOrMissingAsAbsent) {
  auto s = read_line<UpdRecord>(R"({"upd_id":"u","staged_version":null,"channel":"c","kind":"status"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<UpdStatus>(*s), (UpdStatus{"u", "c", std::nullopt, std::nullopt, std::nullopt}));
}

// Each line breaks one rule: the case of kind, a declared member given twice, a number that is
// negative, fractional, in exponent form or quoted, or a required member left out.
// 18446744073709551616 is 2^64, one too many for 64 bits.
TEST(UpdRecord, LinesThatAreNoRecord) {
  const char* cases[] = {
      R"({"kind":"Query","upd_id":"u","current_version":1,"channel":"c"})",
      R"({"kind":"query","upd_id":"u","upd_id":"v","current_version":1,"channel":"c"})",
      R"({"kind":"query","upd_id":"u","current_version":-1,"channel":"c"})",
      R"({"kind":"query","upd_id":"u","current_version":1.5,"channel":"c"})",
      R"({"kind":"query","upd_id":"u","current_version":1e3,"channel":"c"})",
      R"({"kind":"query","upd_id":"u","current_version":"5","channel":"c"})",
      R"({"kind":"query","upd_id":"u","current_version":1})",
      R"({"kind":"chunk","upd_id":"u","offset":-1,"data_b64":""})",
      R"({"kind":"done","upd_id":"u","total":1.5})",
      R"({"kind":"done","upd_id":"u","total":18446744073709551616})",
      R"({"kind":"status","upd_id":"u","staged_version":"4"})",
      R"({"kind":"status","upd_id":"u","channel":"a","channel":"b"})",
      R"({"kind":"status"})",
  };
  for (const char* c : cases) EXPECT_FALSE(read_line<UpdRecord>(c)) << c;
}

// A doubled x passes because the record declares no such member; a doubled upd_id is refused
// above.
TEST(UpdRecord, KindAnywhereAndUndeclaredMembersIgnoredEvenTwice) {
  auto q = read_line<UpdRecord>(R"({"upd_id":"u","x":1,"x":2,"current_version":3,"channel":"c","kind":"query"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(std::get<UpdQuery>(*q), (UpdQuery{"u", 3, "c"}));
}

TEST(UpdRecord, AskerKindsAndErrorTexts) {
  EXPECT_TRUE(is_asker_record(UpdQuery{}));
  EXPECT_TRUE(is_asker_record(UpdFetch{}));
  EXPECT_TRUE(is_asker_record(UpdFetchArtifact{}));
  EXPECT_TRUE(is_asker_record(UpdStatusQuery{}));
  EXPECT_FALSE(is_asker_record(UpdOffer{}));
  EXPECT_FALSE(is_asker_record(UpdChunk{}));
  EXPECT_FALSE(is_asker_record(UpdStatus{}));
  EXPECT_EQ(upd_platform_artifact_unreadable("u", "win", kNoCompleteStagedUpdate).message,
            "artifact for platform win unreadable: no complete staged update");
}

}  // namespace
}  // namespace qiv::wire
