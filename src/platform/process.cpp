#include "platform/process.h"

#include <dirent.h>
#include <grp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace qiv::process {

namespace {

using Clock = std::chrono::steady_clock;

// What the child tells the parent through the report pipe before exec, or what the middle
// process of a detached start tells it: the errno of a failed step, or a started pid.
struct Report {
  int tag;
  int value;
};
constexpr int kReportError = 'E';
constexpr int kReportPid = 'P';

// Everything the child needs, built before the fork: after it only async-signal-safe
// calls run.
struct Prepared {
  std::string program;
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  std::optional<std::string> cwd;
  Fd child_end[3];   // what becomes the child's stdin, stdout, stderr (invalid: inherit)
  Fd parent_end[3];  // our ends of the pipes
  bool new_group = false;
  bool new_session = false;
  bool controlling_terminal = false;
  std::optional<Command::Identity> run_as;
};

IoError errno_error() { return io_error_from_errno(errno); }

std::vector<std::pair<std::string, std::string>> child_environment(const Command& cmd) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv = *e;
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const EnvChange& c : cmd.env) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == c.name; });
    if (c.value) env.emplace_back(c.name, *c.value);
  }
  return env;
}

// The program's path: argv[0] itself when it holds a '/', else the first executable
// regular file named so in a PATH directory.
IoResult<std::string> resolve_program(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  bool denied = false;
  size_t pos = 0;
  for (;;) {
    size_t colon = path.find(':', pos);
    std::string_view dir = path.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::unexpected(io_error_from_errno(denied ? EACCES : ENOENT));
}

IoResult<Fd> open_fd(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error());
  return Fd(fd);
}

IoResult<> prepare_stream(const Stdio& s, int target, Prepared& p) {
  switch (s.kind) {
    case Stdio::Kind::Inherit: return {};
    case Stdio::Kind::Null: {
      auto fd = open_fd("/dev/null", O_RDWR);
      if (!fd) return std::unexpected(fd.error());
      p.child_end[target] = std::move(*fd);
      return {};
    }
    case Stdio::Kind::File: {
      int flags = target == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND);
      auto fd = open_fd(s.file.c_str(), flags);
      if (!fd) return std::unexpected(fd.error());
      p.child_end[target] = std::move(*fd);
      return {};
    }
    case Stdio::Kind::Descriptor: {
      int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return std::unexpected(errno_error());
      p.child_end[target] = Fd(fd);
      return {};
    }
    case Stdio::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error());
      Fd rd(fds[0]), wr(fds[1]);
      p.child_end[target] = target == 0 ? std::move(rd) : std::move(wr);
      p.parent_end[target] = target == 0 ? std::move(wr) : std::move(rd);
      return {};
    }
  }
  return {};
}

// A NUL would silently cut an argument, a variable or the directory short at exec.
bool holds_nul(const Command& cmd) {
  auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  for (const std::string& a : cmd.argv)
    if (nul(a)) return true;
  for (const EnvChange& e : cmd.env)
    if (nul(e.name) || (e.value && nul(*e.value))) return true;
  return cmd.cwd && nul(cmd.cwd->native());
}

