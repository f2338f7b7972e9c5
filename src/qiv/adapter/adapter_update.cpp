/*
 * Updates registered adapters whose manifest names the gh_release avenue. For each one it asks the
 * service for the latest version, compares it with the installed one, downloads the archive,
 * checks its signature when the manifest has a key, unpacks it and registers the result again. The
 * adapters are handled one after another and a failure moves on to the next, so the status only
 * tells whether at least one failed. The old files are removed only after the download and the
 * signature check.
 */
#include "qiv/adapter/adapter_update.h"

#include <system_error>

#include <fmt/format.h>

#include "daemon/release/release.h"
#include "platform/file.h"
#include "platform/json.h"
#include "qiv/adapter/adapter_sources.h"
#include "qiv/adapter/manifest_check.h"
#include "qiv/update/update_handlers.h"
#include "runtime/registry.h"
#include "store/atomic.h"

namespace qiv::cli {

namespace fs = std::filesystem;

// Returns the version without the tag's leading "v": "v1.4.0" gives "1.4.0". The download puts the
// "v" back.
std::expected<std::string, std::string> latest_release_version(std::string_view repo) {
  const std::string url = fmt::format("{}/repos/{}/releases/latest", release_api_origin(), repo);
  auto client = release_client();
  if (!client) return std::unexpected(client.error());
  auto body = fetch_text(*client, url);
  if (!body) return std::unexpected(body.error());
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  Json v = Json::parse(*body, nullptr, false);
  if (v.is_discarded()) return std::unexpected(std::string("release JSON is not JSON"));
  // The order of the tests matters: indexing by key throws on a value that is not an object or
  // null, so the type is checked first.
  if (!v.is_object() || !v.contains("tag_name") || !v["tag_name"].is_string())
    return std::unexpected(std::string("release JSON had no tag_name"));
  std::string tag = v["tag_name"].get<std::string>();
  if (tag.starts_with('v')) tag.erase(0, 1);
  return tag;
}

namespace {

// On success the file belongs to the caller, who has to remove it on every later path.
std::expected<fs::path, std::string> download_update_archive(const fs::path& adapters_dir, std::string_view repo,
                                                             std::string_view version, std::string_view asset) {
  const fs::path staging = adapters_dir / "_github";
  if (auto made = file::create_dirs(staging); !made) return std::unexpected(made.error().message);
  // Restores the prefix that latest_release_version cut off, so version "1.4.0" is fetched from
  // tag "v1.4.0".
  const std::string url = release_asset_url(release_origin(), repo, fmt::format("v{}", version), asset);
  auto client = release_client();
  if (!client) return std::unexpected(client.error());
  auto bytes = fetch_bytes(*client, url);
  if (!bytes) return std::unexpected(bytes.error());
  // The ".update.qiv" ending keeps this file apart from the "<slug>.qiv" that adding a release
  // writes in the same directory.
  const fs::path archive = staging / fmt::format("{}.update.qiv", repo_slug(repo));
  if (auto w = atomic::write_atomic(archive, *bytes, 0600); !w) return std::unexpected(w.error().message);
  return archive;
}

std::expected<void, std::string> verify_update_archive(std::string_view repo, std::string_view version,
                                                       std::string_view asset, const fs::path& archive,
                                                       std::string_view signing_key) {
  // The key is parsed first, so a malformed one fails without a request being sent.
  auto key = release::parse_public_key(signing_key);
  if (!key) return std::unexpected(key.error().message());
  auto bytes = file::read_all(archive);
  if (!bytes) return std::unexpected(bytes.error().message);
  auto client = release_client();
  if (!client) return std::unexpected(client.error());
  // The signature is an asset of the same release, named after the archive: "adapter.qiv" is
  // paired with "adapter.qiv.sig".
  auto sig = fetch_text(*client, release_asset_url(release_origin(), repo, fmt::format("v{}", version),
                                                   fmt::format("{}.sig", asset)));
  if (!sig) return std::unexpected(sig.error());
  // A view into sig, narrowed at both ends so that a final newline in the file does not spoil the
  // signature. The cast is needed because isspace is undefined for negative values.
  std::string_view text = *sig;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (auto ok = release::check_signature_str(*bytes, text, *key); !ok) return std::unexpected(ok.error().message());
  return {};
}

// A failed removal is ignored, as the outcome of the update does not depend on it.
void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

int update_gh_release_adapters(const AdapterUpdateEnv& env, const std::optional<std::string>& name,
                               bool allow_unsigned) {
  // The candidates are gathered before any work starts, because the loop below registers adapters
  // again and so changes the registry this list is read from.
  std::vector<registry::Registered> kept;
  for (auto& r : registry::list_records(env.adapters_dir)) {
    if (name && r.record.name != *name) continue;
    if (!r.manifest.update || r.manifest.update->avenue != manifest::UpdateAvenue::GhRelease) continue;
    kept.push_back(std::move(r));
  }
  // An adapter asked for by name that does not qualify is an error, while an update of all
  // adapters with none to update is a success.
  if (kept.empty()) {
    if (name) {
      env.err(fmt::format(
          "ADAPTER_UPDATE_SKIP:{}: not a registered gh_release adapter (no [update] avenue = \"gh_release\")\n", *name));
      return 1;
    }
    env.err("no gh_release adapters registered\n");
    return 0;
  }
  // Set once and never cleared, so a later success does not hide an earlier failure. An adapter
  // that is up to date leaves it alone.
  bool failed = false;
  for (const auto& r : kept) {
    const std::string& n = r.record.name;
    const auto& up = *r.manifest.update;
    if (!up.repo) {
      env.err(fmt::format("ADAPTER_UPDATE_FAIL:{}: gh_release missing repo\n", n));
      failed = true;
      continue;
    }
    // The text comes from the manifest and will name a directory that is deleted further down, so
    // it is checked before it is used.
    if (auto bad = repo_error(*up.repo)) {
      env.err(fmt::format("ADAPTER_UPDATE_FAIL:{}: {}\n", n, *bad));
      failed = true;
      continue;
    }
    const std::string asset = up.asset.value_or("adapter.qiv");
    const std::string installed = r.manifest.adapter.version;
    auto latest = latest_release_version(*up.repo);
    if (!latest) {
      env.err(fmt::format("ADAPTER_UPDATE_FAIL:{}: latest release: {}\n", n, latest.error()));
      failed = true;
      continue;
    }
    // An equal version is not newer, so installed 1.4.0 against latest 1.4.0 stops here without a
    // download and without counting as a failure.
    if (!version_is_newer(*latest, installed)) {
      env.err(fmt::format("ADAPTER_UPDATE_UPTODATE:{}: installed {}, latest {}\n", n, installed, *latest));
      continue;
    }
    // A release no key covers is refused before anything is downloaded, unless asked for.
    if (!up.signing_key && !allow_unsigned) {
      env.err(fmt::format("ADAPTER_UPDATE_REJECTED:{}: no signing_key — refusing an unsigned release (pass "
                          "--allow-unsigned to trust HTTPS + GitHub alone)\n",
                          n));
      failed = true;
      continue;
    }
    env.err(fmt::format("ADAPTER_UPDATE:{}: {} -> {} (fetching {} from {})\n", n, installed, *latest, asset, *up.repo));
    auto archive = download_update_archive(env.adapters_dir, *up.repo, *latest, asset);
    if (!archive) {
      env.err(fmt::format("ADAPTER_UPDATE_FAIL:{}: fetch: {}\n", n, archive.error()));
      failed = true;
      continue;
    }
    // A manifest with a key is always held to it: allow_unsigned has no effect here and matters
    // only when there is no key.
    if (up.signing_key) {
      if (auto ok = verify_update_archive(*up.repo, *latest, asset, *archive, *up.signing_key); !ok) {
        remove_file(*archive);
        env.err(fmt::format("ADAPTER_UPDATE_REJECTED:{}: signature verification failed: {}\n", n, ok.error()));
        failed = true;
        continue;
      }
      env.err(fmt::format("ADAPTER_UPDATE_VERIFIED:{}: signature OK\n", n));
    } else {
      env.err(fmt::format("ADAPTER_UPDATE_UNSIGNED:{}: no signing_key — trusting HTTPS + GitHub\n", n));
    }
    // This is the directory that adding from the same repository uses. It is emptied first so that
    // files dropped from the new release do not linger, and a release refused above leaves the old
    // content in place.
    const fs::path dest = env.adapters_dir / "_github" / repo_slug(*up.repo);
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (auto made = file::create_dirs(dest); !made) {
      remove_file(*archive);
      env.err(fmt::format("ADAPTER_UPDATE_FAIL:{}: create dest: {}\n", n, made.error().message));
      failed = true;
      continue;
    }
    auto unpacked = extract_archive(*archive, dest);
    // The archive is no longer needed whichever way the unpacking went, so it goes before the
    // result is tested.
    remove_file(*archive);
    if (!unpacked) {
      env.err(fmt::format("ADAPTER_UPDATE_FAIL:{}: extract: {}\n", n, unpacked.error()));
      failed = true;
      continue;
    }
    // The same two steps as in adding an adapter, but no install template is run afterwards.
    warn_unknown_manifest_keys(dest, env.err);
    auto reg = registry::register_adapter(env.adapters_dir, dest, env.now_ms);
    if (!reg) {
      env.err(fmt::format("ADAPTER_UPDATE_FAIL:{}: re-register: {}\n", n, reg.error().display()));
      failed = true;
      continue;
    }
    // The name is taken from the new record, since the release brings its own manifest.
    env.err(fmt::format("ADAPTER_UPDATE_DONE:{} (re-registered)\n", reg->record.name));
  }
  return failed ? 1 : 0;
}

}  // namespace qiv::cli
