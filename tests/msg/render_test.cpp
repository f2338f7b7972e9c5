#include "msg/render.h"

#include <gtest/gtest.h>

#include "proto/event.h"

#include <string>
#include <vector>

namespace qiv::msg {
namespace {

using namespace std::string_literals;

// The bytes that become references are found wherever they sit, in a word's first or
// last byte or in the tail after the last whole word; the rest is copied as it is.
TEST(EscapeControls, EveryControlWhereverItSits) {
  EXPECT_EQ(escape_controls(std::string_view("plain text, no controls")), "plain text, no controls");
  EXPECT_EQ(escape_controls(std::string_view("\x01" "bcdefgh" "ijklmno\x7f" "q\x1b")),
            "&#1;bcdefghijklmno&#127;q&#27;");
  EXPECT_EQ(escape_controls(std::string_view("abcdefg\x00", 8)), "abcdefg&#0;");
  // A C1 control (0xc2 0x80..0x9f) is one reference; 0xc2 before anything else stays.
  EXPECT_EQ(escape_controls(std::string_view("1234567\xc2\x85z")), "1234567&#133;z");
  EXPECT_EQ(escape_controls(std::string_view("caf\xc2\xa9 \xc2")), "caf\xc2\xa9 \xc2");
  // Bytes at and above 0x80 that are not a C1 pass, as does the space.
  EXPECT_EQ(escape_controls(std::string_view("\xe2\x82\xac \xf0\x9f\x98\x80")), "\xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(EscapeControls, TextWithNothingToEscapeIsGivenBackAsItIs) {
  std::string long_text(1 << 16, 'x');
  const char* at = long_text.data();
  std::string out = escape_controls(std::move(long_text));
  EXPECT_EQ(out.size(), size_t{1} << 16);
  EXPECT_EQ(out.data(), at);  // the same buffer: nothing was copied
  std::string with_bell(100, 'y');
  with_bell[77] = '\a';
  EXPECT_EQ(escape_controls(std::move(with_bell)), std::string(77, 'y') + "&#7;" + std::string(22, 'y'));
}

// Every byte that takes a reference is found wherever it stands in a long text, in or
// across the blocks a scanner passes at once.
TEST(EscapeControls, EveryControlAtAnyOffsetOfALongTextIsReferenced) {
  auto one_by_one = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x20 || b == 0x7f) {
        out += "&#" + std::to_string(b) + ";";
      } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
        out += "&#" + std::to_string(static_cast<unsigned char>(s[i + 1])) + ";";
        ++i;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  const std::vector<std::string> suspects{"\x01", "\x1f", "\x7f", "\xc2\x85", "\xc2\xa9", "\x00"};
  for (size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 70u}) {
    for (size_t at = 0; at + 2 <= len; ++at) {
      for (const auto& c : suspects) {
        std::string text(len, 'z');
        text.replace(at, c.size(), c);
        EXPECT_EQ(escape_controls(std::string_view(text)), one_by_one(text)) << len << " " << at;
        EXPECT_EQ(escape_controls(std::string(text)), one_by_one(text)) << len << " " << at;
      }
    }
  }
  // Bytes at and above 0x80 are no controls, however a signed comparison would see them.
  const std::string high = std::string(40, '\xe2') + "\x82\xac";
  EXPECT_EQ(escape_controls(std::string_view(high)), high);
}

// A msg envelope is rendered in one pass over its body: the same text as escaping the
// body into the envelope and then writing its controls as references, for every byte
// either step changes, at any offset of a long body, next to one another and at its ends.
TEST(RenderDelivery, AMsgBodyRenderedInOnePassIsTheEnvelopeEscapedThenItsControls) {
  auto two_steps = [](std::string_view from, std::string_view body) {
    return escape_controls(event::format_msg(from, body));
  };
  const std::vector<std::string> specials{"&",    "<",        ">",        "\"",      "\n",      "\r",    "\r\n",
                                          "\n\r", "\t",       std::string(1, '\0'), "\x1b", "\x7f", "\xc2\x85",
                                          "\xc2\x9f", "\xc2\xa9", "\xc2",     "\xc2\x80&", "&amp;", "<br>"};
  for (size_t len : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u}) {
    for (size_t at = 0; at < len; ++at) {
      for (const auto& c : specials) {
        std::string body(len, 'z');
        body.replace(at, std::min(c.size(), len - at), c);
        ASSERT_EQ(render_delivery_text("north", body), two_steps("north", body)) << len << " " << at << " " << c;
      }
    }
  }
  // Every special in one body, side by side; a sender whose name needs escaping too.
  std::string all;
  for (const auto& c : specials) all += c;
  EXPECT_EQ(render_delivery_text("a&\"b\x01", all + all), two_steps("a&\"b\x01", all + all));
  const std::string text(1 << 20, 'y');
  EXPECT_EQ(render_delivery_text("n", text), two_steps("n", text));
  EXPECT_EQ(render_delivery_text("n", ""), two_steps("n", ""));
}

