/*
 * Fetches a release into the staging area and installs a staged release over the running program.
 * The two steps meet only through what is stored under the home root, so they can run as separate
 * commands. Each handler stops at its first failure, prints one line on standard error and returns
 * 1. The version and message helpers at the end are plain functions that touch no state.
 */
#include "qiv/update_handlers.h"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/brain.h"
#include "daemon/daemon_start.h"
#include "daemon/peer/update_notice.h"
#include "daemon/seedmap.h"
#include "daemon/self_update.h"
#include "daemon/transport_names.h"
#include "platform/io.h"
#include "platform/record.h"
#include "qiv/adapter_sources.h"
#include "store/perch.h"

namespace qiv::cli {

namespace {

// Splits at dots and reads each piece separately, so a bad piece spoils only itself: "v1.4" gives
// {0, 4}, because the letter makes the first piece 0.
std::vector<uint64_t> version_parts(std::string_view v) {
  std::vector<uint64_t> out;
  size_t at = 0;
  for (;;) {
    size_t dot = v.find('.', at);
    std::string_view part = v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // Just these four characters are trimmed. Other characters, and spaces inside a piece, fail
    // the digit test below.
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t' || part.front() == '\n' || part.front() == '\r'))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t' || part.back() == '\n' || part.back() == '\r'))
      part.remove_suffix(1);
    if (part.starts_with('+')) part.remove_prefix(1);
    uint64_t n = 0;
    bool ok = !part.empty();
    for (char c : part) {
      // The comparison is made before n grows, because unsigned arithmetic would otherwise wrap
      // silently and a huge part could pass for a small one.
      if (c < '0' || c > '9' || n > (UINT64_MAX - uint64_t(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + uint64_t(c - '0');
    }
    // Digits read before a bad character are discarded, so "12x" counts as 0 and not 12.
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

void err(std::string_view s) { (void)fd_write_all(STDERR_FILENO, s.data(), s.size()); }

// Nothing is staged until the document has parsed, check_offer has accepted it and the artifact
// has arrived whole. The channel given to check_offer is passed to stage as well, so both judge
// the release by the same choice.
int fetch(const update_cmd::Fetch& f) {
  const auto home = perch::home_root();
  const std::string origin = release_origin();
  const std::string repo(self_update::self_release_repo());
  const std::string url = update_set_url(origin, repo, f.tag);
  auto client = http::Client::build(kUserAgent);
  if (!client) {
    err(fmt::format("UPDATE_FETCH_FAIL: http client: {}\n", client.error()));
    return 1;
  }
  auto body = fetch_text(*client, url);
  if (!body) {
    err(fmt::format("UPDATE_FETCH_FAIL: {}: {}\n", url, body.error()));
    return 1;
  }
  // A document that cannot be parsed is reported as a rejection, not as a fetch failure, since the
  // download itself worked.
  auto rel = rec::from_text<release::SignedRelease>(*body);
  if (!rel) {
    err(fmt::format("UPDATE_REJECTED: {} — nothing staged\n", release::ReleaseError::malformed(rel.error()).message()));
    return 1;
  }
  // Judged before a byte of the program is downloaded.
  if (auto ok = self_update::check_offer(home, *rel, f.channel); !ok) {
    err(fmt::format("UPDATE_REJECTED: {} — nothing staged\n", ok.error().message()));
    return 1;
  }
  const std::string platform = self_update::platform_name();
  // This default name holds unless the metadata parses as an update set, which then supplies the
  // name for this platform.
  std::string asset = fmt::format("qiv-{}", platform);
  if (auto set = rec::from_text<release::UpdateSetMetadata>(rel->metadata_json))
    asset = self_update::asset_name(*set, platform);
  const std::string asset_url = release_asset_url(origin, repo, f.tag, asset);
  auto bytes = fetch_bytes(*client, asset_url);
  if (!bytes) {
    err(fmt::format("UPDATE_FETCH_FAIL: {}: {}\n", asset_url, bytes.error()));
    return 1;
  }
  auto staged = self_update::stage(home, *rel, *bytes, f.channel);
  if (!staged) {
    err(fmt::format("UPDATE_REJECTED: {} — nothing staged\n", staged.error()));
    return 1;
  }
  err(fmt::format("UPDATE_STAGED: release {} for {} — run `qiv update apply`\n", staged->version, platform));
  return 0;
}

// Asks the running daemon's broker to start its brain again, now on the new program.
void restart_brain() {
  // The restart is requested only if the seed socket answers the ping. With no daemon running,
  // honored is false and the install still counts as a success.
  const bool honored =
      seedmap::ping(daemon::seed_socket_name()) && peer::update_notice::ask_brain_restart(daemon::broker_socket_name());
  err(peer::update_notice::restart_line(honored) + "\n");
}

// Finds the path of the running program first, since that is the file the install replaces.
// Consent and restart follow a successful install, so a refused release leaves both alone.
int apply() {
  const auto home = perch::home_root();
  auto exe = daemon::current_exe();
  if (!exe) {
    err(fmt::format("UPDATE_APPLY_FAIL: {}\n", exe.error().message));
    return 1;
  }
  auto done = self_update::apply(home, *exe);
  if (!done) {
    // The error kind selects the line to print; all kinds share the exit code 1 below.
    switch (done.error().kind) {
      case self_update::ApplyError::NothingStaged:
        err("NO_STAGED_UPDATE: nothing complete is staged — `qiv update fetch`, or wait for a peer's offer\n");
        break;
      case self_update::ApplyError::Rejected:
        err(fmt::format("UPDATE_REJECTED: {} — nothing applied\n", done.error().message));
        break;
      case self_update::ApplyError::Install:
        err(fmt::format("UPDATE_APPLY_FAIL: install {}: {}\n", *exe, done.error().message));
        break;
    }
    return 1;
  }
  err(fmt::format("UPDATE_APPLIED: release {} installed at {}\n", done->meta.version, done->installed.string()));
  err(applied_message(done->meta.version, done->meta.product_version) + "\n");
  // The consent the daemon asked for is answered.
  if (auto id = peer::update_notice::settle_consent(peer::Context{home}, done->meta.version))
    err(fmt::format("NOTIF_DISMISSED:{}\n", *id));
  restart_brain();
  return 0;
}

}  // namespace

// Runs to the length of the longer version and fills the shorter with zeros: "2.0.1" is newer than
// "2" because 1 > 0 in the third place, while "2.0" is not.
bool version_is_newer(std::string_view candidate, std::string_view current) {
  auto a = version_parts(candidate), b = version_parts(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Passing the same tag here and to release_asset_url keeps the document and the artifact on the
// same requested release.
std::string update_set_url(std::string_view origin, std::string_view repo, const std::optional<std::string>& tag) {
  return fmt::format("{}/update-set.json", release_download_base(origin, repo, tag));
}

std::string applied_message(uint64_t counter, std::string_view version) {
  return self_update::applied_message(counter, version);
}

int update_command(const UpdateCmd& cmd) {
  if (const auto* f = std::get_if<update_cmd::Fetch>(&cmd)) return fetch(*f);
  return apply();
}

}  // namespace qiv::cli
