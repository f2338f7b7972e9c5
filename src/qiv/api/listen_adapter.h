// The adapter a listener works under: the option it records on the perch and the
// manifest of that option.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qiv/api/api.h"
#include "qiv/api/listen.h"

namespace qiv::api {

struct ListenAdapter {
  std::optional<std::string> option;  // none only for a listener that needs no adapter
  ManifestPtr manifest;               // null when none could be loaded
  std::optional<std::filesystem::path> adapter_dir;  // where the manifest's programs live
};

// The option: the --adapter text when given (even an empty one); else, unless the
// listener needs no adapter, the one resolved from the anchor process over the adapter
// registry, a failure printing "ADAPTER_UNRESOLVED:{id}: {reason}" and giving none. The
// manifest: the context's when it holds one, else the option's merged view from the
// registry; a view that does not load leaves the listener without one, silently.
std::optional<ListenAdapter> listen_adapter(const ListenRequest& req, uint32_t anchor);

}  // namespace qiv::api
