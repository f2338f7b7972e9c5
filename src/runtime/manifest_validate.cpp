// The checks that tie keys and tables of a manifest together, run after reading. They
// run in a fixed order and the first failure is the answer. "Blank" means empty after
// trimming Unicode white space; every other test on an optional key asks only whether
// it is present.
#include <fmt/format.h>

#include "platform/utf8.h"
#include "runtime/manifest.h"

namespace qiv::manifest {

namespace {

// Only a test: the stored text keeps its surrounding white space.
bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// The message of the first failed check, or nothing.
std::optional<std::string> first_failure(const Manifest& m) {
  const Adapter& a = m.adapter;
  // The name goes first because the adapter messages below quote it.
  if (blank(a.name)) return "adapter.name must not be empty";
  if (blank(a.version)) return fmt::format("adapter '{}': version must not be empty", a.name);
  if (a.kind == AdapterKind::Shell && !m.shell)
    return fmt::format("shell adapter '{}' is missing its [shell] section", a.name);
  if (a.kind == AdapterKind::Harness && m.shell)
    return fmt::format("harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", a.name);
  // By now a shell adapter has this table and a harness adapter does not, so the kind need not be
  // asked again.
  if (m.shell) {
    if (m.shell->tunnel.protocol && !m.shell->tunnel.enable)
      return "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled "
             "tunnel's opaque wire";
    // The op's own `require_approval` counts, not the one of the shell table. Ops come in byte
    // order, so if `beep` and `zap` both break the rule, `beep` is named.
    for (const auto& [op, cap] : m.shell->capabilities)
      if (cap.class_key && cap.require_approval == ShellApproval::None)
        return fmt::format("[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
                           "(remembered|always) — a class key only scopes a grant",
                           op);
  }
  if (const auto& h = m.history) {
    // Keys that belong to the other strategy are not refused.
    if (h->strategy == HistoryStrategy::Fetcher && !h->fetcher)
      return "[history] strategy = \"fetcher\" requires `fetcher`";
    if (h->strategy == HistoryStrategy::LocateNormalize && (!h->locate_template || !h->normalize_command))
      return "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`";
  }
  if (const auto& d = m.digest) {
    if (blank(d->extractor)) return "[digest] requires a non-empty `extractor` command";
    // The template counts whatever the history strategy is: `fetcher` with a `locate_template`
    // satisfies a digest without `source`.
    if (!d->source && !(m.history && m.history->locate_template))
      return "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
             "adapter pushes via `api digest-entry` and declares no [digest])";
    // Leaving the key out passes; only a written 0 is refused.
    if (d->window_turns && *d->window_turns == 0) return "[digest] `window_turns` must be greater than 0";
  }
  if (m.message_idle_translation_binary && blank(m.message_idle_translation_binary->path))
    return "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
           "translation binary)";
  // env_aliases silently skips an inject variable without a value, so the omission has to be
  // caught here. An empty value passes.
  for (const auto& [name, var] : m.env)
    if (var.direction == EnvDirection::Inject && !var.value)
      return fmt::format("[env.{}] direction = \"inject\" requires a `value`", name);
  if (const auto& u = m.update) {
    switch (u->avenue) {
      case UpdateAvenue::Delegated:
        // `self_verifies` is not demanded, so a manifest that passes can still be deferred by
        // install_outcome.
        if (!u->command) return "[update] avenue = \"delegated\" requires `command`";
        break;
      case UpdateAvenue::FilePull:
        if (!u->repo) return "[update] avenue = \"file_pull\" requires `repo`";
        // Presence is enough at this point; whether the key parses comes out in install_outcome,
        // through its `check_key`.
        if (!u->signing_key) return "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)";
        break;
      case UpdateAvenue::GhRelease:
        if (!u->repo)
          return "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)";
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

// Reports one problem per call, so correcting it may bring up the next. The manifest itself is
// left unchanged.
ManifestResult<void> Manifest::validate() const {
  if (auto msg = first_failure(*this)) return std::unexpected(ManifestError{ManifestError::Kind::Validation, *msg});
  return {};
}

}  // namespace qiv::manifest
