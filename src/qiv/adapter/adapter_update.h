// `qiv adapter update [<name>] [--allow-unsigned]`: brings gh_release adapters up to date
// from the releases of their own repositories. For each one (in the registry's order):
// the latest release's version ("tag_name" without one leading "v") against the
// installed manifest's; when newer, the archive of tag "v{version}" is downloaded to
// _github/<slug>.update.qiv, checked against "{asset}.sig" when the manifest names a
// signing key, unpacked into _github/<slug> (only after the check passed) and
// registered again from there. One result line per step; a failure never stops the
// sweep. A manifest without a signing key is refused unless --allow-unsigned says to
// trust HTTPS alone, and then the line says so.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::cli {

struct AdapterUpdateEnv {
  std::filesystem::path adapters_dir;
  uint64_t now_ms = 0;
  std::function<void(std::string_view)> err;
};

// 0 when nothing failed, else 1.
int update_gh_release_adapters(const AdapterUpdateEnv& env, const std::optional<std::string>& name,
                               bool allow_unsigned);

// The version of the repo's latest release, or the error text.
std::expected<std::string, std::string> latest_release_version(std::string_view repo);

}  // namespace qiv::cli
