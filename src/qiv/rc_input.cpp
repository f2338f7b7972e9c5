/*
 * Turns standard input into channel messages on a detached thread. Each chunk read from a terminal
 * is split into key bytes and mouse reports; key bytes pass the detach scan, reports pass
 * mouse_bytes, and the results are sent in the order they were typed. MouseMode links the two
 * directions: scan() sets its atomic flags from the remote program's output, and the pump reads
 * them when the wheel turns. Both scanners keep an unfinished tail between calls, so chunks must
 * be fed in stream order.
 */
#include "qiv/rc_input.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

#include "platform/io.h"

namespace qiv::rc {

namespace {

constexpr char ESC = 0x1b;
constexpr char PREFIX = 0x02;  // Ctrl+B
// Bounds the tails that MouseMode::scan and TermInputSplitter::feed hold between calls. A longer
// unfinished sequence is dropped, so a stream that never ends one cannot grow the carry.
constexpr size_t kCarryMax = 32;

bool send_bytes(channel::Sender<RcInput>& tx, std::string bytes) {
  return !tx.send(RcInput{InputBytes{std::move(bytes)}}).has_value();
}

void log_keys(std::string_view bytes) {
  if (std::getenv("QIV_RC_DEBUG_KEYS") == nullptr) return;
  std::string line = debug_keys_line(bytes);
  (void)fd_write_all(STDERR_FILENO, line.data(), line.size());
}

std::optional<std::string> no_clipboard() { return std::nullopt; }

// Reads, scans for the detach keys and forwards; `split` handles terminal input.
void pump(channel::Sender<RcInput> tx, std::shared_ptr<MouseMode> mouse, bool terminal) {
  bool armed = false;
  TermInputSplitter splitter;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a real read error both end the thread without an InputDetach; a Ctrl+B
    // still armed at that point is not forwarded.
    if (n <= 0) return;
    std::string_view chunk(buf, size_t(n));
    log_keys(chunk);
    std::vector<TermInputSplitter::Piece> pieces;
    if (terminal) pieces = splitter.feed(chunk);
    else pieces.push_back({std::string(chunk), std::nullopt});
    for (auto& p : pieces) {
      if (p.mouse) {
        if (auto b = mouse_bytes(*p.mouse, *mouse, no_clipboard))
          if (!send_bytes(tx, std::move(*b))) return;
        // A report leaves `armed` alone, so Ctrl+B, a mouse movement and then "d" still detaches.
        continue;
      }
      auto scan = detach_scan(armed, p.bytes);
      // Keys typed ahead of the detach go out first: "ls", Ctrl+B, "d" in one chunk sends "ls" and
      // then InputDetach.
      if (!scan.forward.empty() && !send_bytes(tx, std::move(scan.forward))) return;
      if (scan.detach) {
        (void)tx.send(RcInput{InputDetach{}});
        return;
      }
    }
  }
}

}  // namespace

