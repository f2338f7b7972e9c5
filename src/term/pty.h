// One program running under a pseudo-terminal, with every handle through which the
// broker drives it from several threads at once.
//
// Each handle has a lock of its own, so threads only wait for each other where they
// use the same handle: the exit watcher may block in wait() for the child's whole life
// while kill(), resize() and input go through other locks.
//
// Linux choices:
//   - The child runs in a new session (setsid) with the pty's slave side as its
//     controlling terminal and as its standard input, output and error.
//   - A child killed by a signal exits with 128 + the signal number.
//   - kill() sends SIGKILL to the child's whole process group (the group the child
//     leads since setsid), so a shell's foreground pipeline goes with it.
//   - kill() never signals a pid that may have been reused: the child is reaped only
//     under the killer's lock, and kill() does nothing once it has been reaped.
//   - The program is used as given: a name without "/" is searched in the PATH of the
//     command's own environment, as execvp would; the current directory only when
//     PATH names it (an empty entry does).
//   - A working directory that does not exist is not an error: the child starts in
//     the command's HOME instead, and without one in the daemon's own directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/io.h"

namespace qiv::term {

// The size of a pseudo-terminal. The pixel fields are always 0 in this system.
struct TermSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
};

// rows by cols, pixel fields 0. Nothing is clamped: 0 rows stays 0 rows.
TermSize pty_size(uint16_t rows, uint16_t cols);

enum class TermErrorKind { Open, Spawn, Io, ReaderTaken };

struct TermError {
  TermErrorKind kind = TermErrorKind::Io;
  std::string text;  // Open, Spawn: the pseudo-terminal layer's own text
  IoError io;        // Io

  static TermError open(std::string text) { return {TermErrorKind::Open, std::move(text), {}}; }
  static TermError spawn(std::string text) { return {TermErrorKind::Spawn, std::move(text), {}}; }
  static TermError from_io(IoError e) { return {TermErrorKind::Io, {}, std::move(e)}; }
  static TermError reader_taken() { return {TermErrorKind::ReaderTaken, {}, {}}; }

  // "failed to open a pty: {}", "failed to spawn a child under the pty: {}",
  // "surface i/o failed: {}", "the surface reader was already taken".
  std::string display() const;
};

template <class T = void>
using TermResult = std::expected<T, TermError>;

// What to start under the pty. Arguments are a list: nothing is quoted or split.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Set over the daemon's own environment, in order; a later pair of the same name wins.
  std::vector<std::pair<std::string, std::string>> env;

  PtyCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  PtyCommand& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct ExitStatus {
  uint32_t code = 0;  // 128 + signal when the child was killed by one
  int signal = 0;     // the signal that ended the child, 0 when it exited
};

class PtyWriter;

// The output side of the pty, handed out once. Owned by one thread.
class PtyReader {
 public:
  explicit PtyReader(Fd fd) : fd_(std::move(fd)) {}
  // Blocks until output arrives; 0 at the end of the output. An interrupted wait gives
  // an Interrupted error. While it waits it also writes out the replies that `replies`
  // could not write earlier without blocking (see PtyWriter::write_replies).
  IoResult<size_t> read(char* buf, size_t len, PtyWriter* replies = nullptr);
  // Reads what the program has already written, without waiting for more: nothing
  // (nullopt) when it has written nothing since; 0 at the end of the output. Output
  // still on its way through the kernel's tty worker counts as written: the read waits
  // for that hand-over, which is a few KiB at most, and takes it.
  IoResult<std::optional<size_t>> read_written(char* buf, size_t len);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// The input side of the pty, shared between the surface and the output reader's thread.
//
// Input and cursor replies never interleave inside one another, yet the output reader
// never waits behind a blocked input write: if it did, a child blocked writing output
// (because nobody reads it) would never read its input, and the session would hang.
// So no lock is held across a blocking wait. Whole pieces of input are serialised by a
// lock the reader never takes; replies that cannot go out at once are kept and written
// at the next piece boundary, by the input writer or by the reader when the pty can
// take them.
class PtyWriter {
 public:
  explicit PtyWriter(Fd fd) : fd_(std::move(fd)) {}
  // Writes every byte (blocking until the child has taken them); nothing to flush.
  // With `stop`, asked whenever the pty has no room (every kStopAsk while it has none):
  // once it says so the rest of the piece is not written, Interrupted.
  IoResult<> write_input(std::string_view bytes, const std::function<bool()>& stop = {});
  // Writes as much of `bytes` as the pty takes now, never waiting (for the pty or for
  // another piece of input under way), kept replies first: how many bytes went. 0 when
  // another piece is under way or kept replies could not all go first; an error when
  // the pty is gone.
  IoResult<size_t> try_write_input(std::string_view bytes);
  // Never blocks. What cannot be written now is kept for later; failures are dropped.
  void write_replies(std::string_view bytes);
  // True when replies are kept and no input writer is going to send them.
  bool replies_stranded() const;
  // Writes kept replies as far as the pty takes them now, without blocking.
  void flush_replies();

  // Replies kept beyond this many bytes are dropped.
  static constexpr size_t kMaxPendingReplies = 64 * 1024;
  static constexpr std::chrono::milliseconds kStopAsk{20};

 private:
  void flush_pending_locked();

  std::mutex input_;      // one piece of input at a time
  mutable std::mutex m_;  // the descriptor's writes, pending_, input_active_
  std::string pending_;   // replies not yet written
  bool input_active_ = false;
  Fd fd_;
};

class PtySurface {
 public:
  PtySurface(Fd master, std::shared_ptr<PtyWriter> writer, pid_t pid, PtyReader reader);
  PtySurface(const PtySurface&) = delete;
  PtySurface& operator=(const PtySurface&) = delete;

  // The child's process id, read once at the start; takes no lock.
  std::optional<uint32_t> process_id() const { return pid_ > 0 ? std::optional<uint32_t>(pid_) : std::nullopt; }
  // The output reader, once; later calls give ReaderTaken.
  TermResult<PtyReader> take_reader();
  std::shared_ptr<PtyWriter> shared_writer() const { return writer_; }
  // Writes all the bytes as one piece of input (`stop` as PtyWriter::write_input).
  TermResult<> write_input(std::string_view bytes, const std::function<bool()>& stop = {});
  TermResult<> resize(TermSize size);
  // Blocks until the child has ended; later calls give the same status at once.
  TermResult<ExitStatus> wait();
  // SIGKILL to the child's process group; never waits, never fails.
  void kill();

 private:
  std::mutex master_mu_;
  Fd master_;
  std::shared_ptr<PtyWriter> writer_;
  std::mutex child_mu_;
  std::optional<ExitStatus> status_;
  std::mutex killer_mu_;
  bool reaped_ = false;  // under killer_mu_: the pid is no longer ours to signal
  std::mutex reader_mu_;
  std::optional<PtyReader> reader_;
  const pid_t pid_;
};

// Opens a pty of `size`, starts `command` on it and gathers the handles. A program that
// cannot be started is a Spawn error, never a session whose child is already dead (a
// close-on-exec status pipe tells a failed exec from a running program), and such a
// child is reaped. Every step that can fail runs before the child starts, so a failed
// spawn never leaves a running child behind.
TermResult<std::unique_ptr<PtySurface>> pty_spawn(PtyCommand command, TermSize size);

}  // namespace qiv::term
