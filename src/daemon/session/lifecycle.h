// The lifecycle of a live agent's session (an adapter whose [session] table declares
// `psyche_init`): the context its end needs, and the sign-off that ends it, in which the
// adapter's `echo_commune` role turns the session's history into the commune drop-file
// before the perch's ready marker is removed.
//
//   auto lc = lifecycle::for_session(manifest, "agent-1", adapter_dir);
//   if (!lc) { /* not a live agent: a soft stop only */ }
//   auto r = lifecycle::sign_off(*lc, session_id);   // {echo_ran, signed_off} or a text
//
// Everything runs on the caller's thread; the history fetcher and the echo role are child
// processes bounded by `limits`, and the caller blocks meanwhile.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/local/config.h"
#include "runtime/manifest.h"
#include "runtime/roles.h"
#include "runtime/template.h"

namespace qiv::lifecycle {

// How long each child of a sign-off may run.
struct StepLimits {
  std::chrono::nanoseconds history = std::chrono::seconds(30);
  std::chrono::nanoseconds echo = std::chrono::seconds(30);
};

// Built for one session's end and dropped after it. The configuration, the project and
// the sign-off directory are carried for the session's steps; the sign-off reads none of
// them.
struct SessionLifecycle {
  config::DaemonConfig config;       // loaded when the context was built
  runtime::SessionRuntime runner;    // the manifest's roles, programs found in the adapter directory
  manifest::Manifest manifest;
  std::string endpoint_id;
  std::string project;               // project::project_id of the commune directory's parent
  std::optional<std::filesystem::path> commune_dir;  // [session] commune_dir as written
  std::optional<std::filesystem::path> signoff_dir;  // [session] signoff_dir as written
  StepLimits limits;

  // None when the manifest declares no `psyche_init` role: the adapter has no live-agent
  // session to sign off. The project directory is the commune directory's parent ("" for
  // a single relative name); without one (no commune directory, or a root), the working
  // directory, else ".". Never fails otherwise.
  static std::optional<SessionLifecycle> make(const manifest::Manifest& manifest, std::string endpoint_id,
                                              config::DaemonConfig config,
                                              const std::optional<std::filesystem::path>& adapter_dir);
};

// None without a manifest; otherwise make() with daemon.json of the home root loaded.
std::optional<SessionLifecycle> for_session(const manifest::Manifest* manifest, std::string endpoint_id,
                                            const std::optional<std::filesystem::path>& adapter_dir);

// A path's parent as a path library that keeps roots apart reads it: none for a root or
// an empty path, "" for a single relative name ("notes", "notes/"), else the path up to
// its last component ("a/b/c" gives "a/b", "/a" gives "/").
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& p);

// The keys every step fills its templates from: `id` the endpoint id, then `session_id`
// only when a session id is given.
runtime::Keys echo_context(const SessionLifecycle& lc, std::optional<std::string_view> session_id);

// The session's history for the echo: empty without a [history] table, and when the
// fetcher fails (its error is dropped, since the echo goes on without history).
std::vector<std::string> history_for_echo(const SessionLifecycle& lc, std::optional<std::string_view> session_id);

// The echo step: nothing without a commune directory; otherwise the history and the keys
// handed to the `echo_commune` role. None on success, else the error's text.
std::optional<std::string> echo_commune(const SessionLifecycle& lc, std::optional<std::string_view> session_id);

struct SignedOff {
  bool echo_ran = false;    // a session id was given, so the echo step ran
  bool signed_off = false;  // the teardown ran
  friend bool operator==(const SignedOff&, const SignedOff&) = default;
};

// The pair, or "echo failed during signoff: {}", else "teardown failed during signoff: {}".
using SignOffResult = std::expected<SignedOff, std::string>;

// The sign-off sequence (notifsync::signoff) with no wait between the echo and the
// teardown.
SignOffResult sign_off(const SessionLifecycle& lc, std::optional<std::string_view> session_id);

}  // namespace qiv::lifecycle
