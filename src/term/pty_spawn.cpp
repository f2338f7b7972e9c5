// Starting a program under a new pseudo-terminal (pty_spawn): once per session, so
// compiled for size, apart from the surface's reads and writes (pty.cpp).
#include "term/pty.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "term/pty_errors.h"

extern char** environ;

namespace qiv::term {

namespace {

struct PtyPair {
  Fd master;
  Fd slave;
};

std::unexpected<std::string> open_failure(std::string_view what) {
  return std::unexpected(fmt::format("{}: {}", what, io_error_from_errno(errno).message));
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
  if (!reader_fd) return std::unexpected(detail::general_io("failed to get the pty's reader"));
  Fd writer_fd(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!writer_fd) return std::unexpected(detail::general_io("failed to take the pty's writer"));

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
