/*
 * Formats transfer progress and writes it to one file descriptor, as plain step lines or as a
 * terminal line redrawn in place. The first update fixes the start time and start bytes from which
 * later updates and finish work out their rates. finish writes the closing line, and break_line
 * ends a half-drawn terminal line so that other output can follow.
 */
#include "qiv/send/xfer_progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/io.h"

namespace qiv::xfercli {

std::string human_bytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // The bound on u keeps TiB as the largest unit, so bigger values just grow in TiB. For 1536
  // bytes v is 1.5 and the result is "1.50 KiB".
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  if (v >= 100) return fmt::format("{:.0f} {}", v, kUnits[u]);
  if (v >= 10) return fmt::format("{:.1f} {}", v, kUnits[u]);
  return fmt::format("{:.2f} {}", v, kUnits[u]);
}

std::string human_duration(std::chrono::seconds s) {
  const auto n = s.count() < 0 ? 0 : s.count();
  if (n < 60) return fmt::format("{}s", n);
  if (n < 3600) return fmt::format("{}m{:02}s", n / 60, n % 60);
  return fmt::format("{}h{:02}m", n / 3600, n % 3600 / 60);
}

std::string terminal_line(std::string_view id, uint64_t done, std::optional<uint64_t> total, double bytes_per_s) {
  std::string line = fmt::format("XFER_PROGRESS:{} {}/{}", id, human_bytes(done), total ? human_bytes(*total) : "?");
  std::string extra;
  if (total && *total > 0) extra = fmt::format("{}%", done >= *total ? 100 : done * 100 / *total);
  if (bytes_per_s > 0) {
    if (!extra.empty()) extra += ", ";
    extra += human_bytes(static_cast<uint64_t>(bytes_per_s)) + "/s";
    // The unsigned subtraction below would wrap once done had passed the total, so the time left
    // needs bytes still to come.
    if (total && *total > done)
      extra += ", " + human_duration(std::chrono::seconds(static_cast<int64_t>((*total - done) / bytes_per_s))) +
               " left";
  }
  if (!extra.empty()) line += " (" + extra + ")";
  return line;
}

ProgressLine ProgressLine::for_stderr() { return ProgressLine(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1); }

void ProgressLine::write(const std::string& text) { (void)fd_write_all(fd_, text.data(), text.size()); }

void ProgressLine::update(std::string_view id, uint64_t done, std::optional<uint64_t> total) {
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = now;
    started_at_ = done;
  }
  if (!terminal_) {
    // The step counts from the last line written, not from multiples of 8 MiB: calls at 5, 9, 16
    // and 18 MiB write at 9 and 18.
    if (done - last_noted_ < kProgressEvery) return;
    last_noted_ = done;
    last_line_ = fmt::format("XFER_PROGRESS:{} {}/{}\n", id, done, total ? std::to_string(*total) : "?");
    write(last_line_);
    return;
  }
  if (last_drawn_ && now - *last_drawn_ < std::chrono::milliseconds(100)) return;
  last_drawn_ = now;
  const double secs = std::chrono::duration<double>(now - *started_).count();
  // Bytes present at the first update do not count: from 100 MiB to 110 MiB in 2 s is 5 MiB/s. A
  // rate of 0 makes terminal_line leave out both rate and time left.
  const double rate = secs > 0.2 && done > started_at_ ? static_cast<double>(done - started_at_) / secs : 0;
  // The erase code after the text clears what a longer earlier line left behind.
  write("\r" + terminal_line(id, done, total, rate) + "\x1b[K");
  open_line_ = true;
}

void ProgressLine::finish(std::string_view id, uint64_t total) {
  if (!terminal_) {
    // The last update may have said the same already, when the end fell on its step.
    std::string line = fmt::format("XFER_PROGRESS:{} {}/{}\n", id, total, total);
    if (line != last_line_) write(line);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Without an earlier update there is no start time; secs is then 0 and the average is left out.
  const double secs = started_ ? std::chrono::duration<double>(now - *started_).count() : 0;
  std::string line = fmt::format("XFER_PROGRESS:{} {}/{}", id, human_bytes(total), human_bytes(total));
  if (secs > 0.2 && total > started_at_)
    line += fmt::format(" ({}/s, {})", human_bytes(static_cast<uint64_t>(static_cast<double>(total - started_at_) / secs)),
                        human_duration(std::chrono::seconds(static_cast<int64_t>(secs + 0.5))));
  write("\r" + line + "\x1b[K\n");
  open_line_ = false;
}

void ProgressLine::break_line() {
  if (!open_line_) return;
  write("\n");
  open_line_ = false;
}

}  // namespace qiv::xfercli
