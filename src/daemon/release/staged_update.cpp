/*
 * Reads a staged update back from its directory and tells which release is held, whether it beats
 * a given version, and what was last applied. load() is the centre: it classifies the release by
 * its metadata text and insists on an artifact file, and read_artifact and staged_version go
 * through it, so an incomplete update is nothing to them. The applied and outcome readers go
 * straight to their own files. Nothing is cached, so two calls may see different updates if the
 * directory changes between them.
 */
#include "daemon/release/staged_update.h"

#include "platform/file.h"
#include "platform/json.h"
#include "platform/record.h"

namespace qiv::staged_update {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool is_file(const Path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<Json> json_file(const Path& p) {
  auto text = file::read_all(p);
  if (!text) return std::nullopt;
  // With exceptions off, broken text comes back as a discarded value, which the next line turns
  // into nothing.
  Json v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

Path release_path(const Path& dir) { return dir / "release.json"; }
Path single_artifact_path(const Path& dir) { return dir / "artifact.bin"; }
Path applied_path(const Path& dir) { return dir / "applied.json"; }
Path last_outcome_path(const Path& dir) { return dir / "last-outcome.json"; }

std::string platform_file_stem(std::string_view platform) {
  std::string out;
  for (unsigned char c : platform) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    // A multi-byte character is one character: its continuation bytes add nothing.
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;
    // "x86_64-linux" passes unchanged and "a/b" gives "a_b", so a separator cannot add a path
    // level. The two bytes C3 A9 of "é" give one "_". Different names can share a stem: "a/b" and
    // "a_b" do.
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

Path artifact_path(const Path& dir, std::string_view platform) {
  return dir / "artifacts" / (platform_file_stem(platform) + ".bin");
}

std::optional<StagedUpdate> load(const Path& dir) {
  auto text = file::read_all(release_path(dir));
  if (!text) return std::nullopt;
  auto rel = rec::from_text<release::SignedRelease>(*text);
  if (!rel) return std::nullopt;
  // The set reading is tried first and is final: a set without any artifact file is incomplete,
  // even if artifact.bin exists.
  if (auto set = rec::from_text<release::UpdateSetMetadata>(rel->metadata_json)) {
    for (const auto& [platform, _] : set->artifacts)
      if (is_file(artifact_path(dir, platform))) return StagedUpdate{std::move(*rel), Kind::Set};
    return std::nullopt;
  }
  if (is_file(single_artifact_path(dir))) return StagedUpdate{std::move(*rel), Kind::Single};
  return std::nullopt;
}

std::optional<StagedUpdate> offer_for(const StagedUpdate& staged, uint64_t current_version, std::string_view channel) {
  uint64_t version = 0;
  std::string meta_channel;
  if (staged.kind == Kind::Set) {
    auto m = rec::from_text<release::UpdateSetMetadata>(staged.release.metadata_json);
    if (!m) return std::nullopt;
    version = m->version;
    meta_channel = m->channel;
  } else {
    auto m = rec::from_text<release::ReleaseMetadata>(staged.release.metadata_json);
    if (!m) return std::nullopt;
    version = m->version;
    meta_channel = m->channel;
  }
  // With current_version 7, a staged 7 is not offered but an 8 is, given the same channel.
  if (version > current_version && meta_channel == channel) return staged;
  return std::nullopt;
}

IoResult<std::string> read_single_artifact(const Path& dir) { return file::read_all(single_artifact_path(dir)); }

IoResult<std::string> read_artifact(const Path& dir, std::string_view platform) {
  auto staged = load(dir);
  if (!staged) return io_fail(IoKind::NotFound, "no complete staged update");
  // load() is satisfied by any one platform's file, so the one asked for may still be absent; the
  // caller then gets the read's own error.
  if (staged->kind == Kind::Set) return file::read_all(artifact_path(dir, platform));
  return file::read_all(single_artifact_path(dir));
}

std::optional<uint64_t> release_version(std::string_view metadata_json) {
  Json v = Json::parse(metadata_json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("version");
  // A negative, fractional or quoted version reads as nothing rather than being converted.
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<uint64_t> staged_version(const Path& dir) {
  auto staged = load(dir);
  if (!staged) return std::nullopt;
  return release_version(staged->release.metadata_json);
}

std::optional<uint64_t> applied_version(const Path& dir) {
  auto v = json_file(applied_path(dir));
  if (!v) return std::nullopt;
  auto it = v->find("version");
  if (it == v->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> last_outcome(const Path& dir) {
  auto v = json_file(last_outcome_path(dir));
  if (!v) return std::nullopt;
  auto it = v->find("outcome");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qiv::staged_update
