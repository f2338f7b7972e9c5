/*
 * Hands out rising numbers that survive restarts by keeping the last one in a file. Opening only
 * reads it; next() locks, reads again, writes the successor and then returns it. Both reads go
 * through read_value, which turns whatever parse_counter refuses into 0.
 */
#include "store/epoch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "platform/fatal.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "store/atomic.h"
#include "store/perch.h"

namespace qiv::epoch {

namespace fs = std::filesystem;

std::optional<uint64_t> parse_counter(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first non-digit, so "42x" is caught by the end check and a number past
  // 64 bits by ec.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

namespace {
uint64_t read_value(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text || !utf8::valid(*text)) return 0;
  return parse_counter(*text).value_or(0);
}
}  // namespace

EpochCounter EpochCounter::open() { return open_at(perch::epoch_path()); }

EpochCounter EpochCounter::open_at(fs::path path) {
  uint64_t v = read_value(path);
  return EpochCounter(std::move(path), v);
}

IoResult<uint64_t> EpochCounter::next() {
  if (path_.has_parent_path() && !path_.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  }
  // The lock has its own file because the atomic write replaces path_, and a lock on the replaced
  // file would no longer keep out later openers.
  fs::path lock_path = path_;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock) return std::unexpected(io_error_from_errno(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  }
  // Another process may have advanced the file since this counter last saw it; never
  // go below what either has handed out.
  uint64_t current = std::max(value_, read_value(path_));
  if (current == std::numeric_limits<uint64_t>::max())
    fatal("epoch counter overflowed u64 — unreachable in any real lifetime");
  // With value_ 7 and 9 on disk this gives 10; if the file has vanished, it gives 8.
  uint64_t next_value = current + 1;
  if (auto w = atomic::write_atomic(path_, std::to_string(next_value)); !w) return std::unexpected(w.error());
  // Updated only after the write succeeded, so a failed call uses up no number.
  value_ = next_value;
  return next_value;
}

}  // namespace qiv::epoch
