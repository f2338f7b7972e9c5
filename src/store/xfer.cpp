/*
 * Keeps transfer progress as JSON files, one per id and direction. Writing and reading both build
 * the file name through progress_path, so a reader must pass the same directory, id and direction
 * as the writer did.
 */
#include "store/xfer.h"

#include "platform/file.h"
#include "platform/json.h"
#include "platform/utf8.h"
#include "store/atomic.h"
#include "store/perch.h"

namespace qiv::xfer {

namespace fs = std::filesystem;

fs::path transfers_dir() { return perch::home_root() / "transfers"; }

std::string safe_id(std::string_view xfer_id) {
  std::string out;
  out.reserve(xfer_id.size());
  for (size_t i = 0; i < xfer_id.size();) {
    // utf8::next moves i past the character it returns, so the loop has no step of its own;
    // "a/b.c" comes out as "a_b_c".
    char32_t cp = utf8::next(xfer_id, i);
    bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
                cp == U'-' || cp == U'_';
    out += keep ? static_cast<char>(cp) : '_';
  }
  return out;
}

fs::path progress_path(const fs::path& dir, std::string_view xfer_id, bool receiving) {
  return dir / (safe_id(xfer_id) + (receiving ? ".recv.json" : ".send.json"));
}

IoResult<> write_progress(const fs::path& dir, bool receiving, const XferProgress& progress) {
  if (auto d = file::create_dirs(dir); !d) return d;
  // The text is made before the record's file is touched, so a record that can't be serialized
  // leaves the previous one in place.
  auto text = json_compact(rec::to_json(progress));
  if (!text) return std::unexpected(IoError{IoKind::InvalidData, std::move(text.error())});
  const auto path = progress_path(dir, progress.xfer_id, receiving);
  if (progress.state == STATE_ACTIVE) return atomic::write_atomic_unflushed(path, *text);
  return atomic::write_atomic(path, *text);
}

std::optional<XferProgress> read_progress(const fs::path& dir, std::string_view xfer_id, bool receiving) {
  auto text = file::read_all(progress_path(dir, xfer_id, receiving));
  if (!text) return std::nullopt;
  auto progress = rec::from_text<XferProgress>(*text);
  if (!progress) return std::nullopt;
  return std::move(*progress);
}

}  // namespace qiv::xfer
