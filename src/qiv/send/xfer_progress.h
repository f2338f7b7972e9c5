// How a transfer's progress reaches standard error. In a pipe or a file: a line
// "XFER_PROGRESS:{id} {done}/{total}" ("?" for a total not known yet) every
// kProgressEvery bytes and at the end, the last line never twice, as scripts read it.
// On a terminal: one line rewritten in place, at most ten times a second, with the
// bytes, the rate and the time left, and at the end the same line whole, with the
// average rate and the time taken. Any other line the command writes first ends the
// line being rewritten (break_line), so nothing is written over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::xfercli {

inline constexpr uint64_t kProgressEvery = uint64_t{8} << 20;

// "512 B", "1.5 KiB", "12.0 MiB", "3.25 GiB": three significant digits at most.
std::string human_bytes(uint64_t n);
// "42s", "3m05s", "1h02m".
std::string human_duration(std::chrono::seconds s);

// The terminal line, without the carriage return: "XFER_PROGRESS:{id} {done}/{total}
// ({pct}%, {rate}/s, {left} left)", the figures it cannot know yet left out.
std::string terminal_line(std::string_view id, uint64_t done, std::optional<uint64_t> total, double bytes_per_s);

class ProgressLine {
 public:
  ProgressLine(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}
  // Standard error, a terminal or not.
  static ProgressLine for_stderr();

  void update(std::string_view id, uint64_t done, std::optional<uint64_t> total);
  void finish(std::string_view id, uint64_t total);
  void break_line();

 private:
  void write(const std::string& text);

  int fd_;
  bool terminal_;
  bool open_line_ = false;  // a terminal line is shown and not ended
  uint64_t last_noted_ = 0;
  std::string last_line_;  // the last line written to a pipe or file
  std::optional<std::chrono::steady_clock::time_point> started_, last_drawn_;
  uint64_t started_at_ = 0;  // the bytes already there when the first update came
};

}  // namespace qiv::xfercli
