/*
 * Converts adapter records to and from their TOML text, and derives the paths that belong to an
 * adapter. The name rule guards both directions: read_record and write_record apply it before they
 * build a path. The text conversion in record_text and parse_record does not touch the disk.
 * read_records passes each directory entry through read_record and keeps those that succeed, so a
 * listing holds to the same rules as a single read.
 */
#include "runtime/registry_record.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/record.h"
#include "platform/record_toml.h"
#include "platform/utf8.h"
#include "store/atomic.h"

namespace qiv::registry {

namespace fs = std::filesystem;

// The order of the tests decides which reason is given: "a/b" is told about the slash, not about a
// disallowed character at byte 1. The first loop can work on bytes, because in UTF-8 each byte of
// a multi-byte character is 0x80 or above and so cannot match a separator or a control character.
std::optional<std::string> adapter_name_error(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return fmt::format("'{}' is not a directory name", name);
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == ':')
      return fmt::format("the name holds '{}' (no slash, backslash or colon)", static_cast<char>(c));
    if (c < 0x20 || c == 0x7f) return "the name holds a control character";
  }
  if (name.size() > MAX_ADAPTER_NAME)
    return fmt::format("the name is {} bytes long (at most {})", name.size(), MAX_ADAPTER_NAME);
  for (size_t i = 0; i < name.size();) {
    // next moves i on, so the start of the character is kept for the message: in "abé" the fault
    // is reported at byte 2.
    size_t at = i;
    char32_t c = utf8::next(name, i);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok)
      return fmt::format("the name holds {} at byte {} (allowed: A-Z a-z 0-9 - _ .)", rec::debug_quote_char(c), at);
  }
  // The empty name has already returned, so front and back have a character to read. Of the
  // punctuation allowed inside a name only "_" may begin it.
  if (name.front() == '-' || name.front() == '.')
    return fmt::format("the name starts with '{}' (it must start with a letter, a digit or '_')", name.front());
  if (name.back() == '.') return "the name ends with '.'";
  return std::nullopt;
}

Path record_path(const Path& root, std::string_view name) { return root / Path(name) / "record.toml"; }
Path manifest_path(const Path& root, std::string_view name) { return root / Path(name) / "manifest.toml"; }

Path source_manifest_path(const Path& path) {
  std::error_code ec;
  // With ec given, a path that is missing or cannot be examined counts as no directory and comes
  // back unchanged instead of throwing.
  if (fs::is_directory(path, ec)) return path / "manifest.toml";
  return path;
}

Path adapter_tree(const Path& root, const AdapterRecord& record) {
  // For Pointer the stored source_dir is used as it stands, so a relative one is taken against the
  // process's current directory.
  return record.mode == RecordMode::Copy ? root / Path(record.name) : Path(record.source_dir);
}

Path strings_dir(const Path& root, const AdapterRecord& record) { return adapter_tree(root, record) / "strings"; }

namespace {

// A TOML basic string that any reader reads back as s.
std::string toml_string(std::string_view raw) {
  // TOML text must be valid UTF-8, so the raw bytes are made so first; the loop can then copy
  // bytes from 0x80 up unchanged.
  std::string s = utf8::lossy(raw);
  std::string out = "\"";
  // The bytes must be unsigned: as signed values those from 0x80 up would be negative, pass the c
  // < 0x20 test and be escaped one by one.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// ENOTDIR comes up when a part of the path is a plain file. A stray file "notes" under the root
// makes "notes/record.toml" fail this way, which means no such adapter rather than a read error.
bool is_missing(const IoError& e) { return e.kind == IoKind::NotFound || e.code == ENOTDIR; }

}  // namespace

// Written by hand: a TOML formatter would sort the keys, and the file keeps field order.
rec::Result<std::string> record_text(const AdapterRecord& r) {
  // fmt would print a larger number without complaint, and the file could then not be parsed back.
  if (r.registered_at_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(rec::Error("u64 value was too large"));
  return fmt::format("name = {}\nkind = {}\nmode = {}\nsource_dir = {}\nregistered_at_ms = {}\nactive = {}\n",
                     toml_string(r.name), toml_string(rec::enum_name(r.kind)), toml_string(rec::enum_name(r.mode)),
                     toml_string(r.source_dir), r.registered_at_ms, r.active ? "true" : "false");
}

rec::Result<AdapterRecord> parse_record(std::string_view text) {
  auto doc = rec::toml_parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The enumerations are plain strings here; the codec's table form is not a record.toml.
  for (const char* key : {"kind", "mode"})
    if (const toml::node* n = doc->root.get(key); n && !n->is_string())
      return std::unexpected(rec::Error(fmt::format("`{}` is not a string", key)));
  return rec::from_toml_document<AdapterRecord>(*doc);
}

RegistryResult<AdapterRecord> read_record(const Path& root, std::string_view name) {
  if (!valid_adapter_name(name)) return fail(RegistryError::Kind::NotRegistered, std::string(name));
  auto text = file::read_all(record_path(root, name));
  if (!text) {
    if (is_missing(text.error())) return fail(RegistryError::Kind::NotRegistered, std::string(name));
    return fail_io(std::move(text.error()));
  }
  auto record = parse_record(*text);
  // A record must name its own directory: one copied or edited under another name
  // would otherwise hand out a second adapter of the same name.
  if (!record || record->name != name) return fail(RegistryError::Kind::BadRecord, std::string(name));
  return std::move(*record);
}

RegistryResult<void> write_record(const Path& root, const AdapterRecord& record) {
  if (auto why = adapter_name_error(record.name))
    return fail(RegistryError::Kind::BadRecord, fmt::format("{}: {}", record.name, *why));
  // The text is complete before the file is touched, so a record that cannot be expressed leaves
  // the old one in place.
  auto text = record_text(record);
  if (!text) return fail(RegistryError::Kind::BadRecord, fmt::format("{}: {}", record.name, text.error()));
  if (auto w = atomic::write_atomic(record_path(root, record.name), *text); !w) return fail_io(std::move(w.error()));
  return {};
}

std::vector<AdapterRecord> read_records(const Path& root) {
  std::vector<AdapterRecord> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  // Entries may appear or vanish meanwhile; a failing step ends the listing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = utf8::lossy(it->path().filename().native());
    // Stray files and directories without a record fail in read_record and drop out here.
    if (auto record = read_record(root, name)) out.push_back(std::move(*record));
  }
  // Names cannot repeat, because each record must carry the name of its own directory. The order
  // is by byte, so "B" comes before "a".
  std::stable_sort(out.begin(), out.end(), [](const AdapterRecord& a, const AdapterRecord& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

}  // namespace qiv::registry
