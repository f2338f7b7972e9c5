/*
 * Loads and changes the info record of a perch. The setters pass a small callback to update_info,
 * which locks, reads through read_info, applies the callback and saves with write_unlocked.
 * write_info shares that lock and save but skips the read.
 */
#include "store/info.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/json_text.h"
#include "platform/utf8.h"
#include "store/atomic.h"
#include "store/jsonfile.h"
#include "store/perch.h"

namespace qiv::info {

namespace {

// Counts every try, the first included; a missing file uses up all five too.
constexpr int kReadAttempts = 5;

std::optional<std::string> read_text(const Path& file) {
  auto text = file::read_all(file);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return std::move(*text);
}

// The caller must hold the InfoLock. Taking it again here would block forever, since a second open
// of the lock file conflicts with the first.
IoResult<> write_unlocked(const Path& perch_dir, const InfoJson& record) {
  auto text = json_compact(rec::to_json(record));
  if (!text) return io_fail(IoKind::InvalidData, text.error());
  // A record that is there but does not read is kept aside, never silently replaced.
  jsonfile::Checker check = [](std::string_view t) { return jsonfile::why_unreadable<InfoJson>(t); };
  return jsonfile::save_text(perch::info_path_in(perch_dir), *text, check, jsonfile::Secrecy::Plain);
}

// An exclusive lock on the perch's .info.lock, released when dropped. flock locks
// belong to the open file, so threads of one process exclude each other too.
class InfoLock {
 public:
  static IoResult<InfoLock> take(const Path& perch_dir) {
    // The lock has a file of its own because a write replaces info.json, and a lock on the
    // replaced file would not stop a writer that opens the new one.
    Path p = perch_dir / ".info.lock";
    // O_CREAT makes the file but not its directory, so a missing perch directory fails here.
    Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(io_error_from_errno(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    }
    return InfoLock(std::move(fd));
  }

 private:
  explicit InfoLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace

InfoJson InfoJson::make(std::string id, std::string started, uint32_t pid, std::string session_id, std::string state) {
  InfoJson r;
  r.id = std::move(id);
  r.started = std::move(started);
  r.pid.value = pid;
  r.session_id = std::move(session_id);
  r.state = std::move(state);
  return r;
}

std::optional<InfoJson> read_info(const Path& perch_dir) {
  Path file = perch::info_path_in(perch_dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_text(file);
    if (!text) continue;
    auto rec = rec::from_text<InfoJson>(*text);
    if (rec) return std::move(*rec);
  }
  return std::nullopt;
}

// Needs just the pid member, so it can answer even when other fields keep read_info from decoding
// the record. A pid stored as a string gives none.
std::optional<uint32_t> read_pid(const Path& perch_dir) {
  Path file = perch::info_path_in(perch_dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_text(file);
    if (!text) continue;
    auto doc = jtext::parse(*text);
    // Text that does not parse is tried again; a parsed document without a usable pid ends the
    // search at once.
    if (!doc) continue;
    const auto& root = doc->root;
    if (root.type != jtext::Type::Object) return std::nullopt;
    const jtext::Node* pid = nullptr;
    for (const auto& [k, v] : root.members)
      if (k == "pid") pid = &v;  // the later of repeated keys, as a plain value reads
    if (pid && pid->type == jtext::Type::Uint) return static_cast<uint32_t>(pid->uint);
    return std::nullopt;
  }
  return std::nullopt;
}

// Overwrites whatever was saved since the caller's own read; to change single fields, use
// update_info.
IoResult<> write_info(const Path& perch_dir, const InfoJson& record) {
  auto lock = InfoLock::take(perch_dir);
  if (!lock) return std::unexpected(lock.error());
  return write_unlocked(perch_dir, record);
}

IoResult<> update_info(const Path& perch_dir, const std::function<void(InfoJson&)>& change) {
  auto lock = InfoLock::take(perch_dir);
  if (!lock) return std::unexpected(lock.error());
  auto record = read_info(perch_dir);
  if (!record) return io_fail(IoKind::NotFound, "info.json absent or unreadable");
  // Runs with the lock held, so the callback must not call a setter or write_info for the same
  // perch.
  change(*record);
  return write_unlocked(perch_dir, *record);
}

IoResult<> set_status(const Path& perch_dir, std::string_view status) {
  return update_info(perch_dir, [&](InfoJson& r) { r.status = std::string(status); });
}

IoResult<> set_driven_by(const Path& perch_dir, std::optional<std::string> label) {
  return update_info(perch_dir, [&](InfoJson& r) { r.driven_by = std::move(label); });
}

// Both fields go out in one write, so a reader never pairs the new state with the old time.
IoResult<> set_rest_state(const Path& perch_dir, std::string_view state, std::optional<uint64_t> dormant_since_ms) {
  return update_info(perch_dir, [&](InfoJson& r) {
    r.rest_state = std::string(state);
    r.dormant_since_ms = dormant_since_ms;
  });
}

IoResult<> set_viewer_count(const Path& perch_dir, uint32_t count) {
  return update_info(perch_dir, [&](InfoJson& r) {
    // Zero is stored as absence: 3 is saved as 3, while 0 clears the field.
    if (count == 0) r.viewer_count.reset();
    else r.viewer_count = count;
  });
}

IoResult<> set_input_backpressure(const Path& perch_dir, bool raised) {
  return update_info(perch_dir, [&](InfoJson& r) {
    if (raised) r.input_backpressure = true;
    else r.input_backpressure.reset();
  });
}

}  // namespace qiv::info
