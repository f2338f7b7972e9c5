#include "net/feed_records.h"

#include "platform/json_append.h"

namespace qiv::wire {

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
