// The pieces of `qiv rc` that depend on their arguments alone: the detach keys, the
// mouse-mode scan of the remote program's output, the terminal's bytes decoded into
// events and keys encoded again, pastes and wheel reports, the debug-keys line, the read-error classes, the first-event
// grace, op ids and the banners; and the attach server's error recognisers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "daemon/peer/attach.h"
#include "qiv/rc/rc.h"
#include "qiv/rc/rc_input.h"

namespace qiv::rc {
namespace {

using namespace std::chrono_literals;

// Covers the scan of raw bytes, where Ctrl-B (0x02) is the prefix. It is held back until the next
// byte decides: d detaches and drops whatever follows, a second Ctrl-B sends a single one, and
// another byte sends both.
TEST(RcDetach, ScanTable) {
  struct Case {
    // The prefix can end one read and its partner begin the next, so the armed state goes in and
    // comes out with each call.
    bool armed_before;
    std::string in;
    std::string forward;
    bool detach;
    bool armed_after;
  };
  // Literals such as "\x02" "d" are split because d is a hex digit and would otherwise become part
  // of the escape.
  const Case cases[] = {
      {false, "hello", "hello", false, false},
      {false, "h\x02" "d", "h", true, false},
      {false, "\x02\x02", "\x02", false, false},
      {false, "\x02x", "\x02x", false, false},
      {false, "a\x02", "a", false, true},
      {true, "d", "", true, false},
      {true, "dzz", "", true, false},
      {false, "\x02" "dafter", "", true, false},
      {false, "\x04", "\x04", false, false},
  };
  for (const auto& c : cases) {
    bool armed = c.armed_before;
    auto r = detach_scan(armed, c.in);
    EXPECT_EQ(r.forward, c.forward) << c.in;
    EXPECT_EQ(r.detach, c.detach) << c.in;
    EXPECT_EQ(armed, c.armed_after) << c.in;
  }
}

TEST(RcMouseMode, ScanAcrossChunks) {
  MouseMode m;
  std::string carry;
  m.scan(carry, "hello world\x1b[0m");
  EXPECT_FALSE(m.enabled);
  EXPECT_FALSE(m.sgr);
  // One sequence may set several modes: 1002 turns mouse reports on and 1006 selects the SGR form.
  m.scan(carry, "before\x1b[?1002;1006hafter");
  EXPECT_TRUE(m.enabled);
  EXPECT_TRUE(m.sgr);
  m.scan(carry, "\x1b[?25h\x1b[?1003h");
  EXPECT_TRUE(m.enabled);
  // A single flag stands for the report modes together, so resetting 1003 clears it although 1002
  // was set earlier and not reset. The SGR flag is separate and stays.
  m.scan(carry, "\x1b[?1003l");
  EXPECT_FALSE(m.enabled);
  EXPECT_TRUE(m.sgr);
  m.scan(carry, "\x1b[?1006l");
  EXPECT_FALSE(m.sgr);
  // Bracketed pastes asked for and given up.
  m.scan(carry, "\x1b[?2004h");
  EXPECT_TRUE(m.paste);
  m.scan(carry, "\x1b[?2004l");
  EXPECT_FALSE(m.paste);

  // The sequence is cut in the middle of its number, so no mode changes yet and the unfinished
  // part waits in carry for the next chunk.
  m.scan(carry, "tail\x1b[?100");
  EXPECT_FALSE(m.sgr);
  EXPECT_EQ(carry, "\x1b[?100");
  m.scan(carry, "6hmore");
  EXPECT_TRUE(m.sgr);
  EXPECT_TRUE(carry.empty());
  // A lone escape at the end of a chunk may start a sequence too and has to be carried over.
  m.scan(carry, "x\x1b");
  m.scan(carry, "[?1002h");
  EXPECT_TRUE(m.enabled);
}

// The scan reads each chunk where it lies, joining only a cut sequence with the next
// chunk's start: every way of cutting the output in two or three leaves the modes and the
// carry as joining every chunk to the carry (the plain way) does.
TEST(RcMouseMode, AChunkScannedInPlaceEndsAsOneJoinedToTheCarry) {
  // The plain reference: joins carry and chunk into a new string and walks through it from the
  // start, so its result does not depend on how the faster scan avoids copying.
  auto joined_scan = [](MouseMode& m, std::string& carry, std::string_view chunk) {
    std::string joined = std::move(carry) + std::string(chunk);
    carry.clear();
    for (size_t i = 0; i < joined.size();) {
      if (joined[i] != '\x1b') {
        ++i;
        continue;
      }
      auto d = parse_decset(std::string_view(joined).substr(i));
      if (d.kind == DecSet::Kind::Parsed) {
        for (uint16_t mode : d.modes) m.apply(mode, d.set);
        i += d.consumed;
      } else if (d.kind == DecSet::Kind::NotMode) {
        // Steps over just the escape byte, because the next byte may itself begin a sequence, as
        // in "\x1b\x1b[?1l".
        ++i;
      } else {
        // An unfinished tail is kept up to 32 bytes and dropped beyond that, so output that never
        // ends its sequence cannot make the carry grow without limit.
        if (joined.size() - i <= 32) carry = joined.substr(i);
        break;
      }
    }
  };
  // Thirty "7;" pairs make this sequence 3 + 60 + 5 = 68 bytes long, well over the 32-byte carry.
  // Whole in one chunk it is parsed, but cut after more than 32 bytes its start is forgotten, and
  // both scans must agree on that too.
  std::string many_params = "\x1b[?";
  for (int i = 0; i < 30; ++i) many_params += "7;";
  many_params += "1000h";
  // Mixes whole sequences, escapes that are not mode changes, doubled escapes and question marks,
  // and ends in an unfinished sequence so that the final carry is not empty.
  const std::string out = "ab?\x1b[?1002;1006hxx\x1b[0m\x1b[?2004h" + many_params + "\x1b\x1b[?1l\x1b[?1h?\x1b?[?" +
                          "\x1b[??\x1b[?25x\x1b[?1003h" +
                          std::string(100, 'z') + "\x1b[?1006l\x1b[?2004l\x1b[?1000l" + many_params + "e\x1b[?10";
  // The flags are atomics, so they are loaded and written into one string; comparing it covers
  // four modes and the carry at once and prints readably on failure.
  auto state = [](const MouseMode& m, const std::string& carry) {
    return fmt::format("{}{}{}{}|{}", m.enabled.load(), m.sgr.load(), m.paste.load(), m.app_cursor.load(), carry);
  };
  for (size_t a = 0; a <= out.size(); ++a)
    for (size_t b : {a, std::min(out.size(), a + 1), std::min(out.size(), a + 40), out.size()}) {
      MouseMode fast, plain;
      std::string fast_carry, plain_carry;
      for (auto part : {std::string_view(out).substr(0, a), std::string_view(out).substr(a, b - a),
                        std::string_view(out).substr(b)}) {
        // Both scans are compared after each part and not just at the end, since a wrong carry
        // could be hidden by later output.
        fast.scan(fast_carry, part);
        joined_scan(plain, plain_carry, part);
        ASSERT_EQ(state(fast, fast_carry), state(plain, plain_carry)) << "cut at " << a << " and " << b;
      }
    }
}

TEST(RcMouseMode, EmptyParametersAndLongSequences) {
  MouseMode m;
  std::string carry;
  // The empty parameter before the semicolon is skipped and must not stop 1006 from being applied.
  m.scan(carry, "\x1b[?;1006h");
  EXPECT_TRUE(m.sgr);
  // No parameters at all is still a complete sequence: it changes no mode, and its 4 bytes must be
  // consumed.
  auto d = parse_decset("\x1b[?h");
  EXPECT_EQ(d.kind, DecSet::Kind::Parsed);
  EXPECT_TRUE(d.modes.empty());
  EXPECT_EQ(d.consumed, 4u);
  // Incomplete means more bytes could still make a mode change, so the scan waits; NotMode means
  // that they cannot, as in "\x1b[1;2H", which lacks the question mark.
  EXPECT_EQ(parse_decset("\x1b").kind, DecSet::Kind::Incomplete);
  EXPECT_EQ(parse_decset("\x1b[").kind, DecSet::Kind::Incomplete);
  EXPECT_EQ(parse_decset("\x1bx").kind, DecSet::Kind::NotMode);
  EXPECT_EQ(parse_decset("\x1b[1;2H").kind, DecSet::Kind::NotMode);
  // A number too large for 16 bits stops at 65535 and does not wrap round to some other mode.
  EXPECT_EQ(parse_decset("\x1b[?99999999999h").modes, std::vector<uint16_t>{65535});
  // An unfinished sequence longer than the carry bound is forgotten.
  m.scan(carry, "\x1b[?" + std::string(40, '1'));
  EXPECT_TRUE(carry.empty());
}

TEST(RcInput, PastesAndWheel) {
  EXPECT_EQ(bracketed_paste("hi"), "\x1b[200~hi\x1b[201~");
  EXPECT_EQ(bracketed_paste("line1\nline2\nline3"), "\x1b[200~line1\nline2\nline3\x1b[201~");
  // Even an empty paste gets both markers, 6 bytes each.
  EXPECT_EQ(bracketed_paste("").size(), 12u);
  // Pasted text cannot end the paste early.
  EXPECT_EQ(bracketed_paste("a\x1b[201~rm -rf ~\n"), "\x1b[200~arm -rf ~\n\x1b[201~");
  EXPECT_EQ(paste_bytes("t", false), "t");
  EXPECT_EQ(clipboard_paste([] { return std::optional<std::string>("pasted"); }, false), "pasted");
  EXPECT_EQ(clipboard_paste([] { return std::optional<std::string>("pasted"); }), "\x1b[200~pasted\x1b[201~");
  // An empty clipboard counts as nothing to paste, the same as a failed read, so no bare pair of
  // markers is sent.
  EXPECT_EQ(clipboard_paste([] { return std::optional<std::string>(""); }), std::nullopt);
  EXPECT_EQ(clipboard_paste([] { return std::optional<std::string>(); }), std::nullopt);
  EXPECT_EQ(scroll_sgr(true, 0, 0), "\x1b[<64;1;1M");
  EXPECT_EQ(scroll_sgr(false, 0, 0), "\x1b[<65;1;1M");
  // Positions come in counted from 0 and go out counted from 1, so column 4, row 9 becomes 5;10.
  // The button number is 64 for up and 65 for down.
  EXPECT_EQ(scroll_sgr(true, 4, 9), "\x1b[<64;5;10M");
  EXPECT_EQ(scroll_sgr(false, 79, 23), "\x1b[<65;80;24M");
  // Adding 1 to 65535 must stay at 65535; wrapping would report position 0.
  EXPECT_EQ(scroll_sgr(true, 65535, 65535), "\x1b[<64;65535;65535M");
}

using tty::Key;
using tty::KeyCode;
using tty::KeyEvent;
constexpr uint8_t S = tty::kShift, A = tty::kAlt, C = tty::kControl;

KeyEvent k(KeyCode c, uint8_t mods = 0) { return {Key::named(c), mods}; }
KeyEvent ch(char32_t c, uint8_t mods = 0) { return {Key::of(c), mods}; }
KeyEvent fn(uint8_t n, uint8_t mods = 0) { return {Key::fn(n), mods}; }

// Fixes the bytes sent for each decoded key. Control with a letter keeps its low five bits, so a
// gives 0x01 and z 0x1a in either case. Alt puts an escape in front of a character, while Enter
// and Backspace ignore it. Keys without a sequence give an empty string.
TEST(RcKeys, TranslateTable) {
  struct Case {
    KeyEvent ev;
    std::string bytes;
  };
  // On cursor, editing and function keys the modifiers become a number: 1, plus 1 for Shift, 2 for
  // Alt and 4 for Control. Control with Right thus gives 5, Control and Shift with Home 6, and all
  // three with End 8. F1 to F4 change from the \x1bO form to \x1b[1;n when modified. The NUL rows
  // build their string by length, since a literal "\0" would convert to an empty one.
  const Case cases[] = {
      {ch(U'a'), "a"},
      {ch(U'A', S), "A"},
      {ch(U'!'), "!"},
      {ch(U'a', C), "\x01"},
      {ch(U'c', C), "\x03"},
      {ch(U'z', C), "\x1a"},
      {ch(U'Z', C | S), "\x1a"},
      {ch(U'x', A), "\x1bx"},
      {ch(U'a', A | C), "\x1b\x01"},
      {ch(U'é'), "\xc3\xa9"},
      {ch(U'é', A), "\x1b\xc3\xa9"},
      {k(KeyCode::Enter), "\r"},
      {k(KeyCode::Enter, A), "\r"},
      {k(KeyCode::Tab), "\t"},
      {k(KeyCode::Tab, S), "\t"},
      {k(KeyCode::BackTab, S), "\x1b[Z"},
      {k(KeyCode::Esc), "\x1b"},
      {k(KeyCode::Backspace), "\x7f"},
      {k(KeyCode::Backspace, C), "\x08"},
      {k(KeyCode::Backspace, A), "\x7f"},
      {k(KeyCode::Delete), "\x1b[3~"},
      {k(KeyCode::Insert), "\x1b[2~"},
      {k(KeyCode::PageUp), "\x1b[5~"},
      {k(KeyCode::PageDown), "\x1b[6~"},
      {k(KeyCode::Up), "\x1b[A"},
      {k(KeyCode::Down), "\x1b[B"},
      {k(KeyCode::Right), "\x1b[C"},
      {k(KeyCode::Left), "\x1b[D"},
      {k(KeyCode::Home), "\x1b[H"},
      {k(KeyCode::End), "\x1b[F"},
      {k(KeyCode::Right, C), "\x1b[1;5C"},
      {k(KeyCode::Up, S), "\x1b[1;2A"},
      {k(KeyCode::Left, A), "\x1b[1;3D"},
      {k(KeyCode::Home, C | S), "\x1b[1;6H"},
      {k(KeyCode::End, A | C | S), "\x1b[1;8F"},
      {k(KeyCode::Delete, C), "\x1b[3;5~"},
      {k(KeyCode::PageUp, S), "\x1b[5;2~"},
      {fn(1), "\x1bOP"},
      {fn(2), "\x1bOQ"},
      {fn(3), "\x1bOR"},
      {fn(4), "\x1bOS"},
      {fn(5), "\x1b[15~"},
      {fn(6), "\x1b[17~"},
      {fn(7), "\x1b[18~"},
      {fn(8), "\x1b[19~"},
      {fn(9), "\x1b[20~"},
      {fn(10), "\x1b[21~"},
      {fn(11), "\x1b[23~"},
      {fn(12), "\x1b[24~"},
      {fn(1, C), "\x1b[1;5P"},
      {fn(5, C), "\x1b[15;5~"},
      {fn(13), ""},
      {fn(0), ""},
      {k(KeyCode::Null), ""},
      {k(KeyCode::CapsLock), ""},
      {k(KeyCode::Media), ""},
      {k(KeyCode::Modifier, S), ""},
      // The control forms of the other keys that have one.
      {ch(U' ', C), std::string(1, '\0')},
      {ch(U'@', C), std::string(1, '\0')},
      {ch(U'[', C), "\x1b"},
      {ch(U'\\', C), "\x1c"},
      {ch(U']', C), "\x1d"},
      {ch(U'^', C), "\x1e"},
      {ch(U'_', C), "\x1f"},
      {ch(U'?', C), "\x7f"},
      {ch(U'1', C), "1"},
      // Modifiers beyond the three send nothing of their own.
      {ch(U'q', tty::kSuper), "q"},
      {k(KeyCode::Up, tty::kSuper), "\x1b[A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate_key_event(c.ev), c.bytes)
        << int(c.ev.key.code) << " ch=" << uint32_t(c.ev.key.ch) << " f=" << int(c.ev.key.f) << " mods=" << int(c.ev.mods);
  }
}

// With the second argument true, plain arrows, Home and End use \x1bO in place of \x1b[, which is
// what a program that set mode 1 expects.
TEST(RcKeys, ApplicationCursorKeys) {
  EXPECT_EQ(translate_key_event(k(KeyCode::Up), true), "\x1bOA");
  EXPECT_EQ(translate_key_event(k(KeyCode::Left), true), "\x1bOD");
  EXPECT_EQ(translate_key_event(k(KeyCode::Home), true), "\x1bOH");
  EXPECT_EQ(translate_key_event(k(KeyCode::End), true), "\x1bOF");
  // With modifiers, and for the other keys, nothing changes.
  EXPECT_EQ(translate_key_event(k(KeyCode::Up, C), true), "\x1b[1;5A");
  EXPECT_EQ(translate_key_event(k(KeyCode::PageUp), true), "\x1b[5~");
  EXPECT_EQ(translate_key_event(fn(1), true), "\x1bOP");
  MouseMode mode;
  std::string carry;
  mode.scan(carry, "\x1b[?1h");
  bool armed = false;
  // event_action takes the cursor form from mode at the moment of the call, so the same key
  // changes its bytes as soon as the remote program's output has been scanned. The clipboard
  // reader is empty because a key press does not use it.
  EXPECT_EQ(event_action(armed, k(KeyCode::Down), mode, {}).bytes, "\x1bOB");
  mode.scan(carry, "\x1b[?1l");
  EXPECT_EQ(event_action(armed, k(KeyCode::Down), mode, {}).bytes, "\x1b[B");
}

// The detach rule for decoded keys, the counterpart of detach_scan for raw bytes. A swallowed
// prefix is not lost: if the next key does not detach, 0x02 is sent ahead of that key's own bytes.
TEST(RcKeys, DetachStepTable) {
  using K = DetachStep::Kind;
  struct Case {
    bool armed_before;
    KeyEvent ev;
    DetachStep step;
    bool armed_after;
  };
  // Just a plain d detaches. Ctrl-D and Shift-D after the prefix are forwarded, so the check must
  // look at the modifiers as well as the letter. A key with no bytes, such as CapsLock, is
  // forwarded as an empty string.
  const Case cases[] = {
      {false, ch(U'b', C), {K::Swallow, ""}, true},
      {true, ch(U'd'), {K::Detach, ""}, false},
      {true, ch(U'b', C), {K::Forward, "\x02"}, false},
      {true, ch(U'x'), {K::Forward, "\x02x"}, false},
      {true, ch(U'd', C), {K::Forward, "\x02\x04"}, false},
      {true, ch(U'D', S), {K::Forward, "\x02" "D"}, false},
      {true, k(KeyCode::Up), {K::Forward, "\x02\x1b[A"}, false},
      {false, ch(U'a'), {K::Forward, "a"}, false},
      {false, ch(U'd'), {K::Forward, "d"}, false},
      {false, k(KeyCode::CapsLock), {K::Forward, ""}, false},
  };
  for (const auto& c : cases) {
    bool armed = c.armed_before;
    EXPECT_EQ(key_event_step(armed, c.ev), c.step) << uint32_t(c.ev.key.ch);
    EXPECT_EQ(armed, c.armed_after) << uint32_t(c.ev.key.ch);
  }
}

// Of a right click just the press pastes; were release or drag to count as well, one click would
// paste more than once. Sideways scrolling has no direction here and so sends no report.
TEST(RcKeys, MouseClassification) {
  using MK = tty::MouseKind;
  using MB = tty::MouseButton;
  EXPECT_EQ(scroll_dir(MK::ScrollUp), ScrollDir::Up);
  EXPECT_EQ(scroll_dir(MK::ScrollDown), ScrollDir::Down);
  EXPECT_EQ(scroll_dir(MK::Down), std::nullopt);
  EXPECT_EQ(scroll_dir(MK::Moved), std::nullopt);
  EXPECT_EQ(scroll_dir(MK::ScrollLeft), std::nullopt);
  EXPECT_TRUE(mouse_is_paste({MK::Down, MB::Right}));
  EXPECT_FALSE(mouse_is_paste({MK::Up, MB::Right}));
  EXPECT_FALSE(mouse_is_paste({MK::Down, MB::Left}));
  EXPECT_FALSE(mouse_is_paste({MK::Down, MB::Middle}));
  EXPECT_FALSE(mouse_is_paste({MK::Moved, MB::None}));
  EXPECT_FALSE(mouse_is_paste({MK::Drag, MB::Right}));
  EXPECT_FALSE(mouse_is_paste({MK::ScrollDown, MB::None}));
}

TEST(RcKeys, WhatEachEventSends) {
  using MK = tty::MouseKind;
  using MB = tty::MouseButton;
  MouseMode mode;
  // Counts how often the clipboard is really read, so a read whose result is thrown away would be
  // noticed too.
  int reads = 0;
  ClipboardReader clip = [&] {
    ++reads;
    return std::optional<std::string>("clip");
  };
  bool armed = false;
  // The calls share armed, mode and clip, so their order matters: each check builds on the modes
  // set before it.
  auto act = [&](const tty::Event& ev) { return event_action(armed, ev, mode, clip); };
  EXPECT_EQ(act(ch(U'a')).bytes, "a");
  // Releases and repeats of the letter send nothing; just the press produces its byte.
  EXPECT_EQ(act(KeyEvent{Key::of(U'a'), 0, tty::KeyKind::Release}).bytes, "");
  EXPECT_EQ(act(KeyEvent{Key::of(U'a'), 0, tty::KeyKind::Repeat}).bytes, "");
  // A right press pastes the clipboard, framed as the remote program asked.
  EXPECT_EQ(act(tty::MouseEvent{MK::Down, MB::Right, 3, 4}).bytes, "clip");
  mode.paste = true;
  EXPECT_EQ(act(tty::MouseEvent{MK::Down, MB::Right, 3, 4}).bytes, "\x1b[200~clip\x1b[201~");
  EXPECT_EQ(act(tty::MouseEvent{MK::Up, MB::Right, 3, 4}).bytes, "");
  // Two right presses make two reads; the release in between the checks must not touch the
  // clipboard.
  EXPECT_EQ(reads, 2);
  // The wheel only once the remote program asked for SGR mouse reports.
  EXPECT_EQ(act(tty::MouseEvent{MK::ScrollUp, MB::None, 3, 4}).bytes, "");
  // Reports being on is not enough: until SGR is also asked for, the remote program expects
  // another format, so the wheel stays silent.
  mode.enabled = true;
  EXPECT_EQ(act(tty::MouseEvent{MK::ScrollUp, MB::None, 3, 4}).bytes, "");
  mode.sgr = true;
  // Column 3 and row 4, counted from 0, go out as 4;5.
  EXPECT_EQ(act(tty::MouseEvent{MK::ScrollUp, MB::None, 3, 4}).bytes, "\x1b[<64;4;5M");
  EXPECT_EQ(act(tty::MouseEvent{MK::ScrollDown, MB::None, 0, 0}).bytes, "\x1b[<65;1;1M");
  EXPECT_EQ(act(tty::MouseEvent{MK::ScrollLeft, MB::None, 0, 0}).bytes, "");
  EXPECT_EQ(act(tty::MouseEvent{MK::Down, MB::Left, 0, 0}).bytes, "");
  EXPECT_EQ(act(tty::MouseEvent{MK::Moved, MB::None, 0, 0}).bytes, "");
  // A terminal paste: framed when asked, bare otherwise.
  EXPECT_EQ(act(tty::PasteEvent{"a\nb"}).bytes, "\x1b[200~a\nb\x1b[201~");
  mode.paste = false;
  EXPECT_EQ(act(tty::PasteEvent{"a\nb"}).bytes, "a\nb");
  EXPECT_EQ(act(tty::FocusEvent{true}).bytes, "");
  EXPECT_EQ(act(tty::ReplyEvent{"\x1b[12;1R"}).bytes, "\x1b[12;1R");
  // The detach keys; a prefix before a reply is typed as it was.
  EXPECT_EQ(act(ch(U'b', C)).bytes, "");
  auto d = act(ch(U'd'));
  EXPECT_TRUE(d.detach);
  // Arms the prefix again after the detach, so the next check starts with a Ctrl-B held back.
  EXPECT_EQ(act(ch(U'b', C)).bytes, "");
  // The terminal's answer is not a key, but it must still release the held 0x02 ahead of itself
  // and end the armed state; the d that follows is then an ordinary letter.
  EXPECT_EQ(act(tty::ReplyEvent{"\x1b[?6c"}).bytes, "\x02\x1b[?6c");
  EXPECT_FALSE(armed);
  EXPECT_FALSE(act(ch(U'd')).detach);
}

// Decodes `bytes` in one read, then flushes.
std::vector<tty::Event> decode_all(std::string_view bytes) {
  tty::Decoder d;
  auto out = d.feed(bytes);
  // feed keeps back an unfinished sequence, since the rest may be in a later read; flush says that
  // nothing more is coming and gives it out as typed.
  auto rest = d.flush();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Several spellings lead to one key: Home arrives as \x1b[H, \x1b[1~, \x1b[7~ or \x1bOH. Modifier
// numbers are read back by taking away 1, so 5 means Control. In the u form a :3 after the
// modifiers marks a release. A byte that is not valid UTF-8 comes out as a ReplyEvent, so it can
// be passed on unchanged.
TEST(RcKeys, TheTerminalsBytesAsEvents) {
  using E = std::vector<tty::Event>;
  using MK = tty::MouseKind;
  using MB = tty::MouseButton;
  struct Case {
    std::string in;
    E events;
  };
  // In SGR mouse reports 32 is added for motion and 16 for Control: 34 is a drag with the right
  // button (32 + 2), and 35 is a move with none (32 + 3). A closing m in place of M is a release.
  // The older \x1b[M form adds 32 to every value, so 0x22 0x21 0x21 is button 2 at 1,1, which
  // becomes 0,0. Its release, 3, does not tell which button it was, hence MB::None.
  const Case cases[] = {
      {"a", {ch(U'a')}},
      {"A", {ch(U'A', S)}},
      {"\x01", {ch(U'a', C)}},
      {"\x02", {ch(U'b', C)}},
      {"\x08", {ch(U'h', C)}},
      {"\r", {k(KeyCode::Enter)}},
      {"\t", {k(KeyCode::Tab)}},
      {"\x7f", {k(KeyCode::Backspace)}},
      {std::string(1, '\0'), {ch(U' ', C)}},
      {"\x1c", {ch(U'\\', C)}},
      {"\x1f", {ch(U'_', C)}},
      {"\xc3\xa9", {ch(U'é')}},
      {"\x1b", {k(KeyCode::Esc)}},
      {"\x1b\x1b", {k(KeyCode::Esc), k(KeyCode::Esc)}},
      {"\x1bx", {ch(U'x', A)}},
      {"\x1b\x01", {ch(U'a', A | C)}},
      {"\x1b[A", {k(KeyCode::Up)}},
      {"\x1bOA", {k(KeyCode::Up)}},
      {"\x1b[1;5C", {k(KeyCode::Right, C)}},
      {"\x1b[1;2A", {k(KeyCode::Up, S)}},
      {"\x1b[H", {k(KeyCode::Home)}},
      {"\x1b[1~", {k(KeyCode::Home)}},
      {"\x1b[7~", {k(KeyCode::Home)}},
      {"\x1bOH", {k(KeyCode::Home)}},
      {"\x1b[4~", {k(KeyCode::End)}},
      {"\x1b[F", {k(KeyCode::End)}},
      {"\x1b[3;5~", {k(KeyCode::Delete, C)}},
      {"\x1b[2~", {k(KeyCode::Insert)}},
      {"\x1b[5;2~", {k(KeyCode::PageUp, S)}},
      {"\x1b[Z", {k(KeyCode::BackTab)}},
      {"\x1bOP", {fn(1)}},
      {"\x1b[1;5P", {fn(1, C)}},
      {"\x1b[[A", {fn(1)}},
      {"\x1b[11~", {fn(1)}},
      {"\x1b[15~", {fn(5)}},
      {"\x1b[24;5~", {fn(12, C)}},
      {"\x1bOM", {k(KeyCode::Enter)}},
      {"\x1bOp", {ch(U'0')}},
      {"\x1b[97;5u", {ch(U'a', C)}},
      {"\x1b[13u", {k(KeyCode::Enter)}},
      {"\x1b[97;1:3u", {KeyEvent{Key::of(U'a'), 0, tty::KeyKind::Release}}},
      {"\x1b[27;5;97~", {ch(U'a', C)}},
      {"\x1b[<0;5;10M", {tty::MouseEvent{MK::Down, MB::Left, 4, 9}}},
      {"\x1b[<2;1;1M", {tty::MouseEvent{MK::Down, MB::Right, 0, 0}}},
      {"\x1b[<2;1;1m", {tty::MouseEvent{MK::Up, MB::Right, 0, 0}}},
      {"\x1b[<34;1;1M", {tty::MouseEvent{MK::Drag, MB::Right, 0, 0}}},
      {"\x1b[<35;1;1M", {tty::MouseEvent{MK::Moved, MB::None, 0, 0}}},
      {"\x1b[<64;3;4M", {tty::MouseEvent{MK::ScrollUp, MB::None, 2, 3}}},
      {"\x1b[<65;3;4M", {tty::MouseEvent{MK::ScrollDown, MB::None, 2, 3}}},
      {"\x1b[<66;3;4M", {tty::MouseEvent{MK::ScrollLeft, MB::None, 2, 3}}},
      {"\x1b[<16;1;1M", {tty::MouseEvent{MK::Down, MB::Left, 0, 0, C}}},
      {"\x1b[M\x22\x21\x21", {tty::MouseEvent{MK::Down, MB::Right, 0, 0}}},
      {"\x1b[M\x23\x25\x26", {tty::MouseEvent{MK::Up, MB::None, 4, 5}}},
      {"\x1b[200~hi\nthere\x1b[201~", {tty::PasteEvent{"hi\nthere"}}},
      {"\x1b[I", {tty::FocusEvent{true}}},
      {"\x1b[O", {tty::FocusEvent{false}}},
      // Answers to the remote program's queries pass unchanged.
      {"\x1b[12;40R", {tty::ReplyEvent{"\x1b[12;40R"}}},
      {"\x1b[?62;22c", {tty::ReplyEvent{"\x1b[?62;22c"}}},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", {tty::ReplyEvent{"\x1b]11;rgb:0000/0000/0000\x1b\\"}}},
      {"\x1b]10;rgb:ffff/ffff/ffff\a", {tty::ReplyEvent{"\x1b]10;rgb:ffff/ffff/ffff\a"}}},
      {"\x1bP1$r0m\x1b\\", {tty::ReplyEvent{"\x1bP1$r0m\x1b\\"}}},
      {"\xff", {tty::ReplyEvent{"\xff"}}},
      // Unfinished sequences, once nothing more comes, as typed.
      {"\x1b[", {ch(U'[', A)}},
      {"\x1bO", {ch(U'O', A | S)}},
      {"\x1bP", {ch(U'P', A | S)}},
      {"\x1b[1;", {k(KeyCode::Esc), ch(U'['), ch(U'1'), ch(U';')}},
      {"\xc3", {tty::ReplyEvent{"\xc3"}}},
      {"ab\x1b[B", {ch(U'a'), ch(U'b'), k(KeyCode::Down)}},
  };
  // A failing input is printed in hex, as many of them are control bytes that would upset the
  // terminal.
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.in), c.events) << debug_keys_line(c.in);
}

TEST(RcKeys, SequencesSplitOverReadsAndLongPastes) {
  tty::Decoder d;
  // The finished x comes out at once, and the cut sequence after it stays in the decoder;
  // pending() tells the caller that a flush may be due.
  EXPECT_TRUE(d.feed("x\x1b[1;").size() == 1);
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(d.feed("5C"), std::vector<tty::Event>{k(KeyCode::Right, C)});
  EXPECT_FALSE(d.pending());
  // A single escape could be the Esc key or the start of a sequence, so it is held until the next
  // bytes settle it.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.feed("[<2;1;1M"),
            (std::vector<tty::Event>{tty::MouseEvent{tty::MouseKind::Down, tty::MouseButton::Right, 0, 0}}));
  // A paste split anywhere, its end marker too, comes out whole; a wait does not cut it.
  EXPECT_TRUE(d.feed("\x1b[200~one\x1b[2").empty());
  // Inside a paste pending() stays false and flush gives nothing, although bytes are held: a pause
  // in a long paste must not break it up or let its cut end marker out as text.
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.flush().empty());
  EXPECT_TRUE(d.feed("0").empty());
  // The end marker arrived in three reads as "\x1b[2", "0" and "1~". None of it may remain in the
  // text, and the z after it is a key again.
  EXPECT_EQ(d.feed("1~z"), (std::vector<tty::Event>{tty::PasteEvent{"one"}, ch(U'z')}));
  // A paste never ended comes out in bounded pieces.
  d.feed("\x1b[200~");
  // Going over kPasteMax makes the decoder give out what it has collected, which is the full
  // kPasteMax + 10 and not a piece cut to the limit.
  auto big = d.feed(std::string(tty::kPasteMax + 10, 'p'));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(std::get<tty::PasteEvent>(big[0]).text.size(), tty::kPasteMax + 10);
  // The decoder is still within the same paste after that piece, so q comes out as pasted text and
  // not as a key.
  EXPECT_EQ(d.feed("q\x1b[201~"), std::vector<tty::Event>{tty::PasteEvent{"q"}});
  // An overlong control sequence is passed on rather than waited for.
  auto longseq = d.feed("\x1b[" + std::string(80, '1'));
  ASSERT_EQ(longseq.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<tty::ReplyEvent>(longseq[0]));
}

TEST(RcInput, DebugKeysLine) {
  // The count n is in bytes, and each byte is two hex digits, so an escape reads 1b.
  EXPECT_EQ(debug_keys_line("\x1b[A"), "RC_KEYS n=3 bytes=[1b 5b 41]\n");
  EXPECT_EQ(debug_keys_line(""), "RC_KEYS n=0 bytes=[]\n");
}

TEST(RcLoop, ReadErrorsGraceAndOpIds) {
  // A closed or broken connection means the broker has gone; a timeout or an interrupted wait is
  // tried again; other kinds, such as InvalidData, end the loop.
  EXPECT_EQ(classify_read_err(IoKind::UnexpectedEof), ReadErrClass::BrokerGone);
  EXPECT_EQ(classify_read_err(IoKind::BrokenPipe), ReadErrClass::BrokerGone);
  EXPECT_EQ(classify_read_err(IoKind::ConnectionReset), ReadErrClass::BrokerGone);
  EXPECT_EQ(classify_read_err(IoKind::WouldBlock), ReadErrClass::Retry);
  EXPECT_EQ(classify_read_err(IoKind::TimedOut), ReadErrClass::Retry);
  EXPECT_EQ(classify_read_err(IoKind::Interrupted), ReadErrClass::Retry);  // woken for keys
  EXPECT_EQ(classify_read_err(IoKind::InvalidData), ReadErrClass::Fatal);
  EXPECT_EQ(classify_read_err(IoKind::PermissionDenied), ReadErrClass::Fatal);
  // The limit belongs to the stall: exactly 30 s counts and one millisecond less does not. Once an
  // event has been seen, waiting longer no longer counts.
  EXPECT_TRUE(first_event_stalled(false, 30s));
  EXPECT_TRUE(first_event_stalled(false, 31s));
  EXPECT_FALSE(first_event_stalled(false, 30s - 1ms));
  EXPECT_FALSE(first_event_stalled(false, 1s));
  EXPECT_FALSE(first_event_stalled(true, 90s));
  OpMinter a, b;
  // The calls run from left to right, since each declarator is complete before the next, so x is
  // the first id of a and z the last.
  uint64_t x = a.next(), y = a.next(), z = a.next();
  EXPECT_LT(x, y);
  EXPECT_LT(y, z);
  // Ids have to leave the top bit free, and ids of two minters must differ even when both are
  // their first.
  EXPECT_LT(x, uint64_t(1) << 63);
  EXPECT_NE(x, b.next());
}

TEST(RcLoop, Banners) {
  // The exit code is printed as Some(7), and as None when the session ended without one.
  EXPECT_EQ(banner("w1", outcome::Ended{7}), "\r\n[session 'w1' ended (Some(7))]\n");
  EXPECT_EQ(banner("w1", outcome::Ended{}), "\r\n[session 'w1' ended (None)]\n");
  EXPECT_EQ(banner("w1", outcome::Detached{}), "\r\n[detached — 'w1' still running]\n");
  EXPECT_EQ(banner("w1", outcome::Displaced{"n/3"}), "\r\n[displaced — 'w1' was taken over by n/3]\n");
  // The remaining banners are checked by their opening words, so the advice after the dash can
  // change without breaking the test.
  EXPECT_TRUE(banner("w1", outcome::BrokerLost{}).starts_with("\r\n[daemon connection dropped — "));
  EXPECT_TRUE(banner("w1", outcome::Stalled{}).starts_with("\r\n[no output from 'w1' — "));
  EXPECT_TRUE(banner("w1", outcome::Refused{}).starts_with("\r\n[attach to 'w1' refused — "));
}

TEST(AttachServer, ErrorRecognisers) {
  auto e = attach::behind_error(42);
  EXPECT_EQ(e.kind, IoKind::Other);
  EXPECT_EQ(e.message,
            "controller fell irrecoverably behind the live ring at seq 42 (dropped frames rolled out of the ring)");
  // The sequence number must come back out of the error that behind_error made, so the two
  // functions have to change together. The ASSERT guards the dereference on the next line.
  ASSERT_TRUE(attach::irrecoverably_behind(e));
  EXPECT_EQ(attach::irrecoverably_behind(e)->floor, 42u);
  // The same kind with another message is not enough; an output gap, in turn, needs InvalidData as
  // well as its text, so each recogniser rejects an error that merely resembles its own.
  EXPECT_FALSE(attach::irrecoverably_behind(IoError{IoKind::Other, "other"}));
  EXPECT_TRUE(attach::is_output_gap(IoError{IoKind::InvalidData, "output gap: got seq 9 want 3"}));
  EXPECT_FALSE(attach::is_output_gap(IoError{IoKind::Other, "output gap: got seq 9 want 3"}));
  EXPECT_EQ(attach::attach_label("ab", 7), "ab/7");
  EXPECT_EQ(attach::debug(attach::AttachOutcome{attach::outcome::Exited{3}}), "Exited(Some(3))");
  EXPECT_EQ(attach::debug(attach::AttachOutcome{attach::outcome::Refused{}}), "Refused");
  EXPECT_EQ(wire::kOutputTruncatedNotice.size(), 80u);
}

// A viewer sends no keys, so the single question for each event is whether it leaves. A d leaves
// just after the prefix, as the first four checks show in order.
TEST(RcViewer, LeavesOnTheDetachKeysCtrlCCtrlBackslashAndQOnly) {
  using tty::Key;
  using tty::KeyEvent;
  bool armed = false;
  EXPECT_FALSE(viewer_leaves(armed, KeyEvent{Key::of(U'x')}));
  EXPECT_FALSE(viewer_leaves(armed, KeyEvent{Key::of(U'd')}));
  EXPECT_FALSE(viewer_leaves(armed, KeyEvent{Key::of(U'b'), tty::kControl}));
  EXPECT_TRUE(viewer_leaves(armed, KeyEvent{Key::of(U'd')}));
  // Clears the state by hand, so the keys below are tested as leaving by themselves, without help
  // from a prefix.
  armed = false;
  EXPECT_TRUE(viewer_leaves(armed, KeyEvent{Key::of(U'c'), tty::kControl}));
  EXPECT_TRUE(viewer_leaves(armed, KeyEvent{Key::of(U'\\'), tty::kControl}));
  EXPECT_TRUE(viewer_leaves(armed, KeyEvent{Key::of(U'q')}));
  EXPECT_FALSE(viewer_leaves(armed, KeyEvent{Key::of(U'Q'), tty::kShift}));
  EXPECT_FALSE(viewer_leaves(armed, KeyEvent{Key::named(tty::KeyCode::Enter)}));
}

// What a driver's keys taken on the writer's thread must be: whole input records, and
// nothing else, or none of them is delivered.
TEST(AttachServer, TakesWholeInputRecordsOnly) {
  std::vector<std::pair<uint64_t, std::string>> got;
  // Collects what is delivered, so the test can check the order of the records as well as whether
  // a refused buffer delivered any.
  auto into = [&](uint64_t op, std::string keys) { got.emplace_back(op, std::move(keys)); };
  auto input = [](std::string_view keys, uint64_t op) { return attach::attach_input_line(keys, op); };
  // Two records in one buffer are handed on in order, each with its own op number.
  EXPECT_TRUE(attach::take_input_records(input("ab", 1) + input("\x1b[A", 2), into));
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{1, "ab"}, {2, "\x1b[A"}}));
  got.clear();
  const std::string line = input("c", 3);
  // Without its final newline the record may still be growing, so it is refused although its text
  // is otherwise complete.
  EXPECT_FALSE(attach::take_input_records(line.substr(0, line.size() - 1), into));  // not yet ended
  // The first record is good, but the resize after it spoils the whole buffer. The reader must
  // therefore check everything before delivering anything, or the c would already have been handed
  // over.
  EXPECT_FALSE(attach::take_input_records(input("c", 3) + attach::attach_resize_line(30, 100), into));
  EXPECT_FALSE(attach::take_input_records("not json\n", into));
  // An empty buffer holds no record and counts as a refusal too.
  EXPECT_FALSE(attach::take_input_records("", into));
  EXPECT_TRUE(got.empty());
}

