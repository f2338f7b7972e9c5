/*
 * Turns local terminal input into the bytes a session receives, and picks out the keys that end
 * the attachment. KeyReader takes raw chunks: on a terminal they are decoded into events and each
 * event becomes bytes or a detach; off a terminal a controller's bytes pass through a plain prefix
 * scan. In the other direction MouseMode scans the session's output for the modes its program
 * switches on, and the event translation reads those flags to choose the encoding of arrows, wheel
 * and pastes. Two things outlive a single call: the armed flag, set by a Ctrl+B still waiting for
 * its second key, and the carry, a mode sequence cut at a chunk's end. Chunks must therefore
 * arrive in stream order.
 */
#include "qiv/rc/rc_input.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/io.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace qiv::rc {

namespace {

constexpr char ESC = 0x1b;
constexpr char PREFIX = 0x02;  // Ctrl+B
// Longest unfinished mode sequence kept between two output chunks; a longer one is dropped, which
// bounds what a stream that never ends its sequence can make the carry hold.
constexpr size_t kCarryMax = 32;
// The most of the clipboard one paste sends.
constexpr size_t kClipboardMax = 4u << 20;

void log_keys(std::string_view bytes) {
  if (std::getenv("QIV_RC_DEBUG_KEYS") == nullptr) return;
  std::string line = debug_keys_line(bytes);
  (void)fd_write_all(STDERR_FILENO, line.data(), line.size());
}

// Runs one clipboard tool; its output, or nothing when it fails.
std::optional<std::string> run_clipboard_tool(const std::vector<std::string>& argv) {
  // Standard input is null so that a tool cannot take the user's keys, and the run is limited to
  // two seconds because the caller waits for it. A timeout or a failing exit status discards
  // whatever was printed.
  process::Command cmd;
  cmd.argv = argv;
  cmd.in = process::Stdio::null();
  auto out = process::run(std::move(cmd), std::nullopt, std::chrono::seconds(2));
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  if (out->out.size() > kClipboardMax) out->out.resize(kClipboardMax);
  return std::move(out->out);
}

}  // namespace

// Prefix scan over undecoded bytes. `armed` belongs to the caller and survives the call, so a
// prefix ending one chunk still pairs with the next: "a" 02 forwards "a" and arms, then "d"
// detaches. 02 02 forwards a single 02, and 02 "x" forwards both bytes. Bytes behind the detach
// key are dropped, those before it are still in `forward`.
DetachScan detach_scan(bool& armed, std::string_view bytes) {
  DetachScan out;
  for (char c : bytes) {
    if (!armed) {
      if (c == PREFIX) armed = true;
      else out.forward += c;
      continue;
    }
    armed = false;
    if (c == PREFIX) {
      out.forward += PREFIX;
    } else if (c == 'd') {
      out.detach = true;
      return out;
    } else {
      out.forward += PREFIX;
      out.forward += c;
    }
  }
  return out;
}

// The three mouse tracking modes share one flag, so the latest set or reset of any of them decides
// it. The release stores pair with the acquire loads in event_action. Other modes are ignored.
void MouseMode::apply(uint16_t mode, bool set) {
  if (mode == 1000 || mode == 1002 || mode == 1003) enabled.store(set, std::memory_order_release);
  if (mode == 1006) sgr.store(set, std::memory_order_release);
  if (mode == 2004) paste.store(set, std::memory_order_release);
  if (mode == 1) app_cursor.store(set, std::memory_order_release);
}

