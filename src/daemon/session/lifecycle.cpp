/*
 * Builds the lifecycle value of a session from its manifest and runs its echo commune and
 * sign-off. for_session loads the daemon config and hands over to make, which yields nothing for a
 * manifest without psyche_init; the functions after it take the finished value. An echo gathers
 * the history first, then runs with the same context keys, while sign-off is passed on to
 * notifsync.
 */
#include "daemon/session/lifecycle.h"

#include "daemon/session/notifsync.h"
#include "live/echo.h"
#include "live/history.h"
#include "store/perch.h"
#include "store/project.h"

namespace qiv::lifecycle {

namespace fs = std::filesystem;

// Works on the text of the path alone, without asking the file system: "/a/b/" gives "/a", "/a"
// gives "/", and a lone "a" gives an empty path, which is still a value. Only an empty path or one
// that comes down to a root has no parent.
std::optional<fs::path> path_parent(const fs::path& p) {
  // The components that name something: a "." after the first and the empty name after a
  // trailing separator say nothing.
  std::vector<fs::path> parts;
  for (const auto& part : p) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  if (parts.empty() || parts.back() == p.root_path() || parts.back() == p.root_directory()) return std::nullopt;
  fs::path parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

namespace {

// The project is the directory above the commune directory; failing that, the working directory,
// and "." when even that cannot be read.
fs::path project_dir(const std::optional<fs::path>& commune_dir) {
  if (commune_dir)
    if (auto parent = path_parent(*commune_dir)) return *parent;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

runtime::SessionRuntime make_runner(const manifest::Manifest& m, const std::optional<fs::path>& adapter_dir) {
  if (adapter_dir) return runtime::SessionRuntime(m.session, *adapter_dir);
  return runtime::SessionRuntime(m.session);
}

}  // namespace

std::optional<SessionLifecycle> SessionLifecycle::make(const manifest::Manifest& manifest, std::string endpoint_id,
                                                       config::DaemonConfig config,
                                                       const std::optional<fs::path>& adapter_dir) {
  if (!manifest.session.psyche_init) return std::nullopt;
  std::optional<fs::path> commune_dir, signoff_dir;
  if (manifest.session.commune_dir) commune_dir = fs::path(*manifest.session.commune_dir);
  if (manifest.session.signoff_dir) signoff_dir = fs::path(*manifest.session.signoff_dir);
  // Worked out while commune_dir still holds its value, since the return below moves it away.
  std::string project = project::project_id(project_dir(commune_dir));
  return SessionLifecycle{std::move(config),     make_runner(manifest, adapter_dir), manifest,
                          std::move(endpoint_id), std::move(project),                 std::move(commune_dir),
                          std::move(signoff_dir), StepLimits{}};
}

std::optional<SessionLifecycle> for_session(const manifest::Manifest* manifest, std::string endpoint_id,
                                            const std::optional<fs::path>& adapter_dir) {
  if (!manifest) return std::nullopt;
  return SessionLifecycle::make(*manifest, std::move(endpoint_id), config::DaemonConfig::load(perch::home_root()),
                                adapter_dir);
}

runtime::Keys echo_context(const SessionLifecycle& lc, std::optional<std::string_view> session_id) {
  runtime::Keys keys{{"id", lc.endpoint_id}};
  // Without a session the key is left out, not set to an empty text.
  if (session_id) keys.emplace("session_id", std::string(*session_id));
  return keys;
}

std::vector<std::string> history_for_echo(const SessionLifecycle& lc, std::optional<std::string_view> session_id) {
  if (!lc.manifest.history) return {};
  auto lines = live::fetch_history(*lc.manifest.history, echo_context(lc, session_id), lc.endpoint_id,
                                   perch::ParentHint::Infer(), lc.limits.history);
  // A failed fetch counts as no history, so the echo still runs.
  if (!lines) return {};
  return std::move(*lines);
}

// The returned text is an error; none means that the echo succeeded, or that there is no commune
// directory and nothing was run.
std::optional<std::string> echo_commune(const SessionLifecycle& lc, std::optional<std::string_view> session_id) {
  if (!lc.commune_dir) return std::nullopt;
  auto history = history_for_echo(lc, session_id);
  auto done = live::run_echo_commune(lc.runner, lc.endpoint_id, echo_context(lc, session_id), history,
                                     *lc.commune_dir, lc.limits.echo);
  if (!done) return done.error().message();
  return std::nullopt;
}

SignOffResult sign_off(const SessionLifecycle& lc, std::optional<std::string_view> session_id) {
  return notifsync::signoff(lc, session_id, std::chrono::nanoseconds::zero());
}

}  // namespace qiv::lifecycle
