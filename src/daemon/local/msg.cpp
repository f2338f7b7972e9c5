/*
 * Turns broker messages into text or binary and back. Most builders wrap a record in a JSON
 * envelope, with byte data as base64. The raw writers instead put a four-byte length and a 17-byte
 * header before the bytes, while the raw readers take the body after that length and return views
 * into it, so the caller's buffer must outlive the result. Requests and events are matched by
 * position in the kind tables, whose order must follow the enum and the variant. No state is kept
 * between calls.
 */
#include "daemon/local/msg.h"

#include <charconv>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/json_append.h"

namespace qiv::msg {

// The index of the matching name becomes the enum value, so "input", at index 3, gives
// BrokerRequest::Input. A new request must take the same place in both lists.
std::optional<BrokerRequest> request_of(std::string_view kind) {
  for (size_t i = 0; i < kRequestKinds.size(); ++i)
    if (kRequestKinds[i] == kind) return static_cast<BrokerRequest>(i);
  return std::nullopt;
}

std::string unknown_command(std::string_view kind) { return fmt::format("unknown command kind {}", kind); }

std::string bad_payload(std::string_view kind, std::string_view error) {
  return fmt::format("bad {} payload: {}", kind, error);
}

std::string bad_base64(std::string_view kind, std::string_view error) {
  return fmt::format("bad {} base64: {}", kind, error);
}

// The error names the request's kind, so the text can go back to the client as it is.
std::expected<std::string, std::string> decode_data(BrokerRequest kind, std::string_view data_b64) {
  auto bytes = base64::decode(data_b64);
  if (!bytes) return std::unexpected(bad_base64(kind_of(kind), bytes.error()));
  return std::move(*bytes);
}

frame::Envelope EndpointInjected::envelope(std::string_view endpoint, bool delivered) {
  return msg::envelope("endpoint-injected", EndpointInjected{std::string(endpoint), delivered});
}

PairJoinReply PairJoinReply::joined(std::string_view subnet) {
  return PairJoinReply{true, std::nullopt, std::nullopt, fmt::format("joined subnet '{}'", subnet)};
}

// The class is stored as its wire text. A wait passed with another class is dropped here, so
// callers need not clear it themselves.
PairJoinReply PairJoinReply::failed(PairFailClass cls, std::optional<uint64_t> retry_after_secs, std::string detail) {
  // Only a rate-limited refusal names a wait.
  if (cls != PairFailClass::RateLimited) retry_after_secs.reset();
  return PairJoinReply{false, std::string(rec::enum_name(cls)), retry_after_secs, std::move(detail)};
}

frame::Envelope output_envelope(uint64_t session_id, uint64_t seq, std::string_view bytes) {
  return envelope("output", OutputEvent{session_id, seq, base64::encode(bytes)});
}

frame::Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols) {
  return envelope("size", SizeEvent{session_id, rows, cols});
}

frame::Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now) {
  return envelope("applied", AppliedEvent{session_id, op_id, applied_now});
}

std::string controller_behind_text(uint64_t floor) {
  return "controller fell irrecoverably behind the live ring at seq " + std::to_string(floor) +
         " (dropped frames rolled out of the ring)";
}

frame::Envelope viewer_evicted_envelope(uint64_t session_id) {
  return envelope("viewer_evicted", ViewerEvictedEvent{session_id});
}

frame::Envelope displaced_envelope(uint64_t session_id, std::string_view by) {
  return envelope("displaced", DisplacedEvent{session_id, std::string(by)});
}

frame::Envelope subscribed_envelope(uint64_t session_id, const SubscribeOutcome& outcome) {
  return envelope("subscribed", SubscribedReply{session_id, outcome});
}

frame::Envelope error_envelope(std::string_view message) {
  return envelope("error", ErrorEvent{std::string(message)});
}

frame::Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::string_view bytes) {
  return envelope("net-stream-data", NetStreamData{stream_id, seq, base64::encode(bytes)});
}

namespace {
// Writes the highest byte first: 258 becomes six zero bytes, then 01 02.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Needs at least eight bytes, which the body readers ensure by checking the header size first. The
// cast to unsigned char keeps a byte of 0x80 or above from being sign-extended and overwriting the
// higher bits.
uint64_t get_u64(std::string_view in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}
}  // namespace

void append_raw_frame_head(std::string& out, char mark, uint64_t a, uint64_t b, size_t length) {
  // The length prefix counts the mark and both numbers but not itself. For 5 payload bytes the
  // body is 17 + 5 = 22, written as 00 00 00 16 in hex. Only four bytes are written, so the body's
  // size must fit in 32 bits.
  const size_t body = kRawFrameHeader + length;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((body >> (8 * i)) & 0xff);
  out += mark;
  put_u64(out, a);
  put_u64(out, b);
}

std::string raw_frame_head(char mark, uint64_t a, uint64_t b, size_t length) {
  std::string out;
  out.reserve(4 + kRawFrameHeader);
  append_raw_frame_head(out, mark, a, b, length);
  return out;
}

