/*
 * Turns projected digest turns into plain text, one line per piece. Free text goes through the
 * white space collapse first, so line breaks inside an input, an agent's text or an entry cannot
 * upset the line layout; tool names, arguments and marker labels are written as they come.
 */
#include "daemon/session/digest_render.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qiv::digesthub {

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = utf8::next(text, i);
    if (utf8::is_whitespace(cp)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing white space vanish: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    // Decoding moved i past the character, so this copies its original bytes, however many there
    // are.
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string render_digest(std::span<const projection::DigestTurn> turns) {
  using projection::DigestItem;
  std::string out;
  for (const auto& turn : turns) {
    if (turn.input) out += fmt::format("» {}\n", collapse_whitespace(*turn.input));
    for (const DigestItem& item : turn.items) {
      if (const auto* a = std::get_if<DigestItem::Agent>(&item.value)) {
        if (std::string t = collapse_whitespace(a->text); !t.empty()) out += fmt::format("  {}\n", t);
      } else if (const auto* t = std::get_if<DigestItem::Tools>(&item.value)) {
        std::string used;
        for (const auto& call : t->calls) {
          if (!used.empty()) used += ", ";
          used += call.arg.empty() ? call.name : fmt::format("{}({})", call.name, call.arg);
        }
        out += fmt::format("  used: {}\n", used);
      } else if (const auto* m = std::get_if<DigestItem::Marker>(&item.value)) {
        out += fmt::format("── /{} ──\n", m->label);
      } else if (const auto* e = std::get_if<DigestItem::Entry>(&item.value)) {
        out += fmt::format("  + [{}] {}\n", e->label, collapse_whitespace(e->text));
      }
    }
  }
  return out;
}

std::string render_transcript_digest(std::span<const projection::DigestTurn> view) { return render_digest(view); }

}  // namespace qiv::digesthub
