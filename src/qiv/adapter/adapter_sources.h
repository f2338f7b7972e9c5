// Where `qiv adapter add --github` and `--release` get an adapter's source root: a shallow
// clone of a repository, or one archive asset of a release, downloaded and unpacked. Both
// are staged under the adapters directory as `_github/<slug>`, and stay there (a pointer
// adapter is read in place). The URL shapes, the two GET routines and the extraction are
// shared with the adapter update.
//
// The release-hosting service's web origin is a setting: QIV_RELEASE_ORIGIN, else
// https://github.com.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace qiv::cli {

using SourceLine = std::function<void(std::string_view)>;

inline constexpr std::string_view kDefaultReleaseOrigin = "https://github.com";
inline constexpr std::string_view kUserAgent = "qiv/0.13.0";

// QIV_RELEASE_ORIGIN when set and not empty, else the default; trailing "/" dropped.
std::string release_origin();
// The release service's API (latest-release queries): QIV_RELEASE_API when set and not
// empty, else https://api.github.com; trailing "/" dropped.
inline constexpr std::string_view kDefaultReleaseApi = "https://api.github.com";
std::string release_api_origin();
// QIV_RELEASE_CA_FILE when set and not empty: a PEM file whose certificates alone are
// trusted for the release service (a private mirror's CA); else the system's store.
std::optional<std::string> release_ca_file();
// An HTTP client for the release service (kUserAgent, release_ca_file()).
std::expected<http::Client, std::string> release_client();

// The repo text with every "/" and "\" replaced by "-" ("Owner/repo" gives "Owner-repo").
std::string repo_slug(std::string_view repo);
// Why a repo text cannot name a staging directory and a URL path, or none: its slug is
// empty, "." or "..", or it holds white space, a control character, "?", "#" or "%".
std::optional<std::string> repo_error(std::string_view repo);

// "{origin}/{repo}.git"
std::string clone_url(std::string_view origin, std::string_view repo);
// "{origin}/{repo}/releases/download/{tag}", or without a tag
// "{origin}/{repo}/releases/latest/download".
std::string release_download_base(std::string_view origin, std::string_view repo,
                                  const std::optional<std::string>& tag);
// "{base}/{asset}"
std::string release_asset_url(std::string_view origin, std::string_view repo, const std::optional<std::string>& tag,
                              std::string_view asset);

// One GET through the client: the body of a 2xx answer, else "HTTP {code} {reason}" or
// the client's own error text.
std::expected<std::string, std::string> fetch_bytes(const http::Client& client, std::string_view url);
// fetch_bytes whose body must be UTF-8 text.
std::expected<std::string, std::string> fetch_text(const http::Client& client, std::string_view url);

// Unpacks a tar archive into dest with `tar -xf archive -C dest` (bounded to 300 s) once
// every entry has been checked to stay inside dest (tar_check.h). Errors: the check's
// text, the runner's, or "tar exit Some(n)|None".
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest);

// `git clone --depth 1 {clone_url} _github/<slug>` (bounded to 300 s) after removing an
// older root; the root, or none after "ADAPTER_CLONE_FAIL: {}" / "ADAPTER_CLONE_FAIL: git
// exit {}" on err.
std::optional<std::filesystem::path> clone_adapter_repo(const std::filesystem::path& adapters_dir,
                                                        std::string_view repo, const SourceLine& err);

// Downloads the release asset to `_github/<slug>.qiv`, unpacks it into `_github/<slug>`
// (recreated empty first) and removes the archive; the root, or none after one
// "ADAPTER_RELEASE_FAIL: ..." line on err. The progress line "Fetching adapter release
// asset {} from {}…" goes to err first.
std::optional<std::filesystem::path> fetch_release_adapter(const std::filesystem::path& adapters_dir,
                                                           std::string_view repo, const std::optional<std::string>& tag,
                                                           std::string_view asset, const SourceLine& err);

}  // namespace qiv::cli
