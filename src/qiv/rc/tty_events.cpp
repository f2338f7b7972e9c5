#include "qiv/rc/tty_events.h"

#include <algorithm>

#include "platform/utf8.h"

namespace qiv::tty {

namespace {

constexpr char ESC = 0x1b;
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A control sequence or string longer than this is not waited for any more.
constexpr size_t kSeqMax = 64;
constexpr size_t kStringMax = 4096;

// One step of decoding: how many bytes it took (0: the bytes end too soon), the event it
// gave, if any, and whether a bracketed paste begins after it.
struct Step {
  size_t n = 0;
  std::optional<Event> ev;
  bool paste_start = false;
};

Step more() { return {}; }
Step took(size_t n, std::optional<Event> ev = std::nullopt) { return {n, std::move(ev), false}; }
Step key(size_t n, Key k, uint8_t mods = 0, KeyKind kind = KeyKind::Press) {
  return took(n, Event{KeyEvent{k, mods, kind}});
}
Step reply(std::string_view bytes) { return took(bytes.size(), Event{ReplyEvent{std::string(bytes)}}); }

// xterm's modifier parameter: 1 plus the sum of the modifier bits.
uint8_t mods_of(uint32_t param) {
  if (param <= 1) return 0;
  return static_cast<uint8_t>((param - 1) & 0xff);
}

// One byte below 0x80 that is not ESC.
KeyEvent ascii_key(unsigned char c) {
  switch (c) {
    case 0x00: return {Key::of(U' '), kControl};
    case 0x09: return {Key::named(KeyCode::Tab)};
    case 0x0d: return {Key::named(KeyCode::Enter)};
    case 0x1c: return {Key::of(U'\\'), kControl};
    case 0x1d: return {Key::of(U']'), kControl};
    case 0x1e: return {Key::of(U'^'), kControl};
    case 0x1f: return {Key::of(U'_'), kControl};
    case 0x7f: return {Key::named(KeyCode::Backspace)};
    default: break;
  }
  if (c < 0x20) return {Key::of(char32_t('a' + c - 1)), kControl};
  if (c >= 'A' && c <= 'Z') return {Key::of(char32_t(c)), kShift};
  return {Key::of(char32_t(c))};
}

// A key or character that does not start with ESC.
Step plain(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return took(1, Event{ascii_key(c)});
  size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0) return reply(s.substr(0, 1));
  for (size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return more();
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xbf) return reply(s.substr(0, 1));
  }
  if (!utf8::valid(s.substr(0, len))) return reply(s.substr(0, 1));
  size_t at = 0;
  return key(len, Key::of(utf8::next(s.substr(0, len), at)));
}

std::vector<uint32_t> numbers(std::string_view params) {
  std::vector<uint32_t> out;
  uint32_t v = 0;
  bool in_sub = false;  // past a ':' within a parameter: sub-parameters are not read
  for (char c : params) {
    if (c == ';') {
      out.push_back(v);
      v = 0;
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9' && !in_sub) {
      v = std::min<uint32_t>(v * 10 + uint32_t(c - '0'), 1'000'000);
    }
  }
  out.push_back(v);
  return out;
}

// The sub-parameter after the first ':' of parameter `index`, when there is one.
std::optional<uint32_t> sub_param(std::string_view params, size_t index) {
  size_t at = 0;
  for (size_t i = 0; i < index; ++i) {
    at = params.find(';', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  auto end = params.find(';', at);
  auto field = params.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  uint32_t v = 0;
  bool digits = false;
  for (char c : field.substr(colon + 1)) {
    if (c < '0' || c > '9') break;
    v = std::min<uint32_t>(v * 10 + uint32_t(c - '0'), 1'000'000);
    digits = true;
  }
  return digits ? std::optional<uint32_t>(v) : std::nullopt;
}

uint16_t cell(uint32_t one_based) { return static_cast<uint16_t>(one_based == 0 ? 0 : std::min<uint32_t>(one_based - 1, 65535)); }

// A mouse report's button code (without the 32 of the X10 form) as an event.
std::optional<Event> mouse(uint32_t b, uint16_t column, uint16_t row, bool press) {
  MouseEvent m;
  m.column = column;
  m.row = row;
  if (b & 4) m.mods |= kShift;
  if (b & 8) m.mods |= kAlt;
  if (b & 16) m.mods |= kControl;
  if (b & 128) return std::nullopt;  // the extra buttons 8 to 11
  const uint32_t low = b & 3;
  if (b & 64) {
    static constexpr MouseKind wheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                          MouseKind::ScrollRight};
    m.kind = wheel[low];
    return Event{m};
  }
  static constexpr MouseButton buttons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                            MouseButton::None};
  m.button = buttons[low];
  if (b & 32) m.kind = low == 3 ? MouseKind::Moved : MouseKind::Drag;
  else m.kind = press && low != 3 ? MouseKind::Down : MouseKind::Up;
  return Event{m};
}

