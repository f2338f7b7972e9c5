/*
 * Checks the text form of events both ways: attributes and body are escaped into an envelope, and
 * parsing the envelope gives them back. Escaping is compared with fixed cases and, for long texts,
 * with a plain byte-by-byte version written in the test. The last tests cover endpoint kinds,
 * whose labels must survive parsing, and the rule by which a sender's kind decides between "msg"
 * and "user-msg".
 */
#include "proto/event.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

using event::format_event;
using event::format_msg;
using event::parse_event;

TEST(Event, FormatsAMessage) {
  // CR LF is one line break, so it becomes a single <br>.
  EXPECT_EQ(format_msg("north", "a<b\r\nnext"), R"(<EVENT type="msg" from="north">a&lt;b<br>next</EVENT>)");
  EXPECT_EQ(event::format_user_msg("gw", "hi"), R"(<EVENT type="user-msg" from="gw">hi</EVENT>)");
  EXPECT_EQ(format_event("notify", {{"from", "a\"b"}, {"notif_id", "n:1"}, {"subnet", "lab"}}, "x & y"),
            R"(<EVENT type="notify" from="a&quot;b" notif_id="n:1" subnet="lab">x &amp; y</EVENT>)");
  // The event type is escaped like an attribute value, and an empty body still gets its closing
  // tag.
  EXPECT_EQ(format_event("t<", std::vector<EventAttr>{{"n", "<v>"}}, ""), R"(<EVENT type="t&lt;" n="&lt;v&gt;"></EVENT>)");
}

TEST(Event, Escaping) {
  struct Case {
    std::string raw, attr, body;
  } cases[] = {
      {"a&b<c>d\"e'f\tg", "a&amp;b&lt;c&gt;d&quot;e'f\tg", "a&amp;b&lt;c&gt;d&quot;e'f\tg"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"a\r\nb\rc\nd", "a\r\nb\rc\nd", "a<br>b<br>c<br>d"},
      {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
      {"\r\n\r\n", "\r\n\r\n", "<br><br>"},
      {"\r\r\n&\r", "\r\r\n&amp;\r", "<br><br>&amp;<br>"},
  };
  // Only the body form turns breaks into <br>; attributes keep CR and LF as they are, which lets
  // unescape_attr restore the raw text exactly. In "\r\r\n&\r" the first CR stands alone and the
  // second pairs with the LF, giving two <br> before the &amp; and one after.
  for (const auto& c : cases) {
    EXPECT_EQ(event::escape_attr(c.raw), c.attr) << c.raw;
    EXPECT_EQ(event::escape_body(c.raw), c.body) << c.raw;
    EXPECT_EQ(event::unescape_attr(c.attr), c.raw) << c.raw;
  }
  // Entities other than the four that escaping writes stay as they are, and the text is decoded
  // once: &amp;amp; becomes &amp;, not &.
  EXPECT_EQ(event::unescape_attr("&apos;&#38;&amp;amp;"), "&apos;&#38;&amp;");
  // A real <br> becomes a line feed, while an escaped one comes back as the literal text, so the
  // two cannot be confused.
  EXPECT_EQ(event::unescape_body("a<br>b&lt;br&gt;"), "a\nb<br>");
}

// Long texts are looked at eight bytes at a time: every byte that changes is found at
// whatever offset it stands, next to whatever else, and a text's end is exact.
TEST(Event, EscapingFindsEveryChangedByteOfALongText) {
  // The reference to compare with: one byte at a time, with breaks choosing the body form over the
  // attribute form.
  auto one_by_one = [](std::string_view s, bool breaks) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      switch (s[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\r':
        case '\n':
          if (!breaks) {
            out += s[i];
            break;
          }
          out += "<br>";
          // Skips the LF of a CR LF pair, which would otherwise give a second <br>.
          if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
          break;
        default: out += s[i];
      }
    }
    return out;
  };
  const std::string specials = "&<>\"\r\n";
  // Lengths just below, at and just above multiples of eight, where whole words end and a
  // remainder begins.
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u}) {
    for (size_t at = 0; at < len; ++at) {
      for (char c : specials) {
        std::string text(len, 'a');
        text[at] = c;
        EXPECT_EQ(event::escape_body(text), one_by_one(text, true)) << len << " " << at << " " << int(c);
        EXPECT_EQ(event::escape_attr(text), one_by_one(text, false)) << len << " " << at << " " << int(c);
      }
    }
  }
  // A long text with the changed bytes scattered, CR LF pairs across word bounds among them.
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 20'000; ++i) {
    // A fixed seed makes the text the same in each run. As 23 and 6 share no factor, a multiple of
    // 23 can still select any of the six special bytes.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    text += x % 23 == 0 ? specials[x % specials.size()] : static_cast<char>('a' + x % 26);
  }
  EXPECT_EQ(event::escape_body(text), one_by_one(text, true));
  EXPECT_EQ(event::escape_attr(text), one_by_one(text, false));
}