DetachScan detach_scan(bool& armed, std::string_view bytes) {
  DetachScan out;
  for (char c : bytes) {
    if (!armed) {
      if (c == PREFIX) armed = true;
      else out.forward += c;
      continue;
    }
    // The second byte disarms whatever it is, so pairs are counted afresh: Ctrl+B three times and
    // then "d" forwards one Ctrl+B and detaches.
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

void MouseMode::apply(uint16_t mode, bool set) {
  if (mode == 1000 || mode == 1002 || mode == 1003) enabled.store(set, std::memory_order_release);
  if (mode == 1006) sgr.store(set, std::memory_order_release);
}

DecSet parse_decset(std::string_view b) {
  DecSet out;
  if (b.size() < 3) {
    // ESC alone or ESC [ may still grow into a mode sequence; ESC with another second byte cannot.
    out.kind = (b.size() == 1 || (b.size() == 2 && b[1] == '[')) ? DecSet::Kind::Incomplete : DecSet::Kind::NotMode;
    return out;
  }
  if (b[1] != '[' || b[2] != '?') return out;
  uint32_t value = 0;
  bool digits = false;
  // Clamped, not truncated: 66536 cut to 16 bits would read as mode 1000.
  auto push = [&] { out.modes.push_back(static_cast<uint16_t>(std::min<uint32_t>(value, 65535))); };
  for (size_t i = 3; i < b.size(); ++i) {
    char c = b[i];
    if (c >= '0' && c <= '9') {
      uint64_t v = uint64_t(value) * 10 + uint64_t(c - '0');
      value = v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
      digits = true;
    } else if (c == ';') {
      // An empty field before a semicolon counts as mode 0, while an empty last field is skipped:
      // "?;1000h" gives 0 and 1000, "?1000;h" gives 1000 alone.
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

void MouseMode::scan(std::string& carry, std::string_view chunk) {
  // With nothing carried and no ESC in the chunk no sequence can start here, so plain output is
  // not copied.
  if (carry.empty() && chunk.find(ESC) == std::string_view::npos) return;
  std::string joined = std::move(carry);
  carry.clear();
  joined.append(chunk);
  size_t i = 0;
  while (i < joined.size()) {
    if (joined[i] != ESC) {
      ++i;
      continue;
    }
    auto d = parse_decset(std::string_view(joined).substr(i));
    if (d.kind == DecSet::Kind::Parsed) {
      for (uint16_t m : d.modes) apply(m, d.set);
      i += d.consumed;
    } else if (d.kind == DecSet::Kind::NotMode) {
      // Steps over the ESC alone, so a mode sequence that begins right behind a foreign one is
      // still found.
      ++i;
    } else {
      // Incomplete means the parse ran to the end of the data, so nothing behind this ESC is left
      // to look at.
      if (joined.size() - i <= kCarryMax) carry = joined.substr(i);
      return;
    }
  }
}

std::string bracketed_paste(std::string_view text) { return fmt::format("\x1b[200~{}\x1b[201~", text); }

std::optional<std::string> clipboard_paste(const std::function<std::optional<std::string>()>& read) {
  auto text = read ? read() : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  return bracketed_paste(*text);
}

std::string scroll_sgr(bool up, uint16_t column, uint16_t row) {
  // The largest cell stays at 65535 instead of growing past 16 bits.
  auto plus1 = [](uint16_t v) { return v == 65535 ? 65535u : unsigned(v) + 1; };
  return fmt::format("\x1b[<{};{};{}M", up ? 64 : 65, plus1(column), plus1(row));
}

std::vector<TermInputSplitter::Piece> TermInputSplitter::feed(std::string_view chunk) {
  std::string data = std::move(carry_);
  carry_.clear();
  data.append(chunk);
  std::vector<Piece> out;
  std::string keys;
  // Closes the current run of key bytes. Calling it before a report is added keeps typing order:
  // "ab", a report and "c" come out as three pieces in that sequence.
  auto flush = [&] {
    if (!keys.empty()) out.push_back({std::move(keys), std::nullopt});
    keys.clear();
  };
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] != ESC) {
      keys += data[i++];
      continue;
    }
    // ESC [ < b ; x ; y (M|m)
    std::string_view rest = std::string_view(data).substr(i);
    const std::string_view intro = "\x1b[<";
    if (rest.size() < intro.size()) {
      if (intro.starts_with(rest)) {
        flush();
        carry_ = std::string(rest);
        return out;
      }
      keys += data[i++];
      continue;
    }
    // Other escape sequences, arrow keys for instance, stay in the key bytes: the ESC is taken
    // here and the rest follows as ordinary characters.
    if (!rest.starts_with(intro)) {
      keys += data[i++];
      continue;
    }
    uint32_t nums[3] = {0, 0, 0};
    int field = 0;
    size_t j = intro.size();
    bool done = false, bad = false;
    for (; j < rest.size(); ++j) {
      char c = rest[j];
      if (c >= '0' && c <= '9') {
        // The cap keeps the next step within 32 bits: 100000 * 10 + 9 still fits.
        nums[field] = std::min<uint32_t>(nums[field] * 10 + uint32_t(c - '0'), 100000);
      } else if (c == ';' && field < 2) {
        ++field;
      } else if ((c == 'M' || c == 'm') && field == 2) {
        done = true;
        break;
      } else {
        bad = true;
        break;
      }
    }
    if (bad) {
      // Not a report after all: the ESC becomes a key byte and scanning resumes right behind it,
      // so the sequence is forwarded unchanged.
      keys += data[i++];
      continue;
    }
    if (!done) {
      flush();
      if (rest.size() <= kCarryMax) carry_ = std::string(rest);
      return out;
    }
    flush();
    // Reports count cells from 1. Column 5 becomes 4, and a 0 stays 0 rather than wrapping round.
    auto cell = [](uint32_t v) { return static_cast<uint16_t>(v == 0 ? 0 : std::min<uint32_t>(v - 1, 65535)); };
    out.push_back({{}, MouseReport{nums[0], cell(nums[1]), cell(nums[2]), rest[j] == 'M'}});
    i += j + 1;
  }
  flush();
  return out;
}

std::optional<std::string> mouse_bytes(const MouseReport& m, const MouseMode& mode,
                                       const std::function<std::optional<std::string>()>& clipboard) {
  // Motion reports carry 32 on top of the button; modifiers 4, 8 and 16.
  const uint32_t base = m.button & ~uint32_t(4 | 8 | 16);
  // Shift with the right button is 6 and reduces to 2; a right-button drag is 34, keeps its 32 and
  // does not match.
  if (base == 2 && m.press) return clipboard_paste(clipboard);
  // Both flags are needed, since the answer is written in SGR form. Modifiers are not passed on:
  // Ctrl with wheel up arrives as 80 and leaves as 64.
  if ((base == 64 || base == 65) && mode.enabled.load(std::memory_order_acquire) &&
      mode.sgr.load(std::memory_order_acquire))
    return scroll_sgr(base == 64, m.column, m.row);
  return std::nullopt;
}

std::string debug_keys_line(std::string_view bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) hex += ' ';
    // Without the cast, bytes from 0x80 up would be negative where char is signed and print as
    // such.
    hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return fmt::format("RC_KEYS n={} bytes=[{}]\n", bytes.size(), hex);
}

void spawn_input_pump(channel::Sender<RcInput> tx, std::shared_ptr<MouseMode> mouse) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::thread([tx = std::move(tx), mouse = std::move(mouse), terminal]() mutable {
    pump(std::move(tx), std::move(mouse), terminal);
  }).detach();
}

}  // namespace qiv::rc