// Expects `b` to start at an ESC, which it does not check. ESC "[?1000;1006h" gives modes 1000 and
// 1006, set true and consumed 13. Incomplete means that more bytes could still make it a mode
// sequence, so the caller has to keep them.
DecSet parse_decset(std::string_view b) {
  DecSet out;
  if (b.size() < 3) {
    out.kind = (b.size() == 1 || (b.size() == 2 && b[1] == '[')) ? DecSet::Kind::Incomplete : DecSet::Kind::NotMode;
    return out;
  }
  if (b[1] != '[' || b[2] != '?') return out;
  uint32_t value = 0;
  bool digits = false;
  // Clamped, not truncated: 66536 cut to 16 bits would read as mode 1000, while 65535 matches no
  // mode that apply knows.
  auto push = [&] { out.modes.push_back(static_cast<uint16_t>(std::min<uint32_t>(value, 65535))); };
  for (size_t i = 3; i < b.size(); ++i) {
    char c = b[i];
    if (c >= '0' && c <= '9') {
      // Widened to 64 bits so that a long run of digits saturates instead of wrapping round to a
      // small, valid mode number.
      uint64_t v = uint64_t(value) * 10 + uint64_t(c - '0');
      value = v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
      digits = true;
    } else if (c == ';') {
      // An empty parameter before a semicolon counts as 0, which apply ignores; an empty one
      // before the final letter is not recorded at all.
      push();
      value = 0;
      digits = false;
    } else if (c == 'h' || c == 'l') {
      if (digits) push();
      out.kind = DecSet::Kind::Parsed;
      out.consumed = i + 1;
      out.set = c == 'h';
      return out;
    } else {
      out.modes.clear();
      return out;
    }
  }
  out.modes.clear();
  out.kind = DecSet::Kind::Incomplete;
  return out;
}

// Applies the mode sequences that start in [i, stop) and returns where scanning ended: the size of
// `s`, the first ESC at or past `stop`, or, with `unfinished` set, the start of a sequence that
// runs off the end. A sequence starting before `stop` may be completed by bytes behind it.
size_t MouseMode::scan_from(std::string_view s, size_t i, size_t stop, bool& unfinished) {
  // Up to the end, only an escape that begins "[?" sets a mode, or one too near the end
  // to tell: found by the question mark, rare in output where escapes are many (a
  // coloured line has several, and stopping at each cost a terminal half its time).
  const auto next = [&](size_t from) {
    // With look-ahead behind `stop` any ESC counts, so the index returned never passes one that
    // the caller's next scan must begin at.
    if (stop < s.size()) return s.find(ESC, from);
    // Starting two past `from` keeps s[q - 2] in range and out of bytes already consumed.
    for (size_t q = from + 2; (q = s.find('?', q)) != std::string_view::npos; ++q)
      if (s[q - 2] == ESC && s[q - 1] == '[') return q - 2;
    const size_t n = s.size();
    if (n > from && s[n - 1] == ESC) return n - 1;
    if (n > from + 1 && s[n - 2] == ESC && s[n - 1] == '[') return n - 2;
    return std::string_view::npos;
  };
  for (;;) {
    const size_t esc = next(i);
    if (esc == std::string_view::npos) return s.size();
    if (esc >= stop) return esc;
    auto d = parse_decset(s.substr(esc));
    if (d.kind == DecSet::Kind::Incomplete) {
      unfinished = true;
      return esc;
    }
    if (d.kind == DecSet::Kind::Parsed) {
      for (uint16_t m : d.modes) apply(m, d.set);
      i = esc + d.consumed;
    } else {
      // Steps over the ESC alone, not over what parse_decset read, so a sequence broken off by a
      // new ESC does not hide the one that follows.
      i = esc + 1;
    }
  }
}

// Call it with each output chunk in order and the same `carry`. If one chunk ends in ESC "[?10"
// and the next starts with "06h", the joined text sets mode 1006; `cut` is 5, scan_from returns 8,
// and the chunk's own scan goes on from 3.
void MouseMode::scan(std::string& carry, std::string_view chunk) {
  auto keep = [&](std::string_view s, size_t at) {
    if (s.size() - at <= kCarryMax) carry.assign(s.substr(at));
  };
  size_t from = 0;  // where the chunk's own bytes are scanned from
  if (!carry.empty()) {
    // The sequence cut at the last chunk's end, completed from this chunk's start: a
    // look-ahead decides it, and only one longer than that needs the chunk joined.
    std::string joined = std::move(carry);
    // A moved-from string has an unspecified value, and `carry` must be empty unless keep fills it
    // again.
    carry.clear();
    const size_t cut = joined.size();
    const bool whole = chunk.size() <= 2 * kCarryMax;
    joined.append(whole ? chunk : chunk.substr(0, 2 * kCarryMax));
    bool unfinished = false;
    size_t at = scan_from(joined, 0, cut, unfinished);
    // The look-ahead ended before the sequence did. The whole chunk is joined and scanned in one
    // go, so nothing is left for the scan below.
    if (unfinished && !whole) {
      joined.resize(cut);
      joined.append(chunk);
      unfinished = false;
      at = scan_from(joined, 0, joined.size(), unfinished);
      if (unfinished) keep(joined, at);
      return;
    }
    // The open sequence began in the carried bytes and runs through the entire chunk, so there is
    // nothing further to scan.
    if (unfinished) return keep(joined, at);
    // Not negative: without `unfinished`, scan_from returns at least its `stop`, here `cut`.
    from = at - cut;
  }
  bool unfinished = false;
  const size_t at = scan_from(chunk, from, chunk.size(), unfinished);
  if (unfinished) keep(chunk, at);
}