IoResult<> prepare(const Command& cmd, Prepared& p) {
  if (cmd.argv.empty()) return io_fail(IoKind::InvalidInput, "empty command");
  if (holds_nul(cmd)) return io_fail(IoKind::InvalidInput, "nul byte found in provided data");
  auto env = child_environment(cmd);
  std::string_view path = "/bin:/usr/bin";
  for (const auto& [k, v] : env)
    if (k == "PATH") path = v;
  auto program = cmd.program ? IoResult<std::string>(cmd.program->string()) : resolve_program(cmd.argv[0], path);
  if (!program) return std::unexpected(program.error());
  p.program = std::move(*program);
  p.argv_text = cmd.argv;
  for (const auto& [k, v] : env) p.env_text.push_back(k + "=" + v);
  for (auto& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  if (cmd.cwd) p.cwd = cmd.cwd->string();
  p.new_group = cmd.new_process_group;
  p.new_session = cmd.new_session;
  p.controlling_terminal = cmd.controlling_terminal;
  p.run_as = cmd.run_as;
  if (cmd.controlling_terminal && !cmd.new_session)
    return io_fail(IoKind::InvalidInput, "a controlling terminal needs a session of its own");
  const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
  for (int k = 0; k < 3; ++k)
    if (auto r = prepare_stream(*streams[k], k, p); !r) return r;
  return {};
}

void report(int fd, int tag, int value) {
  Report r{tag, value};
  ssize_t n = ::write(fd, &r, sizeof r);
  (void)n;
}

// A step of the child that failed before its exec, with errno: reported on the pipe,
// or, for a child that shares the parent's memory, left in `shared`; then the child ends.
[[noreturn]] void child_failed(int report_fd, int* shared) {
  const int e = errno ? errno : EIO;
  if (shared) *shared = e;
  else report(report_fd, kReportError, e);
  ::_exit(127);
}

// Sets the forked child up as its program is to start: session, signals, standard
// streams, identity, directory; every other descriptor is left to close at the exec.
// Only async-signal-safe calls. With `shared`, the child shares the parent's memory (no
// report pipe) and a failure is left there.
void setup_child(const Prepared& p, int report_fd, int* shared) {
  if (p.new_session) ::setsid();
  else if (p.new_group) ::setpgid(0, 0);
  // Every handler back to its default before any signal is let in: no handler of the
  // parent may run in the child.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // A source below 3 could be overwritten by an earlier dup2: lift it out of the way.
  int src[3];
  for (int k = 0; k < 3; ++k) {
    src[k] = p.child_end[k].get();
    if (src[k] >= 0 && src[k] < 3) {
      src[k] = ::fcntl(src[k], F_DUPFD_CLOEXEC, 3);
      if (src[k] < 0) child_failed(report_fd, shared);
    }
  }
  for (int k = 0; k < 3; ++k)
    if (src[k] >= 0 && ::dup2(src[k], k) < 0) child_failed(report_fd, shared);
  if (p.controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) != 0) child_failed(report_fd, shared);
  // Whatever else this process holds (descriptors opened elsewhere without
  // close-on-exec) must not leak into the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (p.run_as) {
    gid_t gid = p.run_as->gid;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(p.run_as->uid) != 0)
      child_failed(report_fd, shared);
  }
  if (p.cwd && ::chdir(p.cwd->c_str()) != 0) child_failed(report_fd, shared);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const Prepared& p, int report_fd, int* shared = nullptr) {
  if (!shared && report_fd < 3) report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  setup_child(p, report_fd, shared);
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  child_failed(report_fd, shared);
}

ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

IoResult<int> waitpid_retry(pid_t pid, int flags) {
  for (;;) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid, &wstatus, flags);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (r == 0) return -1;  // still running (WNOHANG)
    return wstatus;
  }
}

// Reads one report from the pipe; none at its end.
std::optional<Report> read_report(int fd) {
  Report r;
  for (;;) {
    ssize_t n = ::read(fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof r)) return r;
    return std::nullopt;
  }
}

IoResult<> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(errno_error());
  return {};
}

// Keeps SIGPIPE from this thread while it lives, so a write to a pipe whose reader is
// gone reports EPIPE instead of killing the process; a SIGPIPE raised meanwhile is
// consumed unless one was already pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      struct timespec zero {0, 0};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_, old_;
  bool was_pending_ = false;
};

// Reads what is available into sink, a bounded amount per call so that a child writing
// without pause cannot keep the caller from its other streams and its limit. Resets the
// descriptor at the end of the stream or on an error (what was read is kept).
void drain(Fd& fd, std::string& sink) {
  char buf[65536];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
    return;
  }
}

// The parent's side of a fork whose child reports a failed start on a pipe: the child's
// ends are let go of, and a start that failed is an error, its child already reaped.
IoResult<pid_t> started(pid_t pid, Fd& rep_wr, const Fd& rep_rd, Prepared& p) {
  rep_wr.reset();
  for (auto& fd : p.child_end) fd.reset();
  if (auto r = read_report(rep_rd.get()); r && r->tag == kReportError) {
    (void)waitpid_retry(pid, 0);
    return std::unexpected(io_error_from_errno(r->value));
  }
  return pid;
}

