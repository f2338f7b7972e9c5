#include "term/pty.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace qiv::term {

TermSize pty_size(uint16_t rows, uint16_t cols) { return TermSize{rows, cols, 0, 0}; }

std::string TermError::display() const {
  switch (kind) {
    case TermErrorKind::Open: return "failed to open a pty: " + text;
    case TermErrorKind::Spawn: return "failed to spawn a child under the pty: " + text;
    case TermErrorKind::Io: return "surface i/o failed: " + io.message;
    case TermErrorKind::ReaderTaken: return "the surface reader was already taken";
  }
  return {};
}

namespace {

IoError errno_error() { return io_error_from_errno(errno); }

// A failure the layer reports as a general error: a new I/O error of the general kind.
TermError general_io(std::string_view what) {
  return TermError::from_io(IoError{IoKind::Other, fmt::format("{}: {}", what, errno_error().message)});
}

// Waits up to `ms` (-1: for as long as it takes); true also when the time ran out.
bool wait_writable(int fd, bool& hung_up, int ms = -1) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) hung_up = true;
    return true;
  }
}

}  // namespace

// ---- the shared writer ----

IoResult<> PtyWriter::write_input(std::string_view bytes, const std::function<bool()>& stop) {
  std::lock_guard in(input_);
  std::unique_lock lk(m_);
  input_active_ = true;
  // Replies kept from before go first, then the piece, then replies that came during it.
  enum { Before, Own, After } phase = Before;
  size_t off = 0;
  bool hung_up = false;
  auto finish = [&](IoResult<> r) {
    if (!r) pending_.clear();  // the pty is gone: nothing kept can be delivered
    input_active_ = false;
    return r;
  };
  for (;;) {
    std::string_view chunk;
    if (phase == Before) {
      if (pending_.empty()) {
        phase = Own;
        continue;
      }
      chunk = pending_;
    } else if (phase == Own) {
      if (off == bytes.size()) {
        phase = After;
        continue;
      }
      chunk = bytes.substr(off);
    } else {
      if (pending_.empty()) return finish({});
      chunk = pending_;
    }
    ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
    if (n > 0) {
      hung_up = false;
      if (phase == Own)
        off += static_cast<size_t>(n);
      else
        pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (hung_up) return finish(io_fail(IoKind::BrokenPipe, "the pty was closed"));
      // Only the piece's own bytes stop: kept replies are the terminal's, not the piece's.
      if (phase == Own && stop && stop()) return finish(io_fail(IoKind::Interrupted, "the input was let go of"));
      lk.unlock();
      bool ok = wait_writable(fd_.get(), hung_up, stop ? int(kStopAsk.count()) : -1);
      lk.lock();
      if (!ok) return finish(std::unexpected(errno_error()));
      continue;
    }
    if (n == 0) return finish(io_fail(IoKind::Other, "failed to write whole buffer"));
    return finish(std::unexpected(errno_error()));
  }
}

IoResult<size_t> PtyWriter::try_write_input(std::string_view bytes) {
  std::unique_lock in(input_, std::try_to_lock);
  if (!in.owns_lock()) return 0;
  std::lock_guard lk(m_);
  flush_pending_locked();
  if (!pending_.empty()) return 0;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if ((n < 0 && errno == EAGAIN) || n == 0) break;
    return std::unexpected(errno_error());
  }
  return off;
}

void PtyWriter::flush_pending_locked() {
  while (!pending_.empty()) {
    ssize_t n = ::write(fd_.get(), pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    pending_.clear();
    return;
  }
}

void PtyWriter::write_replies(std::string_view bytes) {
  std::lock_guard lk(m_);
  // A child that floods queries and never reads its input would otherwise grow this
  // without end; answers past the bound are dropped, as nobody is reading them.
  if (pending_.size() + bytes.size() > kMaxPendingReplies) return;
  pending_.append(bytes);
  // During a piece of input the replies wait for its end; the input writer sends them.
  if (!input_active_) flush_pending_locked();
}

bool PtyWriter::replies_stranded() const {
  std::lock_guard lk(m_);
  return !pending_.empty() && !input_active_;
}

void PtyWriter::flush_replies() {
  std::lock_guard lk(m_);
  if (!input_active_) flush_pending_locked();
}

// ---- the output reader ----

IoResult<std::optional<size_t>> PtyReader::read_written(char* buf, size_t len) {
  // The descriptor is non-blocking: the kernel hands over what its tty worker holds for
  // the reader and, when there is nothing, says so instead of waiting for output.
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    // Linux reports the end of a pty's output (every slave side closed) as EIO.
    if (errno == EIO) return size_t{0};
    return std::unexpected(errno_error());
  }
}

