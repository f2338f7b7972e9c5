// What a person does at a terminal in raw mode, read back as events: keys with their
// modifiers, mouse reports, pastes and focus changes. The terminal sends bytes (xterm's
// conventions, which tmux, screen, the Linux console and the common emulators follow);
// the decoder turns them into events one read at a time and keeps an unfinished sequence
// for the next read.
//
// A lone ESC is ambiguous: the Esc key, or the start of a sequence whose rest is still
// on its way. The decoder holds it; the reader calls flush() when nothing more came
// within a short wait, and held bytes are then taken as typed (ESC as the Esc key, ESC x
// as Alt+x).
//
// Sequences that are no key — the terminal's answers to a program's queries (cursor
// position, device attributes, colours, capabilities) — come out as Reply events with
// their bytes unchanged, so a program that asked gets its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qiv::tty {

enum class KeyCode : uint8_t {
  Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown, Tab, BackTab, Delete, Insert,
  F,     // a function key; its number in Key::f
  Char,  // a character; in Key::ch
  Null, Esc, CapsLock, ScrollLock, NumLock, PrintScreen, Pause, Menu, KeypadBegin, Media, Modifier,
};

struct Key {
  KeyCode code = KeyCode::Null;
  uint8_t f = 0;      // for F
  char32_t ch = 0;    // for Char

  static Key of(char32_t c) { return {KeyCode::Char, 0, c}; }
  static Key fn(uint8_t n) { return {KeyCode::F, n, 0}; }
  static Key named(KeyCode c) { return {c, 0, 0}; }
  bool operator==(const Key&) const = default;
};

// Modifier bits; only Shift, Alt and Control change what a key sends.
enum Mod : uint8_t { kShift = 1, kAlt = 2, kControl = 4, kSuper = 8, kHyper = 16, kMeta = 32 };

enum class KeyKind : uint8_t { Press, Repeat, Release };

struct KeyEvent {
  Key key;
  uint8_t mods = 0;
  KeyKind kind = KeyKind::Press;
  bool operator==(const KeyEvent&) const = default;
};

enum class MouseKind : uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };
enum class MouseButton : uint8_t { Left, Right, Middle, None };

struct MouseEvent {
  MouseKind kind = MouseKind::Moved;
  MouseButton button = MouseButton::None;  // for Down, Up and Drag
  uint16_t column = 0;                     // 0-based
  uint16_t row = 0;                        // 0-based
  uint8_t mods = 0;
  bool operator==(const MouseEvent&) const = default;
};

// Text the terminal pasted in bracketed-paste framing (markers taken off).
struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
  bool gained = false;
  bool operator==(const FocusEvent&) const = default;
};

// A sequence that is no key, passed on as it came.
struct ReplyEvent {
  std::string bytes;
  bool operator==(const ReplyEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent, ReplyEvent>;

// A paste is handed over whole once its end marker arrives, or in pieces of this size
// when it is longer (a terminal that never ends one cannot grow the decoder unbounded).
inline constexpr size_t kPasteMax = 1u << 20;

class Decoder {
 public:
  // Decodes what can be decoded; an unfinished sequence at the end waits for more bytes.
  std::vector<Event> feed(std::string_view bytes);
  // Nothing more came: the held bytes as typed. A paste in progress is not cut short.
  std::vector<Event> flush();
  // Bytes are held that a short wait might complete.
  bool pending() const { return !held_.empty() && !in_paste_; }

 private:
  void decode(bool final, std::vector<Event>& out);
  std::string held_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace qiv::tty