std::string net_stream_raw_frame(uint64_t stream_id, uint64_t seq, std::string_view bytes) {
  std::string out = raw_frame_head(kRawFrameMark, stream_id, seq, bytes.size());
  // The head was reserved for its own 21 bytes; growing once here keeps the append from
  // reallocating.
  out.reserve(4 + kRawFrameHeader + bytes.size());
  out += bytes;
  return out;
}

std::optional<RawStreamData> read_raw_frame_body(std::string_view body) {
  // The size test must come first, as it makes reading the mark and both eight-byte fields valid.
  // A body of exactly 17 bytes is accepted and gives empty bytes.
  if (body.size() < kRawFrameHeader || body[0] != kRawFrameMark) return std::nullopt;
  return RawStreamData{get_u64(body.substr(1, 8)), get_u64(body.substr(9, 8)), body.substr(kRawFrameHeader)};
}

std::string session_output_raw_frame(uint64_t session_id, uint64_t seq, std::string_view bytes) {
  std::string out = raw_frame_head(kRawOutputMark, session_id, seq, bytes.size());
  out.reserve(4 + kRawFrameHeader + bytes.size());
  out += bytes;
  return out;
}

std::optional<RawOutputData> read_raw_output_body(std::string_view body) {
  if (body.size() < kRawFrameHeader || body[0] != kRawOutputMark) return std::nullopt;
  return RawOutputData{get_u64(body.substr(1, 8)), get_u64(body.substr(9, 8)), body.substr(kRawFrameHeader)};
}

std::string net_stream_raw_send_frame(uint64_t stream_id, std::string_view head, std::string_view bytes, bool finish) {
  // The second number, a seq in the output frames, is the flags word here. The length covers both
  // pieces, so the reader sees them as one.
  std::string out = raw_frame_head(kRawSendMark, stream_id, finish ? 1 : 0, head.size() + bytes.size());
  out.reserve(4 + kRawFrameHeader + head.size() + bytes.size());
  out += head;
  out += bytes;
  return out;
}

std::optional<RawDialSend> read_raw_dial_send_body(std::string_view body) {
  if (body.size() < kRawFrameHeader || body[0] != kRawDialSendMark) return std::nullopt;
  const uint64_t n = get_u64(body.substr(1, 8));
  // The length comes from the wire, so it is compared with what remains after the header. Adding
  // the header to it instead could wrap around for a huge value and pass. A length equal to the
  // remainder is valid and leaves no bytes to send.
  if (n > body.size() - kRawFrameHeader) return std::nullopt;
  return RawDialSend{body.substr(kRawFrameHeader, n), body.substr(kRawFrameHeader + n)};
}

