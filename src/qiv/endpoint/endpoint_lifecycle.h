// Handlers of the `qiv endpoint` verbs that change an endpoint's life on this node:
// `stop` (soft stop: no ready marker, no listener row, status "offline"; the spool and
// every other record stay), `purge` (the endpoint and every record keyed on it, for
// good), `fork` (a new identity homed in another subnet, seeded with a one-time copy of
// the source's mind) and `rename` (the same endpoint under a new id, everywhere the id
// is recorded). Every result line goes to standard error; each returns the exit status.
//
// Ids are checked by the endpoint-id rule before any path is built from them, so no id
// can name a directory outside its perch ("..", "a/b"); a refusal is exit status 2.
// Destructive verbs make all their refusals before their first write.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::cli {

// What purge and fork --delete-source ask of the world; tests shorten the waits.
struct LifecycleDeps {
  // The calling session's own endpoint (QIV_ENDPOINT_ID); never purged or deleted.
  std::optional<std::string> own_endpoint;
  // One line of the confirmation answer; none at end of input or on a read error.
  std::function<std::optional<std::string>()> read_answer;
  std::chrono::milliseconds quiesce_window{15'000};
  std::chrono::milliseconds quiesce_step{200};
};

// The process's own: QIV_ENDPOINT_ID, standard input, 15 s in 200 ms steps.
LifecycleDeps default_lifecycle_deps();

//   "STOPPED:{id}\n" | "STOPPED:{id} (no ready marker; address unregistered)\n"   0
//   "ERROR: invalid id: {}\n"                                                     2
int endpoint_stop(std::string_view id);

// 0 purged ("PURGED:{id}"); 1 online without force, aborted, or the perch tree could not
// be removed; 2 the caller's own endpoint or an invalid id.
int endpoint_purge(std::string_view id, bool yes, bool force, const LifecycleDeps& deps);

// 0 forked; 1 refused or failed; 2 an invalid id. With delete_source the source must be
// neither the caller's own endpoint (2) nor online (1), checked before anything is
// written. The fork's info.json records status "offline": its pid is this short-lived
// process, which a later process may reuse.
int endpoint_fork(std::string_view src, std::string_view new_id, std::string_view subnet, bool delete_source,
                  const LifecycleDeps& deps);

// 0 renamed ("RENAMED:{old} -> {new}"); 1 refused (same id, no source, taken, online,
// nested id) or failed; 2 an invalid id or the caller's own endpoint.
int endpoint_rename(std::string_view old_id, std::string_view new_id, const LifecycleDeps& deps);

}  // namespace qiv::cli
