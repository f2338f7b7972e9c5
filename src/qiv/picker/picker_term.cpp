#include "qiv/picker/picker_term.h"

#include <clocale>

#define NCURSES_WIDECHAR 1
#include <ncursesw/ncurses.h>

#include "qiv/picker/picker_view.h"

namespace qiv::picker {
namespace {

// Colour pairs, one per canvas colour.
short pair_of(Color c) { return static_cast<short>(c); }

void init_colors() {
  if (!has_colors()) return;
  start_color();
  use_default_colors();
  const short amber = COLORS >= 256 ? 214 : COLOR_YELLOW;  // (255, 175, 0): the nearest of the 256
  const short dark_grey = COLORS >= 16 ? 8 : COLOR_BLACK;
  init_pair(pair_of(Color::DarkGrey), dark_grey, -1);
  init_pair(pair_of(Color::Green), COLOR_GREEN, -1);
  init_pair(pair_of(Color::Amber), amber, -1);
  init_pair(pair_of(Color::Blue), COLOR_BLUE, -1);
  init_pair(pair_of(Color::Cyan), COLOR_CYAN, -1);
  init_pair(pair_of(Color::Red), COLOR_RED, -1);
  init_pair(pair_of(Color::Yellow), COLOR_YELLOW, -1);
}

void paint(const Canvas& c) {
  erase();
  for (uint16_t y = 0; y < c.height(); ++y)
    for (uint16_t x = 0; x < c.width(); ++x) {
      const Cell& cell = c.at(x, y);
      if (cell.symbol.empty()) continue;  // the right half of a wide character
      attr_t a = A_NORMAL;
      if (cell.style.bold) a |= A_BOLD;
      if (cell.style.dim) a |= A_DIM;
      if (cell.style.fg && *cell.style.fg != Color::Default && has_colors()) a |= COLOR_PAIR(pair_of(*cell.style.fg));
      attrset(a);
      mvaddstr(y, x, cell.symbol.c_str());
    }
  attrset(A_NORMAL);
  refresh();
}

std::optional<Key> key_of(int rc, wint_t ch) {
  using C = Key::Code;
  if (rc == KEY_CODE_YES) {
    switch (ch) {
      case KEY_UP: return Key{C::Up};
      case KEY_DOWN: return Key{C::Down};
      case KEY_LEFT: return Key{C::Left};
      case KEY_RIGHT: return Key{C::Right};
      case KEY_HOME:
      case KEY_FIND:  // "1~", as vt220-like descriptions name it
        return Key{C::Home};
      case KEY_END:
      case KEY_SELECT:  // "4~"
        return Key{C::End};
      case KEY_ENTER: return Key{C::Enter};
      case KEY_BACKSPACE: return Key{C::Backspace};
      default: return std::nullopt;
    }
  }
  if (rc != OK) return std::nullopt;
  switch (ch) {
    case '\n':
    case '\r': return Key{C::Enter};
    case 27: return Key{C::Esc};
    case 127:
    case 8: return Key{C::Backspace};
    case 3: return Key{C::Interrupt};
    default: return Key::of(static_cast<char32_t>(ch));
  }
}

// Puts bytes back to be read again, in their order (the input queue takes them at its
// front).
void unread(std::string_view bytes) {
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) ungetch(static_cast<unsigned char>(*it));
}

// What follows an Esc the terminal description did not decode: a key sequence in one of
// the common forms, whichever terminal TERM names, or else, after a quiet gap, the Esc
// key itself. Bytes that turn out not to belong to a sequence are read again as keys.
std::optional<Key> after_escape() {
  const Key esc{Key::Code::Esc};
  std::string seq;
  std::optional<Key> out = esc;
  timeout(kEscapeQuietMs);
  for (;;) {
    wint_t ch = 0;
    const int rc = get_wch(&ch);
    if (rc == ERR) {  // quiet: a lone Esc, or one followed by bytes that end nothing
      unread(seq);
      break;
    }
    if (rc == KEY_CODE_YES || ch > 0x7F) {
      if (rc == KEY_CODE_YES) ungetch(static_cast<int>(ch));
      else unget_wch(static_cast<wchar_t>(ch));
      unread(seq);
      break;
    }
    seq.push_back(static_cast<char>(ch));
    const EscapeScan scan = scan_escape(seq);
    if (scan.state == EscapeScan::State::Lone) {
      unread(seq);
      break;
    }
    if (scan.state == EscapeScan::State::Done) {
      out = scan.key;
      break;
    }
  }
  timeout(-1);
  return out;
}

}  // namespace

std::optional<PickerOutcome> run_terminal(PickerModel model, const ShortcutWriter& write_shortcut) {
  std::setlocale(LC_ALL, "");
  // newterm, unlike initscr, reports a terminal it cannot drive instead of exiting.
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) return std::nullopt;
  // Nor can one whose description has no way to place the cursor ("dumb"): every screen
  // would run together on one line.
  if (const char* cup = tigetstr("cup"); !cup || cup == reinterpret_cast<char*>(-1)) {
    endwin();
    delscreen(screen);
    return std::nullopt;
  }
  raw();
  noecho();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  init_colors();
  std::optional<PickerOutcome> out;
  while (!out) {
    int h = LINES, w = COLS;
    Canvas canvas(static_cast<uint16_t>(std::max(w, 0)), static_cast<uint16_t>(std::max(h, 0)));
    view::draw(model, canvas);
    paint(canvas);
    wint_t ch = 0;
    int rc = get_wch(&ch);
    if (rc == ERR) {
      out = outcome::Cancelled{};  // the terminal went away
      break;
    }
    if (rc == KEY_CODE_YES && ch == KEY_RESIZE) continue;
    auto key = rc == OK && ch == 27 ? after_escape() : key_of(rc, ch);
    if (!key) continue;
    model.notice.reset();
    out = apply_key(model, *key);
    if (const auto* s = out ? std::get_if<outcome::Shortcut>(&*out) : nullptr; s && write_shortcut) {
      model.notice = write_shortcut(*s);
      if (model.step != PickerStep::Confirm) model.enter_confirm();
      out.reset();
    }
  }
  endwin();
  delscreen(screen);
  return out;
}

std::vector<std::string> outcome_argv(const PickerOutcome& o) {
  if (const auto* r = std::get_if<outcome::Run>(&o)) {
    std::vector<std::string> a{"endpoint", "run", "--adapter", r->adapter, "--id", r->id};
    if (r->resume) a.insert(a.end(), {"--resume", *r->resume});
    else a.push_back("--create");
    if (r->mode == RunMode::Start) a.push_back("--start");
    if (r->mode == RunMode::View) a.push_back("--view");
    return a;
  }
  if (const auto* at = std::get_if<outcome::Attach>(&o)) {
    std::vector<std::string> a{"rc", at->id};
    if (at->intent == AttachIntent::Viewer) a.push_back("--view");
    if (at->intent == AttachIntent::Take) a.push_back("--take");
    return a;
  }
  return {};
}

}  // namespace qiv::picker
