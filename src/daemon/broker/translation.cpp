/*
 * Runs a helper process and exchanges newline-ended text records with it over pipes. Spawning
 * starts the child, makes its input non-blocking and gives its output to a detached thread, which
 * decodes each line into a command and passes it to the sender it was given. Records for the
 * helper are encoded first and then written under the input mutex, with no deadline, a given one,
 * or no waiting at all. Shutdown closes the input, allows a short grace period and then kills; a
 * second shutdown finds no child and does nothing. Key names are turned into terminal bytes
 * separately from all this.
 */
#include "daemon/broker/translation.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fatal.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace qiv::translation {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

constexpr NamedKey kNamedKeys[] = {
    {"enter", "\r"},          {"return", "\r"},         {"cr", "\r"},           {"newline", "\n"},
    {"lf", "\n"},             {"tab", "\t"},            {"esc", "\x1b"},        {"escape", "\x1b"},
    {"backspace", "\x7f"},    {"bs", "\x7f"},           {"space", " "},         {"up", "\x1b[A"},
    {"down", "\x1b[B"},       {"right", "\x1b[C"},      {"left", "\x1b[D"},     {"home", "\x1b[H"},
    {"end", "\x1b[F"},        {"pageup", "\x1b[5~"},    {"pgup", "\x1b[5~"},    {"pagedown", "\x1b[6~"},
    {"pgdn", "\x1b[6~"},      {"delete", "\x1b[3~"},    {"del", "\x1b[3~"},     {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
};

// The control byte of a chord's rest ("c", "[", "space", ...), or none.
std::optional<std::string> control_byte(std::string_view rest) {
  if (rest == "space") return std::string(1, '\0');
  if (rest.size() != 1) return std::nullopt;
  char c = rest[0];
  // Keeping the low five bits gives the control code: 'c' is 0x63 and becomes 0x03.
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c & 0x1f));
  switch (c) {
    case '@': return std::string(1, '\0');
    case '[': return std::string(1, '\x1b');
    case '\\': return std::string(1, '\x1c');
    case ']': return std::string(1, '\x1d');
    case '^': return std::string(1, '\x1e');
    case '_': return std::string(1, '\x1f');
    case '?': return std::string(1, '\x7f');
    default: return std::nullopt;
  }
}

// The daemon writes to helpers through pipes; a helper that died must show as EPIPE,
// never kill the daemon.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Only the default disposition is replaced, so a handler installed elsewhere in the process
    // stays in force.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

// At most this much of an overlong line goes into its report.
constexpr size_t kReportedPrefix = 256;

std::string_view utf8_prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Steps back while the first byte left out is a continuation byte, so no character is split. If
  // a three-byte character starts at 255 and max is 256, the cut moves to 255.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void report_bad_line(std::string_view error, std::string_view line) {
  std::string text = "TRANSLATION_BIN_BAD_LINE: " + std::string(error) + ": " + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void report_overlong(std::string_view start) {
  report_bad_line("line longer than " + std::to_string(kMaxHelperLine) + " bytes", utf8::lossy(start) + "...");
}

// One complete line (without its "\n"); false when reading must stop.
bool handle_line(std::string& line, CommandSender& commands) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Invalid UTF-8 ends the reading for good, while a line that is valid text but does not decode
  // is only reported and skipped.
  if (!utf8::valid(line)) return false;
  std::string_view trimmed = utf8::trim(line);
  if (trimmed.empty()) return true;
  auto cmd = decode_key_cmd(trimmed);
  if (!cmd) {
    report_bad_line(cmd.error(), trimmed);
    return true;
  }
  // A value in the result of send counts as a refusal and stops the reader.
  return !commands.send(std::move(*cmd)).has_value();
}

}  // namespace

rec::Result<KeyCmd> decode_key_cmd(std::string_view line) { return rec::from_text<KeyCmd>(line); }

