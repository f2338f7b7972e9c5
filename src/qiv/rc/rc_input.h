// The input side of `qiv rc`: one thread turns what the person types into the bytes a
// program under an xterm-compatible PTY expects and hands them to the attach loop, and
// spots the detach keys (Ctrl+B, then "d"; Ctrl+B twice types one Ctrl+B).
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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/channel.h"
#include "platform/io.h"
#include "qiv/rc/tty_events.h"

namespace qiv::rc {

struct InputBytes {
  std::string bytes;
};
struct InputDetach {};
// The input thread could not send the keys it read (InputSender::direct): the attach
// ends with this error.
struct InputFailed {
  IoError error;
};
using RcInput = std::variant<InputBytes, InputDetach, InputFailed>;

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
  // Scans one output chunk; `carry` holds an unfinished sequence (at most 32 bytes).
  void scan(std::string& carry, std::string_view chunk);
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

// The input thread's end of the channel. `wake` (when set) is called after every item
// queued, so the loop that drains the channel runs at once instead of at its next poll.
// With `direct`, bytes are not queued: the input thread sends them itself, so a key goes
// out without waiting for another thread to wake; a failed send is queued as InputFailed
// and ends the pump.
struct InputSender {
  channel::Sender<RcInput> tx;
  std::function<void()> wake;
  std::function<IoResult<>(std::string_view bytes)> direct;
  // False when the receiver is gone or a direct send failed.
  bool send(RcInput item);
};

// Starts the detached input thread reading standard input: the terminal pump when it is
// a terminal, else the byte pump. Ends at end of input, a read error, a failed send or
// after sending InputDetach.
void spawn_input_pump(InputSender tx, std::shared_ptr<MouseMode> mouse);

// A viewer's keys: the detach keys (Ctrl+B, then "d"), and, since a viewer types into
// nothing, Ctrl+C, Ctrl+\ and "q" too. Whatever else it reads is dropped.
bool viewer_leaves(bool& armed, const tty::KeyEvent& ev);

// Starts the detached thread of a viewer on a terminal: it reads the terminal only to
// see a viewer's leaving keys, sends InputDetach for them and forwards nothing. Ends
// after InputDetach, a read error or end of input (which does not detach a viewer: the
// loop watches on without the channel).
void spawn_viewer_pump(InputSender tx);

}  // namespace qiv::rc
