/*
 * Settles a listener's adapter in two steps: first the option, then, only when the request brought
 * no manifest, the manifest and program directory the registry holds for that option.
 */
#include "qiv/api/listen_adapter.h"

#include <memory>

#include <fmt/format.h>

#include "runtime/registry_option.h"
#include "runtime/resolve.h"
#include "store/perch.h"

namespace qiv::api {

std::optional<ListenAdapter> listen_adapter(const ListenRequest& req, uint32_t anchor) {
  ListenAdapter out;
  out.manifest = req.manifest;
  out.adapter_dir = req.adapter_dir;
  if (req.adapter) {
    out.option = req.adapter;
  } else if (req.adapter_required) {
    auto resolved = resolve::resolve_from_parent(perch::adapters_dir(), anchor);
    if (!resolved) {
      print_err(fmt::format("ADAPTER_UNRESOLVED:{}: {}\n", req.id, resolved.error().display()));
      return std::nullopt;
    }
    out.option = std::move(*resolved);
  }
  // Manifest and directory are replaced together, so the directory matches the manifest; an option
  // that fails to load leaves both as the request gave them.
  if (!out.manifest && out.option)
    if (auto view = registry::load_option(perch::adapters_dir(), *out.option)) {
      out.manifest = std::make_shared<const manifest::Manifest>(std::move(view->manifest));
      out.adapter_dir = std::filesystem::path(view->record.source_dir);
    }
  return out;
}

}  // namespace qiv::api