// The envelope escapes its body into itself: the same text as the body escaped alone.
TEST(Event, AMessageEnvelopeHoldsItsLongBodyEscapedAsTheBodyAlone) {
  std::string text;
  uint32_t x = 777;
  for (int i = 0; i < 70'000; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    text += x % 31 == 0 ? "&<>\"\r\n"[x % 6] : static_cast<char>('a' + x % 26);
  }
  EXPECT_EQ(event::format_msg("al\"ice", text),
            "<EVENT type=\"msg\" from=\"al&quot;ice\">" + event::escape_body(text) + "</EVENT>");
  EXPECT_EQ(event::format_msg("bob", ""), "<EVENT type=\"msg\" from=\"bob\"></EVENT>");
}

TEST(Event, RoundTrips) {
  struct Case {
    std::string body, parsed;
  } cases[] = {
      {"a<b\r\nnext", "a<b\nnext"},
      {"<br>", "<br>"},
      {"x\ry\nz\r\nw", "x\ny\nz\nw"},
      {"&amp; & \"q\" 'a' </EVENT>", "&amp; & \"q\" 'a' </EVENT>"},
      {"", ""},
      {"漢字 ✓", "漢字 ✓"},
  };
  // Breaks do not survive as written: CR, LF and CR LF all come back as LF. A literal <br> or
  // </EVENT> in the body does survive, since its brackets were escaped.
  for (const auto& c : cases) {
    auto ev = parse_event(format_msg("no\"rth", c.body));
    ASSERT_TRUE(ev) << c.body;
    EXPECT_EQ(ev->event_type, "msg");
    EXPECT_EQ(ev->from(), "no\"rth");
    EXPECT_EQ(ev->body, c.parsed);
  }
}

TEST(Event, ParsesOnlyEnvelopes) {
  for (std::string text : {"<EVENT-PART seq=\"1/2\" id=\"0\">x</EVENT-PART>", "<EVENT type=\"msg\" x</EVENT>",
                           "<EVENT type=\"msg\">x", "<EVENT type=\"msg\">x</EVENT> tail", "EVENT>x</EVENT>", ""}) {
    EXPECT_FALSE(parse_event(text)) << text;
  }
  auto ev = parse_event("  <EVENT type=\"msg\" from=\"a\">b</EVENT>\n");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->body, "b");

  EXPECT_TRUE(event::is_event("<EVENT type=\"x\"></EVENT>"));
  // is_event is stricter than parse_event: it wants a type attribute and no white space around the
  // envelope, whereas parse_event takes both a bare <EVENT> and a padded one.
  EXPECT_FALSE(event::is_event("<EVENT></EVENT>"));
  EXPECT_FALSE(event::is_event(" <EVENT type=\"x\"></EVENT>"));
  EXPECT_FALSE(event::is_event("<EVENT type=\"x\"></EVENT>\n"));
}

