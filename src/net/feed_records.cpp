#include "net/feed_records.h"

#include "platform/json_append.h"
#include "platform/json_text.h"

namespace qiv::wire {

std::optional<WanMessage> read_wan_message_line(std::string_view line) {
  if (!line.ends_with("}\n") || line.size() - 1 > ndjson::kDefaultMaxLine) return std::nullopt;
  line.remove_suffix(1);
  WanMessage m;
  size_t at = 0;
  auto member = [&](std::string_view key, std::string& out) {
    if (line.substr(at, key.size()) != key) return false;
    at += key.size();
    return jtext::read_string(line, at, out);
  };
  // The body takes most of a long line: room for it at once.
  m.body.reserve(line.size());
  if (!member("{\"target\":\"", m.target) || !member(",\"from\":\"", m.from)) return std::nullopt;
  // The key before the body, or after it (as every sender wrote it before): a receiver
  // that has the key first can tell a duplicate before the body has arrived.
  const bool ok = line.substr(at, 9) == ",\"op_id\":"
                      ? member(",\"op_id\":\"", m.op_id) && member(",\"body\":\"", m.body)
                      : member(",\"body\":\"", m.body) && member(",\"op_id\":\"", m.op_id);
  if (!ok || at + 1 != line.size()) return std::nullopt;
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
