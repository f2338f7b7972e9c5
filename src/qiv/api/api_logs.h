// The reporting verbs that append to a perch's logs: `history-log` (a normalized history
// entry into history.log, read back by the history fetcher) and `digest-entry` (one
// transcript contract record into digest.log, for adapters that keep no transcript of
// their own). Plus two manifest helpers for harness launchers: the commune and signoff
// drop-file paths and the environment aliases an adapter injects.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io.h"

namespace qiv::manifest {
struct Manifest;
}

namespace qiv::api {

// Asks the daemon's digest hub to project the endpoint's digest again; its outcome is
// not waited for and never fails the verb. Empty: nobody to tell.
using DigestReproject = std::function<void(std::string_view id)>;

// Standard input to its end; input that is not UTF-8 reads as empty.
std::string read_stdin_text();
// Standard input to its end as raw bytes, or the read error.
IoResult<std::string> read_stdin_bytes();

// Appends the body without its trailing white space to history.log:
// "HISTORY_LOGGED:{}:{}\n" (bytes written, the line feed included) and 0;
// "EMPTY_RECORD: history-log read nothing on stdin\n" or "HISTORY_FAIL:{}: {}\n" and 1.
int api_history_log(std::string_view id, std::string_view body, const std::filesystem::path& root);

// Appends the record, trimmed, to digest.log once it reads as a contract record, then
// asks for the digest to be reprojected: "DIGEST_ENTRY_LOGGED:{}:{}\n" and 0;
// "EMPTY_RECORD: digest-entry read nothing on stdin\n", "BAD_DIGEST_RECORD:{}: …\n" or
// "DIGEST_ENTRY_FAIL:{}: {}\n" and 1, with nothing written.
int api_digest_entry(std::string_view id, std::string_view input, const std::filesystem::path& root,
                     const DigestReproject& reproject);

struct FileDrops {
  std::optional<std::filesystem::path> commune;  // <commune_dir>/<id>-commune.md
  std::optional<std::filesystem::path> signoff;  // <signoff_dir>/<id>-signoff.md
};
// Each path only when the manifest's [session] names its directory; neither without one.
FileDrops filedrop_paths(const manifest::Manifest* manifest, std::string_view id);

// (name, value template) of every inject variable of the manifest's env table, in name
// order; none without a manifest.
std::vector<std::pair<std::string, std::string>> env_aliases(const manifest::Manifest* manifest);

}  // namespace qiv::api
