/*
 * Checks the request and reply records of three exchanges (shell link, rest and serve probe) and
 * the small functions that build and interpret them. Reading happens in two stages: the record
 * reader checks only the shape and the types, so an unknown action or outcome still reads. Later
 * functions judge the words: link_form_error refuses a malformed request with a ready reply, and
 * link_answer and rest_answer turn an outcome into an enum, with anything unknown counted as
 * failure.
 */
#include "net/link_records.h"

#include <gtest/gtest.h>

#include "wire_cases.h"

namespace qiv::wire {
namespace {

using testing::read_line;
using testing::round_trips;

// Empty values are written out, not left off: no arguments give `[]` and no detail gives `""`. The
// reader needs this, since it refuses a record with a missing field.
TEST(LinkRecords, WrittenWithKindFirstAndEveryField) {
  EXPECT_EQ(ndjson::encode_record(ShellLinkRecord{ShellLinkRequest{"ann", "sh1", "cmd", {}, "n:cli:1"}}),
            "{\"kind\":\"request\",\"owner\":\"ann\",\"shell_ref\":\"sh1\",\"action\":\"cmd\",\"args\":[],"
            "\"op_id\":\"n:cli:1\"}\n");
  EXPECT_EQ(ndjson::encode_record(RestRecord{RestReply{"no_edge", ""}}),
            "{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"\"}\n");
  EXPECT_EQ(ndjson::encode_record(ServeProbeRecord{ServeProbeReply{false}}), "{\"kind\":\"reply\",\"serving\":false}\n");
  EXPECT_TRUE(round_trips(ShellLinkRecord{ShellLinkRequest{"a", "b", "drive", {"key", "x y"}, "o"}}));
  EXPECT_TRUE(round_trips(ShellLinkRecord{ShellLinkReply{"ok", "already online"}}));
  EXPECT_TRUE(round_trips(RestRecord{RestRequest{"e", "wake", "o"}}));
  EXPECT_TRUE(round_trips(ServeProbeRecord{ServeProbeRequest{"lab"}}));
}

TEST(LinkRecords, ReadingTable) {
  struct Case {
    const char* line;
    bool reads;
  };
  // The object form ignores order and unknown members. The array form is the tag followed by the
  // fields by position, and its length must be exact: a request takes three fields after its tag,
  // so both two and four are refused.
  const Case rest[] = {
      {R"({"endpoint":"e","event":"wake","op_id":"o","kind":"request"})", true},
      {R"({"kind":"request","endpoint":"e","event":"wake"})", false},
      {R"({"kind":"reply","outcome":"edge","detail":"Active->Dormant","extra":[1,2]})", true},
      {R"({"kind":"Reply","outcome":"edge","detail":""})", false},
      {R"({"kind":"request","endpoint":"e","endpoint":"e","event":"wake","op_id":"o"})", false},
      {R"({"kind":"request","endpoint":"e","event":5,"op_id":"o"})", false},
      {R"({"kind":"request","endpoint":"e","event":null,"op_id":"o"})", false},
      {R"(["request","e","wake","o"])", true},
      {R"(["request","e","wake"])", false},
      {R"(["request","e","wake","o","x"])", false},
      {R"(["reply","fail","x"])", true},
      {R"([])", false},
      {R"("request")", false},
  };
  for (const auto& c : rest) EXPECT_EQ(read_line<RestRecord>(c.line).has_value(), c.reads) << c.line;

  // `serving` must be a real boolean; the text "true" is not converted.
  const Case probe[] = {
      {R"(["request","lab"])", true},
      {R"(["request"])", false},
      {R"({"kind":"reply","serving":"true"})", false},
      {R"({"kind":"reply"})", false},
      {R"({"serving":true,"kind":"reply"})", true},
      {R"({"kind":"request","serve_probe":"lab","endpoint":"e"})", true},
  };
  for (const auto& c : probe) EXPECT_EQ(read_line<ServeProbeRecord>(c.line).has_value(), c.reads) << c.line;

  // `args` must be an array holding nothing but texts. The `weird` outcome reads, as its meaning
  // is judged later by link_answer. The array form of a reply, which RestRecord takes, is refused
  // for ShellLinkRecord.
  const Case link[] = {
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"cmd","args":"ls","op_id":"o"})", false},
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"cmd","args":["ls",1],"op_id":"o"})", false},
      {R"({"kind":"request","owner":"a","shell_ref":"s","action":"relink","args":[],"op_id":"o"})", true},
      {R"({"kind":"reply","outcome":"weird","detail":"d"})", true},
      {R"(["reply","ok","d"])", false},
  };
  for (const auto& c : link) EXPECT_EQ(read_line<ShellLinkRecord>(c.line).has_value(), c.reads) << c.line;
}

// The reading table shows only that an array is accepted; this shows that each element lands in
// the right field.
TEST(LinkRecords, ArrayFormReadsFieldsInOrder) {
  auto r = read_line<RestRecord>(R"(["request","e","wake","o"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<RestRequest>(*r), (RestRequest{"e", "wake", "o"}));
  auto p = read_line<ServeProbeRecord>(R"(["reply",true])");
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::get<ServeProbeReply>(*p).serving);
}

