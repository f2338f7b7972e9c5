// Child processes: started from an argument vector (never a shell line), with changes to
// the environment, a working directory and a choice for each standard stream; run to
// completion with input fed and both outputs collected under a time limit; or started
// detached, in a session of their own, to outlive the caller.
//
// Every descriptor the layer opens is close-on-exec, and a child sees only its three
// standard streams: every other descriptor it inherits is closed on exec. The child starts
// with an empty signal mask and default signal dispositions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"

namespace qiv::process {

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { Null, Inherit, Pipe, File, Descriptor };
  Kind kind = Kind::Null;
  std::filesystem::path file;  // for File: read for stdin, else appended to (created 0600)
  int fd = -1;                 // for Descriptor: the child gets a duplicate; the caller keeps it

  static Stdio null() { return {}; }
  static Stdio inherit() { return {Kind::Inherit, {}, -1}; }
  static Stdio pipe() { return {Kind::Pipe, {}, -1}; }
  static Stdio append_to(std::filesystem::path p) { return {Kind::File, std::move(p), -1}; }
  static Stdio dup_of(int fd) { return {Kind::Descriptor, {}, fd}; }
};

// One change to the child's environment: set to a value, or removed when none.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct Command {
  // argv[0] names the program: a path when it holds a '/', else searched on the child's
  // PATH (the changed one when the environment changes set it).
  std::vector<std::string> argv;
  // When set, the file exec'd, and argv[0] only the name the child is given.
  std::optional<std::filesystem::path> program;
  std::optional<std::filesystem::path> cwd;
  bool clear_env = false;      // start from an empty environment instead of this process's
  std::vector<EnvChange> env;  // applied in order
  Stdio in = Stdio::null();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  // The child leads a process group of its own, and signals from Child::kill reach the
  // whole group.
  bool new_process_group = false;
  // The child leads a session (and so a process group) of its own.
  bool new_session = false;
  // With new_session: the child's stdin, a terminal (a PTY's slave side), becomes its
  // controlling terminal.
  bool controlling_terminal = false;
  // Run the child as this user and group (supplementary groups dropped) instead of the
  // caller's; needs the right to change identity (root).
  struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<Identity> run_as;

  Command& set_env(std::string name, std::string value) {
    env.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Command& unset_env(std::string name) {
    env.push_back({std::move(name), std::nullopt});
    return *this;
  }
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // The shell's convention: the code, or 128 plus the signal.
  int shell_code() const { return code ? *code : 128 + signal.value_or(0); }
};

// A started child. Dropping a Child that has not been reaped kills it (SIGKILL) and reaps
// it, so no child outlives its owner by accident and none is left a zombie.
class Child {
 public:
  // Starts the command. A program that cannot be found, a working directory that cannot
  // be entered or a failed exec is reported here with the system's error; an argument,
  // variable or directory holding a NUL is refused (InvalidInput).
  static IoResult<Child> spawn(const Command& cmd);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for (invalid where no pipe was asked for). Reset
  // the stdin pipe to give the child end of input.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }
  // A descriptor that becomes readable when the child exits; invalid where the kernel
  // offers none (then poll try_wait).
  int exit_fd() const { return pidfd_.get(); }

  // The status once the child has ended and been reaped here, else none. Never blocks.
  IoResult<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  IoResult<ExitStatus> wait();
  // Sends a signal to the child (its group when it leads one); nothing once reaped.
  IoResult<> kill(int sig);
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  void reap_on_drop();

  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<ExitStatus> status_;
  Fd in_, out_, err_, pidfd_;
};

// The result of a run to completion.
struct Output {
  std::string out;  // everything the child wrote to standard output, byte for byte
  std::string err;  // everything it wrote to standard error
  ExitStatus status;
  // The limit was reached: the child was killed and reaped; out and err hold what it
  // wrote until then and status how it ended.
  bool timed_out = false;
};

// Runs the command to completion. Standard output and standard error are captured
// through pipes (the command's own choice for them is replaced); standard input is a pipe
// carrying `input` when given (an empty input is an immediately closed pipe), else the
// command's choice. Input is fed and both outputs are read concurrently by the calling
// thread, so no pipe can fill up and stall the child. With a limit, a child still running
// when it expires is killed; once the child has exited, its outputs are read until their
// end or the limit, whichever is first (a descendant may hold them open).
IoResult<Output> run(Command cmd, std::optional<std::string_view> input,
                     std::optional<std::chrono::nanoseconds> limit);

// The collecting half of run, for a child already started: feeds `input` to its stdin
// pipe (closed at once when there is no input or no more of it) and reads its stdout and
// stderr pipes, those it has, under the same rules and limit. The limit counts from this
// call.
IoResult<Output> communicate(Child& child, std::optional<std::string_view> input,
                             std::optional<std::chrono::nanoseconds> limit);

// Starts the command detached: through a double fork with a new session in between, so
// the started process is no child of this one, is no session leader, has no controlling
// terminal and outlives the caller. Pipes, new_session and controlling_terminal are
// refused (nothing here would read the pipes; the others would undo the detachment). The
// working directory is the command's (callers usually want one that is never unmounted). Returns the pid of the
// started process; a failure to find or exec the program is reported here.
IoResult<pid_t> spawn_detached(const Command& cmd);

// Starts the command as spawn_detached does, but through one clone instead of two: the
// started process leads a new session of its own (still with no controlling terminal)
// and is a child of this one, which does not wait for it. For a caller that exits soon:
// the process then passes to init (or the nearest subreaper) as a detached one does,
// and until then, should it end first, it stays this process's zombie. The same
// commands are refused; a failure to find or exec the program is reported here.
IoResult<pid_t> spawn_in_new_session(const Command& cmd);

// spawn_in_new_session for a command that is this very program, from a single-threaded
// caller: the child is a fork of this process, set up as the command's program would
// start (a new session, its standard streams, every signal at its default and none
// blocked, the command's working directory and environment changes, no other
// descriptor), but instead of a second program start it runs `run` and exits with its
// value. Its command line reads as cmd.argv. Where the kernel will not let a process
// name its own command line, or the caller runs more than one thread after all, the
// child execs the command instead. A command that changes identity or clears the
// environment is refused.
IoResult<pid_t> fork_in_new_session(const Command& cmd, const std::function<int()>& run);

// A handle on a process that is no child of ours (one started detached): whether it still
// runs, a wait for its end and signals. It holds a pidfd, so a pid reused after the
// process ended is never taken for it; where the kernel offers none it falls back to the
// pid. Dropping the handle leaves the process alone.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid() const { return pid_; }
  bool running() const;
  // True once the process has ended, false when the limit passed first.
  bool wait_exit(std::chrono::nanoseconds limit);
  // Sends a signal to the process; nothing once it has ended.
  IoResult<> kill(int sig);

 private:
  pid_t pid_ = -1;
  Fd pidfd_;
};

// spawn_detached, keeping a handle on the started process. The handle is taken before the
// process execs, so it names that process even when it ends at once.
IoResult<ProcessHandle> spawn_detached_handle(const Command& cmd);

// Whether a process with this pid exists (a zombie counts).
bool process_exists(pid_t pid);

// Where a program would be found: the name itself when it holds a '/', else the first
// executable regular file of that name in a directory of `path` (colon-separated, an
// empty entry is the current directory), as a spawn looks it up.
IoResult<std::string> find_program(const std::string& name, std::string_view path);

}  // namespace qiv::process
