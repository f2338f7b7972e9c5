// Whole-file JSON stores: one record per file, read whole, written whole.
//
// Reading tells the three cases apart: no file (the empty store), a file that reads
// as the record, and a file that is there but does not read (not UTF-8, not JSON, not
// the record's shape, or an I/O error other than not-found). Stores that make trust
// decisions keep the third case to fail closed; the others read it as empty.
//
// Writing serialises the record pretty-printed (two-space indentation, no final line
// break) and replaces the file through the atomic write. A file that is present but
// does not read is never silently replaced: before the write it is renamed aside to
// "{name}.corrupt-{timestamp}" beside it (a suffix "-2", "-3", ... when that name is
// taken) and one line goes to standard error:
//   CORRUPT_STORE:{path}: {why it did not read} — moved aside to {aside name}
// When it cannot be moved aside the save fails and the file stays.
//
// Whoever moves a store aside (the daemon, whose standard error is its log, as often as
// a command) also leaves that line in a note beside the store, "{name}.set-aside", for
// the commands that read the store: report_set_aside hands the fact to the command that
// next reads it, which would otherwise take the fresh, empty store for all there is.
//
// Stores that fail closed on a damaged file (the trust decisions) refuse instead to
// save a store that was loaded from one: replacing it would open what it may have
// closed. damaged_save_error says so.
//
// Missing parent directories are created with mode 0700 (every store lives in the
// private identity tree). Secret stores are written with mode 0600.
//
// A file that reads is remembered with its stamp (device, inode, size, change and
// modification times) when it was last modified at least SETTLED_FOR ago; while the
// stamp stays the same, a load hands out that record again without reading or parsing
// the file. A daemon reads its roster and peer tables several times a second, and they
// grow with the mesh; they change rarely. A file changed within SETTLED_FOR is always
// read: two writes within the file system's timestamp grain could otherwise look alike.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "platform/json.h"
#include "platform/record.h"
#include "platform/utf8.h"

namespace qiv::jsonfile {

using Path = std::filesystem::path;

enum class State : uint8_t { Missing, Loaded, Damaged };

template <class T>
struct Loaded {
  T value{};                 // the empty record unless state is Loaded
  State state = State::Missing;
  std::string error;         // Damaged: why the file did not read

