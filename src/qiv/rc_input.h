// The input side of `qiv rc`: one thread turns what the person types into the bytes a
// program under an xterm-compatible PTY expects and hands them to the attach loop, and
// spots the detach keys (Ctrl+B, then "d"; Ctrl+B twice types one Ctrl+B).
//
// On a terminal in raw mode the keys already arrive in xterm's encoding, so they are
// forwarded as they come; the local terminal reports the mouse as SGR reports (mouse
// capture is on while attached), which are taken out of the byte stream: the wheel
// becomes an SGR report for the remote program when that program asked for SGR mouse
// reporting (learned by scanning its output, MouseMode), a right click pastes the
// clipboard in bracketed-paste framing, every other mouse report is dropped. From a
// pipe or a file, bytes go through unchanged but for the detach keys.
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

namespace qiv::rc {

struct InputBytes {
  std::string bytes;
};
struct InputDetach {};
using RcInput = std::variant<InputBytes, InputDetach>;

struct DetachScan {
  std::string forward;
  bool detach = false;
};
// Byte by byte over one chunk; `armed` carries a trailing Ctrl+B to the next chunk.
DetachScan detach_scan(bool& armed, std::string_view bytes);

// The remote program's mouse wishes, from DEC private mode sequences in its output.
struct MouseMode {
  std::atomic<bool> enabled{false};  // 1000, 1002 or 1003 set
  std::atomic<bool> sgr{false};      // 1006 set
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

std::string bracketed_paste(std::string_view text);
// Nothing when the read fails or the text is empty.
std::optional<std::string> clipboard_paste(const std::function<std::optional<std::string>()>& read);
// "\x1b[<64;{col+1};{row+1}M" (65 for down), 0-based column and row in.
std::string scroll_sgr(bool up, uint16_t column, uint16_t row);

// One SGR mouse report from the local terminal: button code, 0-based column and row,
// press (final "M") or release ("m").
struct MouseReport {
  uint32_t button = 0;
  uint16_t column = 0;
  uint16_t row = 0;
  bool press = true;
};

// Splits terminal input into key bytes and mouse reports; an unfinished report at the
// end of a chunk waits for the next one (bounded at 32 bytes).
class TermInputSplitter {
 public:
  struct Piece {
    std::string bytes;                 // key bytes, when not a report
    std::optional<MouseReport> mouse;  // a report
  };
  std::vector<Piece> feed(std::string_view chunk);

 private:
  std::string carry_;
};

// What a mouse report sends: the clipboard for a right press, the wheel for the remote
// program when it asked for SGR reports, nothing for everything else.
std::optional<std::string> mouse_bytes(const MouseReport& m, const MouseMode& mode,
                                       const std::function<std::optional<std::string>()>& clipboard);

// "RC_KEYS n={} bytes=[{}]\n" with each byte as two lower-case hex digits.
std::string debug_keys_line(std::string_view bytes);

// Starts the detached input thread reading standard input: the terminal pump when it is
// a terminal, else the byte pump. Ends at end of input, a read error, a failed send or
// after sending InputDetach.
void spawn_input_pump(channel::Sender<RcInput> tx, std::shared_ptr<MouseMode> mouse);

}  // namespace qiv::rc