// Forks and execs the prepared command; the child reports a failed exec on a pipe, so a
// program that cannot run is an error here, its child already reaped.
IoResult<pid_t> fork_exec(Prepared& p) {
  int rep[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) return std::unexpected(errno_error());
  Fd rep_rd(rep[0]), rep_wr(rep[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_error());
  if (pid == 0) exec_child(p, rep_wr.get());
  return started(pid, rep_wr, rep_rd, p);
}

}  // namespace

IoResult<Child> Child::spawn(const Command& cmd) {
  Prepared p;
  if (auto r = prepare(cmd, p); !r) return std::unexpected(r.error());
  auto forked = fork_exec(p);
  if (!forked) return std::unexpected(forked.error());
  const pid_t pid = *forked;

  Child c;
  c.pid_ = pid;
  c.group_ = cmd.new_process_group || cmd.new_session;
  // Readable once the child exits, so a run waits in poll instead of polling waitpid. The
  // child cannot be reaped before this, so the pid names it. Close-on-exec by default.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) c.pidfd_.reset(pidfd);
  c.in_ = std::move(p.parent_end[0]);
  c.out_ = std::move(p.parent_end[1]);
  c.err_ = std::move(p.parent_end[2]);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      status_(std::move(o.status_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reap_on_drop();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    status_ = std::move(o.status_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

Child::~Child() { reap_on_drop(); }

void Child::reap_on_drop() {
  if (pid_ <= 0 || status_) return;
  (void)kill(SIGKILL);
  (void)wait();
}

IoResult<std::optional<ExitStatus>> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  auto w = waitpid_retry(pid_, WNOHANG);
  if (!w) return std::unexpected(w.error());
  if (*w < 0) return std::optional<ExitStatus>{};
  status_ = decode(*w);
  pidfd_.reset();
  return status_;
}

IoResult<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return io_fail(IoKind::InvalidInput, "no child process");
  auto w = waitpid_retry(pid_, 0);
  if (!w) return std::unexpected(w.error());
  status_ = decode(*w);
  pidfd_.reset();
  return *status_;
}

IoResult<> Child::kill(int sig) {
  if (status_ || pid_ <= 0) return {};
  if (::kill(group_ ? -pid_ : pid_, sig) != 0 && errno != ESRCH) return std::unexpected(errno_error());
  return {};
}

IoResult<Output> run(Command cmd, std::optional<std::string_view> input,
                     std::optional<std::chrono::nanoseconds> limit) {
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  if (input) cmd.in = Stdio::pipe();
  auto spawned = Child::spawn(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  return communicate(*spawned, input, limit);
}

IoResult<Output> communicate(Child& child, std::optional<std::string_view> input,
                             std::optional<std::chrono::nanoseconds> limit) {
  const auto start = Clock::now();

  Output o;
  Fd& in = child.stdin_pipe();
  Fd& out = child.stdout_pipe();
  Fd& err = child.stderr_pipe();
  std::string_view pending = input.value_or(std::string_view{});
  if (pending.empty()) in.reset();
  for (Fd* fd : {&in, &out, &err})
    if (*fd)
      if (auto r = set_nonblocking(fd->get()); !r) return std::unexpected(r.error());

  SigpipeBlock no_sigpipe;
  // The first check comes right after the start, so a quick child costs no waiting; later
  // ones when the exit descriptor fires, or on every round without one.
  bool check_exit = true;
  for (;;) {
    if (!child.status() && (check_exit || child.exit_fd() < 0)) {
      check_exit = false;
      auto st = child.try_wait();
      if (!st) return std::unexpected(st.error());
    }
    const bool exited = child.status().has_value();
    if (exited) in.reset();
    if (exited && !out && !err) break;

    int timeout_ms = -1;
    if (limit) {
      auto left = *limit - (Clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) {
        if (!exited) {
          (void)child.kill(SIGKILL);
          (void)child.wait();
          o.timed_out = true;
        }
        break;
      }
      // Round up so the loop never spins on a sub-millisecond remainder; a far limit is
      // waited for in rounds of an hour.
      timeout_ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 3'600'000));
    }
    if (!exited && child.exit_fd() < 0 && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;

    pollfd fds[4];
    nfds_t n = 0;
    int in_i = -1, out_i = -1, err_i = -1, exit_i = -1;
    if (in) in_i = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    if (out) out_i = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) err_i = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    if (!exited && child.exit_fd() >= 0) exit_i = static_cast<int>(n), fds[n++] = {child.exit_fd(), POLLIN, 0};
    if (n == 0 && timeout_ms < 0) timeout_ms = 10;
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = ::write(in.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A child that stops reading is its own affair: the rest of the input is dropped.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
    }
    if (out_i >= 0 && fds[out_i].revents) drain(out, o.out);
    if (err_i >= 0 && fds[err_i].revents) drain(err, o.err);
    if (exit_i >= 0 && fds[exit_i].revents) check_exit = true;
  }
  o.status = child.status().value_or(ExitStatus{});
  return o;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's runtime keeps state of every call it intercepts: a child sharing the
// parent's memory would write into the parent's.
constexpr bool kSharedMemoryChildren = false;
#else
constexpr bool kSharedMemoryChildren = true;
#endif

// What a detached start's middle process and started process share with the starter.
struct SharedStart {
  const Prepared* p = nullptr;
  char* started_stack = nullptr;  // the top of the started process's stack
  pid_t pid = -1;                 // set by the middle
  int failure = 0;                // errno of a failed step of either
};

int run_started(void* arg) {
  auto* s = static_cast<SharedStart*>(arg);
  exec_child(*s->p, -1, &s->failure);
}

int run_middle(void* arg) {
  auto* s = static_cast<SharedStart*>(arg);
  ::setsid();
  // Suspended until the started process has exec'd or failed.
  pid_t pid = ::clone(run_started, s->started_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, s);
  if (pid < 0) s->failure = errno;
  else s->pid = pid;
  ::_exit(0);
}

// Two stacks of kStartStack bytes for the clones, each above a guard page.
constexpr size_t kStartStack = 64 * 1024;

// A detached start without a handle, as posix_spawn starts a child: the middle process
// and the started one are clones sharing this address space (CLONE_VM | CLONE_VFORK),
// so neither copies this process's page tables, where a fork of a large program costs a
// good part of a millisecond, twice over. This thread is suspended until the middle has
// ended, and the middle until the started process has exec'd or failed; both run on
// stacks of their own and make only system calls. Signals stay blocked here meanwhile,
// and the started process sets every handler back to its default before it lets them in.
IoResult<pid_t> start_detached_shared(const Prepared& p) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = 2 * (page + kStartStack);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return std::unexpected(errno_error());
  char* base = static_cast<char*>(map);
  ::mprotect(base, page, PROT_NONE);
  ::mprotect(base + page + kStartStack, page, PROT_NONE);
  SharedStart shared;
  shared.p = &p;
  shared.started_stack = base + page + kStartStack;
  char* middle_stack = base + size;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int saved_errno = errno;
  pid_t middle = ::clone(run_middle, middle_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
  const int clone_errno = errno;
  errno = saved_errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(map, size);
  if (middle < 0) return std::unexpected(io_error_from_errno(clone_errno));
  (void)waitpid_retry(middle, 0);
  if (shared.failure) return std::unexpected(io_error_from_errno(shared.failure));
  if (shared.pid < 0) return io_fail(IoKind::Other, "detached start failed");
  return shared.pid;
}

// The checks a start that leaves the caller makes of its command.
IoResult<> check_leaving(const Command& cmd) {
  for (const Stdio* s : {&cmd.in, &cmd.out, &cmd.err})
    if (s->kind == Stdio::Kind::Pipe) return io_fail(IoKind::InvalidInput, "a detached process takes no pipes");
  if (cmd.new_session || cmd.controlling_terminal)
    return io_fail(IoKind::InvalidInput, "a detached process is never a session leader");
  return {};
}

// A detached start; with `hold`, the started process waits before its exec until a pidfd
// naming it is open here, so the handle can never name another process that reused the
// pid.
IoResult<ProcessHandle> start_detached(const Command& cmd, bool hold) {
  if (auto r = check_leaving(cmd); !r) return std::unexpected(r.error());
  Prepared p;
  if (auto r = prepare(cmd, p); !r) return std::unexpected(r.error());
  // A change of identity stays with a forked child: the C library's setuid would tell
  // every thread of the process it runs in, and a shared-memory child runs in ours.
  if (kSharedMemoryChildren && !hold && !p.run_as) {
    auto pid = start_detached_shared(p);
    if (!pid) return std::unexpected(pid.error());
    return ProcessHandle(*pid, Fd());
  }
  int rep[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) return std::unexpected(errno_error());
  Fd rep_rd(rep[0]), rep_wr(rep[1]);
  Fd go_rd, go_wr;
  if (hold) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return std::unexpected(errno_error());
    go_rd.reset(go[0]);
    go_wr.reset(go[1]);
  }
  pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(errno_error());
  if (middle == 0) {
    // The middle process: a new session, then the real child, then gone, so the child
    // is adopted by init and never waits as our zombie. Only the starter keeps the
    // write end of the go pipe, so its end reads as a go.
    go_wr.reset();
    ::setsid();
    pid_t pid = ::fork();
    if (pid < 0) {
      report(rep_wr.get(), kReportError, errno);
      ::_exit(1);
    }
    if (pid == 0) {
      if (go_rd) {
        // Whatever the answer (a byte, or the end when the starter is gone), go on.
        char byte;
        while (::read(go_rd.get(), &byte, 1) < 0 && errno == EINTR) {
        }
      }
      exec_child(p, rep_wr.get());
    }
    report(rep_wr.get(), kReportPid, pid);
    ::_exit(0);
  }
  rep_wr.reset();
  go_rd.reset();
  for (auto& fd : p.child_end) fd.reset();
  (void)waitpid_retry(middle, 0);
  std::optional<pid_t> pid;
  std::optional<int> failure;
  Fd pidfd;
  while (auto r = read_report(rep_rd.get())) {
    if (r->tag == kReportPid) {
      pid = r->value;
      if (go_wr) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
        if (fd >= 0) pidfd.reset(fd);
        // A started process killed meanwhile has closed its end: no SIGPIPE for that.
        SigpipeBlock no_sigpipe;
        char byte = 1;
        (void)fd_write_all(go_wr.get(), &byte, 1);
        go_wr.reset();
      }
    }
    if (r->tag == kReportError) failure = r->value;
  }
  if (failure) return std::unexpected(io_error_from_errno(*failure));
  if (!pid) return io_fail(IoKind::Other, "detached start failed");
  return ProcessHandle(*pid, std::move(pidfd));
}

}  // namespace