std::optional<std::string> parse_key_name(std::string_view name) {
  std::string_view trimmed = utf8::trim(name);
  // The lowered copy serves only for matching names and chords, so "Ctrl+C" gives 0x03; a single
  // character is returned from the unlowered text, so "A" stays "A".
  std::string lower(trimmed);
  for (char& c : lower) c = ascii_lower(c);
  for (const NamedKey& k : kNamedKeys)
    if (k.name == lower) return std::string(k.bytes);
  std::string_view l = lower;
  if (l.starts_with("ctrl+")) return control_byte(l.substr(5));
  if (l.starts_with("c-")) return control_byte(l.substr(2));
  size_t i = 0;
  // One step that reaches the end means exactly one code point: a two-byte "é" passes, "ab" stops
  // at 1 and is refused.
  if (!trimmed.empty()) (void)utf8::next(trimmed, i);
  if (!trimmed.empty() && i == trimmed.size() && utf8::valid(trimmed)) return std::string(trimmed);
  return std::nullopt;
}

// Members are initialised in the order of their declaration, so pid_ has to be declared before
// child_: the pid is read from the child before it is moved away.
TranslationBinary::TranslationBinary(process::Child child, Fd stdin_pipe)
    : pid_(child.pid() > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(child.pid())) : std::nullopt),
      child_(std::move(child)),
      stdin_(std::move(stdin_pipe)) {}

TranslationBinary::~TranslationBinary() { shutdown_binary(*this); }

IoResult<std::shared_ptr<TranslationBinary>> spawn_binary(const std::filesystem::path& program, CommandSender commands) {
  ignore_sigpipe();
  process::Command cmd;
  cmd.argv = {program.string()};
  cmd.in = process::Stdio::pipe();
  cmd.out = process::Stdio::pipe();
  cmd.err = process::Stdio::inherit();
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(std::move(child.error()));
  // The pipe ends leave the child object here because they get different owners: the reader thread
  // takes the output, the helper object the input.
  Fd out = std::move(child->stdout_pipe());
  Fd in = std::move(child->stdin_pipe());
  if (!out) fatal("stdout piped at spawn");
  if (!in) fatal("stdin piped at spawn");
  // Writes wait for room by poll, so a write can be bounded in time.
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    IoError e = io_error_from_errno(errno);
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return std::unexpected(std::move(e));
  }
  auto helper = std::make_shared<TranslationBinary>(std::move(*child), std::move(in));
  try {
    // The thread owns its descriptor and its sender and holds no reference to the helper, so it
    // may outlive the helper object.
    std::thread(read_helper_lines, std::move(out), std::move(commands)).detach();
  } catch (const std::system_error& e) {
    // Without a reader nobody would ever see a command: this helper cannot serve.
    shutdown_binary(*helper);
    return std::unexpected(IoError{IoKind::Other, e.what(), 0});
  }
  return helper;
}

