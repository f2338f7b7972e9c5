/*
 * Turns lightly marked-up text into styled or plain terminal text, and decides from the
 * environment and the terminal whether a stream gets colour. The renderer makes one pass from left
 * to right, trying each construct at the current position and copying the character literally when
 * none fits. Bold spans and headings are rendered by recursion on their content, and find_close
 * decides where a span may end.
 */
#include "qiv/howto/helpfmt.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/utf8.h"

namespace qiv::helpfmt {
namespace {

constexpr std::string_view kEsc = "\x1b";
// Each off code ends only its own attribute (22 the weight, 39 the foreground), so a code span
// closing inside bold leaves the bold on.
constexpr std::string_view kBoldOn = "\x1b[1m";
constexpr std::string_view kBoldOff = "\x1b[22m";
constexpr std::string_view kCodeOn = "\x1b[36m";
constexpr std::string_view kCodeOff = "\x1b[39m";

// The view points into the environment itself, so it must not be kept across a change of the
// variable.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string_view(v);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytes in the UTF-8 sequence that starts with lead byte `c` (1 for a stray byte).
size_t sequence_length(unsigned char c) {
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  // A truncated sequence can claim more bytes than remain; the caller clamps the length.
  return 4;
}

void wrap(std::string& out, std::string_view inner, bool color, std::string_view on,
          std::string_view off) {
  if (color) out += on;
  out += inner;
  if (color) out += off;
}

}  // namespace

bool color_enabled(bool is_terminal, bool no_color_set, std::optional<std::string_view> clicolor,
                   std::optional<std::string_view> clicolor_force) {
  // An empty value or "0" does not switch colour off here; it only passes the decision to the
  // rules below.
  if (clicolor_force && !clicolor_force->empty() && *clicolor_force != "0") return true;
  if (no_color_set) return false;
  if (clicolor && *clicolor == "0") return false;
  return is_terminal;
}

bool color_from_env(Stream stream) {
  int fd = stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  return color_enabled(::isatty(fd) == 1, std::getenv("NO_COLOR") != nullptr, env_text("CLICOLOR"),
                       env_text("CLICOLOR_FORCE"));
}

std::optional<size_t> find_close(std::string_view text, size_t from, std::string_view marker) {
  if (from > text.size()) return std::nullopt;
  // Only the first marker counts: when a hard break lies before it, later ones are not tried.
  // "**a\n b**" closes, while "**a\nb**" does not and keeps its asterisks.
  size_t at = text.find(marker, from);
  if (at == std::string_view::npos) return std::nullopt;
  for (size_t i = from; i < at; ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 >= at) return std::nullopt;  // a line feed ending the content is a hard break
    if (text[i + 1] != ' ' && text[i + 1] != '\t') return std::nullopt;
  }
  return at;
}

std::string render_markup(std::string_view text, bool color) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Escape sequences already in the text are copied whole and never read as markup.
    if (c == kEsc[0]) {
      out += c;
      ++i;
      if (i < text.size() && text[i] == '[') {
        size_t end = i + 1;
        while (end < text.size() && !is_letter(text[end])) ++end;
        // Includes the final letter, or takes the rest of the text when the sequence never ends.
        end = end < text.size() ? end + 1 : text.size();
        out.append(text.substr(i, end - i));
        i = end;
      }
      continue;
    }
    if (c == '#' && (out.empty() || out.back() == '\n')) {
      size_t run = 0;
      while (i + run < text.size() && text[i + run] == '#') ++run;
      size_t after = i + run;
      // Seven or more signs, or a sign without a blank as in "#tag", stay literal.
      if (run <= 6 && after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
        size_t start = after;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        wrap(out, render_markup(text.substr(start, end - start), color), color, kBoldOn, kBoldOff);
        // Leaves the line feed for the next round, so that a heading on the following line is
        // recognised.
        i = end;
        continue;
      }
    }
    if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      auto close = find_close(text, i + 2, "**");
      // An empty span such as "****" is no markup and is copied as it stands.
      if (close && *close > i + 2) {
        wrap(out, render_markup(text.substr(i + 2, *close - i - 2), color), color, kBoldOn,
             kBoldOff);
        i = *close + 2;
        continue;
      }
    }
    if (c == '`') {
      auto close = find_close(text, i + 1, "`");
      if (close && *close > i + 1) {
        // Code content is copied raw, so asterisks and brackets inside it survive.
        wrap(out, text.substr(i + 1, *close - i - 1), color, kCodeOn, kCodeOff);
        i = *close + 1;
        continue;
      }
    }
    if (c == '[') {
      auto bracket = find_close(text, i + 1, "]");
      if (bracket && *bracket + 1 < text.size() && text[*bracket + 1] == '(') {
        auto paren = find_close(text, *bracket + 2, ")");
        if (paren) {
          // Only the link text is kept, without rendering it: "[a](b)" gives "a".
          out.append(text.substr(i + 1, *bracket - i - 1));
          i = *paren + 1;
          continue;
        }
      }
    }
    size_t n = std::min(sequence_length(static_cast<unsigned char>(c)), text.size() - i);
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace qiv::helpfmt
