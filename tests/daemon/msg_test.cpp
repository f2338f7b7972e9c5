/*
 * Pins the broker's JSON messages down to the byte: how payloads are read, the forms in which
 * records are written, the error texts, and the framing of envelopes. Table rows go through one
 * parameterised test, which reads a payload as a record, writes it back and compares the text.
 * Separate tests cover request kinds, base64 data, envelopes built by the broker and events
 * decoded from them. The last group holds the direct dial-send reader and writer to the results of
 * the general JSON code. The expected strings are exact, so a change in key order, defaults or
 * wording fails here.
 */
#include "daemon/local/msg.h"

#include <gtest/gtest.h>

#include "daemon/local/codec.h"
#include "daemon/shell/drivehub.h"
#include "daemon/local/seedmap.h"

namespace qiv::msg {
namespace {

using drivehub::DriveResult;
using drivehub::DriveTakeReq;
using seedmap::Seed;
using seedmap::SeedResult;
using seedmap::TakeReq;

// A payload as the broker reads it: through an envelope's text (a repeated key's
// later value wins), then into the record, then written back; or the reading error.
template <class R>
std::string reread(std::string_view payload) {
  // The payload is spliced in as text, not built as a value, so a test can hold what a parsed
  // value cannot, such as a repeated key. With "parent_pid" given as 1 and then 2, the envelope's
  // payload keeps 2, and the record read from it never sees the first.
  auto env = rec::from_text<frame::Envelope>(R"({"protocol_version":1,"kind":"x","payload":)" + std::string(payload) +
                                             "}");
  // The prefix keeps a typing slip in a row's JSON apart from a reading error, which comes back
  // bare and is what the failing rows expect.
  if (!env) return "bad test payload: " + env.error();
  // Objects are read by key and skip unknown keys; most records also take an array, by position.
  // Trailing elements may be missing if their members have defaults, so ["cmd",[],24,80] is a full
  // SpawnReq. If a required one is missing, the error gives the length found and the count of all
  // members, optional ones included: ["cmd",[],24] is length 3 against 8 elements.
  auto r = rec::from_json<R>(env->payload);
  if (!r) return r.error();
  return json_compact(rec::to_json(*r)).value();
}

template <class R>
std::string write(const R& r) {
  return json_compact(rec::to_json(r)).value();
}

// The envelope's JSON without the length header that codec::write_frame puts before it.
std::string body(const frame::Envelope& env) { return json_compact(rec::to_json(env)).value(); }

struct Case {
  // A plain function pointer, because each reread<R> has the same signature. That lets one table
  // hold rows for many record types, with the type chosen in the row.
  std::string (*read)(std::string_view);
  std::string payload;
  std::string want;  // the record written back, or the error
};

// The instantiations below run under prefixed names such as Session/Records.ReadAndWriteBack/0.
// The plain TEST(Records, ...) cases further down form a suite of their own and do not use this
// fixture.
class Records : public ::testing::TestWithParam<Case> {};

TEST_P(Records, ReadAndWriteBack) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.payload), c.want) << c.payload;
}

// Unset members come back in two ways. SpawnReq writes its defaults for args and endpoint but
// leaves out cwd, env and translation_binary, while Spawned and SessionInfo write null for pid and
// controller_by. InputReq's ack is true when absent, so a sender has to write false to turn it
// off. Number errors differ by kind: 65536 and -1 are integers out of range for u16 and give
// "invalid value", while 24.0 gives "invalid type" although it is a whole number.
const Case kSession[] = {
    {reread<SpawnReq>, R"({"program":"cmd","rows":24,"cols":80})",
     R"({"program":"cmd","args":[],"rows":24,"cols":80,"endpoint":""})"},
    {reread<SpawnReq>, R"(["cmd",[],24,80])", R"({"program":"cmd","args":[],"rows":24,"cols":80,"endpoint":""})"},
    {reread<SpawnReq>,
     R"({"translation_binary":"t","env":{"B":"1","A":"2","a":"3"},"cwd":"/w","endpoint":"o/shells/s","cols":2,"rows":1,"args":["x"],"program":"p"})",
     R"({"program":"p","args":["x"],"rows":1,"cols":2,"endpoint":"o/shells/s","cwd":"/w","env":{"A":"2","B":"1","a":"3"},"translation_binary":"t"})"},
    {reread<SpawnReq>, R"({"program":"cmd","cols":80})", "missing field `rows`"},
    {reread<SpawnReq>, R"({"program":"cmd","rows":65536,"cols":80})", "invalid value: integer `65536`, expected u16"},
    {reread<SpawnReq>, R"({"program":"cmd","rows":-1,"cols":80})", "invalid value: integer `-1`, expected u16"},
    {reread<SpawnReq>, R"({"program":"cmd","rows":24.0,"cols":80})",
     "invalid type: floating point `24.0`, expected u16"},
    {reread<SpawnReq>, R"({"program":"cmd","rows":1,"cols":1,"env":{"A":1}})",
     "invalid type: integer `1`, expected a string"},
    {reread<SpawnReq>, R"(["cmd",[],24])", "invalid length 3, expected struct SpawnReq with 8 elements"},
    {reread<SpawnReq>, R"(["cmd",[],24,80,"",null,{},null,9])", "invalid length 9, expected fewer elements in array"},
    {reread<SpawnReq>, "5", "invalid type: integer `5`, expected struct SpawnReq"},
    {reread<Spawned>, R"({"session_id":3})", R"({"session_id":3,"pid":null})"},
    {reread<Spawned>, R"([3,77])", R"({"session_id":3,"pid":77})"},
    {reread<Spawned>, "[]", "invalid length 0, expected struct Spawned with 2 elements"},
    {reread<KillReq>, "[7]", R"({"session_id":7})"},
    {reread<KillReq>, R"({"session_id":7,"force":true})", R"({"session_id":7})"},
    {reread<KillReq>, "[]", "invalid length 0, expected struct KillReq with 1 element"},
    {reread<InputReq>, R"({"session_id":1,"data_b64":"QQ=="})", R"({"session_id":1,"data_b64":"QQ==","ack":true})"},
    {reread<InputReq>, R"({"session_id":1,"data_b64":"QQ==","op_id":null})",
     R"({"session_id":1,"data_b64":"QQ==","ack":true})"},
    {reread<InputReq>, R"({"ack":false,"op_id":5,"data_b64":"","session_id":1})",
     R"({"session_id":1,"data_b64":"","op_id":5,"ack":false})"},
    {reread<InputReq>, R"({"session_id":1,"data_b64":"","ack":false,"ack":true})",
     R"({"session_id":1,"data_b64":"","ack":true})"},
    {reread<InputReq>, R"([1])", "invalid length 1, expected struct InputReq with 4 elements"},
    {reread<ResizeReq>, R"([1,2])", "invalid length 2, expected struct ResizeReq with 3 elements"},
    {reread<SessionInfo>, R"({"session_id":4})", R"({"session_id":4,"endpoint":"","resume_seq":0,"controller_by":null})"},
    {reread<SessionInfo>, R"([4,"e",9,"me"])", R"({"session_id":4,"endpoint":"e","resume_seq":9,"controller_by":"me"})"},
    {reread<SessionInfo>, "[]", "invalid length 0, expected struct SessionInfo with 4 elements"},
    {reread<SessionsReply>, "{}", R"({"sessions":[]})"},
    {reread<SessionsReply>, "[]", R"({"sessions":[]})"},
    {reread<EndpointInputReq>, R"(["e"])", "invalid length 1, expected struct EndpointInputReq with 2 elements"},
    {reread<EndpointInjected>, R"({"endpoint":"e","delivered":false})", R"({"endpoint":"e","delivered":false})"},
    {reread<BrainRestarted>, R"({"honored":true})", R"({"honored":true})"},
};
INSTANTIATE_TEST_SUITE_P(Session, Records, ::testing::ValuesIn(kSession));

