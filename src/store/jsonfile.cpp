#include "store/jsonfile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/json_text.h"
#include "store/atomic.h"
#include "store/timefmt.h"

namespace qiv::jsonfile {

namespace {

uint64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

// Renames from to to unless to exists; false (and no change) when it does.
IoResult<bool> rename_noreplace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) return std::unexpected(io_error_from_errno(err));
  // A file system without no-replace renames: check, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
  return true;
}

// Moves a present file that does not read out of the way of the coming write.
IoResult<> move_aside_if_damaged(const Path& path, Checker check, Secrecy secrecy) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_from_errno(errno));
  }
  // A directory under the name is not a store to keep; the write reports it.
  if (S_ISDIR(st.st_mode)) return {};
  std::optional<std::string> why;
  auto bytes = read_if_present(path);
  if (!bytes) why = bytes.error().message;
  else if (!*bytes) return {};
  else why = check(**bytes);
  if (!why) return {};

  auto moved = move_aside(path, *why, secrecy);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

std::mutex& told_mutex() {
  static std::mutex mu;
  return mu;
}
// The lines this process printed itself when it set a store aside.
std::set<std::string>& told_here() {
  static std::set<std::string> lines;
  return lines;
}

std::filesystem::path note_of(const std::filesystem::path& file) { return file.string() + std::string(kSetAsideNote); }

// Appends the line to the store's note; a note that cannot be written (a full disk) only
// loses the telling, never the store.
void leave_note(const std::filesystem::path& file, const std::string& line) {
  {
    std::lock_guard lock(told_mutex());
    told_here().insert(line);
  }
  Fd fd(::open(note_of(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string text = line + "\n";
  (void)fd_write_all(fd.get(), text.data(), text.size());
}

}  // namespace

std::vector<std::string> take_set_aside(const std::filesystem::path& file) {
  static std::atomic<uint64_t> taken{0};
  const std::filesystem::path note = note_of(file);
  // Renamed away first, so that of two readers one gets it and a writer appending now
  // starts a note of its own.
  const std::filesystem::path mine = fmt::format("{}.taken-{}-{}", note.string(), ::getpid(), taken++);
  if (::rename(note.c_str(), mine.c_str()) != 0) return {};
  auto text = file::read_all(mine);
  ::unlink(mine.c_str());
  std::vector<std::string> out;
  if (!text) return out;
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    if (nl > at && utf8::valid(std::string_view(*text).substr(at, nl - at))) out.push_back(text->substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

bool report_set_aside(const std::filesystem::path& file) {
  auto lines = take_set_aside(file);
  for (const auto& line : lines) {
    {
      std::lock_guard lock(told_mutex());
      if (told_here().contains(line)) continue;
    }
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
  return !lines.empty();
}

std::string moved_aside_line(const Path& path, std::string_view why, const Path& aside) {
  return fmt::format("CORRUPT_STORE:{}: {} \u2014 moved aside to {}", path.string(), why, aside.filename().string());
}

IoResult<Path> move_aside(const Path& path, std::string_view why, Secrecy secrecy) {
  std::string base = aside_name(path.filename().string(), now_secs());
  Path aside;
  for (int n = 1;; ++n) {
    aside = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    auto moved = rename_noreplace(path, aside);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) break;
    if (n >= 1000) return io_fail(IoKind::AlreadyExists, "no free name to move " + path.string() + " aside");
  }
  if (secrecy == Secrecy::Secret) ::chmod(aside.c_str(), 0600);
  leave_note(path, moved_aside_line(path, why, aside));
  std::string line = moved_aside_line(path, why, aside) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return aside;
}

void report_damaged(const Path& path, std::string_view why, std::string_view consequence) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mu);
    if (!told.insert(path.string()).second) return;
  }
  std::string line = fmt::format("CORRUPT_STORE:{}: {} \u2014 left in place; {}\n", path.string(), why, consequence);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_json_object_text(std::string_view text) {
  auto doc = jtext::parse(text);
  return !doc || doc->root.type == jtext::Type::Object;
}

std::optional<Stamp> stamp(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
               ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<Stamp> settled_stamp(const Path& path) {
  auto s = stamp(path);
  if (!s) return std::nullopt;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t settled = std::chrono::duration_cast<std::chrono::nanoseconds>(SETTLED_FOR).count();
  if (now - s->mtime_ns < settled) return std::nullopt;
  return s;
}

IoResult<std::optional<std::string>> read_if_present(const Path& path) {
  auto r = file::read_all(path);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().code == ENOENT) return std::optional<std::string>();
  return std::unexpected(r.error());
}

IoResult<> create_private_dirs(const Path& dir) {
  if (dir.empty()) return {};
  Path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return std::unexpected(io_error_from_errno(err));
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
  }
  return {};
}

IoResult<> ensure_private_dir(const Path& dir) {
  if (auto r = create_private_dirs(dir); !r) return r;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(io_error_from_errno(errno));
  return {};
}

std::expected<Fd, std::string> change_lock(const Path& lock) {
  auto fd = file::lock_exclusive(lock);
  if (fd) return std::move(*fd);
  // No directory yet; but a lock path that is a link to nowhere is there, and a change
  // going on past it would be unlocked.
  struct stat st{};
  if (fd.error().code == ENOENT && ::lstat(lock.c_str(), &st) != 0) return Fd{};
  // A lock file this caller may not write (another user made it) is opened for reading:
  // the store never writes into it, and a flock needs only a descriptor.
  if (Fd ro(::open(lock.c_str(), O_RDONLY | O_CLOEXEC)); ro) {
    while (::flock(ro.get(), LOCK_EX) != 0)
      if (errno != EINTR) return std::unexpected(fmt::format("cannot lock {}: {}", lock.string(), std::strerror(errno)));
    return ro;
  }
  return std::unexpected(fmt::format("cannot lock {}: {}", lock.string(), fd.error().message));
}

IoResult<> save_text(const Path& path, std::string_view text, Checker check, Secrecy secrecy) {
  if (auto r = create_private_dirs(path.parent_path()); !r) return r;
  if (auto r = move_aside_if_damaged(path, check, secrecy); !r) return r;
  return atomic::write_atomic(path, text, secrecy == Secrecy::Secret ? 0600 : 0666);
}

IoError damaged_save_error(const Path& path, std::string_view why) {
  return IoError{IoKind::InvalidData,
                 fmt::format("{} is damaged ({}); fix or remove it before changing it", path.string(), why)};
}

std::string aside_name(std::string_view name, uint64_t unix_secs) {
  // The text timestamp without its separators, so the name is valid everywhere.
  std::string stamp;
  for (char c : timefmt::format_utc(unix_secs))
    if (c != '-' && c != ':') stamp.push_back(c);
  return fmt::format("{}.corrupt-{}", name, stamp);
}

}  // namespace qiv::jsonfile
