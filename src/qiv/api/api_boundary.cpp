/*
 * Moves an existing perch to a new session id, then records the change and hands the new session
 * its context and notifications. The info.json update comes first and is the only step after the
 * checks that can fail the verb; the later steps rely on it having succeeded.
 */
#include "qiv/api/api_boundary.h"

#include <fmt/format.h>

#include "platform/clock.h"
#include "qiv/api/api_auth.h"
#include "qiv/api/resurface.h"
#include "store/info.h"
#include "store/perch.h"
#include "store/sessions.h"
#include "store/timefmt.h"

namespace qiv::api {

namespace fs = std::filesystem;

int api_boundary(std::string_view id, std::string_view mode, std::string_view to_session, const fs::path& root) {
  if (to_session.empty()) {
    print_err("USAGE: boundary requires a non-empty --to-session-id\n");
    return 1;
  }
  const fs::path dir = perch::resolve_under(root, id, perch::ParentHint::Infer());
  if (!info::read_info(dir)) {
    print_err(fmt::format("NO_ENDPOINT:{} has no perch to rebind\n", id));
    return 1;
  }
  // Under the perch info lock, so a field the daemon sets meanwhile is not lost.
  std::optional<std::string> cwd;
  // The callback also copies out cwd, so the ledger entry carries the directory held in the same
  // record that was rebound.
  auto written = info::update_info(dir, [&](info::InfoJson& rec) {
    rec.session_id = std::string(to_session);
    rec.last_active_ms = clock::wall_ms();
    cwd = rec.cwd;
  });
  if (!written) {
    print_err(fmt::format("BOUNDARY_FAIL:{}: {}\n", id, written.error().message));
    return 1;
  }
  // Any mode other than "compact" is recorded as Clear.
  sessions::SessionEntry entry{timefmt::now_utc(), std::string(to_session),
                               mode == "compact" ? sessions::SessionTrigger::Compact : sessions::SessionTrigger::Clear,
                               cwd};
  (void)sessions::append_session(dir, entry);
  print_err(fmt::format("BOUNDARY:{}:{} -> {}\n", mode, id, to_session));
  queue_shell_context(id, root);
  (void)resurface_notifs(id, ResurfaceRoute::Send, root);
  return 0;
}

}  // namespace qiv::api
