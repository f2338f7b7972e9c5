/*
 * Fills AdapterLayer with calls into the manifest model and the adapter registry, turning their
 * errors into display text and their results into shared manifests that holders can't modify.
 */
#include "qiv/api/api_adapters.h"

#include "runtime/manifest.h"
#include "runtime/registry_option.h"
#include "store/perch.h"

namespace qiv::api {

AdapterLayer registry_adapters() {
  AdapterLayer a;
  a.parse = [](std::string_view text) -> std::expected<ManifestPtr, std::string> {
    auto m = manifest::Manifest::parse(text);
    if (!m) return std::unexpected(m.error().display());
    return std::make_shared<const manifest::Manifest>(std::move(*m));
  };
  a.adapter_name = [](const manifest::Manifest& m) { return m.adapter.name; };
  a.apply_profile = [](const ManifestPtr& m, std::string_view adapter,
                       std::string_view profile) -> std::expected<ManifestPtr, std::string> {
    // The merge makes a new manifest; the one passed in is const and stays as it was for its other
    // holders.
    auto merged = registry::apply_profile(*m, perch::adapters_dir(), adapter, std::string(profile));
    if (!merged) return std::unexpected(merged.error().display());
    return std::make_shared<const manifest::Manifest>(std::move(*merged));
  };
  a.load_option = [](std::string_view option)
      -> std::expected<std::pair<ManifestPtr, std::filesystem::path>, std::string> {
    // The directory is asked for at each call, not captured when the layer is built.
    auto view = registry::load_option(perch::adapters_dir(), option);
    if (!view) return std::unexpected(view.error().display());
    return std::pair{std::make_shared<const manifest::Manifest>(std::move(view->manifest)),
                     std::filesystem::path(view->record.source_dir)};
  };
  return a;
}

}  // namespace qiv::api
