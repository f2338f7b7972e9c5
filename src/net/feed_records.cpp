#include "net/feed_records.h"

#include "platform/json_append.h"
#include "platform/utf8.h"
#include "platform/word_scan.h"

namespace qiv::wire {

namespace {

// Where the first quote, backslash or control byte at or after `from` is, or the end.
// Sixteen bytes, then eight, at a time: a long text mostly has none.
size_t next_special(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    using namespace words;
    const __m128i b = load16(s, i);
    if (any16(or16(below16(b, 0x20), or16(eq16(b, '"'), eq16(b, '\\'))))) break;
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t w = words::load(s, i);
    if (words::has_below(w, 0x20) || words::has_byte(w, '"') || words::has_byte(w, '\\')) break;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == '"' || s[i] == '\\') return i;
  return i;
}

// A JSON string's text from `at` (just past its opening quote) into `out`, and `at`
// past its closing quote; false for a text this reader leaves to the general one.
bool read_text(std::string_view s, size_t& at, std::string& out) {
  for (;;) {
    const size_t i = next_special(s, at);
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x20) return false;
    out.append(s, at, i - at);
    at = i + 1;
    if (s[i] == '"') return utf8::valid(out);
    if (at >= s.size()) return false;
    switch (s[at++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return false;  // \u and anything else
    }
  }
}

}  // namespace

std::optional<WanMessage> read_wan_message_line(std::string_view line) {
  if (!line.ends_with("}\n") || line.size() - 1 > ndjson::kDefaultMaxLine) return std::nullopt;
  line.remove_suffix(1);
  WanMessage m;
  size_t at = 0;
  auto member = [&](std::string_view key, std::string& out) {
    if (line.substr(at, key.size()) != key) return false;
    at += key.size();
    return read_text(line, at, out);
  };
  // The body takes most of a long line: room for it at once.
  m.body.reserve(line.size());
  if (!member("{\"target\":\"", m.target) || !member(",\"from\":\"", m.from) || !member(",\"body\":\"", m.body) ||
      !member(",\"op_id\":\"", m.op_id) || at + 1 != line.size())
    return std::nullopt;
  return m;
}

std::string wan_message_line(std::string_view target, std::string_view from, std::string_view body,
                             std::string_view op_id) {
  std::string line;
  // The keys and quotes, and a little room for escapes: most text has few.
  line.reserve(target.size() + from.size() + body.size() + op_id.size() + body.size() / 32 + 64);
  bool ok = true;
  auto member = [&](std::string_view key, std::string_view text) {
    line += key;
    ok = ok && json_append_string(line, text);
  };
  member("{\"target\":", target);
  member(",\"from\":", from);
  member(",\"body\":", body);
  member(",\"op_id\":", op_id);
  if (!ok)
    return ndjson::encode_record(WanMessage{std::string(target), std::string(from), std::string(body), std::string(op_id)});
  line += "}\n";
  return line;
}

}  // namespace qiv::wire

QIV_NDJSON_INSTANTIATE(qiv::wire::WanMessage);
QIV_NDJSON_INSTANTIATE(qiv::wire::NotifRecord);
