#include "store/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/json_append.h"
#include "platform/utf8.h"

namespace qiv::history {

namespace fs = std::filesystem;

IoResult<size_t> append_line(const fs::path& perch_dir, std::string_view file_name, std::string_view text) {
  if (auto d = file::create_dirs(perch_dir); !d) return std::unexpected(d.error());
  fs::path path = perch_dir / file_name;
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  std::string line(text);
  if (!line.ends_with('\n')) line += '\n';
  if (auto w = fd_write_all(fd.get(), line.data(), line.size()); !w) return std::unexpected(w.error());
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  return line.size();
}

IoResult<size_t> append_history(const fs::path& perch_dir, std::string_view text) {
  return append_line(perch_dir, HISTORY_LOG, text);
}

IoResult<size_t> append_digest(const fs::path& perch_dir, std::string_view text) {
  return append_line(perch_dir, DIGEST_LOG, text);
}

IoResult<size_t> append_entry(const fs::path& perch_dir, std::string_view context_kind, std::string_view body,
                              std::string_view ts) {
  ContextEntry entry{std::string(context_kind), std::string(body), std::string(ts)};
  auto line = json_compact(rec::to_json(entry));
  if (!line) return std::unexpected(IoError{IoKind::InvalidData, std::move(line.error())});
  return append_digest(perch_dir, *line);
}

namespace {

// One line as json_compact writes a ContextEntry (its fields in their order), written
// straight into the text; a body that is not UTF-8 is refused alone.
void append_entry_line(std::string& text, std::string_view context_kind, std::string_view body, std::string_view ts) {
  const size_t start = text.size();
  text += "{\"context_kind\":";
  bool ok = json_append_string(text, context_kind);
  text += ",\"body\":";
  ok = ok && json_append_string(text, body);
  text += ",\"ts\":";
  ok = ok && json_append_string(text, ts);
  if (!ok) {
    text.resize(start);
    return;
  }
  text += "}\n";
}

// Each line as json_compact writes a ContextEntry (its fields in their order), written
// straight into the text: a drain of a long backlog records thousands at once.
std::string entries_text(std::string_view context_kind, std::span<const std::string> bodies, std::string_view ts) {
  std::string text;
  size_t room = 0;
  for (const auto& body : bodies) room += body.size() + context_kind.size() + ts.size() + 40;
  text.reserve(room);
  for (const auto& body : bodies) append_entry_line(text, context_kind, body, ts);
  return text;
}

}  // namespace

IoResult<size_t> append_entries(const fs::path& perch_dir, std::string_view context_kind,
                                std::span<const std::string> bodies, std::string_view ts) {
  std::string text = entries_text(context_kind, bodies, ts);
  if (text.empty()) return 0;
  return append_digest(perch_dir, text);
}

HeldLog::HeldLog(fs::path perch_dir, std::string_view file_name)
    : dir_(std::move(perch_dir)), path_(dir_ / file_name) {}

IoResult<size_t> HeldLog::append(std::string_view text) {
  struct stat st {};
  bool same = fd_ && ::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev_ &&
              static_cast<uint64_t>(st.st_ino) == ino_;
  if (!same) {
    fd_.reset();
    if (auto d = file::create_dirs(dir_); !d) return std::unexpected(d.error());
    Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(io_error_from_errno(errno));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
    fd_ = std::move(fd);
  }
  // A text without its line end is copied to get one; a drain's lines come with theirs.
  std::string ended;
  std::string_view line = text;
  if (!text.ends_with('\n')) {
    ended.reserve(text.size() + 1);
    ended.append(text).push_back('\n');
    line = ended;
  }
  // A file this opened itself: plain writes (the general helper asks first whether it is
  // a socket).
  for (size_t at = 0; at < line.size();) {
    ssize_t n = ::write(fd_.get(), line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? io_error_from_errno(errno) : IoError{IoKind::Other, "failed to write whole buffer"});
    at += static_cast<size_t>(n);
  }
  return line.size();
}

IoResult<size_t> append_entries(HeldLog& log, std::string_view context_kind, std::span<const std::string> bodies,
                                std::string_view ts) {
  std::string text = entries_text(context_kind, bodies, ts);
  if (text.empty()) return 0;
  return log.append(text);
}

void mirror_body_into(std::string& out, std::string_view text) {
  out.reserve(out.size() + std::min(text.size(), MIRROR_BODY_MAX_CHARS * 4 + 3));
  size_t chars = 0;
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    // ASCII, most of any text, is copied a run at a time as far as the limit lets it: a
    // run ends at a byte that is not ASCII or at white space that is not one plain space.
    if (chars < MIRROR_BODY_MAX_CHARS) {
      const size_t end = i + std::min(text.size() - i, MIRROR_BODY_MAX_CHARS - chars);
      size_t j = i;
      bool space = in_space;
      for (; j < end; ++j) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (c >= 0x80) break;
        const bool ws = c == 0x20 || (c >= 0x09 && c <= 0x0D);
        if (ws && (space || c != 0x20)) break;
        space = ws;
      }
      if (j > i) {
        out.append(text.data() + i, j - i);
        chars += j - i;
        i = j;
        in_space = space;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    if (b < 0x80)
      ++i;
    else
      cp = utf8::next(text, i);
    bool space = b < 0x80 ? (b >= 0x09 && b <= 0x0D) || b == 0x20 : utf8::is_whitespace(cp);
    if (space && in_space) continue;
    in_space = space;
    if (chars == MIRROR_BODY_MAX_CHARS) {
      out += "\u2026";
      return;
    }
    if (space)
      out += ' ';
    else if (b < 0x80)
      out += static_cast<char>(b);
    else
      utf8::append(out, cp);
    ++chars;
  }
}

std::string mirror_body(std::string_view text) {
  std::string out;
  mirror_body_into(out, text);
  return out;
}

IoResult<size_t> append_mirrored_entries(HeldLog& log, std::string_view context_kind,
                                         std::span<const std::string> bodies, std::string_view ts) {
  std::string text, mirror;
  size_t room = 0;
  for (const auto& body : bodies)
    room += std::min(body.size(), MIRROR_BODY_MAX_CHARS + 8) + context_kind.size() + ts.size() + 40;
  text.reserve(room);
  for (const auto& body : bodies) {
    mirror.clear();
    mirror_body_into(mirror, utf8::trim(body));
    append_entry_line(text, context_kind, mirror, ts);
  }
  if (text.empty()) return 0;
  return log.append(text);
}

}  // namespace qiv::history
