/*
 * Gives tests temporary directories and homes, runs programs with captured output, and ends what
 * those programs leave behind. Each command run for a home gets that directory in QIV_HOME, and
 * the clean-up later finds surviving processes by reading the same variable from /proc. Order
 * matters on the way out: a home first asks its daemon to stop, then its directory kills the
 * processes that remain, and only then are the files removed. The other helpers write, read and
 * compare data, fill sockets and wait for conditions.
 */
#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qiv::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qiv-test-XXXXXX";
  // mkdtemp writes the final name over the X characters in place, so the path is taken from the
  // buffer only after the call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

bool keep_failed_dir() {
  const char* keep = std::getenv("QIV_TEST_KEEP_FAILED");
  return keep && std::string_view(keep) == "1" && ::testing::Test::HasFailure();
}

TempDir::~TempDir() {
  // Comes before the removal, since a live process could still create files there. It also runs
  // when the directory is kept.
  end_processes_of_home(path_);
  if (keep_failed_dir()) {
    std::fprintf(stderr, "KEPT_TEMP_DIR: %s\n", path_.c_str());
    return;
  }
  // Errors are discarded: a destructor must not throw over a file that could not be removed.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// The path as a plain string to compare: "." and ".." folded, no trailing '/'.
std::string plain_path(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

std::vector<pid_t> pids_of_home(const fs::path& dir) {
  std::vector<pid_t> out;
  // Both sides of the comparison go through plain_path, so a trailing slash or a ".." does not
  // hide a match.
  const std::string root = plain_path(dir);
  constexpr std::string_view kVar = "QIV_HOME=";
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    // The test process may itself carry QIV_HOME and must not end up on a list meant for killing.
    if (pid == self) continue;
    // A process gone meanwhile, or a zombie, reads as empty.
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0')) {
      if (!var.starts_with(kVar) || var.size() == kVar.size()) continue;
      const std::string home = plain_path(var.substr(kVar.size()));
      // Accepts the directory itself or anything below it. For root /tmp/a, /tmp/a/b matches but
      // /tmp/ab does not, because the next character must be a slash. Equality is tested first, so
      // the index stays within the string.
      if (home == root || (home.starts_with(root) && home[root.size()] == '/')) out.push_back(pid);
      break;
    }
  }
  return out;
}

bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  // The process name sits in parentheses and may contain ")" itself, so the last one marks its end
  // and the state letter follows it.
  auto close = line.rfind(')');
  // A zombie (Z) counts as ended even though its parent has yet to collect it.
  return close == std::string::npos || line.compare(close, 3, ") Z") == 0 || line.compare(close, 3, ") X") == 0;
}

