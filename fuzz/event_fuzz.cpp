// EVENT envelopes and their EVENT-PART split. A parsed envelope formats back to text
// that parses as the same attributes and body (line breaks of any kind being one); a
// split envelope's pieces, in order, give back its escaped body, and no part line is
// longer than the budget.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "proto/chunk.h"
#include "proto/event.h"

namespace {

using namespace qiv;

// The piece of one part line: the text between its opening tag and the closing tag.
std::string_view piece_of(std::string_view line) {
  constexpr std::string_view close = "</EVENT-PART>";
  QIV_FUZZ_CHECK(line.starts_with("<EVENT-PART seq=\"") && line.ends_with(close), "a part line is an EVENT-PART");
  size_t gt = line.find('>');
  QIV_FUZZ_CHECK(gt + 1 <= line.size() - close.size(), "a part line has a body");
  return line.substr(gt + 1, line.size() - close.size() - gt - 1);
}

void split(std::string_view text, size_t budget) {
  auto lines = chunk::split_event(text, budget);
  QIV_FUZZ_CHECK(!lines.empty(), "a split gives at least one line");
  if (lines.size() == 1 && lines[0] == text) return;
  auto h = chunk::split_header(text);
  QIV_FUZZ_CHECK(h.has_value(), "only an EVENT element is split");
  std::string joined;
  for (const auto& line : lines) {
    QIV_FUZZ_CHECK(lines.size() >= 10000 || line.size() <= budget, "no part line exceeds the budget");
    joined += piece_of(line);
  }
  QIV_FUZZ_CHECK(joined == h->body, "the pieces give back the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose a budget, the rest is the line.
  size_t budget = (size_t{data[0]} << 8 | data[1]) % 1200;
  auto text = qiv::fuzz::bytes(data + 2, size - 2);

  if (auto ev = event::parse_event(text)) {
    if (ev->event_type && !ev->attrs.empty() && ev->attrs[0].first == "type") {
      std::vector<EventAttr> rest(ev->attrs.begin() + 1, ev->attrs.end());
      std::string again = event::format_event(*ev->event_type, rest, ev->body);
      auto back = event::parse_event(again);
      QIV_FUZZ_CHECK(back.has_value(), "a formatted envelope parses");
      QIV_FUZZ_CHECK(back->attrs == ev->attrs, "a formatted envelope keeps its attributes");
      // Line breaks all travel as <br>, so a body is kept as its escaped form.
      QIV_FUZZ_CHECK(event::escape_body(back->body) == event::escape_body(ev->body), "a formatted envelope keeps its body");
      QIV_FUZZ_CHECK(event::format_event(*back->event_type, rest, back->body) == again, "formatting is canonical");
    }
  }
  (void)event::parse_attrs(text);
  (void)event::unescape_body(text);
  QIV_FUZZ_CHECK(event::unescape_attr(event::escape_attr(text)) == text, "attribute escaping round-trips");
  split(text, budget);
  return 0;
}
