// The session ledger of a perch: sessions.log, one compact JSON line per session that
// took the perch over (a bind, a clear or a compact), oldest first.
//
// The file is rewritten whole on every append and keeps only the newest
// SESSIONS_LOG_MAX_LINES entries; blank lines and lines that are not valid entries are
// skipped on reading and dropped at the next append. No lock is taken: of two
// overlapping appends the later replacement stands.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/record.h"

namespace qiv::sessions {

enum class SessionTrigger : uint8_t { Boot, Clear, Compact };

}  // namespace qiv::sessions

template <>
struct qiv::rec::EnumNames<qiv::sessions::SessionTrigger> {
  static constexpr std::array<std::string_view, 3> names{"boot", "clear", "compact"};
};

namespace qiv::sessions {

struct SessionEntry {
  std::string ts;  // UTC text timestamp
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::Boot;
  std::optional<std::string> cwd;  // left out of the line when absent

  bool operator==(const SessionEntry&) const = default;

  static constexpr std::string_view record_name = "SessionEntry";
  static constexpr auto record_fields() {
    using S = SessionEntry;
    return std::tuple{rec::field("ts", &S::ts), rec::field("session_id", &S::session_id),
                      rec::field("trigger", &S::trigger), rec::field("cwd", &S::cwd, rec::SkipNone)};
  }
};

inline constexpr std::string_view SESSIONS_LOG = "sessions.log";
inline constexpr size_t SESSIONS_LOG_MAX_LINES = 64;

// <perch_dir>/sessions.log
std::filesystem::path sessions_log_path(const std::filesystem::path& perch_dir);

// The valid entries in file order. Never fails: a missing or unreadable file, or one
// that is not UTF-8, reads as no entries. "\r\n" line ends read as "\n".
std::vector<SessionEntry> read_sessions(const std::filesystem::path& perch_dir);

// Adds the entry unless the newest entry already names the same session id (only the
// newest is compared). True when the file was rewritten with it, false when nothing
// was written. The perch directory is created when missing. A log that exists but
// cannot be read (not UTF-8, a directory in its place, a permission error) is left as
// it is and its read error returned, so a failed read never wipes the ledger; an entry
// whose texts are not UTF-8 is refused (InvalidData) and nothing is written.
IoResult<bool> append_session(const std::filesystem::path& perch_dir, const SessionEntry& entry);

}  // namespace qiv::sessions
