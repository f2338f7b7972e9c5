#include "platform/log_stamp.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/io.h"

namespace qiv::logstamp {
namespace {

// Called under the stream's lock, so one line start is judged at a time.
bool at_line_start = true;

ssize_t stamped_write(void*, const char* buf, size_t size) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1'000'000);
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
  stderr = f;
}

}  // namespace qiv::logstamp