IoResult<pid_t> spawn_in_new_session(const Command& cmd) {
  if (auto r = check_leaving(cmd); !r) return std::unexpected(r.error());
  Prepared p;
  if (auto r = prepare(cmd, p); !r) return std::unexpected(r.error());
  p.new_session = true;
  if (kSharedMemoryChildren && !p.run_as) {
    // One clone sharing this address space, as start_detached_shared's middle makes;
    // this thread is suspended until the started process has exec'd or failed.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = page + kStartStack;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return std::unexpected(errno_error());
    ::mprotect(map, page, PROT_NONE);
    SharedStart shared;
    shared.p = &p;
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const int saved_errno = errno;
    pid_t pid = ::clone(run_started, static_cast<char*>(map) + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
    const int clone_errno = errno;
    errno = saved_errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(map, size);
    if (pid < 0) return std::unexpected(io_error_from_errno(clone_errno));
    if (shared.failure) {
      (void)waitpid_retry(pid, 0);
      return std::unexpected(io_error_from_errno(shared.failure));
    }
    return pid;
  }
  return fork_exec(p);
}

namespace {

// Points this process's command line (/proc/self/cmdline, what ps shows) at `argv`, kept
// in memory of its own that is never freed: the kernel reads a command line only from
// anonymous memory. Any process may describe its own memory so (PR_SET_MM_MAP); false
// where the kernel does not let it.
bool take_command_line(const std::vector<std::string>& argv) {
  size_t size = 0;
  for (const auto& a : argv) size += a.size() + 1;
  auto* text = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (text == MAP_FAILED) return false;
  char* at = text;
  for (const auto& a : argv) {
    std::memcpy(at, a.c_str(), a.size() + 1);
    at += a.size() + 1;
  }
  // The map takes every field; the others stay as the kernel has them (proc(5)'s stat).
  char buf[2048];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* field = std::strrchr(buf, ')');
  if (!field) return false;
  unsigned long v[52] = {};
  for (int k = 3; k <= 51 && field; ++k) {
    field = std::strchr(field, ' ');
    if (field) v[k] = std::strtoul(++field, nullptr, 10);
  }
  if (!field) return false;
  prctl_mm_map map{};
  map.start_code = v[26];
  map.end_code = v[27];
  map.start_stack = v[28];
  map.start_data = v[45];
  map.end_data = v[46];
  map.start_brk = v[47];
  map.brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  map.arg_start = reinterpret_cast<uintptr_t>(text);
  map.arg_end = reinterpret_cast<uintptr_t>(text) + size;
  map.env_start = v[50];
  map.env_end = v[51];
  map.exe_fd = static_cast<uint32_t>(-1);
  if (::prctl(PR_SET_MM, PR_SET_MM_MAP, reinterpret_cast<unsigned long>(&map), sizeof map, 0) == 0) return true;
  ::munmap(text, size);
  return false;
}

// Whether this process runs a single thread (its task directory lists one entry).
bool one_thread() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return false;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n == 1;
}

}  // namespace

