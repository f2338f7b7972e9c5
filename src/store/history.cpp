#include "store/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/json.h"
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

IoResult<size_t> append_entries(const fs::path& perch_dir, std::string_view context_kind,
                                std::span<const std::string> bodies, std::string_view ts) {
  std::string text;
  for (const auto& body : bodies) {
    ContextEntry entry{std::string(context_kind), body, std::string(ts)};
    auto line = json_compact(rec::to_json(entry));
    if (!line) continue;  // a body that is not UTF-8 is refused alone
    text += *line;
    text += '\n';
  }
  if (text.empty()) return 0;
  return append_digest(perch_dir, text);
}

std::string mirror_body(std::string_view text) {
  std::string out;
  size_t chars = 0;
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = utf8::next(text, i);
    bool space = utf8::is_whitespace(cp);
    if (space && in_space) continue;
    in_space = space;
    if (chars == MIRROR_BODY_MAX_CHARS) {
      out += "\u2026";
      return out;
    }
    utf8::append(out, space ? U' ' : cp);
    ++chars;
  }
  return out;
}

}  // namespace qiv::history