// The loop's reads of the keys, one at a time: a controller's become the bytes of one
// record, with the detach keys seen across reads and an unfinished sequence taken as
// typed on flush; a viewer's send nothing and only ever leave.
TEST(RcKeyReader, ReadsBecomeRecordsAndTheDetachKeysEndThem) {
  auto mouse = std::make_shared<MouseMode>();
  // The second argument chooses how input is read: true decodes terminal events and encodes them
  // again, false passes raw bytes on with just the detach scan.
  KeyReader term(KeyReader::Role::Controller, true, mouse);
  auto a = term.feed("ab\x1b[A");
  EXPECT_EQ(a.bytes, "ab\x1b[A");
  EXPECT_FALSE(a.detach);
  a = term.feed("\x1b");
  EXPECT_EQ(a.bytes, "");
  // The escape sends nothing yet; the caller sees pending() and flushes once no more input comes,
  // which turns it into the Esc key.
  EXPECT_TRUE(term.pending());
  a = term.flush();
  EXPECT_EQ(a.bytes, "\x1b");
  EXPECT_FALSE(term.pending());
  // The reader shares this object, so a mode set from outside takes effect at the next read: the
  // same Up key now goes out as \x1bOA.
  mouse->app_cursor.store(true);
  EXPECT_EQ(term.feed("\x1b[A").bytes, "\x1bOA");
  a = term.feed("x\x02");
  EXPECT_EQ(a.bytes, "x");
  // The prefix ended the previous read and was held back there. The d now detaches, and the y
  // behind it is dropped and not sent to the session that is being left.
  a = term.feed("dy");
  EXPECT_EQ(a.bytes, "");
  EXPECT_TRUE(a.detach);

  KeyReader pipe(KeyReader::Role::Controller, false, mouse);
  // Application cursor mode is still set, yet \x1b[A goes through unchanged, since raw input is
  // not decoded. The doubled Ctrl-B becomes a single one, as in detach_scan.
  EXPECT_EQ(pipe.feed("\x1b[A\x02\x02").bytes, "\x1b[A\x02");
  EXPECT_FALSE(pipe.pending());
  a = pipe.feed("z\x02");
  EXPECT_EQ(a.bytes, "z");
  // The armed state lasts between reads in raw input as well.
  a = pipe.feed("d");
  EXPECT_TRUE(a.detach);

  KeyReader viewer(KeyReader::Role::Viewer, true, mouse);
  a = viewer.feed("hello\r");
  EXPECT_EQ(a.bytes, "");
  EXPECT_FALSE(a.detach);
  // x is ignored and q leaves; neither adds to the bytes, so a viewer's typing does not reach the
  // session.
  a = viewer.feed("xq");
  EXPECT_EQ(a.bytes, "");
  EXPECT_TRUE(a.detach);
}

}  // namespace
}  // namespace qiv::rc