IoResult<size_t> PtyReader::read(char* buf, size_t len, PtyWriter* replies) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (replies && replies->replies_stranded()) p.events |= POLLOUT;
    int r = ::poll(&p, 1, -1);
    if (r < 0) return std::unexpected(errno_error());
    if ((p.revents & POLLOUT) && replies) replies->flush_replies();
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    auto n = read_written(buf, len);
    if (!n) return std::unexpected(n.error());
    if (*n) return **n;
  }
}

// ---- the surface ----

PtySurface::PtySurface(Fd master, std::shared_ptr<PtyWriter> writer, pid_t pid, PtyReader reader)
    : master_(std::move(master)), writer_(std::move(writer)), reader_(std::move(reader)), pid_(pid) {}

TermResult<PtyReader> PtySurface::take_reader() {
  std::lock_guard lk(reader_mu_);
  if (!reader_) return std::unexpected(TermError::reader_taken());
  PtyReader r = std::move(*reader_);
  reader_.reset();
  return r;
}

TermResult<> PtySurface::write_input(std::string_view bytes, const std::function<bool()>& stop) {
  auto r = writer_->write_input(bytes, stop);
  if (!r) return std::unexpected(TermError::from_io(std::move(r.error())));
  return {};
}

TermResult<> PtySurface::resize(TermSize size) {
  std::lock_guard lk(master_mu_);
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) return std::unexpected(general_io("failed to resize the pty"));
  return {};
}

TermResult<ExitStatus> PtySurface::wait() {
  std::lock_guard lk(child_mu_);
  if (status_) return *status_;
  // Wait without reaping, so that the pid stays ours until the killer's lock is held.
  siginfo_t si{};
  for (;;) {
    si = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    IoError e = io_error_from_errno(err);
    if (err == ECHILD) {
      // Someone else reaped it: the pid may already belong to another process.
      std::lock_guard kl(killer_mu_);
      reaped_ = true;
    }
    return std::unexpected(TermError::from_io(std::move(e)));
  }
  {
    std::lock_guard kl(killer_mu_);
    siginfo_t done{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &done, WEXITED) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = static_cast<uint32_t>(si.si_status);
  } else {
    st.signal = si.si_status;
    st.code = 128 + static_cast<uint32_t>(si.si_status);
  }
  status_ = st;
  return st;
}

void PtySurface::kill() {
  std::lock_guard kl(killer_mu_);
  if (reaped_ || pid_ <= 0) return;
  // The child leads its own process group; until it is reaped that group id is ours.
  if (::killpg(pid_, SIGKILL) < 0) ::kill(pid_, SIGKILL);
}

// ---- spawning ----

namespace {

struct PtyPair {
  Fd master;
  Fd slave;
};

std::unexpected<std::string> open_failure(std::string_view what) {
  return std::unexpected(fmt::format("{}: {}", what, errno_error().message));
}

std::expected<PtyPair, std::string> open_pty(TermSize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return open_failure("cannot open /dev/ptmx");
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) return open_failure("cannot unlock the pty");
  Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return open_failure("cannot name the pty's slave side");
    slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return open_failure("cannot open the pty's slave side");
  }
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) return open_failure("cannot size the pty");
  // Both the input writer and the output reader wait with poll and never block in a
  // read or write, so neither can hold the other up.
  int fl = ::fcntl(master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) < 0) return open_failure("cannot configure the pty");
  return PtyPair{std::move(master), std::move(slave)};
}

// A text that would be cut short or change meaning on its way into the child.
std::optional<std::string> command_fault(const PtyCommand& c) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (c.program.empty()) return "the program is empty";
  if (has_nul(c.program)) return "the program holds a NUL byte";
  for (const auto& a : c.args)
    if (has_nul(a)) return "an argument holds a NUL byte";
  if (c.cwd && has_nul(*c.cwd)) return "the working directory holds a NUL byte";
  for (const auto& [name, value] : c.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return fmt::format("invalid environment variable name \"{}\"", name);
    if (has_nul(value)) return fmt::format("the value of {} holds a NUL byte", name);
  }
  return std::nullopt;
}