  // The reason the file did not read, none when it was missing or read well.
  std::optional<std::string> damage() const {
    if (state != State::Damaged) return std::nullopt;
    return error;
  }
};

enum class Secrecy : uint8_t { Plain, Secret };

// The file's bytes: none when it does not exist (ENOENT), an error for any other
// failure to read it.
IoResult<std::optional<std::string>> read_if_present(const Path& path);

// Why text is not a readable record, from the record layer's strict reader; none when
// it reads. Text that is not UTF-8 never reads.
// Every store is written as one JSON object; JSON text that is anything else (an array
// the record reader would take field by field, a bare value) is no store of ours. Text
// that is not JSON at all counts as an object here, so the reader's own error names
// what is wrong with it.
bool is_json_object_text(std::string_view text);

template <rec::RecordType T>
std::optional<std::string> why_unreadable(std::string_view text, T* out = nullptr) {
  if (!utf8::valid(text)) return std::string("stream did not contain valid UTF-8");
  if (!is_json_object_text(text)) return std::string("the file is not a JSON object");
  auto r = rec::from_text<T>(text);
  if (!r) return std::move(r.error());
  if (out) *out = std::move(*r);
  return std::nullopt;
}

inline constexpr std::chrono::seconds SETTLED_FOR{2};

// What stat says of a file's version.
struct Stamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
// None when it cannot be stat'ed or is no regular file.
std::optional<Stamp> stamp(const Path& path);
// The same, and none when it was modified within SETTLED_FOR (or in the future, by the
// clock).
std::optional<Stamp> settled_stamp(const Path& path);

namespace detail {

// The records of the settled files of one type that read, by path; emptied when it
// holds too many (a process with many homes, as tests have).
inline constexpr size_t kRememberedFiles = 64;
template <class T>
struct Remembered {
  std::mutex mu;
  std::map<Path, std::pair<Stamp, T>> files;
};
template <class T>
Remembered<T>& remembered() {
  // Never destroyed: a thread may still load while the process exits.
  static auto* r = new Remembered<T>();
  return *r;
}

}  // namespace detail

template <rec::RecordType T>
Loaded<T> load(const Path& path) {
  Loaded<T> out;
  const auto stamp = settled_stamp(path);
  if (stamp) {
    auto& r = detail::remembered<T>();
    std::lock_guard l(r.mu);
    if (auto it = r.files.find(path); it != r.files.end() && it->second.first == *stamp) {
      out.value = it->second.second;
      out.state = State::Loaded;
      return out;
    }
  }
  auto bytes = read_if_present(path);
  if (!bytes) {
    out.state = State::Damaged;
    out.error = bytes.error().message;
    return out;
  }
  if (!*bytes) return out;
  T value{};
  if (auto why = why_unreadable<T>(**bytes, &value)) {
    out.state = State::Damaged;
    out.error = std::move(*why);
    return out;
  }
  out.value = std::move(value);
  out.state = State::Loaded;
  // Read after the stat: should the file have been replaced in between, its stamp no
  // longer matches, and the next load reads it again.
  if (stamp) {
    auto& r = detail::remembered<T>();
    std::lock_guard l(r.mu);
    if (r.files.size() >= detail::kRememberedFiles) r.files.clear();
    r.files.insert_or_assign(path, std::pair<Stamp, T>(*stamp, out.value));
  }
  return out;
}

// Checks whether a present file reads; a callable over its text returning the reason
// it does not (none when it does).
using Checker = std::optional<std::string> (*)(std::string_view text);

// The untyped save: creates the parent directories, moves a present file aside when
// `check` says it does not read, and writes `text` atomically.
IoResult<> save_text(const Path& path, std::string_view text, Checker check, Secrecy secrecy);

template <rec::RecordType T>
IoResult<> save(const Path& path, const T& value, Secrecy secrecy = Secrecy::Plain) {
  auto text = json_pretty(rec::to_json(value));
  if (!text) return io_fail(IoKind::InvalidData, std::move(text.error()));
  Checker check = [](std::string_view t) { return why_unreadable<T>(t); };
  return save_text(path, *text, check, secrecy);
}

// "CORRUPT_STORE:{path}: {why} — moved aside to {aside name}", without a line break.
std::string moved_aside_line(const Path& path, std::string_view why, const Path& aside);

// Renames a damaged file aside to aside_name (a suffix "-2", "-3", ... when taken) and
// prints the CORRUPT_STORE line above; the name it got.
IoResult<Path> move_aside(const Path& path, std::string_view why, Secrecy secrecy);

inline constexpr std::string_view kSetAsideNote = ".set-aside";
// Takes the note beside the store (of two readers, one gets it): the CORRUPT_STORE lines
// of each time the store was moved aside since a reader last took it, oldest first. A
// note that could not be written (a full disk) loses the telling, never the store.
std::vector<std::string> take_set_aside(const Path& path);
// take_set_aside, each line on standard error unless this process printed it itself
// when it moved the store aside; whether the store had been moved aside at all.
bool report_set_aside(const Path& path);

// For a damaged store that is read and kept (not replaced): one line per path and
// process on standard error,
//   CORRUPT_STORE:{path}: {why} — left in place; {consequence}
void report_damaged(const Path& path, std::string_view why, std::string_view consequence);

// InvalidData "{path} is damaged ({why}); fix or remove it before changing it".
IoError damaged_save_error(const Path& path, std::string_view why);

// Creates dir and its missing ancestors with mode 0700; a non-directory in the way is
// ENOTDIR.
IoResult<> create_private_dirs(const Path& dir);

// The exclusive flock on `lock`, the lock file a store's every load-change-save holds
// (file::lock_exclusive), until the descriptor closes. An invalid descriptor when its
// directory is not there yet (nor the store file: the first save makes both). When it
// cannot be opened at all (a symbolic link to nowhere among them), "cannot lock {lock}:
// {why}": the caller changes nothing, rather than save over another writer's change
// unlocked.
std::expected<Fd, std::string> change_lock(const Path& lock);

// create_private_dirs, then narrows dir itself to 0700 when group or others have any
// access to it.
IoResult<> ensure_private_dir(const Path& dir);

// "{name}.corrupt-{YYYYMMDDTHHMMSSZ}" for a file name and whole seconds since 1970.
std::string aside_name(std::string_view name, uint64_t unix_secs);

}  // namespace qiv::jsonfile
