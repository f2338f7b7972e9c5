#include "proto/event.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/utf8.h"
#include "platform/word_scan.h"

namespace qiv {

namespace {

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";

struct Replacement {
  std::string_view from, to;
};

// One pass replacing every occurrence of from by to, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t at; (at = s.find(from, i)) != std::string_view::npos; i = at + from.size()) {
    out.append(s, i, at - i);
    out += to;
  }
  out.append(s, i);
  return out;
}

std::string replace_each(std::string s, std::initializer_list<Replacement> steps) {
  for (const auto& r : steps) s = replace_all(s, r.from, r.to);
  return s;
}

template <class Attrs>
std::string format_with(std::string_view type, const Attrs& attrs, std::string_view body) {
  std::string out = "<EVENT type=\"";
  out += event::escape_attr(type);
  out += '"';
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    out += event::escape_attr(value);
    out += '"';
  }
  out += '>';
  // Escaped straight into the envelope: a long body is copied once.
  out.reserve(out.size() + body.size() + body.size() / 16 + kClose.size());
  event::append_escaped_body(out, body);
  out += kClose;
  return out;
}

}  // namespace

std::optional<std::string_view> Event::attr(std::string_view name) const {
  for (const auto& [n, v] : attrs)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

EndpointKind EndpointKind::parse(std::string_view label) {
  using V = Variant;
  static constexpr std::array<std::pair<std::string_view, V>, 6> fixed{{
      {"ready_agent", V::ReadyAgent},
      {"live_agent", V::LiveAgent},
      {"psyche", V::Direro},
      {"worker", V::Worker},
      {"qiv_node", V::QivNode},
      {"presence_channel", V::PresenceChannel},
  }};
  for (const auto& [l, v] : fixed)
    if (label == l) return {v, {}};
  if (label.starts_with("shell:")) return shell(label.substr(6));
  return other(label);
}

std::string EndpointKind::label() const {
  switch (variant) {
    case Variant::ReadyAgent: return "ready_agent";
    case Variant::LiveAgent: return "live_agent";
    case Variant::Direro: return "psyche";
    case Variant::Worker: return "worker";
    case Variant::QivNode: return "qiv_node";
    case Variant::PresenceChannel: return "presence_channel";
    case Variant::Shell: return "shell:" + text;
    case Variant::Other: return text;
  }
  return text;
}

namespace event {

namespace {

// The bytes escaping changes: 1 for the entity characters, 2 for the line breaks.
constexpr std::array<uint8_t, 256> kEscaped = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"'}) t[c] = 1;
  t['\r'] = t['\n'] = 2;
  return t;
}();

// Where the first byte at or after `from` that escaping may change is, or the end.
// Sixteen bytes, then eight, are looked at a time: a long body mostly has none.
size_t next_escaped(std::string_view s, size_t from, bool breaks) {
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen at a time first; the word that holds the byte is then found as before.
  for (; i + 16 <= s.size(); i += 16) {
    using namespace words;
    const __m128i b = load16(s, i);
    __m128i m = or16(or16(eq16(b, '&'), eq16(b, '<')), or16(eq16(b, '>'), eq16(b, '"')));
    if (breaks) m = or16(m, or16(eq16(b, '\n'), eq16(b, '\r')));
    if (any16(m)) break;
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    using words::has_byte;
    const uint64_t w = words::load(s, i);
    if (has_byte(w, '&') || has_byte(w, '<') || has_byte(w, '>') || has_byte(w, '"') ||
        (breaks && (has_byte(w, '\n') || has_byte(w, '\r'))))
      break;
  }
  return i;
}

// One pass over the text, appended to out, the runs between the bytes that change copied
// whole (a long body is mostly such runs). With `breaks`, a line break (CR LF, CR or LF)
// becomes "<br>" as well.
void escape_into(std::string& out, std::string_view s, bool breaks) {
  out.reserve(out.size() + s.size() + s.size() / 16);
  const uint8_t stop = breaks ? 2 : 1;
  size_t run = 0;
  for (size_t i = next_escaped(s, 0, breaks); i < s.size(); ++i) {
    // Past a word of eight bytes that holds none, the next that may is looked for.
    if ((i & 7) == 0 && i + 8 <= s.size()) {
      i = next_escaped(s, i, breaks);
      if (i >= s.size()) break;
    }
    const uint8_t kind = kEscaped[static_cast<unsigned char>(s[i])];
    if (kind == 0 || kind > stop) continue;
    out.append(s, run, i - run);
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        out += "<br>";
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    run = i + 1;
  }
  out.append(s, run);
}

}  // namespace

std::string escape_attr(std::string_view s) {
  std::string out;
  escape_into(out, s, false);
  return out;
}

std::string escape_body(std::string_view s) {
  std::string out;
  escape_into(out, s, true);
  return out;
}

void append_escaped_body(std::string& out, std::string_view s) { escape_into(out, s, true); }

std::string unescape_attr(std::string_view s) {
  // The ampersand last, so "&amp;lt;" comes back as "&lt;".
  return replace_each(std::string(s), {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}});
}

std::string unescape_body(std::string_view s) { return unescape_attr(replace_all(s, "<br>", "\n")); }

std::string format_event(std::string_view type,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> attrs,
                         std::string_view body) {
  return format_with(type, attrs, body);
}

std::string format_event(std::string_view type, const std::vector<EventAttr>& attrs, std::string_view body) {
  return format_with(type, attrs, body);
}

std::string format_msg(std::string_view from, std::string_view body) {
  return format_event("msg", {{"from", from}}, body);
}

std::string format_user_msg(std::string_view from, std::string_view body) {
  return format_event("user-msg", {{"from", from}}, body);
}

bool is_gateway_endpoint(const EndpointKind& kind) {
  return kind.variant == EndpointKind::Variant::Other && kind.text == "gateway";
}

bool user_msg_allowed(const std::optional<EndpointKind>& sender) {
  return !sender || is_gateway_endpoint(*sender);
}

std::string_view event_type(bool user_msg, const std::optional<EndpointKind>& sender) {
  return user_msg && user_msg_allowed(sender) ? "user-msg" : "msg";
}

bool is_event(std::string_view text) { return text.starts_with("<EVENT ") && text.ends_with(kClose); }

std::optional<Event> parse_event(std::string_view text) {
  text = utf8::trim(text);
  if (!text.starts_with(kOpen)) return std::nullopt;
  std::string_view after = text.substr(kOpen.size());
  if (after.starts_with('-')) return std::nullopt;  // an EVENT-PART line
  size_t gt = after.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view rest = after.substr(gt + 1);
  if (!rest.ends_with(kClose)) return std::nullopt;
  Event ev;
  ev.attrs = parse_attrs(after.substr(0, gt));
  if (auto t = ev.attr("type")) ev.event_type = std::string(*t);
  ev.body = unescape_body(rest.substr(0, rest.size() - kClose.size()));
  return ev;
}

std::vector<EventAttr> parse_attrs(std::string_view text) {
  std::vector<EventAttr> out;
  for (;;) {
    size_t eq = text.find("=\"");
    if (eq == std::string_view::npos) break;
    std::string_view before = text.substr(0, eq);
    size_t sep = before.find_last_of(" \t");
    std::string_view name = utf8::trim(sep == std::string_view::npos ? before : before.substr(sep + 1));
    size_t vstart = eq + 2;
    size_t close = text.find('"', vstart);
    if (close == std::string_view::npos) break;
    if (!name.empty()) out.emplace_back(std::string(name), unescape_attr(text.substr(vstart, close - vstart)));
    text.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace event
}  // namespace qiv