// The key of a "CSI number ~" sequence.
std::optional<Key> tilde_key(uint32_t n) {
  switch (n) {
    case 1: case 7: return Key::named(KeyCode::Home);
    case 2: return Key::named(KeyCode::Insert);
    case 3: return Key::named(KeyCode::Delete);
    case 4: case 8: return Key::named(KeyCode::End);
    case 5: return Key::named(KeyCode::PageUp);
    case 6: return Key::named(KeyCode::PageDown);
    default: break;
  }
  if (n >= 11 && n <= 15) return Key::fn(uint8_t(n - 10));  // F1..F5
  if (n >= 17 && n <= 21) return Key::fn(uint8_t(n - 11));  // F6..F10
  if (n >= 23 && n <= 26) return Key::fn(uint8_t(n - 12));  // F11..F14
  if (n == 28 || n == 29) return Key::fn(uint8_t(n - 13));  // F15, F16
  if (n >= 31 && n <= 34) return Key::fn(uint8_t(n - 14));  // F17..F20
  return std::nullopt;
}

// The key of a sequence ending in a letter: arrows, Home, End, F1 to F4, BackTab.
std::optional<Key> letter_key(char f) {
  switch (f) {
    case 'A': return Key::named(KeyCode::Up);
    case 'B': return Key::named(KeyCode::Down);
    case 'C': return Key::named(KeyCode::Right);
    case 'D': return Key::named(KeyCode::Left);
    case 'H': return Key::named(KeyCode::Home);
    case 'F': return Key::named(KeyCode::End);
    case 'E': return Key::named(KeyCode::KeypadBegin);
    case 'Z': return Key::named(KeyCode::BackTab);
    case 'P': return Key::fn(1);
    case 'Q': return Key::fn(2);
    case 'R': return Key::fn(3);
    case 'S': return Key::fn(4);
    default: return std::nullopt;
  }
}

// A character number of the extended keyboard reports as a key.
Key code_key(uint32_t code) {
  switch (code) {
    case 9: return Key::named(KeyCode::Tab);
    case 13: return Key::named(KeyCode::Enter);
    case 27: return Key::named(KeyCode::Esc);
    case 127: case 8: return Key::named(KeyCode::Backspace);
    default: return Key::of(code > 0x10ffff ? U'\uFFFD' : char32_t(code));
  }
}

// ESC [ ...
Step csi(std::string_view s) {
  if (s.size() < 3) return more();
  if (s[2] == 'M') {  // the X10 mouse report: three bytes, each 32 plus its value
    if (s.size() < 6) return more();
    auto v = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[i])) - 32; };
    const uint32_t b = v(3);
    return took(6, mouse(b, cell(v(4)), cell(v(5)), (b & 3) != 3));
  }
  if (s[2] == '[') {  // the Linux console's F1 to F5
    if (s.size() < 4) return more();
    if (s[3] >= 'A' && s[3] <= 'E') return key(4, Key::fn(uint8_t(s[3] - 'A' + 1)));
    return reply(s.substr(0, 4));
  }
  size_t i = 2;
  bool intermediates = false;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x30 && c <= 0x3f) {
      if (intermediates) return reply(s.substr(0, i + 1));
      continue;
    }
    if (c >= 0x20 && c <= 0x2f) {
      intermediates = true;
      continue;
    }
    break;
  }
  if (i >= s.size()) return s.size() >= kSeqMax ? reply(s) : more();
  const auto fc = static_cast<unsigned char>(s[i]);
  if (fc < 0x40 || fc > 0x7e) return reply(s.substr(0, i));  // broken off by another byte
  const char f = char(fc);
  const size_t n = i + 1;
  const std::string_view params = s.substr(2, i - 2);
  const std::string_view whole = s.substr(0, n);
  if (intermediates) return reply(whole);
  if (!params.empty() && params[0] == '<') {
    if (f != 'M' && f != 'm') return reply(whole);
    auto nums = numbers(params.substr(1));
    if (nums.size() != 3) return reply(whole);
    return took(n, mouse(nums[0], cell(nums[1]), cell(nums[2]), f == 'M'));
  }
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return reply(whole);  // private: "?", ">", "="
  auto nums = numbers(params);
  const uint8_t mods = nums.size() >= 2 ? mods_of(nums[1]) : 0;
  if (f == '~') {
    if (nums[0] == 200) {
      Step st = took(n);
      st.paste_start = true;
      return st;
    }
    if (nums[0] == 201) return took(n);  // a stray end of paste
    if (nums[0] == 27 && nums.size() == 3) return key(n, code_key(nums[2]), mods);  // xterm's modifyOtherKeys
    if (auto k = tilde_key(nums[0])) return key(n, *k, mods);
    return reply(whole);
  }
  if (f == 'u') {
    KeyKind kind = KeyKind::Press;
    if (auto ev = sub_param(params, 1)) kind = *ev == 2 ? KeyKind::Repeat : *ev == 3 ? KeyKind::Release : KeyKind::Press;
    return key(n, code_key(nums[0]), mods, kind);
  }
  if ((f == 'I' || f == 'O') && params.empty()) return took(n, Event{FocusEvent{f == 'I'}});
  // "CSI row ; col R" answers a cursor query; passing it on keeps F3 with modifiers
  // ("CSI 1 ; m R") exactly as typed too.
  if (f == 'R') return reply(whole);
  if (auto k = letter_key(f); k && (nums.size() == 1 ? nums[0] <= 1 : nums[0] == 1 && nums.size() == 2))
    return key(n, *k, mods);
  return reply(whole);
}

