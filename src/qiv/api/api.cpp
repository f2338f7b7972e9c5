/*
 * Carries one parsed `qiv api` command to an exit status. run() resolves the context once and then
 * takes one of three routes: the gate, the link-token check, or a direct call. The gate is tried
 * first, and `poll` falls to it or to the link check by whether its record holds a link. All three
 * routes end in call(). A failure prints its line where it is found and travels on as a bare int
 * status, so callers pass it up without printing again.
 */
#include "qiv/api/api.h"
#include "qiv/api/api_adapters.h"

#include <fmt/format.h>

#include "daemon/local/daemon_start.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "platform/file.h"
#include "runtime/manifest.h"
#include "store/perch.h"

namespace qiv::api {
namespace {

namespace fs = std::filesystem;
using namespace cli::api_verb;

int unavailable(std::string_view verb) {
  print_err(fmt::format("UNAVAILABLE:api {}: this build of qiv has no handler for 'qiv api {}' yet\n", verb, verb));
  return 1;
}

int call(const Handler& h, const Call& c) {
  // Calling an empty std::function would throw std::bad_function_call, so an empty slot is turned
  // into status 1 here, for poll_link as well.
  if (!h) return unavailable(cli::api_verb_name(c.args.cmd));
  return h(c);
}

// The refusal code of the link-token rule for the shell-side verbs that name an instance.
struct LinkProof {
  // The fields are views into the ApiCmd they were taken from, so a proof must not outlive that
  // command.
  std::string_view code;
  std::string_view id;
  std::string_view token;
};

// `poll` without a link yields nothing here. bind-shell is not listed either: it names no instance
// id, so its token stays in its record for the handler.
std::optional<LinkProof> link_proof(const cli::ApiCmd& cmd) {
  if (auto* v = std::get_if<Poll>(&cmd); v && v->link) return LinkProof{"AUTH_REFUSED", v->id, *v->link};
  if (auto* v = std::get_if<Emit>(&cmd)) return LinkProof{"EMIT_REFUSED", v->id, v->link};
  if (auto* v = std::get_if<DrivePoll>(&cmd)) return LinkProof{"DRIVE_POLL_REFUSED", v->id, v->link};
  if (auto* v = std::get_if<Tunnel>(&cmd)) return LinkProof{"TUNNEL_REFUSED", v->id, v->link};
  if (auto* v = std::get_if<OwnerShutdown>(&cmd)) return LinkProof{"OWNER_SHUTDOWN_REFUSED", v->id, v->link};
  return std::nullopt;
}

// Finds the flags by the presence of an `auth` member, so a new record that has one becomes gated
// without being listed anywhere.
const cli::AuthFlags* flags_of(const cli::ApiCmd& cmd) {
  return std::visit(
      [](const auto& v) -> const cli::AuthFlags* {
        if constexpr (requires { v.auth; }) return &v.auth;
        else return nullptr;
      },
      cmd);
}

}  // namespace

bool gated(const cli::ApiCmd& cmd) {
  if (std::holds_alternative<Bind>(cmd)) return false;  // bind reads --session-id as its session, not a proof
  if (auto* p = std::get_if<Poll>(&cmd)) return !p->link;
  return flags_of(cmd) != nullptr;
}

// `worker-start boss w1` authenticates as `boss`, since `w1` is what the verb creates. A gated
// record needs an `id` or a case of its own here: with no subject, run() would not enter the gate.
std::optional<std::string_view> gate_subject(const cli::ApiCmd& cmd) {
  if (!gated(cmd)) return std::nullopt;
  if (auto* w = std::get_if<WorkerStart>(&cmd)) return w->parent;
  return std::visit(
      [](const auto& v) -> std::optional<std::string_view> {
        if constexpr (requires { v.id; }) return std::string_view(v.id);
        else return std::nullopt;
      },
      cmd);
}

void warn_daemon_start(const Services& services) {
  if (!services.ensure_daemon) return;
  if (auto r = services.ensure_daemon(); !r) print_err(fmt::format("DAEMON_START_WARN: {}\n", r.error().message));
}

std::expected<ManifestPtr, int> load_manifest(const fs::path& path, std::string_view option,
                                              const AdapterLayer& adapters) {
  auto text = file::read_all(path);
  if (!text) {
    print_err(fmt::format("MANIFEST_READ:{}: {}\n", path.string(), text.error().message));
    return std::unexpected(1);
  }
  if (!adapters.parse) {
    print_err("MANIFEST_INVALID:this build of qiv cannot read adapter manifests yet\n");
    return std::unexpected(1);
  }
  auto manifest = adapters.parse(*text);
  if (!manifest) {
    print_err(fmt::format("MANIFEST_INVALID:{}\n", manifest.error()));
    return std::unexpected(1);
  }
  // For `foo:fast` the name is `foo` and the profile `fast`. For `foo` there is no colon, and
  // substr(0, npos) takes the whole option.
  auto colon = option.find(':');
  std::string_view name = option.substr(0, colon);
  std::string declared = adapters.adapter_name ? adapters.adapter_name(**manifest) : std::string();
  if (name != declared) {
    print_err(fmt::format("ADAPTER_MISMATCH: --adapter {} but manifest declares {}\n", option, declared));
    return std::unexpected(1);
  }
  // Must come before the profile is cut: npos + 1 wraps to 0, and the whole option would be taken
  // as the profile.
  if (colon == std::string_view::npos) return *manifest;
  std::string_view profile = option.substr(colon + 1);
  std::expected<ManifestPtr, std::string> applied =
      adapters.apply_profile ? adapters.apply_profile(*manifest, name, profile)
                             : std::unexpected(std::string("this build of qiv cannot apply adapter profiles yet"));
  if (!applied) {
    print_err(fmt::format("PROFILE_UNRESOLVED: --adapter {}: {}\n", option, applied.error()));
    return std::unexpected(1);
  }
  return *applied;
}

// A manifest named by path must load, or the verb is refused; with an adapter alone, a failed
// lookup only leaves the context empty.
std::expected<AgentCtx, int> ctx_manifest(const std::optional<std::string>& manifest,
                                          const std::optional<std::string>& adapter, const AdapterLayer& adapters) {
  if (manifest) {
    fs::path path(*manifest);
    std::expected<ManifestPtr, int> m;
    if (adapter) {
      m = load_manifest(path, *adapter, adapters);
    } else {
      auto text = file::read_all(path);
      if (!text) {
        print_err(fmt::format("MANIFEST_READ:{}: {}\n", *manifest, text.error().message));
        return std::unexpected(1);
      }
      std::expected<ManifestPtr, std::string> parsed =
          adapters.parse ? adapters.parse(*text)
                         : std::unexpected(std::string("this build of qiv cannot read adapter manifests yet"));
      if (!parsed) {
        print_err(fmt::format("MANIFEST_INVALID:{}\n", parsed.error()));
        return std::unexpected(1);
      }
      m = *parsed;
    }
    if (!m) return std::unexpected(m.error());
    // `/opt/a/m.toml` gives `/opt/a`; a bare `m.toml` gives an empty path, though the optional is
    // still set.
    return AgentCtx{*m, path.parent_path()};
  }
  if (adapter && adapters.load_option) {
    // A registry that cannot serve the option is no failure: the verb runs without one.
    if (auto view = adapters.load_option(*adapter)) return AgentCtx{view->first, view->second};
  }
  return AgentCtx{};
}

Services default_services() {
  Services s;
  s.root = perch::ulkery_root();
  s.adapters = registry_adapters();
  // As every other command: a daemon that does not answer is started, silently when it
  // comes up.
  s.ensure_daemon = [] { return daemon::ensure_daemon_quietly(); };
  return s;
}

int run(const cli::ApiArgs& args) { return run(args, default_services()); }

int run(const cli::ApiArgs& args, const Services& services) {
  warn_daemon_start(services);
  auto ctx = ctx_manifest(args.manifest, args.adapter, services.adapters);
  if (!ctx) return ctx.error();

  const auto& cmd = args.cmd;
  const Handler& handler = services.handlers[cmd.index()];

  if (auto subject = gate_subject(cmd)) {
    // flags_of() cannot return null here, because a subject exists only for a gated verb. The
    // handler runs inside the callback.
    return auth_gate(*subject, *flags_of(cmd), [&] { return call(handler, Call{args, *ctx, std::nullopt}); },
                     services.root);
  }
  if (auto proof = link_proof(cmd)) {
    auto holder = auth::check_link(proof->code, proof->id, proof->token, services.root);
    if (!holder) {
      print_err(holder.error());
      return 1;
    }
    // A `poll` that gets this far has a link, so it takes poll_link; its slot in `handlers` serves
    // the gated form.
    const Handler& h = std::holds_alternative<Poll>(cmd) ? services.poll_link : handler;
    return call(h, Call{args, *ctx, std::move(*holder)});
  }
  return call(handler, Call{args, *ctx, std::nullopt});
}

}  // namespace qiv::api
