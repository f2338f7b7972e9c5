/*
 * Feeds standard input into a perch's two logs and reads launch settings out of a manifest. Both
 * log verbs trim their text, refuse it when blank, find the perch from root and id, append through
 * the history store, and report on standard error. The digest verb also checks the record before
 * the append and signals a reprojection after it. The manifest helpers accept a null manifest and
 * then return empty results.
 */
#include "qiv/api/api_logs.h"

#include <unistd.h>

#include <fmt/format.h>

#include "live/echo.h"
#include "platform/io.h"
#include "platform/utf8.h"
#include "qiv/api/api_auth.h"
#include "runtime/manifest.h"
#include "store/history.h"
#include "store/perch.h"
#include "term/contract.h"

namespace qiv::api {

namespace fs = std::filesystem;

std::string read_stdin_text() {
  std::string body;
  char buf[65536];
  for (;;) {
    auto n = fd_read_some(STDIN_FILENO, buf, sizeof buf);
    // A read error ends the loop like end of input, keeping what was read so far; read_stdin_bytes
    // returns the error instead.
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  // Checked on the whole text, because a multi-byte character can be split between two reads.
  if (!utf8::valid(body)) return {};
  return body;
}

IoResult<std::string> read_stdin_bytes() {
  std::string all;
  char buf[65536];
  for (;;) {
    auto n = fd_read_some(STDIN_FILENO, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return all;
    all.append(buf, *n);
  }
}

int api_history_log(std::string_view id, std::string_view body, const fs::path& root) {
  if (utf8::trim(body).empty()) {
    print_err("EMPTY_RECORD: history-log read nothing on stdin\n");
    return 1;
  }
  // Leading white space may be the entry's own indentation; only the end is normalized.
  auto n = history::append_history(perch::resolve_under(root, id, perch::ParentHint::Infer()), utf8::trim_end(body));
  if (!n) {
    print_err(fmt::format("HISTORY_FAIL:{}: {}\n", id, n.error().message));
    return 1;
  }
  print_err(fmt::format("HISTORY_LOGGED:{}:{}\n", id, *n));
  return 0;
}

int api_digest_entry(std::string_view id, std::string_view input, const fs::path& root,
                     const DigestReproject& reproject) {
  std::string_view record = utf8::trim(input);
  if (record.empty()) {
    print_err("EMPTY_RECORD: digest-entry read nothing on stdin\n");
    return 1;
  }
  // The parse is only a gate: its result is dropped and the trimmed original text is what gets
  // logged, so the record's own formatting is kept.
  if (!projection::parse_record(record)) {
    print_err(fmt::format(
        "BAD_DIGEST_RECORD:{}: not a valid digest-record (need a JSON object with role ∈ {{input, agent, tool}})\n",
        id));
    return 1;
  }
  auto n = history::append_digest(perch::resolve_under(root, id, perch::ParentHint::Infer()), record);
  if (!n) {
    print_err(fmt::format("DIGEST_ENTRY_FAIL:{}: {}\n", id, n.error().message));
    return 1;
  }
  print_err(fmt::format("DIGEST_ENTRY_LOGGED:{}:{}\n", id, *n));
  // A daemon that is not up only means the projection is refreshed later.
  if (reproject) reproject(id);
  return 0;
}

FileDrops filedrop_paths(const manifest::Manifest* manifest, std::string_view id) {
  FileDrops drops;
  if (!manifest) return drops;
  const auto& session = manifest->session;
  if (session.commune_dir) drops.commune = fs::path(*session.commune_dir) / live::drop_file_name(id);
  if (session.signoff_dir) drops.signoff = fs::path(*session.signoff_dir) / fmt::format("{}-signoff.md", id);
  return drops;
}

std::vector<std::pair<std::string, std::string>> env_aliases(const manifest::Manifest* manifest) {
  if (!manifest) return {};
  return manifest::env_aliases(manifest->env);
}

}  // namespace qiv::api