std::string bracketed_paste(std::string_view text) {
  constexpr std::string_view kEnd = "\x1b[201~";
  std::string out = "\x1b[200~";
  for (size_t at = 0;;) {
    size_t end = text.find(kEnd, at);
    out.append(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + kEnd.size();
  }
  out += kEnd;
  return out;
}

std::string paste_bytes(std::string_view text, bool remote_bracketed) {
  return remote_bracketed ? bracketed_paste(text) : std::string(text);
}

std::optional<std::string> clipboard_paste(const ClipboardReader& read, bool remote_bracketed) {
  auto text = read ? read() : std::nullopt;
  // Empty text counts as no text, so a program with bracketed paste on does not receive a bare
  // pair of markers.
  if (!text || text->empty()) return std::nullopt;
  return paste_bytes(*text, remote_bracketed);
}

// Wheel steps are reported as buttons 64 and 65, with cells counted from 1: up at column 4, row 9
// gives ESC "[<64;5;10M". The largest coordinate stays as it is instead of growing past 16 bits.
std::string scroll_sgr(bool up, uint16_t column, uint16_t row) {
  auto plus1 = [](uint16_t v) { return v == 65535 ? 65535u : unsigned(v) + 1; };
  return fmt::format("\x1b[<{};{};{}M", up ? 64 : 65, plus1(column), plus1(row));
}

std::string debug_keys_line(std::string_view bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) hex += ' ';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return fmt::format("RC_KEYS n={} bytes=[{}]\n", bytes.size(), hex);
}

// Encodes a key as xterm-style input. Keys without an encoding here give an empty string, which
// sends nothing.
std::string translate_key_event(const tty::KeyEvent& ev, bool app_cursor) {
  using tty::KeyCode;
  const bool shift = ev.mods & tty::kShift, alt = ev.mods & tty::kAlt, ctrl = ev.mods & tty::kControl;
  // Modifier parameter, 1 plus a bit for each modifier: Ctrl+Shift is 1 + 1 + 4 = 6, so
  // Ctrl+Shift+Up becomes ESC "[1;6A".
  const unsigned m = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  // ESC [ {final} plain, ESC [ 1 ; m {final} with modifiers.
  auto letter = [&](char final) {
    // Application cursor mode changes the unmodified form only; with a modifier the CSI form is
    // used in either mode.
    if (m == 1) return std::string(app_cursor ? "\x1bO" : "\x1b[") + final;
    return fmt::format("\x1b[1;{}{}", m, final);
  };
  auto tilde = [&](unsigned n) { return m == 1 ? fmt::format("\x1b[{}~", n) : fmt::format("\x1b[{};{}~", n, m); };
  switch (ev.key.code) {
    case KeyCode::Backspace: return m > 1 && ctrl ? "\x08" : "\x7f";
    case KeyCode::Enter: return "\r";
    case KeyCode::Tab: return "\t";
    case KeyCode::BackTab: return "\x1b[Z";
    case KeyCode::Esc: return "\x1b";
    case KeyCode::Up: return letter('A');
    case KeyCode::Down: return letter('B');
    case KeyCode::Right: return letter('C');
    case KeyCode::Left: return letter('D');
    case KeyCode::Home: return letter('H');
    case KeyCode::End: return letter('F');
    case KeyCode::Insert: return tilde(2);
    case KeyCode::Delete: return tilde(3);
    case KeyCode::PageUp: return tilde(5);
    case KeyCode::PageDown: return tilde(6);
    case KeyCode::F: {
      const uint8_t f = ev.key.f;
      if (f >= 1 && f <= 4) {
        const char final = char('P' + (f - 1));
        return m == 1 ? fmt::format("\x1bO{}", final) : fmt::format("\x1b[1;{}{}", m, final);
      }
      static constexpr unsigned kTilde[] = {15, 17, 18, 19, 20, 21, 23, 24};  // F5..F12
      // Shift+F5 takes entry 0 and gives ESC "[15;2~".
      if (f >= 5 && f <= 12) return tilde(kTilde[f - 5]);
      return {};
    }
    case KeyCode::Char: {
      char32_t c = ev.key.ch;
      std::string out;
      // Alt is sent as an ESC in front of the character, control forms included: Ctrl+Alt+C is 1b
      // 03.
      if (alt) out += '\x1b';
      if (ctrl) {
        // Case is folded first, so Shift makes no difference under Ctrl: "C" and "c" both give
        // 0x63 - 0x60 = 3.
        const char32_t lower = c >= U'A' && c <= U'Z' ? c + 32 : c;
        if (lower >= U'a' && lower <= U'z') {
          out += char(lower - 0x60);
          return out;
        }
        // The other characters that have a control form on a terminal keyboard.
        switch (c) {
          case U' ': case U'@': out += '\0'; return out;
          case U'[': out += '\x1b'; return out;
          case U'\\': out += '\x1c'; return out;
          case U']': out += '\x1d'; return out;
          case U'^': out += '\x1e'; return out;
          case U'_': out += '\x1f'; return out;
          case U'?': out += '\x7f'; return out;
          // Ctrl with a character that has no control form is sent as the plain character.
          default: break;
        }
      }
      utf8::append(out, c);
      return out;
    }
    default:
      return {};
  }
}