std::string quote_element(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string command_line(const PtyCommand& c) {
  std::string out = quote_element(c.program);
  for (const auto& a : c.args) out += " " + quote_element(a);
  return out;
}

bool is_directory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The environment every child starts from: the daemon's own, with the command's pairs
// set over it.
std::vector<std::string> child_environment(const PtyCommand& c) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : c.env) {
    std::string prefix = name + "=";
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(prefix); });
    if (it != env.end())
      *it = prefix + value;
    else
      env.push_back(prefix + value);
  }
  return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& v : env)
    if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=')
      return v.substr(name.size() + 1);
  return std::nullopt;
}

// The paths execve is tried with: the program itself when it names a path, else the
// program in each directory of the command's PATH (an empty entry is the current
// directory, as for execvp).
std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

enum ChildStage : int { StageSession = 1, StageTerminal, StageCwd, StageExec };

struct ChildFailure {
  int stage;
  int err;
};

[[noreturn]] void child_fail(int status_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(status_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_start(int slave, int status_fd, const char* cwd, char* const* argv, char* const* envp,
                              const char* const* candidates, size_t n_candidates) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  if (::setsid() < 0) child_fail(status_fd, StageSession);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(status_fd, StageTerminal);
  if (slave <= 2) {
    slave = ::fcntl(slave, F_DUPFD, 3);
    if (slave < 0) child_fail(status_fd, StageTerminal);
  }
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(slave, fd) < 0) child_fail(status_fd, StageTerminal);
  ::close(slave);
  if (cwd && ::chdir(cwd) < 0) child_fail(status_fd, StageCwd);

  int err = ENOENT;
  for (size_t i = 0; i < n_candidates; ++i) {
    ::execve(candidates[i], argv, envp);
    if (errno == EACCES)
      err = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ELOOP && errno != ENAMETOOLONG) {
      err = errno;
      break;
    }
  }
  errno = err;
  child_fail(status_fd, StageExec);
}

}  // namespace

TermResult<std::unique_ptr<PtySurface>> pty_spawn(PtyCommand command, TermSize size) {
  if (auto fault = command_fault(command))
    return std::unexpected(TermError::spawn(fmt::format("cannot start {}: {}", command_line(command), *fault)));
  auto pty = open_pty(size);
  if (!pty) return std::unexpected(TermError::open(pty.error()));
  // The reader and the writer are taken before the child starts, so that nothing can
  // fail once it runs: a started child is never left behind by a failed spawn.
  Fd reader_fd(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader_fd) return std::unexpected(general_io("failed to get the pty's reader"));
  Fd writer_fd(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!writer_fd) return std::unexpected(general_io("failed to take the pty's writer"));

  // Everything the child needs is built before the fork: the child may not allocate.
  std::vector<std::string> env = child_environment(command);
  std::optional<std::string> cwd;
  if (command.cwd && is_directory(*command.cwd))
    cwd = command.cwd;
  else if (auto home = env_value(env, "HOME"); command.cwd && home && is_directory(*home))
    cwd = home;
  std::vector<std::string> candidates = exec_candidates(command.program, env);

  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& a : command.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<const char*> cand;
  for (const auto& c : candidates) cand.push_back(c.c_str());

  std::error_code ec;
  std::string where = cwd ? *cwd : std::filesystem::current_path(ec).string();
  auto spawn_error = [&](std::string_view what, int err) {
    return std::unexpected(TermError::spawn(
        fmt::format("{} {} in {}: {}", what, command_line(command), where, io_error_from_errno(err).message)));
  };

  int status[2];
  if (::pipe2(status, O_CLOEXEC) < 0) return spawn_error("cannot start", errno);
  Fd status_r(status[0]), status_w(status[1]);

  pid_t pid = ::fork();
  if (pid < 0) return spawn_error("cannot start", errno);
  if (pid == 0)
    child_start(pty->slave.get(), status_w.get(), cwd ? cwd->c_str() : nullptr, argv.data(), envp.data(),
                cand.data(), cand.size());

  // The slave side belongs to the child now; without this the reader would never see
  // the end of the output.
  pty->slave.reset();
  status_w.reset();

  // The status pipe closes on exec: no bytes mean the program is running.
  ChildFailure f{};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(status_r.get(), reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    // The child is on its way to _exit; reap it so that no zombie is left.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof f) return spawn_error("cannot start", EIO);
    switch (f.stage) {
      case StageCwd: return spawn_error("cannot enter the working directory for", f.err);
      case StageExec: return spawn_error("cannot execute", f.err);
      default: return spawn_error("cannot attach the pty to", f.err);
    }
  }

  return std::make_unique<PtySurface>(std::move(pty->master), std::make_shared<PtyWriter>(std::move(writer_fd)),
                                      pid, PtyReader(std::move(reader_fd)));
}

}  // namespace qiv::term
