#include "platform/log_stamp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/io.h"

namespace qiv::logstamp {
namespace {

// Called under the stream's lock, so one line start is judged at a time.
bool at_line_start = true;
std::string log_path;
off_t log_bound = 10 << 20;
struct stat log_dir{};  // the folder the log was in when stamping began

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct stat dir_of(const std::string& path) {
  struct stat dir{};
  const size_t slash = path.rfind('/');
  (void)::stat(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(), &dir);
  return dir;
}

// A home root replaced (or removed) since stamping began is not followed into.
bool dir_unchanged() { return same_file(dir_of(log_path), log_dir); }

// Points descriptor 2 (and 1, when it wrote to the same file as 2) at the file now named
// `log_path`; `create`: one made with the old one's mode.
void reopen_log(const struct stat& old, bool create) {
  Fd fresh(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), old.st_mode & 0777));
  if (!fresh) return;
  struct stat out{};
  if (::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, old)) (void)::dup2(fresh.get(), STDOUT_FILENO);
  (void)::dup2(fresh.get(), STDERR_FILENO);
}

// Before each write: follows a log another process rotated (the file written is now the
// older copy, or gone after two rotations), makes the new log when the renamer could not,
// and renames one past the bound. A log gone some other way (removed, its home root
// replaced) is written as it is, and nothing is made in its place.
void keep_log_bounded() {
  struct stat fd2{}, named{}, older{};
  if (::fstat(STDERR_FILENO, &fd2) != 0) return;
  const bool named_exists = ::stat(log_path.c_str(), &named) == 0;
  const bool named_here = named_exists && same_file(fd2, named);
  if (named_here && fd2.st_size < log_bound) return;
  if (!named_here) {
    const bool is_older = ::stat((log_path + ".1").c_str(), &older) == 0 && same_file(fd2, older);
    if (is_older && named_exists) reopen_log(fd2, false);
    else if ((is_older || (fd2.st_nlink == 0 && named_exists)) && dir_unchanged()) reopen_log(fd2, is_older);
    return;
  }
  // The lock is on the file being renamed: whoever takes it second finds the name moved
  // and follows, rather than renaming the new log over the copy just kept. It is taken on
  // a file opened afresh: the daemon and its brain share descriptor 2's open file, and a
  // flock held through one open file is held by every process sharing it.
  Fd held(::open("/proc/self/fd/2", O_WRONLY | O_CLOEXEC));
  if (!held || ::flock(held.get(), LOCK_EX) != 0) return;
  const bool mine = ::stat(log_path.c_str(), &named) == 0 && same_file(fd2, named) &&
                    ::rename(log_path.c_str(), (log_path + ".1").c_str()) == 0;
  reopen_log(fd2, mine);
  (void)::flock(held.get(), LOCK_UN);  // now, not at close: a child forked meanwhile shares the file
}

ssize_t stamped_write(void*, const char* buf, size_t size) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1'000'000);
  // Only between lines, so a line written in pieces stays in one file.
  if (at_line_start) keep_log_bounded();
  std::string out;
  out.reserve(size + 64);
  for (size_t at = 0; at < size;) {
    if (at_line_start && n > 0) out.append(stamp, static_cast<size_t>(n));
    const char* nl = static_cast<const char*>(std::memchr(buf + at, '\n', size - at));
    const size_t end = nl ? static_cast<size_t>(nl - buf) + 1 : size;
    out.append(buf + at, end - at);
    at_line_start = nl != nullptr;
    at = end;
  }
  // A log that cannot be written loses the line, as a plain stderr would.
  (void)fd_write_all(STDERR_FILENO, out.data(), out.size());
  return static_cast<ssize_t>(size);
}

}  // namespace

void stamp_stderr_if_to(const std::filesystem::path& log) {
  struct stat fd2{}, file{};
  if (::fstat(STDERR_FILENO, &fd2) != 0 || ::stat(log.c_str(), &file) != 0) return;
  if (fd2.st_dev != file.st_dev || fd2.st_ino != file.st_ino) return;
  cookie_io_functions_t io{};
  io.write = stamped_write;
  FILE* f = ::fopencookie(nullptr, "w", io);
  if (!f) return;
  std::setvbuf(f, nullptr, _IONBF, 0);
  log_path = log.string();
  log_dir = dir_of(log_path);
  if (const char* v = std::getenv("QIV_DAEMON_LOG_BYTES"); v && std::atoll(v) > 0) log_bound = std::atoll(v);
  stderr = f;
}

}  // namespace qiv::logstamp