std::optional<NetDialSendReq> read_dial_send_rest(std::string_view rest) {
  constexpr std::string_view kFirst = "\"data_b64\":\"\"";
  if (!rest.starts_with(kFirst)) return std::nullopt;
  rest.remove_prefix(kFirst.size());
  NetDialSendReq req;
  struct Member {
    std::string_view key;  // with its quotes and colon
    bool* flag;
    std::optional<uint64_t>* number;
  };
  // Each entry sets exactly one of flag and number, which decides how its value is parsed. The
  // order must match what dial_send_request_text writes, or requests will no longer be read here.
  const Member members[] = {
      {"\"held\":", &req.held, nullptr},
      {"\"unanswered\":", nullptr, &req.unanswered},
      {"\"send_by_ms\":", nullptr, &req.send_by_ms},
      {"\"release_at_end\":", &req.release_at_end, nullptr},
      {"\"raw_answer\":", &req.raw_answer, nullptr},
      {"\"hold_sent\":", &req.hold_sent, nullptr},
  };
  size_t next = 0;  // members before it are past: the writer's order, each once
  while (!rest.empty() && rest[0] == ',') {
    rest.remove_prefix(1);
    while (next < std::size(members) && !rest.starts_with(members[next].key)) ++next;
    // The cursor only moves forward. After "held" it stands at 1; a following "raw_answer" moves
    // it to 4 and then past it to 5. A second "held", a member out of order or an unknown key runs
    // it off the end, and the text is refused.
    if (next == std::size(members)) return std::nullopt;
    const Member& m = members[next++];
    rest.remove_prefix(m.key.size());
    if (m.flag) {
      if (!rest.starts_with("true")) return std::nullopt;
      *m.flag = true;
      rest.remove_prefix(4);
      continue;
    }
    // A JSON integer: no sign, no leading zero, no fraction or exponent after it.
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // "0" passes, "07" does not. For "1.5" the digits stop at 1, the loop ends at the dot, and the
    // final brace test refuses the text.
    if (digits == 0 || (digits > 1 && rest[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    // The digits are already checked, so this fails only on overflow, as for 18446744073709551616.
    if (std::from_chars(rest.data(), rest.data() + digits, value).ec != std::errc{}) return std::nullopt;
    *m.number = value;
    rest.remove_prefix(digits);
  }
  // Exact equality also refuses white space, a missing brace or anything after it.
  if (rest != "}") return std::nullopt;
  return req;
}

std::expected<std::string, std::string> dial_send_request_text(const Json& addr, const NetDialSendReq& req) {
  std::string out = "{\"addr\":";
  bool ok = json_append_compact(out, addr);
  out += ",\"data_b64\":";
  // On failure the partly written text is dropped and the whole record goes through the general
  // writer, which supplies the error. The copy is made only on this path.
  if (!ok || !json_append_string(out, req.data_b64)) {
    // The general writer words what is wrong.
    NetDialSendReq whole = req;
    whole.addr = addr;
    return json_compact(rec::to_json(whole));
  }
  auto number = [&](std::string_view key, const std::optional<uint64_t>& n) {
    if (!n) return;
    out += key;
    fmt::format_to(std::back_inserter(out), "{}", *n);
  };
  // The record's members in its order; the flags only when set, the numbers when given.
  if (req.held) out += ",\"held\":true";
  number(",\"unanswered\":", req.unanswered);
  number(",\"send_by_ms\":", req.send_by_ms);
  if (req.release_at_end) out += ",\"release_at_end\":true";
  if (req.raw_answer) out += ",\"raw_answer\":true";
  if (req.hold_sent) out += ",\"hold_sent\":true";
  out += '}';
  return out;
}

std::optional<RawSend> read_raw_send_body(std::string_view body) {
  if (body.size() < kRawFrameHeader || body[0] != kRawSendMark) return std::nullopt;
  // Only bit 0 is read; other bits of the flags word are ignored.
  return RawSend{get_u64(body.substr(1, 8)), (get_u64(body.substr(9, 8)) & 1) != 0, body.substr(kRawFrameHeader)};
}

std::string net_stream_send_body(uint64_t stream_id, std::string_view bytes, bool finish) {
  std::string body;
  // A size hint that avoids regrowing for large data; correctness does not depend on it.
  body.reserve(112 + base64::encoded_size(bytes.size()));
  body += "{\"protocol_version\":";
  body += std::to_string(frame::PROTOCOL_VERSION);
  body += ",\"kind\":\"net-stream-send\",\"payload\":{\"stream_id\":";
  body += std::to_string(stream_id);
  body += ",\"data_b64\":\"";
  // Base64 text holds no quote, backslash or control character, so it can stand inside the JSON
  // string without escaping.
  base64::encode_append(body, bytes);
  body += finish ? "\",\"finish\":true}}" : "\",\"finish\":false}}";
  return body;
}

frame::Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq, bool peer_stopping, bool cut) {
  // A false flag is passed as no value, not as an explicit false.
  auto set = [](bool v) { return v ? std::optional<bool>(true) : std::nullopt; };
  return envelope("net-stream-eof", NetStreamEof{stream_id, next_seq, set(peer_stopping), set(cut)});
}

frame::Envelope net_presence_event_envelope(const NetPresenceEvent& event) {
  return envelope("net-presence-event", event);
}

namespace {

template <class R>
std::expected<BrokerEvent, std::string> as_event(const Json& payload) {
  auto r = rec::from_json<R>(payload);
  if (!r) return std::unexpected(std::move(r.error()));
  // Only records with a data_b64 member get this check. The decoded bytes are thrown away and the
  // event keeps its base64 text, so a consumer must decode it again but can rely on it being
  // valid.
  if constexpr (requires { r->data_b64; }) {
    if (auto bytes = base64::decode(r->data_b64); !bytes) return std::unexpected(std::move(bytes.error()));
  }
  return BrokerEvent(std::move(*r));
}

// The decoded kinds, in the order of the variant's alternatives.
template <size_t... I>
std::expected<BrokerEvent, std::string> decode_at(size_t at, const Json& payload, std::index_sequence<I...>) {
  std::expected<BrokerEvent, std::string> out;
  ((at == I ? (out = as_event<std::variant_alternative_t<I, BrokerEvent>>(payload), 0) : 0), ...);
  return out;
}

}  // namespace

std::expected<BrokerEvent, std::string> decode_event(frame::Envelope env) {
  // The last alternative, the plain envelope, is not parsed, so 21 alternatives give 20 decoded
  // kinds. kEventKinds must list those first, in the variant's order.
  constexpr size_t decoded = std::variant_size_v<BrokerEvent> - 1;
  for (size_t i = 0; i < decoded; ++i)
    if (kEventKinds[i] == env.kind) return decode_at(i, env.payload, std::make_index_sequence<decoded>{});
  // Reached by unknown kinds and by the table's last two names, "endpoint-injected" and
  // "brain-restarted". Their payloads are not checked here.
  return BrokerEvent(std::move(env));
}

}  // namespace qiv::msg
