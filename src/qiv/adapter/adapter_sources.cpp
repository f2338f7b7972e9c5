/*
 * Gets an adapter's files from a repository or a release and leaves them in a staging directory.
 * Environment variables choose the service and its certificates, small helpers turn the repository
 * text into a directory name and URLs, and the clone and release roads use these to fill the
 * directory. The caller must have passed the repository text through repo_error first, because its
 * slug names a directory that is deleted. The two roads report failures through err and return
 * nothing, while the shared helpers hand the error text back.
 */
#include "qiv/adapter/adapter_sources.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "qiv/adapter/tar_check.h"
#include "runtime/template.h"
#include "store/atomic.h"
#include "store/gitrun.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;

// Applies to each child process by itself: one git clone or one tar run.
constexpr std::chrono::seconds kChildLimit{300};

fs::path staging_dir(const fs::path& adapters_dir) { return adapters_dir / "_github"; }

}  // namespace

// Trailing slashes go because the URL builders put their own "/" after the origin. An empty
// variable counts as unset. The variable is read anew on each call.
std::string release_origin() {
  const char* v = std::getenv("QIV_RELEASE_ORIGIN");
  std::string origin = v && *v ? std::string(v) : std::string(kDefaultReleaseOrigin);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::string release_api_origin() {
  const char* v = std::getenv("QIV_RELEASE_API");
  std::string origin = v && *v ? std::string(v) : std::string(kDefaultReleaseApi);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::optional<std::string> release_ca_file() {
  const char* v = std::getenv("QIV_RELEASE_CA_FILE");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::expected<http::Client, std::string> release_client() { return http::Client::build(kUserAgent, release_ca_file()); }

// With both kinds of separator replaced, the result is a single path component and cannot reach
// into another directory.
std::string repo_slug(std::string_view repo) {
  std::string out(repo);
  for (char& c : out)
    if (c == '/' || c == '\\') c = '-';
  return out;
}

std::optional<std::string> repo_error(std::string_view repo) {
  const std::string slug = repo_slug(repo);
  bool bad = slug.empty() || slug == "." || slug == "..";
  // The byte is taken as unsigned so that non-ASCII characters pass: 0xC3 as a signed char would
  // be negative and fall under the test for control characters. "?", "#" and "%" are refused
  // because they would change how the URL is read.
  for (unsigned char c : repo)
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '%') bad = true;
  if (!bad) return std::nullopt;
  return fmt::format("invalid repository '{}' (want user/repo)", repo);
}

std::string clone_url(std::string_view origin, std::string_view repo) { return fmt::format("{}/{}.git", origin, repo); }

std::string release_download_base(std::string_view origin, std::string_view repo,
                                  const std::optional<std::string>& tag) {
  if (tag) return fmt::format("{}/{}/releases/download/{}", origin, repo, *tag);
  return fmt::format("{}/{}/releases/latest/download", origin, repo);
}

std::string release_asset_url(std::string_view origin, std::string_view repo, const std::optional<std::string>& tag,
                              std::string_view asset) {
  return fmt::format("{}/{}", release_download_base(origin, repo, tag), asset);
}

std::expected<std::string, std::string> fetch_bytes(const http::Client& client, std::string_view url) {
  auto resp = client.get(url);
  if (!resp) return std::unexpected(resp.error());
  // Only 200 to 299 count as success, so the body of an error page is never mistaken for the file:
  // a 404 becomes an error text.
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(fmt::format("HTTP {}", http::status_line(resp->status)));
  return std::move(resp->body);
}

std::expected<std::string, std::string> fetch_text(const http::Client& client, std::string_view url) {
  auto body = fetch_bytes(client, url);
  // A failed request skips the UTF-8 test and keeps its own error.
  if (body && !utf8::valid(*body)) return std::unexpected(std::string("error decoding response body"));
  return body;
}

// The entries are checked before tar writes anything, and the links once the files are on disk.
// dest must already exist, since tar's -C does not create it. A failure during or after the tar
// run can leave files in dest.
std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& dest) {
  auto bytes = file::read_all(archive);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (auto ok = check_tar_entries(*bytes); !ok) return ok;
  // As root, tar would otherwise hand the files to the owners the archive names.
  auto out = runtime::run_template("tar -xf \"{archive}\" -C \"{dest}\" --no-same-owner",
                                   {{"archive", archive.string()}, {"dest", dest.string()}}, kChildLimit);
  if (!out) return std::unexpected(out.error().message());
  if (!runtime::output_succeeded(*out))
    return std::unexpected(fmt::format("tar exit {}", rec::debug_optional(out->code)));
  return check_extracted_links(dest);
}

std::optional<fs::path> clone_adapter_repo(const fs::path& adapters_dir, std::string_view repo,
                                           const SourceLine& err) {
  const fs::path root = staging_dir(adapters_dir) / repo_slug(repo);
  std::error_code ec;
  // git refuses to clone into a directory that is not empty, so an older clone has to go. Only the
  // parent is created, as git makes the last level itself. Errors of both steps are not checked
  // here; they would show up as a failed clone.
  fs::remove_all(root, ec);
  fs::create_directories(root.parent_path(), ec);
  // "--" keeps a URL or path that starts with "-" from reading as an option.
  auto out = gitrun::run_git({"clone", "--depth", "1", "--", clone_url(release_origin(), repo), root.string()},
                             std::nullopt, std::nullopt, kChildLimit);
  if (!out) {
    err(fmt::format("ADAPTER_CLONE_FAIL: {}\n", out.error().message));
    return std::nullopt;
  }
  if (!out->success()) {
    err(fmt::format("ADAPTER_CLONE_FAIL: git exit {}\n", rec::debug_optional(out->code)));
    return std::nullopt;
  }
  return root;
}

std::optional<fs::path> fetch_release_adapter(const fs::path& adapters_dir, std::string_view repo,
                                              const std::optional<std::string>& tag, std::string_view asset,
                                              const SourceLine& err) {
  const std::string slug = repo_slug(repo);
  const fs::path root = staging_dir(adapters_dir) / slug;
  std::error_code ec;
  fs::remove_all(root, ec);
  // Unlike the clone, the directory itself is created here, because tar unpacks into an existing
  // one.
  if (auto made = file::create_dirs(root); !made) {
    err(fmt::format("ADAPTER_RELEASE_FAIL: create {}: {}\n", root.string(), made.error().message));
    return std::nullopt;
  }
  const std::string url = release_asset_url(release_origin(), repo, tag, asset);
  err(fmt::format("Fetching adapter release asset {} from {}…\n", asset, url));
  auto client = release_client();
  if (!client) {
    err(fmt::format("ADAPTER_RELEASE_FAIL: http client: {}\n", client.error()));
    return std::nullopt;
  }
  auto bytes = fetch_bytes(*client, url);
  if (!bytes) {
    err(fmt::format("ADAPTER_RELEASE_FAIL: fetch {}: {}\n", url, bytes.error()));
    return std::nullopt;
  }
  // The archive sits beside the directory it is unpacked into, so it does not end up among the
  // adapter's files. Mode 0600 limits it to its owner.
  const fs::path archive = staging_dir(adapters_dir) / (slug + ".qiv");
  if (auto w = atomic::write_atomic(archive, *bytes, 0600); !w) {
    err(fmt::format("ADAPTER_RELEASE_FAIL: write archive: {}\n", w.error().message));
    return std::nullopt;
  }
  auto unpacked = extract_archive(archive, root);
  // Removed before the result is looked at, so neither success nor failure leaves the archive
  // behind.
  fs::remove(archive, ec);
  if (!unpacked) {
    err(fmt::format("ADAPTER_RELEASE_FAIL: extract: {}\n", unpacked.error()));
    return std::nullopt;
  }
  return root;
}

}  // namespace qiv::cli