void end_processes_of_home(const fs::path& dir) {
  // Scans again after each round of kills, as a process may have started another just before it
  // died. The pauses add up to about five seconds, after which it gives up silently.
  for (int round = 0; round < 500; ++round) {
    const auto pids = pids_of_home(dir);
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_random_file(const fs::path& p, uint64_t size) {
  // The size is the seed, so two files of equal size hold the same bytes.
  std::mt19937_64 rng(size);
  std::string block(1 << 20, '\0');
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (uint64_t done = 0; done < size && out;) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    // The last block is cut to what remains: 1.5 MiB is written as 1048576 and then 524288 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  // Closing flushes the buffer, so the check that follows also catches an error that shows up only
  // then.
  out.close();
  if (!out) ADD_FAILURE() << "writing " << p << " failed";
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Moves past the whole match, so "aa" counts once in "aaa". The minimum step of one keeps an
  // empty `what` from looping on the spot.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + std::max<size_t>(what.size(), 1)))
    ++n;
  return n;
}

std::expected<size_t, std::string> runs_between_notices(std::string_view got, std::string_view want,
                                                        std::string_view notice) {
  // `at` walks through got, while `from` marks where the last matched piece ended in want, so
  // pieces must appear in order but may have gaps between them. With the notice "|", "ab|ef"
  // against "abcdef" matches at 0 and 4 and returns 1. The notice must not be empty, because the
  // scan advances by its length.
  size_t at = 0, from = 0, notices = 0;
  for (;;) {
    const size_t next = got.find(notice, at);
    const std::string_view piece = got.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (!piece.empty()) {
      // Found by its first bytes, then compared whole once (a search for the whole piece
      // compares megabytes at every candidate).
      const std::string_view head = piece.substr(0, 64);
      size_t found = want.find(head, from);
      while (found != std::string_view::npos && want.compare(found, piece.size(), piece) != 0)
        found = want.find(head, found + 1);
      if (found == std::string_view::npos)
        return std::unexpected("a piece of " + std::to_string(piece.size()) + " bytes is not the flood's, in order");
      from = found + piece.size();
    }
    if (next == std::string_view::npos) break;
    ++notices;
    at = next + notice.size();
  }
  // Gaps are allowed only before a piece: the data after the last notice has to reach the very end
  // of want.
  if (from != want.size()) return std::unexpected("the last piece ends " + std::to_string(want.size() - from) + " bytes short");
  return notices;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes first, so a name in both unset and env ends up set.
  for (const auto& u : opts.unset) env.erase(u);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once the vector is complete, since growing it could move the strings
  // they point into.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting the spare pipe ends. If it held the write end of
  // its own input, it would never see end of file there.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult res;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    res.err = std::string("spawn failed: ") + std::strerror(rc);
    return res;
  }
  // A child may exit without reading its input; the write then fails and ends the loop instead of
  // killing the test by signal. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (opts.stdin_data) {
    const std::string& d = *opts.stdin_data;
    size_t off = 0;
    while (off < d.size()) {
      ssize_t n = ::write(in_pipe[1], d.data() + off, d.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_count = 2;
  bool killed = false;
  // Ends when both streams reach end of file, not when the child exits: a background process that
  // inherited them keeps the loop going until the deadline.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before each poll, which would take a negative time-out as permission to wait for
    // ever.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // A hang-up can arrive with data still in the pipe, so reading goes on until read returns
      // nothing more.
      if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[8192];
        ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
        if (r > 0) {
          sinks[k]->append(buf, static_cast<size_t>(r));
        } else {
          ::close(fds[k].fd);
          // poll skips negative descriptors, so the other stream can go on alone.
          fds[k].fd = -1;
          --open_count;
        }
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.exit_code = 128 + WTERMSIG(status);
  if (killed) res.err += "\n[test harness: killed after timeout]";
  return res;
}

std::string qiv_binary() {
  const char* other = std::getenv("QIV_BENCH_BINARY");
  // An empty variable counts as unset.
  return other && *other ? other : QIV_BINARY;
}

std::filesystem::path copy_program_pair(const std::filesystem::path& dir) {
  const std::filesystem::path front = dir / "qiv", companion = dir / "qiv-dyn";
  // Copies the program and its "-dyn" companion side by side under fixed names, without debug
  // data, and gives the owner alone access.
  for (const auto& [from, to] : {std::pair{qiv_binary(), front}, std::pair{qiv_binary() + "-dyn", companion}}) {
    auto r = run({"objcopy", "--strip-debug", from, to.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  }
  return companion;
}

RunOptions no_color() {
  RunOptions o;
  o.env["NO_COLOR"] = "1";
  // Colour settings inherited from the developer's shell would otherwise change the text that
  // tests compare.
  o.unset = {"CLICOLOR", "CLICOLOR_FORCE"};
  return o;
}

void TempHome::expect_usage_errors(const std::vector<UsageCase>& cases) const {
  for (const auto& c : cases) {
    // `args` must not be empty, as its first word labels the failures.
    auto r = run_qiv(c.args, no_color());
    EXPECT_EQ(r.exit_code, 2) << c.args.front();
    EXPECT_EQ(r.out, "") << c.args.front();
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

// A daemon of a test home binds its peer endpoint on loopback only and asks and
// announces nothing on the local network: tests never reach the host's interfaces.
TempHome::TempHome() {
  write_file(dir_.path() / "daemon.json", R"({"bind_mode":"loopback","no_local_discovery":true})" "\n");
}

// A command that needed the daemon started one in the background; it is asked to stop
// here, and whatever still runs for the home then (a daemon that had not bound its socket
// yet, a shell it hosted, a qiv that started another) is ended as the directory goes.
// Only a detached daemon writes daemon.log, so homes that never had one skip the stop.
TempHome::~TempHome() {
  if (fs::exists(dir_.path() / "daemon.log")) (void)run_qiv({"daemon", "stop"});
}

RunResult TempHome::run_qiv(const std::vector<std::string>& args, RunOptions opts) const {
  std::vector<std::string> argv{qiv_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Set last on the by-value copy, so it overrides a QIV_HOME from the caller and survives being
  // listed in unset.
  opts.env["QIV_HOME"] = dir_.str();
  return run(argv, opts);
}

size_t fill_socket(int fd) {
  size_t filled = 0;
  const std::string block(4096, 'f');
  // MSG_DONTWAIT makes send fail once the buffer is full instead of blocking, which ends the loop.
  // A partial send counts only the bytes taken.
  for (ssize_t n; (n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
    filled += static_cast<size_t>(n);
  return filled;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the limit, so a condition met during the final sleep still counts and a
  // limit of zero still checks once.
  return check();
}

}  // namespace qiv::testing
