// The input side of `qiv rc`: turns what the person types into the bytes a program
// under an xterm-compatible PTY expects, and spots the detach keys (Ctrl+B, then "d"; Ctrl+B twice types one Ctrl+B).
//
// On a terminal, its input is decoded into key, mouse and paste events (tty_events.h)
// and each key is encoded afresh in xterm's form, whatever form the local terminal used
// (the Linux console's F1, rxvt's Home, application-mode cursor keys all arrive as the
// remote program expects them). The mouse is captured while attached: the wheel becomes
// an SGR report for the remote program when that program asked for SGR mouse reporting
// (learned by scanning its output, MouseMode), a right click pastes the system
// clipboard, every other mouse event is dropped. A paste is framed as a bracketed paste
// exactly when the remote program asked for bracketed pastes. The terminal's answers to
// the remote program's queries pass through unchanged. From a pipe or a file, bytes go
// through unchanged but for the detach keys.
//
// QIV_RC_DEBUG_KEYS (set to anything) logs every chunk read as hex on standard error:
// the person's keystrokes, passwords included. It is off unless set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io.h"
#include "qiv/rc/tty_events.h"

namespace qiv::rc {

struct DetachScan {
  std::string forward;
  bool detach = false;
};
// Byte by byte over one chunk; `armed` carries a trailing Ctrl+B to the next chunk.
DetachScan detach_scan(bool& armed, std::string_view bytes);

// The remote program's wishes for its input, from DEC private mode sequences in its
// output: mouse reports, bracketed pastes, application cursor keys.
struct MouseMode {
  std::atomic<bool> enabled{false};  // 1000, 1002 or 1003 set
  std::atomic<bool> sgr{false};      // 1006 set
  std::atomic<bool> paste{false};    // 2004 set: it takes pastes between bracket markers
  std::atomic<bool> app_cursor{false};  // 1 set: cursor keys in their application form
  void apply(uint16_t mode, bool set);
  // Scans one output chunk; `carry` holds an unfinished sequence (at most 32 bytes). The
  // chunk is read where it lies, from one escape to the next: every byte a terminal
  // shows passes here, a viewer's as a driver's.
  void scan(std::string& carry, std::string_view chunk);

 private:
  // Applies the sequences of `s` from `i` on, up to the first escape at or past `stop`;
  // where it stopped (that escape, or the end), or where an unfinished sequence begins
  // (`unfinished` then set).
  size_t scan_from(std::string_view s, size_t i, size_t stop, bool& unfinished);
};

struct DecSet {
  enum class Kind : uint8_t { Incomplete, NotMode, Parsed };
  Kind kind = Kind::NotMode;
  std::vector<uint16_t> modes;
  size_t consumed = 0;
  bool set = false;
};
// `bytes` starts with ESC.
DecSet parse_decset(std::string_view bytes);

// "\x1b[200~", the text, "\x1b[201~". End markers inside the text are taken out, so
// pasted text cannot end the paste early and have the rest read as typed keys.
std::string bracketed_paste(std::string_view text);
// A paste as the remote program takes it: framed when it asked for bracketed pastes,
// the text alone otherwise.
std::string paste_bytes(std::string_view text, bool remote_bracketed);
using ClipboardReader = std::function<std::optional<std::string>()>;
// Nothing when the read fails or the text is empty; else the text as paste_bytes frames it.
std::optional<std::string> clipboard_paste(const ClipboardReader& read, bool remote_bracketed = true);
// "\x1b[<64;{col+1};{row+1}M" (65 for down), 0-based column and row in.
std::string scroll_sgr(bool up, uint16_t column, uint16_t row);

// ---- key events ----

// The bytes a key sends: xterm's encoding, modifiers as its parameter 1 + Shift 1 + Alt 2
// + Control 4. Empty for keys that send nothing (Null, CapsLock, F13 and above, ...).
// With `app_cursor` (the remote program switched application cursor keys on, as full-screen
// programs do), unmodified arrows, Home and End send ESC O {final} as xterm then does.
std::string translate_key_event(const tty::KeyEvent& ev, bool app_cursor = false);

struct DetachStep {
  enum class Kind : uint8_t { Detach, Forward, Swallow };
  Kind kind = Kind::Swallow;
  std::string bytes;  // for Forward, possibly empty
  bool operator==(const DetachStep&) const = default;
};
// The detach keys over one key press; `armed` carries a Ctrl+B to the next key.
DetachStep key_event_step(bool& armed, const tty::KeyEvent& ev, bool app_cursor = false);

bool mouse_is_paste(const tty::MouseEvent& ev);
enum class ScrollDir : uint8_t { Up, Down };
std::optional<ScrollDir> scroll_dir(tty::MouseKind kind);

// What one terminal event sends, and whether it detaches (bytes before the detach are
// still sent). Key releases and repeats, focus changes and unused mouse events send
// nothing; `clipboard` is read for a right-button press only.
struct PumpAction {
  std::string bytes;
  bool detach = false;
};
PumpAction event_action(bool& armed, const tty::Event& ev, const MouseMode& mode, const ClipboardReader& clipboard);

// The system clipboard through the first tool this session offers: wl-paste under
// Wayland, xclip or xsel under X, the paste buffer of the tmux it runs in. `no_tool`
// when none is there to ask; `text` is empty when the tool failed.
struct ClipboardText {
  std::optional<std::string> text;
  bool no_tool = false;
};
ClipboardText read_system_clipboard();
// Shown once per attachment when a right click finds no clipboard tool.
inline constexpr std::string_view kNoClipboardNotice =
    "\r\n[qiv rc: right-click paste found no clipboard tool — install wl-clipboard (Wayland), xclip or xsel (X11), "
    "run inside tmux, or paste with your terminal's own paste key]\r\n";

// "RC_KEYS n={} bytes=[{}]\n" with each byte as two lower-case hex digits.
std::string debug_keys_line(std::string_view bytes);

// A viewer's keys: the detach keys (Ctrl+B, then "d"), and, since a viewer types into
// nothing, Ctrl+C, Ctrl+\ and "q" too. Whatever else it reads is dropped.
bool viewer_leaves(bool& armed, const tty::KeyEvent& ev);

// How long an ESC (or an unfinished sequence) waits for the rest of its sequence before
// it is taken as typed.
inline constexpr std::chrono::milliseconds kEscWait{50};

// What the person types, one read at a time, for the loop that reads standard input
// itself beside its broker connection: a key goes out from the thread that read it,
// with no other thread to wake. A controller's reads become the bytes one input record
// sends; a viewer's only ever leave (viewer_leaves) and send nothing.
class KeyReader {
 public:
  enum class Role : uint8_t { Controller, Viewer };
  // `terminal`: the input is a terminal in raw mode, decoded as events; else its bytes
  // pass through but for the detach keys.
  KeyReader(Role role, bool terminal, std::shared_ptr<MouseMode> mouse);
  // One read's bytes (an empty `detach` action when nothing is to be sent).
  PumpAction feed(std::string_view chunk);
  // An unfinished sequence has waited kEscWait for its rest: it is taken as typed.
  PumpAction flush();
  // An unfinished sequence waits for the next read or flush().
  bool pending() const { return terminal_ && decoder_.pending(); }

 private:
  PumpAction act(const std::vector<tty::Event>& events);

  Role role_;
  bool terminal_;
  std::shared_ptr<MouseMode> mouse_;
  tty::Decoder decoder_;
  bool armed_ = false;
  bool told_ = false;  // the missing clipboard tool was shown
  ClipboardReader clipboard_;
};

}  // namespace qiv::rc
