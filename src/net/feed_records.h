// The records of the two one-way feeds: a message feed carries WanMessage lines, one
// message from an endpoint on one node to an endpoint on another; a notification feed
// carries NotifRecord lines, one replicated notification row each. A feed stream
// carries records of one type only, and its receiver writes nothing back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/ndjson.h"
#include "store/notifs.h"

namespace qiv::wire {

// A plain object, no tag: every member required, an empty text valid in each.
struct WanMessage {
  std::string target;  // the receiving endpoint's id alone (no subnet, no "@node")
  std::string from;    // the sender as the receiver shows it
  std::string body;    // delivered exactly as given: plain text or an EVENT envelope
  std::string op_id;   // the sender's idempotency key, "{node}:cli:{n}" from the command line

  bool operator==(const WanMessage&) const = default;

  static constexpr std::string_view record_name = "WanMessage";
  static constexpr auto record_fields() {
    using W = WanMessage;
    return std::tuple{rec::field("target", &W::target), rec::field("from", &W::from),
                      rec::field("body", &W::body), rec::field("op_id", &W::op_id)};
  }
};

// A WanMessage's line as ndjson::encode_record writes it, byte for byte, written straight
// from the texts into one buffer sized for them: a long body is copied once, with no
// record or JSON value holding a copy of it on the way. Text that is not UTF-8 goes
// through the record writer, which writes U+FFFD for it.
std::string wan_message_line(std::string_view target, std::string_view from, std::string_view body,
                             std::string_view op_id);

// One WanMessage line (its line feed included) of the shape wan_message_line writes,
// read straight from the line: each text copied once into the record, no JSON value
// built. The four members in the writer's order and no others, no white space; each
// text read by the JSON reader's own string rules (jtext::read_string). None for any
// other line, which the caller then reads the general way (ndjson::read_record): for
// every line this reads, that gives the same one record. `op_id` may also come between
// `from` and `body`.
std::optional<WanMessage> read_wan_message_line(std::string_view line);

// kind "row": one notification row. The row's own "kind" sits inside `row`, so it
// never meets the record's tag.
struct NotifRowRecord {
  notif::NotifRow row;

  bool operator==(const NotifRowRecord&) const = default;

  static constexpr std::string_view record_name = "NotifRecord::Row";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{rec::field("row", &NotifRowRecord::row)}; }
};

using NotifRecord = std::variant<NotifRowRecord>;

}  // namespace qiv::wire

template <>
struct qiv::rec::InternallyTagged<qiv::wire::NotifRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 1> names{"row"};
  static constexpr std::string_view name = "NotifRecord";
};

QIV_NDJSON_EXTERN(qiv::wire::WanMessage);
QIV_NDJSON_EXTERN(qiv::wire::NotifRecord);