// The detach_scan rules applied to decoded keys. An armed prefix followed by another key is sent
// ahead of that key, so the program receives both; a second Ctrl+B sends just one.
DetachStep key_event_step(bool& armed, const tty::KeyEvent& ev, bool app_cursor) {
  const bool ctrl_b = ev.key.code == tty::KeyCode::Char && (ev.key.ch == U'b' || ev.key.ch == U'B') &&
                      (ev.mods & tty::kControl);
  if (!armed) {
    if (ctrl_b) {
      armed = true;
      return {DetachStep::Kind::Swallow, {}};
    }
    return {DetachStep::Kind::Forward, translate_key_event(ev, app_cursor)};
  }
  armed = false;
  // Only a bare "d" detaches: Ctrl+B then Ctrl+D reaches the program as 02 04.
  if (ev.key.code == tty::KeyCode::Char && ev.key.ch == U'd' && ev.mods == 0) return {DetachStep::Kind::Detach, {}};
  if (ctrl_b) return {DetachStep::Kind::Forward, "\x02"};
  return {DetachStep::Kind::Forward, "\x02" + translate_key_event(ev, app_cursor)};
}

bool mouse_is_paste(const tty::MouseEvent& ev) {
  return ev.kind == tty::MouseKind::Down && ev.button == tty::MouseButton::Right;
}

std::optional<ScrollDir> scroll_dir(tty::MouseKind kind) {
  if (kind == tty::MouseKind::ScrollUp) return ScrollDir::Up;
  if (kind == tty::MouseKind::ScrollDown) return ScrollDir::Down;
  return std::nullopt;
}

PumpAction event_action(bool& armed, const tty::Event& ev, const MouseMode& mode, const ClipboardReader& clipboard) {
  const bool bracketed = mode.paste.load(std::memory_order_acquire);
  if (const auto* k = std::get_if<tty::KeyEvent>(&ev)) {
    // Dropped before key_event_step, or letting go of Ctrl+B could count as the second key and
    // disarm the prefix.
    if (k->kind != tty::KeyKind::Press) return {};
    auto step = key_event_step(armed, *k, mode.app_cursor.load(std::memory_order_acquire));
    if (step.kind == DetachStep::Kind::Detach) return {{}, true};
    return {std::move(step.bytes), false};
  }
  if (const auto* mo = std::get_if<tty::MouseEvent>(&ev)) {
    if (mouse_is_paste(*mo)) return {clipboard_paste(clipboard, bracketed).value_or(""), false};
    auto dir = scroll_dir(mo->kind);
    // The wheel is reported only if the program asked for both mouse tracking and the SGR form,
    // the one encoding produced here.
    if (dir && mode.enabled.load(std::memory_order_acquire) && mode.sgr.load(std::memory_order_acquire))
      return {scroll_sgr(*dir == ScrollDir::Up, mo->column, mo->row), false};
    return {};
  }
  // Wrapped again according to the remote program's mode, whatever way the local terminal
  // delivered the paste.
  if (const auto* p = std::get_if<tty::PasteEvent>(&ev)) return {paste_bytes(p->text, bracketed), false};
  if (const auto* r = std::get_if<tty::ReplyEvent>(&ev)) {
    // Not a key, so no detach key: a prefix seen before it is typed as it was.
    std::string out = armed ? "\x02" : "";
    armed = false;
    return {out + r->bytes, false};
  }
  return {};  // focus
}

