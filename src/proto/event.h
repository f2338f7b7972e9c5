// The envelope: every delivery to an agent or a shell is one EVENT element,
//
//   <EVENT type="msg" from="north">body</EVENT>
//
// a type attribute, further attributes in order, and an escaped body. Attribute values
// (the type included) escape & < > " as entities; bodies do the same and then turn
// every line break (CR LF, lone CR, LF) into "<br>". Attribute names are written as
// given. Long envelopes are split by chunk.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv {

using EventAttr = std::pair<std::string, std::string>;

// A parsed envelope.
struct Event {
  std::optional<std::string> event_type;  // the first attribute named "type"
  std::vector<EventAttr> attrs;           // every attribute in order, values unescaped
  std::string body;                       // unescaped

  // The value of the first attribute with exactly that name.
  std::optional<std::string_view> attr(std::string_view name) const;
  std::optional<std::string_view> from() const { return attr("from"); }
};

// The kind of an endpoint as recorded for it. Parsing never fails: an unknown label is
// Other with the whole text; "shell:<name>" is Shell with the name (possibly empty).
struct EndpointKind {
  enum class Variant : uint8_t { ReadyAgent, LiveAgent, Direro, Worker, QivNode, PresenceChannel, Shell, Other };
  Variant variant = Variant::Other;
  std::string text;  // Shell: the shell name; Other: the whole label

  static EndpointKind parse(std::string_view label);
  static EndpointKind shell(std::string_view name) { return {Variant::Shell, std::string(name)}; }
  static EndpointKind other(std::string_view label) { return {Variant::Other, std::string(label)}; }
  // "ready_agent", "live_agent", "psyche", "worker", "qiv_node", "presence_channel",
  // "shell:<name>", or the Other text.
  std::string label() const;
  bool operator==(const EndpointKind&) const = default;
};

namespace event {

std::string escape_attr(std::string_view s);
std::string escape_body(std::string_view s);
// escape_body's text appended to out.
void append_escaped_body(std::string& out, std::string_view s);
// Entities other than the four (and "<br>" in bodies) are left as they are.
std::string unescape_attr(std::string_view s);
std::string unescape_body(std::string_view s);

// <EVENT type="{type}" name="value"...>{body}</EVENT>
std::string format_event(std::string_view type, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs,
                         std::string_view body);
std::string format_event(std::string_view type, const std::vector<EventAttr>& attrs, std::string_view body);
// <EVENT type="msg" from="{from}">{body}</EVENT>
std::string format_msg(std::string_view from, std::string_view body);
// <EVENT type="user-msg" from="{from}">{body}</EVENT>
std::string format_user_msg(std::string_view from, std::string_view body);

// A gateway is an endpoint of kind Other "gateway".
bool is_gateway_endpoint(const EndpointKind& kind);
// A message may be typed user-msg when its sender's kind is unknown or a gateway.
bool user_msg_allowed(const std::optional<EndpointKind>& sender);
// "user-msg" when asked for and allowed, else "msg".
std::string_view event_type(bool user_msg, const std::optional<EndpointKind>& sender);

// Starts with "<EVENT " and ends with "</EVENT>" (no trimming).
bool is_event(std::string_view text);
// Parses a whole envelope line (white space around it is ignored); none for anything
// else, an EVENT-PART line included.
std::optional<Event> parse_event(std::string_view text);
// The name="value" pairs of an opening tag's text after the element name. A value
// without its closing quote ends the list.
std::vector<EventAttr> parse_attrs(std::string_view text);

}  // namespace event
}  // namespace qiv