// ESC O ...: the application-mode cursor keys, F1 to F4 and the keypad.
Step ss3(std::string_view s) {
  size_t i = 2;
  uint32_t m = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 6) m = m * 10 + uint32_t(s[i++] - '0');
  if (i >= s.size()) return more();
  const char f = s[i];
  const size_t n = i + 1;
  const uint8_t mods = mods_of(m);
  if (f == 'M') return key(n, Key::named(KeyCode::Enter), mods);
  if (auto k = letter_key(f); k && f != 'Z') return key(n, *k, mods);
  static constexpr std::string_view pad_in = "jklmnopqrstuvwxyX";
  static constexpr std::string_view pad_out = "*+,-./0123456789=";
  if (auto at = pad_in.find(f); at != std::string_view::npos) return key(n, Key::of(char32_t(pad_out[at])), mods);
  return reply(s.substr(0, n));
}

// ESC ] ... and ESC P ...: strings ended by BEL or ESC \ (answers to queries).
Step string_seq(std::string_view s, bool bel_ends) {
  for (size_t i = 2; i < s.size(); ++i) {
    if (bel_ends && s[i] == '\a') return reply(s.substr(0, i + 1));
    if (s[i] == ESC) {
      if (i + 1 >= s.size()) return more();
      if (s[i + 1] == '\\') return reply(s.substr(0, i + 2));
    }
  }
  return s.size() >= kStringMax ? reply(s) : more();
}

Step parse(std::string_view s) {
  if (s[0] != ESC) return plain(s);
  if (s.size() < 2) return more();
  switch (s[1]) {
    case '[': return csi(s);
    case 'O': return ss3(s);
    case ']': return string_seq(s, true);
    case 'P': return string_seq(s, false);
    case ESC: return key(1, Key::named(KeyCode::Esc));
    default: break;
  }
  Step inner = plain(s.substr(1));
  if (inner.n == 0) return more();
  if (inner.ev)
    if (auto* k = std::get_if<KeyEvent>(&*inner.ev)) {
      k->mods |= kAlt;
      return took(inner.n + 1, std::move(inner.ev));
    }
  return reply(s.substr(0, inner.n + 1));
}

// Held bytes that no more will complete, as typed: ESC alone is the Esc key and ESC x is
// Alt+x; any other unfinished sequence gives its ESC as the Esc key, the rest is read on.
Step as_typed(std::string_view s) {
  if (s[0] != ESC) return reply(s.substr(0, 1));  // an unfinished UTF-8 sequence
  if (s.size() >= 2 && s[1] != ESC) {
    Step inner = plain(s.substr(1));
    if (inner.n != 0 && inner.ev)
      if (auto* k = std::get_if<KeyEvent>(&*inner.ev); k && inner.n + 1 == s.size()) {
        k->mods |= kAlt;
        return took(inner.n + 1, std::move(inner.ev));
      }
  }
  return key(1, Key::named(KeyCode::Esc));
}

}  // namespace

void Decoder::decode(bool final, std::vector<Event>& out) {
  size_t at = 0;
  while (at < held_.size()) {
    std::string_view rest = std::string_view(held_).substr(at);
    if (in_paste_) {
      auto end = rest.find(kPasteEnd);
      if (end != std::string_view::npos) {
        paste_.append(rest.substr(0, end));
        out.push_back(PasteEvent{std::move(paste_)});
        paste_.clear();
        in_paste_ = false;
        at += end + kPasteEnd.size();
        continue;
      }
      // Keep what could be the start of the end marker.
      size_t keep = 0;
      for (size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k)
        if (kPasteEnd.starts_with(rest.substr(rest.size() - k))) {
          keep = k;
          break;
        }
      paste_.append(rest.substr(0, rest.size() - keep));
      at = held_.size() - keep;
      if (paste_.size() >= kPasteMax) {
        out.push_back(PasteEvent{std::move(paste_)});
        paste_.clear();
      }
      break;
    }
    Step st = parse(rest);
    if (st.n == 0) {
      if (!final) break;
      st = as_typed(rest);
    }
    at += st.n;
    if (st.ev) out.push_back(std::move(*st.ev));
    if (st.paste_start) in_paste_ = true;
  }
  held_.erase(0, at);
}

std::vector<Event> Decoder::feed(std::string_view bytes) {
  held_.append(bytes);
  std::vector<Event> out;
  decode(false, out);
  return out;
}

std::vector<Event> Decoder::flush() {
  std::vector<Event> out;
  if (!in_paste_) decode(true, out);
  return out;
}

}  // namespace qiv::tty
