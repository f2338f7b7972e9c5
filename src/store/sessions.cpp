#include "store/sessions.h"

#include "platform/file.h"
#include "platform/json.h"
#include "platform/utf8.h"
#include "store/atomic.h"

namespace qiv::sessions {

namespace {

namespace fs = std::filesystem;

IoError not_utf8() { return IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"}; }

// The entries of a log text: lines split at "\n" (a "\r" before it dropped), blank
// lines and lines that are not a whole valid entry skipped.
std::vector<SessionEntry> parse_log(std::string_view text) {
  std::vector<SessionEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (utf8::trim(line).empty()) continue;
    if (auto e = rec::from_text<SessionEntry>(line)) out.push_back(std::move(*e));
  }
  return out;
}

// The current entries; a missing file is an empty log, any other failure an error.
IoResult<std::vector<SessionEntry>> load(const fs::path& perch_dir) {
  auto text = file::read_all(sessions_log_path(perch_dir));
  if (!text) {
    if (text.error().kind == IoKind::NotFound) return std::vector<SessionEntry>{};
    return std::unexpected(text.error());
  }
  if (!utf8::valid(*text)) return std::unexpected(not_utf8());
  return parse_log(*text);
}

}  // namespace

fs::path sessions_log_path(const fs::path& perch_dir) { return perch_dir / SESSIONS_LOG; }

std::vector<SessionEntry> read_sessions(const fs::path& perch_dir) {
  auto entries = load(perch_dir);
  return entries ? std::move(*entries) : std::vector<SessionEntry>{};
}

IoResult<bool> append_session(const fs::path& perch_dir, const SessionEntry& entry) {
  auto entries = load(perch_dir);
  if (!entries) return std::unexpected(entries.error());
  if (!entries->empty() && entries->back().session_id == entry.session_id) return false;

  auto line = json_compact(rec::to_json(entry));
  if (!line) return std::unexpected(not_utf8());
  entries->push_back(entry);

  size_t first = entries->size() > SESSIONS_LOG_MAX_LINES ? entries->size() - SESSIONS_LOG_MAX_LINES : 0;
  std::string text;
  for (size_t i = first; i + 1 < entries->size(); ++i) {
    // Every kept entry was parsed from valid UTF-8, so it writes back.
    text += json_compact_lossy(rec::to_json((*entries)[i]));
    text += '\n';
  }
  text += *line;
  text += '\n';

  if (auto d = file::create_dirs(perch_dir); !d) return std::unexpected(d.error());
  if (auto w = atomic::write_atomic(sessions_log_path(perch_dir), text); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace qiv::sessions
