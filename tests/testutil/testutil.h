// Helpers shared by the tests: temporary directories, a temporary home root, and
// running the real qiv binary with its output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qiv::testing {

// A fresh directory under $TMPDIR, removed with everything in it when dropped; a process
// still running for a home inside it is ended first (see end_processes_of_home). With
// QIV_TEST_KEEP_FAILED=1 in the environment, the directory of a test that failed is kept
// (its path is printed), so its daemons' logs and outputs can be read afterwards.
// Whether a temporary directory is kept now: QIV_TEST_KEEP_FAILED=1 and the running test
// has failed.
bool keep_failed_dir();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The processes, other than this one, whose environment gives a QIV_HOME that is `dir`
// or lies under it: a home's daemons, their children, and any qiv still running for it.
std::vector<pid_t> pids_of_home(const std::filesystem::path& dir);

// Kills every process of pids_of_home, round after round until a look finds none (one
// being killed may just have started another, a daemon say), so that nothing writes in
// the homes while they are removed. A daemon's log is no guide: one that had not yet
// logged its pid, or was started after the log was read, would be missed.
void end_processes_of_home(const std::filesystem::path& dir);

// Whether the process has ended (a zombie nobody reaped yet counts as ended).
bool process_ended(pid_t pid);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// How many times `what` (not empty) occurs in `text`, none overlapping.
size_t count_of(std::string_view text, std::string_view what);

// How many `notice`s split `got` into pieces that are each a run of `want`, in order, the
// last ending where `want` ends; an error text when a piece is not.
std::expected<size_t, std::string> runs_between_notices(std::string_view got, std::string_view want,
                                                        std::string_view notice);

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set over the current environment
  std::vector<std::string> unset;          // removed from it
  std::optional<std::string> stdin_data;
  std::optional<std::string> cwd;
  int timeout_ms = 60000;  // killed after this
};

// Writes a file of `size` bytes that does not compress or repeat (the same bytes for the
// same size); a failed write fails the test.
void write_random_file(const std::filesystem::path& p, uint64_t size);

// Runs a program (argv[0] searched in PATH) and captures its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Options with help colour off, whatever the environment of the test run says.
RunOptions no_color();

// A command line the parser refuses, and how its standard error starts.
struct UsageCase {
  std::vector<std::string> args;
  std::string err_start;
};

// The qiv binary of this build (the static front; its dynamic companion lies beside it
// as qiv-dyn), or another build's that QIV_BENCH_BINARY names (benches set against a
// base build).
std::string qiv_binary();

// Copies this build's program pair into `dir` as qiv and qiv-dyn, without debug
// information (as a release ships), owner-executable; returns the companion's path.
std::filesystem::path copy_program_pair(const std::filesystem::path& dir);

// A temporary home root: run_qiv sets QIV_HOME to it. It starts with a daemon.json that
// keeps the daemon's network on loopback with local discovery off.
class TempHome {
 public:
  TempHome();
  ~TempHome();  // stops a daemon that a command started in this home
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  RunResult run_qiv(const std::vector<std::string>& args, RunOptions opts = {}) const;
  // Each case exits 2 with nothing on standard output and its error text on standard
  // error (colour off).
  void expect_usage_errors(const std::vector<UsageCase>& cases) const;

 private:
  TempDir dir_;
};

// Asks `check` every 100 ms until it holds or `limit` has passed, then once more: its
// last answer.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& check);

// Writes to a socket that no one reads until it takes no more without waiting: the
// bytes it took (a writer after it finds no room).
size_t fill_socket(int fd);

}  // namespace qiv::testing