// A SubscribedReply's role is read by name or by index, 0 to 3 in the order controller, viewer,
// busy_controlled, took_control, and is written as the name. Its `by` is required for
// busy_controlled and dropped for a viewer, and the record takes no array form. Sequence numbers
// use the full u64 range: 18446744073709551615 passes, while one more no longer fits an integer,
// is parsed as floating point and fails as a wrong type. An exit code is an i32 or null, so
// 2147483648 is refused.
const Case kSubscription[] = {
    {reread<SubscribeReq>, R"({"session_id":1,"from_seq":0})", R"({"session_id":1,"from_seq":0,"intent":"control"})"},
    {reread<SubscribeReq>, R"({"session_id":1,"from_seq":0,"by":null})",
     R"({"session_id":1,"from_seq":0,"intent":"control"})"},
    {reread<SubscribeReq>, "[1,0]", R"({"session_id":1,"from_seq":0,"intent":"control"})"},
    {reread<SubscribeReq>, R"([1,18446744073709551615,"take","me"])",
     R"({"session_id":1,"from_seq":18446744073709551615,"intent":"take","by":"me"})"},
    {reread<SubscribeReq>, "[1]", "invalid length 1, expected struct SubscribeReq with 4 elements"},
    {reread<SubscribeReq>, R"({"session_id":1,"from_seq":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {reread<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Take"})",
     "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
    {reread<UnsubscribeReq>, "[]", "invalid length 0, expected struct UnsubscribeReq with 1 element"},
    {reread<SubscribedReply>, R"({"session_id":4,"role":"viewer","by":"x","extra":true})",
     R"({"session_id":4,"role":"viewer"})"},
    {reread<SubscribedReply>, R"({"session_id":7,"role":"busy_controlled","by":"viewer cap reached"})",
     R"({"session_id":7,"role":"busy_controlled","by":"viewer cap reached"})"},
    {reread<SubscribedReply>, R"({"session_id":4,"role":3})", R"({"session_id":4,"role":"took_control"})"},
    {reread<SubscribedReply>, R"({"role":0,"session_id":4})", R"({"session_id":4,"role":"controller"})"},
    {reread<SubscribedReply>, R"({"session_id":4,"role":"busy_controlled"})", "missing field `by`"},
    {reread<SubscribedReply>, R"({"session_id":4,"role":"busy_controlled","by":1})",
     "invalid type: integer `1`, expected a string"},
    {reread<SubscribedReply>, R"({"role":"controller"})", "missing field `session_id`"},
    {reread<SubscribedReply>, R"({"session_id":4})", "missing field `role`"},
    {reread<SubscribedReply>, R"({"session_id":4,"role":4})",
     "invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {reread<SubscribedReply>, R"({"session_id":4,"role":"boss"})",
     "unknown variant `boss`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
    {reread<SubscribedReply>, R"({"session_id":4,"role":true})",
     "invalid type: boolean `true`, expected variant identifier"},
    {reread<SubscribedReply>, R"([4,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
    {reread<OutputEvent>, R"({"session_id":1,"seq":0,"data_b64":""})", R"({"session_id":1,"seq":0,"data_b64":""})"},
    {reread<OutputEvent>, "[1,0]", "invalid length 2, expected struct OutputEvent with 3 elements"},
    {reread<OutputEvent>, "null", "invalid type: null, expected struct OutputEvent"},
    {reread<SizeEvent>, R"({"session_id":1,"rows":70000,"cols":1})", "invalid value: integer `70000`, expected u16"},
    {reread<ExitEvent>, R"({"session_id":9})", R"({"session_id":9,"code":null})"},
    {reread<ExitEvent>, "[9]", R"({"session_id":9,"code":null})"},
    {reread<ExitEvent>, R"({"session_id":9,"code":-1})", R"({"session_id":9,"code":-1})"},
    {reread<ExitEvent>, R"({"session_id":9,"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
    {reread<ExitEvent>, R"({"session_id":9,"code":-2147483649})",
     "invalid value: integer `-2147483649`, expected i32"},
    {reread<DisplacedEvent>, "[1]", "invalid length 1, expected struct DisplacedEvent with 2 elements"},
    {reread<ViewerEvictedEvent>, "[]", "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
    {reread<AppliedEvent>, R"({"session_id":2,"op_id":5})", R"({"session_id":2,"op_id":5,"applied_now":false})"},
    {reread<AppliedEvent>, "[2]", "invalid length 1, expected struct AppliedEvent with 3 elements"},
    {reread<ErrorEvent>, R"({"message":""})", R"({"message":""})"},
    {reread<ErrorEvent>, "{}", "missing field `message`"},
    {reread<ErrorEvent>, "[]", "invalid length 0, expected struct ErrorEvent with 1 element"},
};
INSTANTIATE_TEST_SUITE_P(Subscription, Records, ::testing::ValuesIn(kSubscription));

// An `addr` may be any JSON value, null included, but the key has to be there: {"addr":null}
// reads, {"op_id":7} does not. Request flags such as `held` are written when true and left out
// when false, whereas reply members like `applied_now` and `finished` are written either way. A
// list that is absent reads as empty, yet an explicit null for it is an error. An array may stop
// early but not run over: NetStreamsReply takes [] and [[]], and refuses [[],[]].
const Case kNet[] = {
    {reread<NetStatusReply>, R"({"enabled":true})", R"({"enabled":true,"addr":null,"conn_count":0})"},
    {reread<NetStatusReply>, "[]", "invalid length 0, expected struct NetStatusReply with 10 elements"},
    {reread<NetDialReq>, R"([{"id":"k","addrs":[]}])", R"({"addr":{"id":"k","addrs":[]}})"},
    {reread<NetDialReq>, R"({"op_id":7,"addr":1})", R"({"addr":1,"op_id":7})"},
    {reread<NetDialReq>, R"({"addr":null,"op_id":null})", R"({"addr":null})"},
    {reread<NetDialReq>, R"({"op_id":7})", "missing field `addr`"},
    {reread<NetDialReq>, R"({"addr":1,"held":true})", R"({"addr":1,"held":true})"},
    {reread<NetDialReq>, R"({"addr":1,"held":false})", R"({"addr":1})"},
    {reread<NetDialReq>, R"({"addr":1,"unanswered":3})", R"({"addr":1,"unanswered":3})"},
    {reread<NetDialReq>, R"({"addr":1,"unanswered":null})", R"({"addr":1})"},
    {reread<NetDialReq>, "[]", "invalid length 0, expected struct NetDialReq with 4 elements"},
    {reread<NetDialReq>, "[1,2,true,null,5]", "invalid length 5, expected fewer elements in array"},
    {reread<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab"})",
     R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
    {reread<NetDialed>, "[1]", "invalid length 1, expected struct NetDialed with 5 elements"},
    {reread<NetDialed>, R"({"conn_id":1,"conn_id":2,"remote_id_hex":"ab"})",
     R"({"conn_id":2,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
    {reread<NetStreamOpenReq>, "[]", "invalid length 0, expected struct NetStreamOpenReq with 3 elements"},
    {reread<NetStreamOpenReq>, R"({"conn_id":1,"abandon_if_dropped":true})", R"({"conn_id":1,"abandon_if_dropped":true})"},
    {reread<NetStreamOpenReq>, R"({"conn_id":1,"abandon_if_dropped":false})", R"({"conn_id":1})"},
    {reread<NetStreamOpened>, R"({"stream_id":2,"conn_id":1})", R"({"stream_id":2,"conn_id":1,"applied_now":false})"},
    {reread<NetStreamOpened>, "[2]", "invalid length 1, expected struct NetStreamOpened with 4 elements"},
    {reread<NetStreamSendReq>, R"({"stream_id":1,"data_b64":""})", R"({"stream_id":1,"data_b64":"","finish":false})"},
    {reread<NetStreamSendReq>, "[1]", "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
    {reread<NetSent>, R"({"stream_id":1})", "missing field `op_id`"},
    {reread<NetSent>, R"({"stream_id":1,"op_id":null})", "invalid type: null, expected u64"},
    {reread<NetSent>, "[1]", "invalid length 1, expected struct NetSent with 3 elements"},
    {reread<NetDialSendReq>, R"({"addr":1,"data_b64":"eA=="})", R"({"addr":1,"data_b64":"eA=="})"},
    {reread<NetDialSendReq>, R"({"addr":1,"data_b64":"","held":true})", R"({"addr":1,"data_b64":"","held":true})"},
    {reread<NetDialSendReq>, R"({"addr":1})", "missing field `data_b64`"},
    {reread<NetDialSendReq>, R"({"addr":1,"data_b64":"","unanswered":3})", R"({"addr":1,"data_b64":"","unanswered":3})"},
    {reread<NetDialSendReq>, R"({"addr":1,"data_b64":"","release_at_end":true})",
     R"({"addr":1,"data_b64":"","release_at_end":true})"},
    {reread<NetDialSendReq>, R"({"addr":1,"data_b64":"","raw_answer":true})",
     R"({"addr":1,"data_b64":"","raw_answer":true})"},
    {reread<NetDialSendReq>, R"({"addr":1,"data_b64":"","hold_sent":true})",
     R"({"addr":1,"data_b64":"","hold_sent":true})"},
    {reread<NetDialSendReq>, "[]", "invalid length 0, expected struct NetDialSendReq with 8 elements"},
    {reread<NetDialSent>, R"({"conn_id":1,"stream_id":2,"releases_at_end":true})",
     R"({"conn_id":1,"stream_id":2,"dialed_now":false,"releases_at_end":true})"},
    {reread<NetDialSent>, R"({"conn_id":1,"stream_id":2})", R"({"conn_id":1,"stream_id":2,"dialed_now":false})"},
    {reread<NetDialSent>, "[1]", "invalid length 1, expected struct NetDialSent with 4 elements"},
    {reread<PairJoinReq>, R"({"subnet":"s","code":"123456","responder_addr":null})",
     R"({"subnet":"s","code":"123456"})"},
    {reread<PairJoinReq>, R"(["s"])", "invalid length 1, expected struct PairJoinReq with 3 elements"},
    {reread<PairJoinReply>, R"({"ok":true})", R"({"ok":true,"detail":""})"},
    {reread<PairJoinReply>, "[]", "invalid length 0, expected struct PairJoinReply with 4 elements"},
    {reread<NetStreamInfo>, R"([1,2,"ab",3])",
     R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":false,"initiated_locally":false})"},
    {reread<NetStreamInfo>, R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab"})", "missing field `next_seq`"},
    {reread<NetStreamInfo>, R"([1,2,"ab"])", "invalid length 3, expected struct NetStreamInfo with 6 elements"},
    {reread<NetStreamsReply>, "{}", R"({"streams":[]})"},
    {reread<NetStreamsReply>, "[]", R"({"streams":[]})"},
    {reread<NetStreamsReply>, "[[]]", R"({"streams":[]})"},
    {reread<NetStreamsReply>, "[[],[]]", "invalid length 2, expected fewer elements in array"},
    {reread<NetStreamsReply>, R"({"streams":null})", "invalid type: null, expected a sequence"},
    {reread<NetStreamSubscribeReq>, "[5]", "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
    {reread<NetStreamSubscribeReq>, R"({"stream_id":1,"from_seq":0,"intent":"take"})",
     R"({"stream_id":1,"from_seq":0})"},
    {reread<NetStreamSubscribeReq>, R"({"stream_id":-1,"from_seq":0})",
     "invalid value: integer `-1`, expected u64"},
    {reread<NetStreamSubscribeReq>, R"({"stream_id":1})", "missing field `from_seq`"},
    {reread<NetStreamData>, "[1,2]", "invalid length 2, expected struct NetStreamData with 3 elements"},
    {reread<NetStreamEof>, "[1]", "invalid length 1, expected struct NetStreamEof with 4 elements"},
    // What an older build writes still reads; the stopping peer's word is left out unless set.
    {reread<NetStreamEof>, "[1,2]", R"({"stream_id":1,"next_seq":2})"},
    {reread<NetStreamEof>, R"({"stream_id":1,"next_seq":2,"peer_stopping":true})",
     R"({"stream_id":1,"next_seq":2,"peer_stopping":true})"},
    // A cut stream says so; a reader that knows nothing of it reads the rest as before.
    {reread<NetStreamEof>, R"({"stream_id":1,"next_seq":2,"cut":true})", R"({"stream_id":1,"next_seq":2,"cut":true})"},
    {reread<NetPresenceSubscribeReq>, "{}", "missing field `from_seq`"},
    {reread<NetPresenceSubscribeReq>, "[]", "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
    {reread<NetPresenceSubscribeReq>, "[7]", R"({"from_seq":7})"},
    {reread<NetPresenceSubscribeReq>, "null", "invalid type: null, expected struct NetPresenceSubscribeReq"},
    {reread<NetPresenceEvent>, R"({"seq":0,"kind":"whatever","conn_id":1,"remote_id_hex":"ab"})",
     R"({"seq":0,"kind":"whatever","conn_id":1,"remote_id_hex":"ab"})"},
    {reread<NetPresenceEvent>, "[0]", "invalid length 1, expected struct NetPresenceEvent with 4 elements"},
};
INSTANTIATE_TEST_SUITE_P(Net, Records, ::testing::ValuesIn(kNet));

// The two results differ when empty: SeedResult leaves `seed` out and gives {}, while DriveResult
// writes "frame":null. Both read an absent key, a null and an empty array as nothing. A parent_pid
// is a u32, so 4294967295 is the largest accepted and 4294967296 is an invalid value. Seed's
// `created` is a string even though its text is a number, so a bare 5 is refused.
const Case kSeedAndDrive[] = {
    {reread<Seed>, R"({"created":"0","session_id":"s","parent_pid":4294967295})",
     R"({"parent_pid":4294967295,"session_id":"s","created":"0"})"},
    {reread<Seed>, R"({"parent_pid":1,"session_id":"s","cwd":"/w","created":"9"})",
     R"({"parent_pid":1,"session_id":"s","cwd":"/w","created":"9"})"},
    {reread<Seed>, R"({"parent_pid":1,"session_id":"s"})", "missing field `created`"},
    {reread<Seed>, R"({"parent_pid":1,"session_id":"s","created":5})", "invalid type: integer `5`, expected a string"},
    {reread<TakeReq>, R"({"parent_pid":4294967295,"x":1})", R"({"parent_pid":4294967295})"},
    {reread<TakeReq>, R"({"parent_pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {reread<TakeReq>, R"({"parent_pid":-1})", "invalid value: integer `-1`, expected u32"},
    {reread<TakeReq>, R"({"parent_pid":1.5})", "invalid type: floating point `1.5`, expected u32"},
    {reread<TakeReq>, R"({"parent_pid":1,"parent_pid":2})", R"({"parent_pid":2})"},
    {reread<TakeReq>, "[3]", R"({"parent_pid":3})"},
    {reread<TakeReq>, "[]", "invalid length 0, expected struct TakeReq with 1 element"},
    {reread<SeedResult>, "{}", "{}"},
    {reread<SeedResult>, R"({"seed":null,"other":1})", "{}"},
    {reread<SeedResult>, "[]", "{}"},
    {reread<SeedResult>, R"([{"parent_pid":1,"session_id":"s","created":"0"}])",
     R"({"seed":{"parent_pid":1,"session_id":"s","created":"0"}})"},
    {reread<DriveResult>, "{}", R"({"frame":null})"},
    {reread<DriveResult>, R"({"frame":null})", R"({"frame":null})"},
    {reread<DriveResult>, R"({"frame":"f","extra":1})", R"({"frame":"f"})"},
    {reread<DriveResult>, "[]", R"({"frame":null})"},
    {reread<DriveResult>, R"(["f"])", R"({"frame":"f"})"},
    {reread<DriveResult>, R"({"frame":5})", "invalid type: integer `5`, expected a string"},
};
INSTANTIATE_TEST_SUITE_P(SeedAndDrive, Records, ::testing::ValuesIn(kSeedAndDrive));

// These start from records built in C++, where the tables above start from text, so they also pin
// member defaults and the member order that the braced initialisers rely on.
TEST(Records, WrittenForms) {
  SpawnReq spawn;
  spawn.program = "cmd";
  spawn.rows = 24;
  spawn.cols = 80;
  EXPECT_EQ(write(spawn), R"({"program":"cmd","args":[],"rows":24,"cols":80,"endpoint":""})");
  // An empty env was left out above; once set, it is written in byte order of its keys, whatever
  // the order of insertion. Capitals sort before small letters, so B, A, a comes out as A, B, a.
  spawn.env["B"] = "1";
  spawn.env["A"] = "2";
  spawn.env["a"] = "3";
  EXPECT_EQ(write(spawn), R"({"program":"cmd","args":[],"rows":24,"cols":80,"endpoint":"","env":{"A":"2","B":"1","a":"3"}})");
  // The smallest reply keeps `addr` as null and `conn_count` as 0. The other members stay out
  // until they are set, which is why the expected texts below grow by one or two keys at a time.
  EXPECT_EQ(write(NetStatusReply{}), R"({"enabled":false,"addr":null,"conn_count":0})");
  // The relay and each connection's path are optional keys: an older reader skips them,
  // an older daemon's reply reads without them.
  NetStatusReply relayed{true, std::nullopt, nullptr, 1, std::vector<NetConnInfo>{{3, "ab", "relayed"}}, std::nullopt,
                         NetRelayInfo{"qivrelay://h:1/k", true, "1.2.3.4:5", ""}};
  EXPECT_EQ(write(relayed), R"({"enabled":true,"addr":null,"conn_count":1,"conns":[{"conn_id":3,"remote_id_hex":"ab",)"
                            R"("path":"relayed"}],"relay":{"url":"qivrelay://h:1/k","connected":true,)"
                            R"("reflexive":"1.2.3.4:5","last_error":""}})");
  // So are the endpoint's counts.
  NetStatusReply counted{true, std::nullopt, nullptr, 0, std::nullopt, std::nullopt, std::nullopt,
                         NetEndpointCounts{5, 4, 3, 2, 1, 1, 6}};
  EXPECT_EQ(write(counted), R"({"enabled":true,"addr":null,"conn_count":0,"endpoint":{"datagrams_sent":5,)"
                            R"("datagrams_received":4,"send_calls":3,"control_datagrams":2,"probe_pings":1,)"
                            R"("idle_probes":1,"lent_rounds":6}})");
  // Once the `endpoint` object is present, its missing counts read as 0 and are all written back.
  // The object as a whole stays out when it was never given.
  EXPECT_EQ(reread<NetStatusReply>(R"({"enabled":true,"endpoint":{"datagrams_sent":5}})"),
            R"({"enabled":true,"addr":null,"conn_count":0,"endpoint":{"datagrams_sent":5,"datagrams_received":0,)"
            R"("send_calls":0,"control_datagrams":0,"probe_pings":0,"idle_probes":0,"lent_rounds":0}})");
  // A connection without a `path` is written back without one, not with null or an empty text.
  EXPECT_EQ(reread<NetStatusReply>(R"({"enabled":true,"conns":[{"conn_id":3,"remote_id_hex":"ab"}]})"),
            R"({"enabled":true,"addr":null,"conn_count":0,"conns":[{"conn_id":3,"remote_id_hex":"ab"}]})");
  // And the word of another daemon proving this node's key.
  EXPECT_EQ(reread<NetStatusReply>(R"({"enabled":true,"key_elsewhere":{"peer":"ab","there":"1.2.3.4:5"}})"),
            R"({"enabled":true,"addr":null,"conn_count":0,"key_elsewhere":{"peer":"ab","there":"1.2.3.4:5",)"
            R"("here":"","ago_ms":0}})");
  EXPECT_EQ(write(NetDialReq{Json::object(), std::nullopt}), R"({"addr":{}})");
  EXPECT_EQ(write(NetDialReq{Json::object(), 7}), R"({"addr":{},"op_id":7})");
  EXPECT_EQ(write(InputReq{1, "", std::nullopt, true}), R"({"session_id":1,"data_b64":"","ack":true})");
  EXPECT_EQ(write(ExitEvent{9, std::nullopt}), R"({"session_id":9,"code":null})");
  // An unsigned 32-bit exit status keeps its bit pattern: 4294967295 becomes -1. Written as the
  // unsigned number it would be refused on reading, since `code` has to fit an i32.
  EXPECT_EQ(write(ExitEvent{9, static_cast<int32_t>(uint32_t{4294967295u})}), R"({"session_id":9,"code":-1})");
  EXPECT_EQ(write(NetStreamsReply{}), R"({"streams":[]})");
  // An empty token is written as "", so the key is there whether or not a token is held.
  EXPECT_EQ(write(DriveTakeReq{"o", "s", ""}), R"({"owner":"o","shell_id":"s","token":""})");
  EXPECT_EQ(write(drivehub::DriveWriteReq{"o", "s", "t", "f"}), R"({"owner":"o","shell_id":"s","token":"t","frame":"f"})");
  EXPECT_EQ(write(drivehub::DriveClearReq{"o", "s"}), R"({"owner":"o","shell_id":"s"})");
  EXPECT_EQ(write(SeedResult{}), "{}");
  // The same words follow "expected" in the length and type errors of the tables.
  EXPECT_EQ(expecting<NetStreamInfo>(), "struct NetStreamInfo");
}

TEST(Records, PairJoinReplies) {
  // Success has neither `class` nor `retry_after_secs`; the subnet's name goes into the detail
  // text.
  EXPECT_EQ(write(PairJoinReply::joined("home")), R"({"ok":true,"detail":"joined subnet 'home'"})");
  EXPECT_EQ(write(PairJoinReply::failed(PairFailClass::RateLimited, std::nullopt, "responder busy with another ceremony")),
            R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})");
  // The wait is written as a number of its own as well as in the text, so a client need not parse
  // the detail.
  EXPECT_EQ(write(PairJoinReply::failed(PairFailClass::RateLimited, 30, "rate-limited — retry in 30s")),
            R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})");
  // A wait passed with any class but RateLimited should not reach the wire; here the 30 given with
  // ClockSkew is dropped.
  EXPECT_EQ(write(PairJoinReply::failed(PairFailClass::ClockSkew, 30, "x")),
            R"({"ok":false,"class":"clock-skew","detail":"x"})");
  // The names stand in the order of PairFailClass's values, because the loop casts the index to
  // the enum. A class inserted in the middle shifts the later ones and fails here.
  const char* classes[] = {"no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(PairJoinReply::failed(static_cast<PairFailClass>(i), std::nullopt, "").class_name, classes[i]);
}

TEST(Requests, KindsAndBrokerTexts) {
  EXPECT_EQ(request_of("spawn"), BrokerRequest::Spawn);
  EXPECT_EQ(request_of("brain-restart"), BrokerRequest::BrainRestart);
  EXPECT_EQ(request_of("net-presence-subscribe"), BrokerRequest::NetPresenceSubscribe);
  // Kinds match exactly: neither a capital letter nor an underscore in place of a hyphen is
  // forgiven.
  EXPECT_EQ(request_of("Spawn"), std::nullopt);
  EXPECT_EQ(request_of("seed_put"), std::nullopt);
  // An entry's position in kRequestKinds is its BrokerRequest value, so the list and the enum have
  // to be changed together and in the same order.
  for (size_t i = 0; i < kRequestKinds.size(); ++i) EXPECT_EQ(request_of(kRequestKinds[i]), static_cast<BrokerRequest>(i));
  EXPECT_EQ(unknown_command("x"), "unknown command kind x");

  // The prefix names the kind as it is spelled on the wire, and the reader's own words follow
  // unchanged. The first missing required member is the one reported.
  auto spawn = decode_request<SpawnReq>(BrokerRequest::Spawn, Json::parse(R"({"program":"cmd","cols":80})"));
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(), "bad spawn payload: missing field `rows`");
  // A request sent without a payload arrives as null. That is a type error for the whole record,
  // not a list of missing fields.
  auto dial = decode_request<NetDialReq>(BrokerRequest::NetDial, Json(nullptr));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error(), "bad net-dial payload: invalid type: null, expected struct NetDialReq");

  // "QQ==" carries the bits 010000 010000: the first eight are 01000001, the letter A, and the
  // four left over are zero. An empty text is valid and decodes to no bytes.
  EXPECT_EQ(decode_data(BrokerRequest::Input, "QQ==").value(), "A");
  EXPECT_EQ(decode_data(BrokerRequest::NetStreamSend, "").value(), "");
  // Decoding is strict. "QQ" lacks its padding, "QR==" leaves a set bit among the four spare ones,
  // and a line ending or a space is not skipped. Each byte string thus has a single accepted
  // spelling.
  for (std::string bad : {"QQ", "QR==", "QQ==\n", "Q Q="}) {
    auto r = decode_data(BrokerRequest::Input, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("bad input base64: ")) << r.error();
  }
  EXPECT_EQ(decode_data(BrokerRequest::EndpointInput, "QQ").error(), "bad endpoint-input base64: Invalid padding");
}

TEST(Envelopes, BuiltByTheBroker) {
  // Builders take raw bytes and encode them here, so "A" goes out as "QQ=="; a caller that encoded
  // first would send the data encoded twice.
  EXPECT_EQ(body(output_envelope(1, 2, "A")),
            R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"QQ=="}})");
  EXPECT_EQ(body(size_envelope(1, 24, 80)),
            R"({"protocol_version":1,"kind":"size","payload":{"session_id":1,"rows":24,"cols":80}})");
  // The largest u64 has to come out digit for digit. As floating point it would be rounded, and
  // the op_id would no longer match the one that was sent.
  EXPECT_EQ(body(applied_envelope(1, 18446744073709551615ull, true)),
            R"({"protocol_version":1,"kind":"applied","payload":{"session_id":1,"op_id":18446744073709551615,"applied_now":true}})");
  // This kind is spelled with an underscore, while endpoint-injected and the net kinds below use
  // hyphens. Both spellings are part of the wire format.
  EXPECT_EQ(body(viewer_evicted_envelope(3)), R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":3}})");
  EXPECT_EQ(body(displaced_envelope(3, "rc")),
            R"({"protocol_version":1,"kind":"displaced","payload":{"session_id":3,"by":"rc"}})");
  // A busy outcome carries its reason in `by`, which the reader requires for that role. The
  // TookControl outcome below has none, and its key is left out rather than written empty.
  EXPECT_EQ(body(subscribed_envelope(7, SubscribeOutcome::busy("viewer cap reached"))),
            R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":7,"role":"busy_controlled","by":"viewer cap reached"}})");
  EXPECT_EQ(body(subscribed_envelope(7, {SubscribeOutcome::Role::TookControl, ""})),
            R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":7,"role":"took_control"}})");
  EXPECT_EQ(body(EndpointInjected::envelope("o/shells/s", false)),
            R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"o/shells/s","delivered":false}})");
  EXPECT_EQ(body(error_envelope("no such session 4")),
            R"({"protocol_version":1,"kind":"error","payload":{"message":"no such session 4"}})");
  EXPECT_EQ(body(net_stream_data_envelope(3, 0, "hi")),
            R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":0,"data_b64":"aGk="}})");
  EXPECT_EQ(body(net_presence_event_envelope({0, "connected", 1, "ab"})),
            R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"}})");
}

// Frames byte for byte, header included.
TEST(Envelopes, Frames) {
  // Collects what write_frame sends, through the two calls it is given here, write_all and flush.
  // Appending to one string means the test checks the bytes and not how many writes they were
  // split into.
  struct Sink {
    std::string bytes;
    IoResult<> write_all(std::string_view b) {
      bytes.append(b);
      return {};
    }
    IoResult<> flush() { return {}; }
  };
  struct Case {
    frame::Envelope env;
    // The body's length in four bytes, highest first: the first body has 58 characters, which is
    // 0x3a. The strings below are built with an explicit length of 4, since a zero byte would
    // otherwise end them at once.
    std::string header;
    std::string body;
  } cases[] = {
      {frame::Envelope::make("net-streams", nullptr), std::string("\0\0\0\x3a", 4),
       R"({"protocol_version":1,"kind":"net-streams","payload":null})"},
      {envelope("net-stream-subscribe", NetStreamSubscribeReq{3, 0}), std::string("\0\0\0\x5b", 4),
       R"({"protocol_version":1,"kind":"net-stream-subscribe","payload":{"stream_id":3,"from_seq":0}})"},
      {net_stream_eof_envelope(3, 2), std::string("\0\0\0\x55", 4),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":2}})"},
  };
  for (const auto& c : cases) {
    Sink sink;
    ASSERT_TRUE(codec::write_frame(sink, c.env));
    // Comparing the whole string also shows that nothing follows the body, neither a line ending
    // nor a terminator.
    EXPECT_EQ(sink.bytes, c.header + c.body);
  }
}

// A raw dial-send's request past a known address: every request the client writes is
// read straight from its text, and whatever is read so is what the general reader reads.
TEST(Requests, ADialSendPastItsAddressReadsAsTheGeneralReaderReadsIt) {
  // Comparing written text instead of records covers all members at once, including whether an
  // optional number is set.
  auto text = [](const NetDialSendReq& r) { return json_compact(rec::to_json(r)).value(); };
  // The record writes `addr` first, and an unset address as null, so cutting this prefix off
  // leaves what read_dial_send_rest expects: the members after the address together with the
  // closing brace.
  constexpr std::string_view kPrefix = R"({"addr":null,)";
  // These rows mix flags on and off with optional numbers that are unset, zero or at the u64
  // limit. Zero is a set value and must not be confused with an unset one.
  const NetDialSendReq written[] = {
      {},
      {nullptr, {}, true, std::nullopt, std::nullopt, true, true, true},
      {nullptr, {}, true, 7, 1766290000123, true, true, true},
      {nullptr, {}, false, 0, UINT64_MAX, false, true, false},
      {nullptr, {}, false, std::nullopt, 5, false, false, true},
  };
  for (const auto& r : written) {
    const std::string whole = text(r);
    ASSERT_TRUE(whole.starts_with(kPrefix)) << whole;
    auto got = read_dial_send_rest(std::string_view(whole).substr(kPrefix.size()));
    ASSERT_TRUE(got) << whole;
    // The reader is given no address, so its record keeps a null one and the text matches the
    // whole request, prefix included.
    EXPECT_EQ(text(*got), whole);
  }
  struct Case {
    std::string rest;
    // True if the direct reader takes the text. False means it gives no result, not that the
    // request is invalid: "held":false or another member order is fine for the general reader.
    bool straight;
  };
  // The direct reader takes just the writer's own form: fixed order, no spaces, no false flags,
  // plain decimal numbers within 64 bits. The text has to match to its last byte, so a missing
  // brace, a second one or a space after it gives no result. Being this narrow is what keeps the
  // two readers in agreement, as anything unusual is left to the general one.
  const Case cases[] = {
      {R"("data_b64":"","held":true,"send_by_ms":12,"hold_sent":true})", true},
      {R"("data_b64":""})", true},
      {R"("data_b64":"","unanswered":0})", true},
      {R"("data_b64":"eA==","held":true})", false},           // bytes in the request: refused the general way
      {R"("held":true,"data_b64":""})", false},               // out of the writer's order
      {R"("data_b64":"","hold_sent":true,"held":true})", false},
      {R"("data_b64":"","held":true,"held":true})", false},   // twice: an error the general way
      {R"("data_b64":"","held":false})", false},              // the writer leaves a false flag out
      {R"("data_b64":"","held":1})", false},
      {R"("data_b64":"","send_by_ms":012})", false},          // no JSON number
      {R"("data_b64":"","send_by_ms":-1})", false},
      {R"("data_b64":"","send_by_ms":1.5})", false},
      {R"("data_b64":"","send_by_ms":1e3})", false},
      {R"("data_b64":"","send_by_ms":18446744073709551616})", false},  // past 64 bits
      {R"("data_b64":"","send_by_ms":null})", false},
      {R"("data_b64":"","send_by_ms":})", false},
      {R"("data_b64":"","x":1})", false},                     // unknown: skipped the general way
      {R"("data_b64":"", "held":true})", false},
      {R"("data_b64":"","held":true} )", false},
      {R"("data_b64":"","held":true}})", false},
      {R"("data_b64":"","held":true)", false},
      {R"("data_b64":"",})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = read_dial_send_rest(c.rest);
    EXPECT_EQ(got.has_value(), c.straight) << c.rest;
    // With no result there is nothing to compare; the check above has already settled that the
    // refusal was expected.
    if (!got) continue;
    // Putting the prefix back makes a whole request of the rest, so the general reader can judge
    // the same members.
    auto want = rec::from_text<NetDialSendReq>(std::string(kPrefix) + c.rest);
    ASSERT_TRUE(want) << c.rest;
    EXPECT_EQ(text(*got), text(*want)) << c.rest;
  }
}

// The client's dial-send request written straight: the bytes the record's compact JSON
// gives (the broker knows a sender's address by them), for addresses of every kind of
// value, every character a JSON text escapes and text beyond ASCII, with every member.
TEST(Requests, TheClientsDialSendTextIsTheRecordsCompactJson) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // The addresses vary in shape as well as in characters: null, empty and nested containers, bare
  // text and a bare number. The numbers include a negative, the u64 limit, a fraction and 1e300,
  // whose printed forms must also agree. Text beyond ASCII is given as sequences of two, three and
  // four bytes.
  const Json addrs[] = {
      nullptr,
      Json::object(),
      Json::array(),
      Json::parse(R"({"node":"0a1b","addrs":["10.0.0.1:4433","[fe80::1]:4433"],"port":4433})"),
      Json{{"quote\"back\\slash/", "tab\t line\n cr\r bs\b ff\f " + controls + "\x7f"}},
      Json{{"caf\xc3\xa9", "\xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad"}},
      Json{{"n", -12}, {"u", UINT64_MAX}, {"f", 1.5}, {"e", 1e300}, {"t", true}, {"no", false}, {"z", nullptr}},
      Json{{"deep", {{"a", Json::array({1, "x", Json::object(), Json::array({nullptr})})}}}},
      Json("a bare text \"\\\x01"),
      Json(7),
  };
  // Unlike the rows for the direct reader, one of these carries data: the writer has to handle it
  // even though that reader leaves such a request to the general one.
  const NetDialSendReq rests[] = {
      {},
      {nullptr, "eA==", false, std::nullopt, std::nullopt, false, false, false},
      {nullptr, {}, true, std::nullopt, std::nullopt, true, true, true},
      {nullptr, {}, true, 7, 1766290000123, true, true, true},
      {nullptr, {}, false, 0, UINT64_MAX, false, true, false},
      {nullptr, {}, false, std::nullopt, 5, false, false, true},
  };
  // Each of the ten addresses is paired with each of the six member sets, 60 requests in all, so a
  // wrong comma or brace between the address and the rest shows up in some pairing.
  for (const auto& addr : addrs)
    for (const auto& rest : rests) {
      NetDialSendReq whole = rest;
      whole.addr = addr;
      const std::string want = json_compact(rec::to_json(whole)).value();
      NetDialSendReq other = rest;
      // The address has to come from the first argument. This text would appear in the output, and
      // differ from the wanted bytes, if the record's own `addr` were used.
      other.addr = Json("not read");
      auto got = dial_send_request_text(addr, other);
      ASSERT_TRUE(got) << want;
      EXPECT_EQ(*got, want);
      // Parsing the bytes back checks the meaning too: the text is valid JSON and gives the same
      // value as the record.
      EXPECT_EQ(Json::parse(*got), rec::to_json(whole)) << want;
    }
  // Text that is not UTF-8 fails as the general writer does, in its words.
  for (const Json& bad : {Json("bad \xff"), Json{{"k\xc0\xaf", 1}}, Json::array({"\xed\xa0\x80"})}) {
    // The three values put the bad bytes in different places: a bare text, an object key and an
    // array element. 0xff never occurs in UTF-8, c0 af is an overlong form, and ed a0 80 encodes a
    // surrogate, so the last two need more than a check of lead and continuation bytes.
    NetDialSendReq whole;
    whole.addr = bad;
    auto got = dial_send_request_text(bad, NetDialSendReq{});
    ASSERT_FALSE(got);
    // The expected message is taken from the general writer at run time, so the two stay alike
    // even if its wording changes.
    EXPECT_EQ(got.error(), json_compact(rec::to_json(whole)).error());
  }
}

TEST(Events, DecodedByKind) {
  auto out = decode_event(output_envelope(1, 2, "xyz"));
  ASSERT_TRUE(out) << out.error();
  // Checked before std::get, which throws if the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<OutputEvent>(*out));
  EXPECT_EQ(std::get<OutputEvent>(*out).seq, 2u);

  auto err = decode_event(error_envelope("boom"));
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<ErrorEvent>(*err).message, "boom");

  // A Viewer outcome written by the builder has no `by`, and decoding must not ask for one; the
  // role comes back from its name.
  auto sub = decode_event(subscribed_envelope(5, {SubscribeOutcome::Role::Viewer, ""}));
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::get<SubscribedReply>(*sub).outcome.role, SubscribeOutcome::Role::Viewer);

  // Kinds a client does not decode come back as they arrived.
  auto other = decode_event(EndpointInjected::envelope("e", true));
  // Success with the envelope itself, not an error, lets a client pass over kinds it does not
  // know.
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<frame::Envelope>(*other));
  EXPECT_EQ(std::get<frame::Envelope>(*other).kind, "endpoint-injected");

  // The payload has all its members with the right types, so it is the base64 that fails. Symbol
  // 82 is the character code of R, at offset 1, and it is refused for its spare bits as in
  // decode_data.
  auto bad_data = decode_event(frame::Envelope::make("output", Json::parse(R"({"session_id":1,"seq":0,"data_b64":"QR=="})")));
  ASSERT_FALSE(bad_data);
  EXPECT_EQ(bad_data.error(), "Invalid last symbol 82, offset 1.");
  // The reader's words come back bare here, without the "bad ... payload: " prefix that
  // decode_request adds for the broker's replies.
  auto bad_payload = decode_event(frame::Envelope::make("net-stream-eof", Json::parse(R"({"stream_id":1})")));
  ASSERT_FALSE(bad_payload);
  EXPECT_EQ(bad_payload.error(), "missing field `next_seq`");
}

}  // namespace
}  // namespace qiv::msg