TEST(LinkRecords, DecodingErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The tag is settled before the fields: `{"kind":"Reply"}` is reported for its unknown variant,
  // not for its missing outcome. Lengths leave the tag out, so `["request","e","wake"]` has length
  // 2 and `["reply"]` length 0.
  const Case rest[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum RestRecord"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum RestRecord"},
      {"null", "invalid type: null, expected internally tagged enum RestRecord"},
      {R"({"endpoint":"e"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"Reply"})", "unknown variant `Reply`, expected `request` or `reply`"},
      {R"(["nap","e"])", "unknown variant `nap`, expected `request` or `reply`"},
      {R"({"kind":"request","endpoint":"e","event":"wake"})", "missing field `op_id`"},
      {R"({"kind":"request","endpoint":"e","event":1,"op_id":"o"})", "invalid type: integer `1`, expected a string"},
      {R"(["request","e","wake"])", "invalid length 2, expected struct variant RestRecord::Request with 3 elements"},
      {R"(["reply"])", "invalid length 0, expected struct variant RestRecord::Reply with 2 elements"},
  };
  for (const auto& c : rest) {
    // Works on an already parsed value, so these texts carry no line or column, unlike the
    // duplicate check at the end of the test.
    auto r = rec::from_json<RestRecord>(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // The count in the text follows the number of fields: "1 element" here, "3 elements" for a rest
  // request.
  const Case probe[] = {
      {R"("lab")", "invalid type: string \"lab\", expected internally tagged enum ServeProbeRecord"},
      {R"(["request"])", "invalid length 0, expected struct variant ServeProbeRecord::Request with 1 element"},
      {R"(["reply"])", "invalid length 0, expected struct variant ServeProbeRecord::Reply with 1 element"},
      {R"({"kind":"reply","serving":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"reply"})", "missing field `serving`"},
  };
  for (const auto& c : probe) {
    auto r = rec::from_json<ServeProbeRecord>(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // Strict text: a repeated field or tag is refused where it repeats.
  auto dup = ndjson::decode_line<RestRecord>(R"({"kind":"reply","kind":"reply","outcome":"","detail":""})");
  ASSERT_FALSE(dup);
  // Columns count from 1 and point at the end of the repeated key: the first pair and its comma
  // fill columns 1 to 16, and the second `"kind"` runs from 17 to 22.
  EXPECT_EQ(dup.error(), "duplicate field `kind` at line 1 column 22");
}

TEST(ShellLink, FormErrors) {
  // Only the action and its arguments vary. The op id is fixed, and comes back in the text for an
  // unknown action.
  auto req = [](std::string action, std::vector<std::string> args) {
    return ShellLinkRequest{"ann", "sh", std::move(action), std::move(args), "n:cli:4"};
  };
  // An empty optional means the form is good, shown as "none"; otherwise it holds the reply to
  // send, shown as outcome and detail.
  auto detail = [](const std::optional<ShellLinkReply>& r) { return r ? r->outcome + ": " + r->detail : "none"; };
  EXPECT_EQ(detail(link_form_error(req("cmd", {}))), "fail: cmd action needs <op> [args…]");
  EXPECT_EQ(detail(link_form_error(req("drive", {}))), "fail: drive action needs <drive-type> <payload>");
  EXPECT_EQ(detail(link_form_error(req("Relink", {}))), "fail: unknown shell-link action Relink (op n:cli:4)");
  EXPECT_EQ(detail(link_form_error(req("relink", {}))), "none");
  EXPECT_EQ(detail(link_form_error(req("cmd", {"run"}))), "none");
  EXPECT_EQ(detail(link_form_error(req("drive", {"key"}))), "none");
  // The first element is the drive type; the rest are joined by one space, with spaces inside an
  // element kept. With the type alone the payload is empty, and link_form_error lets that request
  // pass.
  EXPECT_EQ(drive_payload({"key", "a", "b  c"}), "a b  c");
  EXPECT_EQ(drive_payload({"key"}), "");
}

// Outcomes match exactly, case included, so "OK" is a failure. An outcome this client does not
// know, such as "needs_approval", is never taken for success.
TEST(ShellLink, ClientReadsUnknownOutcomesAsFailure) {
  EXPECT_EQ(link_answer({"ok", ""}), LinkAnswer::Ok);
  EXPECT_EQ(link_answer({"no_shell", "no shell"}), LinkAnswer::NoShell);
  EXPECT_EQ(link_answer({"needs_approval", ""}), LinkAnswer::Failed);
  EXPECT_EQ(link_answer({"OK", ""}), LinkAnswer::Failed);
}

// Event names are case-sensitive too, and the refusal repeats the name as it came. An edge reply
// joins the old and new state as `Active->Suspended`. rest_answer goes by the outcome: "edge" with
// the meaningless detail "x" is still an edge.
TEST(Rest, EventsAndReplies) {
  EXPECT_TRUE(rest_event_known("suspend"));
  EXPECT_TRUE(rest_event_known("wake"));
  EXPECT_FALSE(rest_event_known("Wake"));
  EXPECT_FALSE(rest_event_known(""));
  EXPECT_EQ(rest_unknown_event_reply("Wake"), (RestReply{"fail", "unknown rest event Wake"}));
  EXPECT_EQ(rest_edge_reply("Active", "Suspended"), (RestReply{"edge", "Active->Suspended"}));
  EXPECT_EQ(rest_no_edge_reply(), (RestReply{"no_edge", ""}));
  EXPECT_EQ(rest_answer({"edge", "x"}), RestAnswer::Edge);
  EXPECT_EQ(rest_answer({"no_edge", ""}), RestAnswer::NoEdge);
  EXPECT_EQ(rest_answer({"fail", "x"}), RestAnswer::Failed);
  EXPECT_EQ(rest_answer({"later", ""}), RestAnswer::Failed);
}

}  // namespace
}  // namespace qiv::wire