// Tries the tools that fit the environment, where a variable set to nothing counts as unset. The
// second field is true only when none of them is found.
ClipboardText read_system_clipboard() {
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  std::vector<std::vector<std::string>> tools;
  if (set("WAYLAND_DISPLAY")) tools.push_back({"wl-paste", "--no-newline"});
  if (set("DISPLAY")) {
    tools.push_back({"xclip", "-selection", "clipboard", "-o"});
    tools.push_back({"xsel", "--clipboard", "--output"});
  }
  if (set("TMUX")) tools.push_back({"tmux", "save-buffer", "-"});
  for (auto& argv : tools) {
    auto found = process::find_program(argv[0], path);
    if (!found) continue;
    argv[0] = *found;
    // The first tool found decides: if it fails, the others are not tried and the result is no
    // text, without the no-tool mark.
    return {run_clipboard_tool(argv), false};
  }
  return {std::nullopt, true};
}

// key_event_step runs first because it also updates `armed`; the bytes it makes are ignored, as a
// viewer sends none. The modifiers must match exactly, so Ctrl+Shift+C does not leave.
bool viewer_leaves(bool& armed, const tty::KeyEvent& ev) {
  if (key_event_step(armed, ev).kind == DetachStep::Kind::Detach) return true;
  if (ev.key.code != tty::KeyCode::Char) return false;
  if (ev.mods == tty::kControl && (ev.key.ch == U'c' || ev.key.ch == U'\\')) return true;
  return ev.mods == 0 && ev.key.ch == U'q';
}

KeyReader::KeyReader(Role role, bool terminal, std::shared_ptr<MouseMode> mouse)
    : role_(role), terminal_(terminal), mouse_(std::move(mouse)) {
  // The lambda holds `this`, so it is valid only while this reader stays at its address. `told_`
  // limits the notice to once per reader, however many pastes find no tool.
  clipboard_ = [this]() -> std::optional<std::string> {
    auto got = read_system_clipboard();
    if (got.no_tool && !told_) {
      told_ = true;
      (void)fd_write_all(STDERR_FILENO, kNoClipboardNotice.data(), kNoClipboardNotice.size());
    }
    return got.text;
  };
}

// Joins the bytes of a batch in event order. On a detach, what came before it is still returned
// and later events are dropped. `mouse_` is dereferenced for a controller, so it must not be null
// there.
PumpAction KeyReader::act(const std::vector<tty::Event>& events) {
  PumpAction out;
  for (const auto& ev : events) {
    if (role_ == Role::Viewer) {
      if (const auto* k = std::get_if<tty::KeyEvent>(&ev);
          k && k->kind == tty::KeyKind::Press && viewer_leaves(armed_, *k))
        return {{}, true};
      continue;
    }
    auto a = event_action(armed_, ev, *mouse_, clipboard_);
    out.bytes += a.bytes;
    if (a.detach) {
      out.detach = true;
      return out;
    }
  }
  return out;
}

PumpAction KeyReader::feed(std::string_view chunk) {
  if (role_ == Role::Controller) log_keys(chunk);
  // Both roles decode on a terminal, since a viewer's leave keys are recognised as events. Off a
  // terminal a viewer's input is discarded.
  if (terminal_) return act(decoder_.feed(chunk));
  if (role_ == Role::Viewer) return {};
  auto scan = detach_scan(armed_, chunk);
  return {std::move(scan.forward), scan.detach};
}

// Releases what the decoder still holds through the same path as feed, so it can also report a
// detach. Off a terminal no bytes are held back, apart from a prefix remembered in `armed_`.
PumpAction KeyReader::flush() {
  if (!terminal_) return {};
  return act(decoder_.flush());
}

}  // namespace qiv::rc