TEST(Event, Attributes) {
  using A = std::vector<EventAttr>;
  EXPECT_EQ(event::parse_attrs(R"( type="msg" from="a&amp;b")"), (A{{"type", "msg"}, {"from", "a&b"}}));
  // A value without its closing quote ends the list.
  EXPECT_EQ(event::parse_attrs(R"( a="1" b="2)"), (A{{"a", "1"}}));
  EXPECT_EQ(event::parse_attrs("\ta=\"1\"\tb=\"\""), (A{{"a", "1"}, {"b", ""}}));
  // An attribute without a name is dropped and the scan goes on to the next.
  EXPECT_EQ(event::parse_attrs(R"( ="x" c="3")"), (A{{"c", "3"}}));
  // The name is the word directly before the equals sign, so stray text ahead of it is passed
  // over.
  EXPECT_EQ(event::parse_attrs(R"(junk a="1")"), (A{{"a", "1"}}));

  auto ev = parse_event(R"(<EVENT from="x" type="t1" type="t2" from="y">b</EVENT>)");
  ASSERT_TRUE(ev);
  // Repeated attributes are all kept in their order, but lookups by name answer with the first.
  EXPECT_EQ(ev->attrs, (A{{"from", "x"}, {"type", "t1"}, {"type", "t2"}, {"from", "y"}}));
  EXPECT_EQ(ev->event_type, "t1");
  EXPECT_EQ(ev->from(), "x");
  EXPECT_EQ(ev->attr("nope"), std::nullopt);

  auto bare = parse_event("<EVENT>b</EVENT>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->event_type, std::nullopt);
  EXPECT_TRUE(bare->attrs.empty());
}

TEST(EndpointKind, ParsesLabels) {
  using V = EndpointKind::Variant;
  struct Case {
    std::string label;
    V variant;
    std::string text;
  } cases[] = {
      {"ready_agent", V::ReadyAgent, ""}, {"live_agent", V::LiveAgent, ""},
      {"psyche", V::Direro, ""},          {"worker", V::Worker, ""},
      {"qiv_node", V::QivNode, ""},       {"presence_channel", V::PresenceChannel, ""},
      {"shell:bash", V::Shell, "bash"},   {"shell:", V::Shell, ""},
      {"Worker", V::Other, "Worker"},     {"gateway", V::Other, "gateway"},
      {"", V::Other, ""},
  };
  for (const auto& c : cases) {
    auto k = EndpointKind::parse(c.label);
    EXPECT_EQ(k.variant, c.variant) << c.label;
    EXPECT_EQ(k.text, c.text) << c.label;
    // Whatever the label, known or not, parsing and printing must give it back unchanged, the
    // empty one and "shell:" included.
    EXPECT_EQ(k.label(), c.label);
  }
}

TEST(EndpointKind, UserMessageRule) {
  auto gateway = std::optional(EndpointKind::parse("gateway"));
  auto live = std::optional(EndpointKind::parse("live_agent"));
  std::optional<EndpointKind> unknown;
  EXPECT_EQ(event::event_type(true, unknown), "user-msg");
  EXPECT_EQ(event::event_type(true, gateway), "user-msg");
  EXPECT_EQ(event::event_type(true, live), "msg");
  // Labels are compared by case, so "Gateway" is just another unknown kind and not the gateway.
  EXPECT_EQ(event::event_type(true, EndpointKind::parse("Gateway")), "msg");
  for (const auto& k : {unknown, gateway, live}) EXPECT_EQ(event::event_type(false, k), "msg");
  EXPECT_TRUE(event::is_gateway_endpoint(*gateway));
  // A shell that happens to be named gateway has the same text but another variant, so it does not
  // count.
  EXPECT_FALSE(event::is_gateway_endpoint(EndpointKind::shell("gateway")));
}

}  // namespace
}  // namespace qiv
