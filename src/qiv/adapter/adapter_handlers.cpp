/*
 * Turns one parsed adapter command into registry calls, result lines and an exit status.
 * adapter_command builds the process environment, run_adapter picks the handler by the type held
 * in the variant, and the handlers reach the adapters directory, the clock and the streams through
 * the AdapterEnv they are handed. Adding goes from the choice of a source to registration and then
 * the install template, while removal deregisters first, then prunes pointers, then may run the
 * uninstall template. An operation that fails gives 1, and an argument combination the parser let
 * through but a handler refuses gives 2.
 */
#include "qiv/adapter/adapter_handlers.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/release/release.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "qiv/adapter/adapter_sources.h"
#include "qiv/adapter/adapter_update.h"
#include "qiv/adapter/digest_proof.h"
#include "qiv/adapter/manifest_check.h"
#include "runtime/manifest_update.h"
#include "runtime/registry.h"
#include "runtime/registry_option.h"
#include "runtime/registry_profiles.h"
#include "runtime/resolve.h"
#include "runtime/template.h"
#include "store/perch.h"

namespace qiv::cli {
namespace {

namespace a = adapter_cmd;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kTemplateLimit{300};

// The write result is dropped on purpose of the signature: the sinks return nothing, so a closed
// or full stream does not change the exit status of a command.
void write_fd(int fd, std::string_view s) { (void)fd_write_all(fd, s.data(), s.size()); }

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// A [strings] value that is not a string, as compact JSON: tables keep the key order the
// TOML reader gives them; dates and times are written as their TOML text.
Json toml_json(const toml::node& n) {
  // Containers recurse, so nesting of any depth keeps its shape: the TOML value {a = 1, b = [true,
  // "x"]} becomes {"a":1,"b":[true,"x"]}.
  if (const auto* t = n.as_table()) {
    Json obj = Json::object();
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = toml_json(v);
    return obj;
  }
  if (const auto* arr = n.as_array()) {
    Json out = Json::array();
    for (const auto& v : *arr) out.push_back(toml_json(v));
    return out;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  std::ostringstream text;
  // Only dates, times and date-times get this far, since JSON has no type for them. visit hands
  // over the concrete type, which is what gives the stream operator a value to print.
  n.visit([&](const auto& v) { text << v; });
  return text.str();
}

// The source root of `add`: the path made absolute (a pointer record must not depend on
// the working directory of the call that registered it), or what the clone or the
// release road staged. None after that road's failure line.
struct SourceChoice {
  // When this is empty the failure has already been reported, and the caller only has to return
  // status.
  std::optional<fs::path> root;
  // Read only when root is empty: 2 for refused arguments, 1 for a clone or download that failed.
  int status = 0;
};

SourceChoice source_root(const a::Add& add, const AdapterEnv& env) {
  // Counting the sources catches both mistakes in one test: no source gives 0, a path together
  // with --github gives 2, and only a count of 1 goes on.
  const int given = int(add.path.has_value()) + int(add.github.has_value()) + int(add.release.has_value());
  if (given != 1) {
    env.err("ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n");
    return {.status = 2};
  }
  if (add.path) {
    std::error_code ec;
    // The normalising works on the text alone and does not follow links: "/srv/x/../adapter"
    // becomes "/srv/adapter". If the absolute path cannot be worked out, the path is kept as typed
    // and registration decides what to do with it.
    fs::path p = fs::absolute(*add.path, ec);
    return {.root = ec ? fs::path(*add.path) : p.lexically_normal()};
  }
  // Exactly one source is set and it is not the path, so when github is absent release must hold a
  // value and may be dereferenced.
  const std::string& repo = add.github ? *add.github : *add.release;
  // The repository names a directory that is removed and recreated: "..", for one,
  // would be the adapters directory itself.
  if (auto bad = repo_error(repo)) {
    env.err(fmt::format("ADAPTER_BAD_ARGS: {}\n", *bad));
    return {.status = 2};
  }
  // The tag and asset are used on the release road only; a clone does not look at them. Both roads
  // write their own failure line to env.err, so an empty root needs just a status.
  std::optional<fs::path> root =
      add.github ? clone_adapter_repo(env.root, repo, env.err)
                 : fetch_release_adapter(env.root, repo, add.tag,
                                         add.asset.value_or(std::string(manifest::kDefaultReleaseAsset)), env.err);
  if (!root) return {.status = 1};
  return {.root = std::move(root)};
}

// The install after registration: the first update by the manifest's [update] avenue.
int install(const manifest::Manifest& m, const AdapterEnv& env) {
  // This test and the end of the function print the same skip line: here the manifest has no
  // update table at all, there the plan found nothing to run.
  if (!m.update) {
    env.err("ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
    return 0;
  }
  // Only the verdict on the key matters here, so the parsed key is thrown away and a failure is
  // passed on as the error's debug text.
  auto check_key = [](std::string_view hex) -> std::expected<void, std::string> {
    if (auto key = release::parse_public_key(hex); !key) return std::unexpected(key.error().debug());
    return {};
  };
  auto plan = manifest::install_outcome(m.update, false, check_key);
  using K = manifest::InstallOutcome::Kind;
  // Conduct is the one outcome that starts a process and can return 1. The others report and
  // return 0, because the adapter is already registered by now and stays usable.
  switch (plan.kind) {
    case K::Conduct: return run_adapter_template("INSTALL", plan.text, env);
    case K::Deferred:
      env.err(fmt::format("ADAPTER_INSTALL_DEFERRED: {} (rides the update engine)\n",
                          manifest::deferral_name(plan.deferral)));
      return 0;
    case K::Rejected: env.err(fmt::format("ADAPTER_INSTALL_DEFERRED: Rejected({})\n", plan.text)); return 0;
    case K::VerifyPayload:  // add offers no payload
    case K::Nothing: break;
  }
  env.err("ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
  return 0;
}

// The order is fixed: the source must exist on disk before its manifest is looked at, and the
// manifest must be registered before its install template runs. A failing template makes the
// status 1 but does not undo the registration, so the ADAPTER_ADD line still holds.
int add(const a::Add& cmd, const AdapterEnv& env) {
  SourceChoice src = source_root(cmd, env);
  if (!src.root) return src.status;
  // Nothing from this step is checked: it runs for its warnings and does not decide whether the
  // adapter is registered.
  warn_unknown_manifest_keys(*src.root, env.err);
  auto reg = registry::register_adapter(env.root, *src.root, env.now_ms);
  if (!reg) {
    env.err(fmt::format("ADAPTER_ADD_FAIL: {}\n", reg.error().display()));
    return 1;
  }
  env.err(fmt::format("ADAPTER_ADD:{}:{}:{} (registered)\n", reg->record.name,
                      manifest::display_name(reg->record.kind), record_mode_name(reg->record.mode)));
  return install(reg->manifest, env);
}

// The status reflects the deregistration and, with force, the uninstall template. A failed pruning
// of pointers is reported but leaves the status as it is.
int remove(const a::Remove& cmd, const AdapterEnv& env) {
  // The result has two layers: the outer one is an error or success, the inner one an uninstall
  // template that may be absent. The template text is returned by this call, so it is still at
  // hand after the record has been changed.
  auto uninstall = registry::deregister(env.root, cmd.name);
  if (!uninstall) {
    env.err(fmt::format("ADAPTER_REMOVE_FAIL: {}\n", uninstall.error().display()));
    return 1;
  }
  env.err(fmt::format("ADAPTER_REMOVE:{} (soft-deregistered; live instances unaffected)\n", cmd.name));
  auto pruned = resolve::prune_pointers(env.root, cmd.name);
  if (!pruned) {
    // The removal stands; the pointers it meant to drop are still on disk.
    env.err(fmt::format("ACTIVE_PROFILE_PRUNE_FAIL:{}: {}\n", cmd.name, pruned.error().message));
  } else if (!pruned->empty()) {
    env.err(fmt::format("ACTIVE_PROFILE_PRUNED:{} ({})\n", cmd.name, joined(*pruned)));
  }
  if (!*uninstall) return 0;
  // Without force the template is only announced, and the command still succeeds.
  if (cmd.force) return run_adapter_template("UNINSTALL", **uninstall, env);
  env.err(fmt::format("ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run `qiv adapter "
                      "remove {} --force` to conduct it\n",
                      cmd.name));
  return 0;
}

int list(const AdapterEnv& env) {
  auto records = registry::read_records(env.root);
  if (records.empty()) {
    env.out("no adapters registered\n");
    return 0;
  }
  // Deregistered adapters are listed too, marked as such. Shipped profiles come from the manifest
  // and local ones from the registry, so an adapter whose manifest does not load still shows its
  // record line and its local profiles.
  for (const auto& r : records) {
    env.out(fmt::format("{}: {} {} {} (from {})\n", r.name, manifest::display_name(r.kind), record_mode_name(r.mode),
                        r.active ? "active" : "deregistered", r.source_dir));
    if (auto m = registry::load_manifest(env.root, r))
      for (const auto& [profile, _] : m->profiles) env.out(fmt::format("  {}:{} (shipped)\n", r.name, profile));
    for (const auto& profile : registry::local_profile_names(env.root, r.name))
      env.out(fmt::format("  {}:{} (local)\n", r.name, profile));
  }
  return 0;
}

int create_profile(const a::CreateProfile& cmd, const AdapterEnv& env) {
  std::string text;
  if (cmd.from) {
    auto read = file::read_all(*cmd.from);
    // An unreadable file and a file that is not UTF-8 end in the same report line, and neither
    // reaches the registry.
    std::string problem = read ? (utf8::valid(*read) ? "" : "stream did not contain valid UTF-8") : read.error().message;
    if (!problem.empty()) {
      env.err(fmt::format("ADAPTER_PROFILE_SOURCE:{}: {}\n", *cmd.from, problem));
      return 1;
    }
    text = std::move(*read);
  } else {
    // This road has no error line of its own. A terminal, a failed read or invalid UTF-8 arrives
    // as empty text, which create_local_profile then accepts or refuses.
    text = env.read_stdin();
  }
  if (auto made = registry::create_local_profile(env.root, cmd.adapter, cmd.name, text); !made) {
    env.err(fmt::format("ADAPTER_PROFILE_CREATE_FAIL:{}:{}: {}\n", cmd.adapter, cmd.name, made.error().display()));
    return 1;
  }
  env.err(fmt::format("ADAPTER_PROFILE_CREATED:{}:{} (local)\n", cmd.adapter, cmd.name));
  return 0;
}

int delete_profile(const a::DeleteProfile& cmd, const AdapterEnv& env) {
  if (auto gone = registry::delete_local_profile(env.root, cmd.adapter, cmd.name); !gone) {
    env.err(fmt::format("ADAPTER_PROFILE_DELETE_FAIL:{}:{}: {}\n", cmd.adapter, cmd.name, gone.error().display()));
    return 1;
  }
  env.err(fmt::format("ADAPTER_PROFILE_DELETED:{}:{}\n", cmd.adapter, cmd.name));
  return 0;
}

// A string is printed bare with a newline, so a script can use it without unquoting; other types
// are printed as compact JSON. A failed lookup and a missing key both return 1 but write different
// lines.
int get_string(const a::GetString& cmd, const AdapterEnv& env) {
  auto value = registry::get_string(env.root, cmd.option, cmd.key);
  if (!value) {
    env.err(fmt::format("ADAPTER_STRING_FAIL:{}: {}\n", cmd.option, value.error().display()));
    return 1;
  }
  // Folds two forms of absence into one: no value at all, and a value that holds no node.
  const toml::node* node = *value ? (*value)->get() : nullptr;
  if (!node) {
    env.err(fmt::format("ADAPTER_STRING_UNSET:{}: no value at '{}'\n", cmd.option, cmd.key));
    return 1;
  }
  // Strings are data: printed, never run.
  if (const auto* s = node->as_string()) env.out(s->get() + "\n");
  else env.out(json_compact_lossy(toml_json(*node)) + "\n");
  return 0;
}

int set_string(const a::SetString& cmd, const AdapterEnv& env) {
  auto parts = registry::split_option(cmd.option);
  // An option without ":<profile>" names no local profile to write to. It is refused as a usage
  // error, before the registry is touched.
  if (!parts.profile) {
    env.err(fmt::format("ADAPTER_STRING_NO_TARGET:{}: set-string needs a <adapter>:<profile> local target "
                        "(create-profile first)\n",
                        cmd.option));
    return 2;
  }
  if (auto set = registry::set_string(env.root, parts.adapter, *parts.profile, cmd.key, cmd.value); !set) {
    env.err(fmt::format("ADAPTER_STRING_SET_FAIL:{}:{}: {}\n", cmd.option, cmd.key, set.error().display()));
    return 1;
  }
  env.err(fmt::format("ADAPTER_STRING_SET:{}:{}\n", cmd.option, cmd.key));
  return 0;
}

// Setting reports the keys that now point at the target, clearing the keys that were dropped.
// Clearing when nothing was set counts as success, so it can be repeated.
int use(const a::Use& cmd, const AdapterEnv& env) {
  if (!cmd.clear) {
    auto keys = resolve::set_active(env.root, cmd.target);
    if (!keys) {
      env.err(fmt::format("Could not set '{}' active: {}\n", cmd.target, keys.error().display()));
      return 1;
    }
    env.out(fmt::format("{} is now the active profile for: {}.\n", cmd.target, joined(*keys)));
    return 0;
  }
  auto dropped = resolve::clear_active(env.root, cmd.target);
  if (!dropped) {
    // The pointers are still on disk: saying they were cleared would be false.
    env.err(fmt::format("Could not clear the active-profile pointer for '{}': {}\n", cmd.target,
                        dropped.error().message));
    return 1;
  }
  if (dropped->empty()) env.out(fmt::format("No active-profile pointer was set for '{}'.\n", cmd.target));
  else env.out(fmt::format("Cleared the active-profile pointer for {} ({}).\n", cmd.target, joined(*dropped)));
  return 0;
}

std::string read_all_stdin() {
  // On a terminal the read would wait for someone to type; returning empty text lets the command
  // go on at once.
  if (::isatty(STDIN_FILENO) == 1) return {};
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = fd_read_some(STDIN_FILENO, buf, sizeof buf);
    // A read error discards what was gathered so far, so a cut-off overlay is not taken for a
    // whole one. A count of 0 is the end of input.
    if (!n) return {};
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // The check waits for the complete text because a multi-byte character may be split between two
  // reads, and either half alone would look invalid.
  return utf8::valid(text) ? text : std::string();
}

}  // namespace

std::string_view record_mode_name(registry::RecordMode mode) {
  return mode == registry::RecordMode::Pointer ? "Pointer" : "Copy";
}

// Two kinds of failure are told apart: the runner gave no result, or the command ended without
// success. The label is what separates install from uninstall lines, as in "ADAPTER_INSTALL_OK".
int run_adapter_template(std::string_view label, std::string_view tmpl, const AdapterEnv& env) {
  auto out = runtime::run_template(tmpl, {}, kTemplateLimit);
  if (!out) {
    env.err(fmt::format("ADAPTER_{}_FAIL: {}\n", label, out.error().message()));
    return 1;
  }
  if (!runtime::output_succeeded(*out)) {
    env.err(fmt::format("ADAPTER_{}_FAIL: exit {}\n", label, rec::debug_optional(out->code)));
    return 1;
  }
  env.err(fmt::format("ADAPTER_{}_OK\n", label));
  return 0;
}

AdapterEnv process_adapter_env() {
  using namespace std::chrono;
  // The clock is read once here, so everything registered in one run carries the same time. A
  // negative count is replaced by 0 because the cast to an unsigned type would turn it into a huge
  // number.
  auto since = system_clock::now().time_since_epoch();
  return {.root = perch::adapters_dir(),
          .now_ms = since.count() < 0 ? 0 : static_cast<uint64_t>(duration_cast<milliseconds>(since).count()),
          .out = [](std::string_view s) { write_fd(STDOUT_FILENO, s); },
          .err = [](std::string_view s) { write_fd(STDERR_FILENO, s); },
          .read_stdin = read_all_stdin};
}

// The branches are chosen at compile time, so each handler only has to accept its own type. The
// return type is spelled out because some branches yield a plain int and the last one nullopt. A
// new alternative in AdapterCmd compiles without a branch and ends in that nullopt, so add its
// branch here too.
std::optional<int> run_adapter(const AdapterCmd& cmd, const AdapterEnv& env) {
  return std::visit(
      [&](const auto& c) -> std::optional<int> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, a::Add>) return add(c, env);
        else if constexpr (std::is_same_v<T, a::Remove>) return remove(c, env);
        else if constexpr (std::is_same_v<T, a::List>) return list(env);
        else if constexpr (std::is_same_v<T, a::CreateProfile>) return create_profile(c, env);
        else if constexpr (std::is_same_v<T, a::DeleteProfile>) return delete_profile(c, env);
        else if constexpr (std::is_same_v<T, a::GetString>) return get_string(c, env);
        else if constexpr (std::is_same_v<T, a::SetString>) return set_string(c, env);
        else if constexpr (std::is_same_v<T, a::Use>) return use(c, env);
        else if constexpr (std::is_same_v<T, a::DigestProof>) return digest_proof(c, env);
        else if constexpr (std::is_same_v<T, a::TranslateProof>) return translate_proof(c, env);
        else if constexpr (std::is_same_v<T, a::Update>)
          return update_gh_release_adapters({env.root, env.now_ms, env.err}, c.name, c.allow_unsigned);
        else return std::nullopt;
      },
      cmd);
}

std::optional<int> adapter_command(const AdapterCmd& cmd) { return run_adapter(cmd, process_adapter_env()); }

}  // namespace qiv::cli