// The lines of a long envelope handed on a run at a time are append_delivery_lines'
// (one part id), each run at least one whole line, and a run stops once it fills.
TEST(RenderDelivery, LinesCutARunAtATimeAreTheLinesCutAtOnce) {
  for (const std::string& body : {std::string(200'000, 'x'), std::string("short"), std::string(5000, '\n')}) {
    const std::string rendered = render_delivery_text("n", body);
    std::string whole;
    append_delivery_lines(whole, rendered);
    auto runs = delivery_line_runs(rendered);
    EXPECT_GE(runs.size_hint(), whole.size());
    std::string all, run = "left over";
    size_t calls = 0;
    while (runs.append_next(run, 4096)) {
      ++calls;
      ASSERT_TRUE(run.ends_with('\n'));
      // Past `fill` by less than one line.
      ASSERT_LT(run.size(), 4096 + DELIVERY_LINE_BUDGET + 1);
      all += run;
      run.clear();
    }
    EXPECT_TRUE(runs.done());
    all.erase(0, std::string_view("left over").size());
    // The part ids come from the clock: the texts match with each line's id blanked.
    auto blank_ids = [](std::string s) {
      for (size_t at = 0; (at = s.find(" id=\"", at)) != std::string::npos; at += 5) s.replace(at + 5, 8, "________");
      return s;
    };
    EXPECT_EQ(blank_ids(all), blank_ids(whole));
    if (whole.size() <= 4096) EXPECT_EQ(calls, 1u);
    else EXPECT_GT(calls, whole.size() / (4096 + DELIVERY_LINE_BUDGET));
  }
  // A full buffer still takes one line a call: the cutter always moves on.
  const std::string rendered = render_delivery_text("n", std::string(2000, 'x'));
  auto runs = delivery_line_runs(rendered);
  std::string full(10'000, '.');
  size_t calls = 0;
  while (runs.append_next(full, 1)) ++calls;
  EXPECT_GT(calls, 1u);
  std::string once;
  append_delivery_lines(once, rendered);
  EXPECT_EQ(full.size(), 10'000 + once.size());
}

// A body rendered as it comes, cut anywhere (inside a CR LF, a C1 control, an entity's
// character, a multi-byte character, the envelope's opening), gives the text the whole
// body gives: envelopes and plain text, a body that opens as an envelope but is none.
TEST(DeliveryRenderer, ABodyRenderedAsItComesGivesTheWholeBodysText) {
  const std::vector<std::string> bodies{
      "plain text",
      "a\r\nb\rc\nd\r\r\n\n",
      "x\xc2\x85y\xc2\xa9z\xc2",
      "<b>&\"quoted\"</b>\x01\x7f\x1b",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r",
      "<EVENT type=\"msg\" from=\"x\">body\r\n\xc2\x90</EVENT>",
      "<EVENT type=\"msg\" from=\"x\">no close",
      "<EVEN",
      "",
  };
  for (const auto& body : bodies) {
    const std::string want = render_delivery_text("alice@0123abcd", body);
    for (size_t a = 0; a <= body.size(); ++a)
      for (size_t b = a; b <= body.size(); ++b) {
        DeliveryRenderer r("alice@0123abcd", body.size());
        r.advance(std::string_view(body).substr(0, a));
        r.advance(std::string_view(body).substr(0, b));
        EXPECT_EQ(r.finish("alice@0123abcd", body), want) << "body " << body << " cut at " << a << ", " << b;
      }
  }
  // A long body a chunk at a time, with its breaks and controls on the chunks' edges.
  std::string longer;
  for (int i = 0; longer.size() < 200000; ++i) longer += i % 7 == 0 ? "line\r\n" : i % 11 == 0 ? "\xc2\x85&" : "lorem ";
  DeliveryRenderer r("bob", longer.size());
  for (size_t at = 0; at < longer.size(); at += 4093) r.advance(std::string_view(longer).substr(0, at));
  EXPECT_EQ(r.finish("bob", longer), render_delivery_text("bob", longer));
  // Told of another sender or body length at the end, it renders the whole afresh.
  DeliveryRenderer other("bob", 5);
  other.advance("hello");
  EXPECT_EQ(other.finish("carol", "hello"), render_delivery_text("carol", "hello"));
}

}  // namespace
}  // namespace qiv::msg