namespace {

rec::Result<std::string> record_line(const ToBinary& record) {
  auto text = json_compact(rec::to_json(record));
  if (text) text->push_back('\n');
  return text;
}

// Writes all of `line` to the helper's (non-blocking) input, waiting for room until
// `deadline` (for ever without one). TimedOut when the room did not come in time.
IoResult<> write_line(int fd, std::string_view line, std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      // A pipe may take only part of a long line; the rest is tried again at once, and poll is
      // reached only when nothing was taken.
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(io_error_from_errno(errno));
    int timeout = -1;
    if (deadline) {
      // Rounding up keeps 0.4 ms from becoming a timeout of 0, which would report the deadline as
      // passed too early. The deadline is checked only after a write was tried, so even one that
      // has passed gets an attempt.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return io_fail(IoKind::TimedOut, "helper input full");
      // The cap keeps the value within an int; a longer deadline is met by going round the loop
      // again.
      timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

}  // namespace

IoResult<> send_to_binary(TranslationBinary& helper, const ToBinary& record) {
  return send_to_binary_until(helper, record, std::nullopt);
}

IoResult<> send_to_binary_until(TranslationBinary& helper, const ToBinary& record,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto line = record_line(record);
  if (!line) return std::unexpected(IoError{IoKind::InvalidData, std::move(line.error()), 0});
  // The mutex is held for the whole line, so records from several threads do not mix when a write
  // comes in pieces.
  std::lock_guard lock(helper.stdin_mu_);
  // Once the input is closed, a record is dropped and the call still succeeds.
  if (!helper.stdin_) return {};
  return write_line(helper.stdin_.get(), *line, deadline);
}

IoResult<> try_send_to_binary(TranslationBinary& helper, const ToBinary& record) {
  auto line = record_line(record);
  if (!line) return std::unexpected(IoError{IoKind::InvalidData, std::move(line.error()), 0});
  if (line->size() > PIPE_BUF) return io_fail(IoKind::WouldBlock, "record too long to write without waiting");
  // Another sender may hold the mutex while it waits for room, so blocking on it here would mean
  // waiting too.
  std::unique_lock lock(helper.stdin_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return io_fail(IoKind::WouldBlock, "helper input busy");
  if (!helper.stdin_) return {};
  // Up to PIPE_BUF bytes a non-blocking pipe write is whole or refused.
  auto r = write_line(helper.stdin_.get(), *line, std::chrono::steady_clock::now());
  if (!r && r.error().kind == IoKind::TimedOut) return io_fail(IoKind::WouldBlock, "helper input full");
  return r;
}

void close_stdin(TranslationBinary& helper) {
  // Taking the mutex keeps the descriptor from being closed while a writer is using its number.
  std::lock_guard lock(helper.stdin_mu_);
  helper.stdin_.reset();
}

void shutdown_binary(TranslationBinary& helper) {
  // Closing the input comes first, so that a helper reading to the end of its input can exit by
  // itself within the 500 ms below, checked every 20 ms.
  close_stdin(helper);
  std::lock_guard lock(helper.child_mu_);
  if (!helper.child_) return;
  auto grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    auto st = helper.child_->try_wait();
    // When the child's state cannot be read, the grace period is skipped and the kill follows at
    // once.
    if (!st) break;
    if (*st) {
      helper.child_.reset();
      return;
    }
    if (std::chrono::steady_clock::now() >= grace_end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)helper.child_->kill(SIGKILL);
  (void)helper.child_->wait();
  helper.child_.reset();
}

void read_helper_lines(Fd out, CommandSender commands) {
  char buf[8192];
  std::string line;
  // Past the length limit the rest of the line is counted, not kept.
  bool overlong = false;
  for (;;) {
    auto n = fd_read_some(out.get(), buf, sizeof buf);
    if (!n && n.error().kind == IoKind::Interrupted) continue;
    // A read error is treated like the end of the output: whatever is left in line is still
    // handled below.
    if (!n || *n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        // A line of exactly kMaxHelperLine bytes is still accepted; its "\n" is not counted.
        if (line.size() + part.size() > kMaxHelperLine) {
          // Only the start is kept, for the report.
          line.append(part.substr(0, kReportedPrefix));
          // The line may already hold far more than the report needs, so it is cut to
          // kReportedPrefix and its memory given back. With 100 bytes held and a long part, 256
          // are added and the 356 cut to at most 256.
          line.resize(utf8_prefix(line, kReportedPrefix).size());
          line.shrink_to_fit();
          overlong = true;
        } else {
          line.append(part);
        }
      }
      // No newline in the rest of this chunk: line and overlong carry over to the next read, so a
      // record may span several reads.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (overlong) {
        report_overlong(line);
        overlong = false;
        line.clear();
        continue;
      }
      // Returning destroys out, which closes the read end of the helper's output.
      if (!handle_line(line, commands)) return;
      line.clear();
    }
  }
  // A last line without its "\n" still counts.
  if (overlong) report_overlong(line);
  else if (!line.empty()) (void)handle_line(line, commands);
}

}  // namespace qiv::translation
