// The `qiv api` dispatcher: one verb per process. In order it makes sure the daemon runs
// (a warning, never a failure, when it cannot), resolves the agent context from
// --manifest, --adapter and the adapter registry, routes the verb (through the
// authentication gate or the link-token rule where the verb needs one) and returns the
// handler's status. Result lines go to standard error; payload is the handlers'.
//
// What the dispatcher needs of other parts of the system (the daemon starter, the
// adapter layer, the verb handlers) arrives in Services, so each plugs in where it is
// built; a verb without a handler answers that it is not built (status 1), never with a
// pretended success.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/io.h"
#include "qiv/api/api_args.h"
#include "qiv/api/api_auth.h"

namespace qiv::manifest {
struct Manifest;  // the adapter manifest model, owned by the adapter layer
}

namespace qiv::api {

using ManifestPtr = std::shared_ptr<const manifest::Manifest>;

// The adapter manifest a verb works under and the directory it came from; both empty
// together when none could be resolved, which is not an error.
struct AgentCtx {
  ManifestPtr manifest;
  std::optional<std::filesystem::path> install_dir;
  bool empty() const { return !manifest; }
};

// The adapter layer's operations the context needs. Errors are their display texts.
struct AdapterLayer {
  // Parses and validates manifest text.
  std::function<std::expected<ManifestPtr, std::string>(std::string_view text)> parse;
  // The manifest's [adapter] name.
  std::function<std::string(const manifest::Manifest&)> adapter_name;
  // Applies an option's profile: the manifest's shipped profile, else the registry's
  // local one.
  std::function<std::expected<ManifestPtr, std::string>(const ManifestPtr&, std::string_view adapter,
                                                        std::string_view profile)>
      apply_profile;
  // The registry's merged view of an option: the manifest and the record's source_dir.
  std::function<std::expected<std::pair<ManifestPtr, std::filesystem::path>, std::string>(std::string_view option)>
      load_option;
};

// One verb call as a handler receives it. `link` is the shell instance's holder for the
// verbs that prove with a link token; the gate has already passed for gated verbs.
struct Call {
  const cli::ApiArgs& args;
  const AgentCtx& ctx;
  std::optional<auth::LinkHolder> link;
};
using Handler = std::function<int(const Call&)>;

// The position of verb record V in ApiCmd, the index of its handler slot.
template <class V, class Variant = cli::ApiCmd, size_t I = 0>
constexpr size_t verb_index() {
  static_assert(I < std::variant_size_v<Variant>, "not a verb record");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, V>) return I;
  else return verb_index<V, Variant, I + 1>();
}

struct Services {
  std::function<IoResult<>()> ensure_daemon;  // empty: nothing to ensure
  AdapterLayer adapters;
  // By verb, in declaration order; an empty slot is a verb not built yet.
  std::array<Handler, std::variant_size_v<cli::ApiCmd>> handlers;
  Handler poll_link;  // `poll --link`, the shell relay drain
  std::filesystem::path root;  // the ulkery directory

  template <class V>
  Handler& handler() {
    return handlers[verb_index<V>()];
  }
};

// What this build carries: the seed-socket check as the daemon check, manifests read and
// validated by the manifest model (no profiles, no registry view yet), and no handlers.
Services default_services();
// default_services() with every verb's handler installed: what `qiv api` runs with.
Services cli_services();
// Manifest text read and validated by the manifest model, and its [adapter] name.

int run(const cli::ApiArgs& args, const Services& services);
// run() with default_services().
int run(const cli::ApiArgs& args);

// Prints "DAEMON_START_WARN: {}\n" when ensure_daemon fails.
void warn_daemon_start(const Services& services);
// The context, or 1 after its refusal line ("MANIFEST_READ:", "MANIFEST_INVALID:",
// "ADAPTER_MISMATCH:", "PROFILE_UNRESOLVED:").
std::expected<AgentCtx, int> ctx_manifest(const std::optional<std::string>& manifest,
                                          const std::optional<std::string>& adapter, const AdapterLayer& adapters);
std::expected<ManifestPtr, int> load_manifest(const std::filesystem::path& path, std::string_view option,
                                              const AdapterLayer& adapters);

// Whether the verb passes the authentication gate (13 verbs; `poll` only without --link),
// and the endpoint it authenticates (the parent for worker-start).
bool gated(const cli::ApiCmd& cmd);
std::optional<std::string_view> gate_subject(const cli::ApiCmd& cmd);

}  // namespace qiv::api
