/*
 * Takes a source text from the system's id file or, failing that, from a fallback file, and hashes
 * it behind a label. The fallback is read or minted only when the first source gives nothing.
 */
#include "daemon/net/machineid.h"

#include "daemon/release/release.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "proto/keys.h"
#include "store/atomic.h"
#include "store/perch.h"

namespace qiv::machineid {

namespace fs = std::filesystem;

std::optional<std::string> read_machine_guid_at(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text) return std::nullopt;
  // Invalid bytes do not refuse the system's id, while the fallback below is minted anew over
  // them.
  std::string value = utf8::lossy(*text);
  std::string_view t = utf8::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> read_machine_guid() { return read_machine_guid_at("/etc/machine-id"); }

std::string id_from_guid(std::string_view source) {
  std::string input(kLabel);
  // Trimmed here too, so "abc" and "abc\n" from a caller give one id.
  input += utf8::trim(source);
  return release::sha256_hex(input);
}

std::optional<std::string> fallback_machine_id_at(const fs::path& path) {
  if (auto text = file::read_all(path); text && utf8::valid(*text)) {
    std::string_view t = utf8::trim(*text);
    if (!t.empty()) return std::string(t);
  }
  // Only the public half is kept, as a random value; the secret is dropped at once.
  std::string fresh = identity::pubkey_hex(identity::public_key(identity::generate_secret()));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  // An id that could not be stored is not returned, since the next call would mint a different
  // one.
  if (!atomic::write_atomic(path, fresh)) return std::nullopt;
  return fresh;
}

std::optional<std::string> fallback_machine_id() { return fallback_machine_id_at(perch::identity_dir() / "machine-id"); }

std::optional<std::string> machine_id_from(std::optional<std::string> guid, const fs::path& fallback) {
  std::optional<std::string> source = std::move(guid);
  if (!source) source = fallback_machine_id_at(fallback);
  if (!source) return std::nullopt;
  return id_from_guid(*source);
}

std::optional<std::string> machine_id() {
  return machine_id_from(read_machine_guid(), perch::identity_dir() / "machine-id");
}

}  // namespace qiv::machineid