IoResult<pid_t> fork_in_new_session(const Command& cmd, const std::function<int()>& run) {
  if (auto r = check_leaving(cmd); !r) return std::unexpected(r.error());
  if (cmd.run_as || cmd.clear_env) return io_fail(IoKind::InvalidInput, "a forked program keeps this identity and environment");
  Prepared p;
  if (auto r = prepare(cmd, p); !r) return std::unexpected(r.error());
  p.new_session = true;
  int rep[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) return std::unexpected(errno_error());
  Fd rep_rd(rep[0]), rep_wr(rep[1]);
  std::fflush(nullptr);  // what is buffered is this process's to write, not the child's too
  // A fork copies only the calling thread: a lock another thread held stays taken in the
  // child for good. Only a process of one thread runs the work in the fork; any other
  // execs the program as a fresh start would.
  const bool alone = one_thread();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_error());
  if (pid == 0) {
    int report_fd = rep_wr.get() < 3 ? ::fcntl(rep_wr.get(), F_DUPFD_CLOEXEC, 3) : rep_wr.get();
    setup_child(p, report_fd, nullptr);
    for (const EnvChange& c : cmd.env) {
      if (c.value) ::setenv(c.name.c_str(), c.value->c_str(), 1);
      else ::unsetenv(c.name.c_str());
    }
    if (alone && take_command_line(cmd.argv)) {
      // The program starts as an exec'd one would: with the three streams alone. Closing
      // the report pipe tells the parent the start went well.
      ::close_range(3, ~0U, 0);
      std::exit(run());
    }
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    child_failed(report_fd, nullptr);
  }
  return started(pid, rep_wr, rep_rd, p);
}

IoResult<pid_t> spawn_detached(const Command& cmd) {
  auto h = start_detached(cmd, false);
  if (!h) return std::unexpected(h.error());
  return h->pid();
}

IoResult<ProcessHandle> spawn_detached_handle(const Command& cmd) { return start_detached(cmd, true); }

bool ProcessHandle::running() const {
  if (pid_ <= 0) return false;
  if (!pidfd_) return process_exists(pid_);
  pollfd fd{pidfd_.get(), POLLIN, 0};
  while (::poll(&fd, 1, 0) < 0)
    if (errno != EINTR) return false;
  return (fd.revents & POLLIN) == 0;
}

bool ProcessHandle::wait_exit(std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!running()) return true;
    auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    int ms = static_cast<int>(
        std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 3'600'000));
    if (!pidfd_) {
      ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
      continue;
    }
    pollfd fd{pidfd_.get(), POLLIN, 0};
    if (::poll(&fd, 1, ms) < 0 && errno != EINTR) return !running();
  }
}

IoResult<> ProcessHandle::kill(int sig) {
  if (pid_ <= 0) return {};
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
      return std::unexpected(errno_error());
    return {};
  }
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return std::unexpected(errno_error());
  return {};
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

IoResult<std::string> find_program(const std::string& name, std::string_view path) {
  return resolve_program(name, path);
}

}  // namespace qiv::process
