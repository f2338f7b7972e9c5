/*
 * Ends a session by running the echo, an optional pause and the teardown in that order on the
 * caller's thread, holding back an echo error until the teardown has run.
 */
#include "daemon/session/notifsync.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/io.h"
#include "proto/identity.h"
#include "store/perch.h"

namespace qiv::notifsync {

std::optional<std::string> remove_ready_marker(const lifecycle::SessionLifecycle& lc) {
  // The id is a path component of the perch; anything else could remove a file elsewhere.
  if (auto ok = validate_endpoint_id(lc.endpoint_id); !ok) return ok.error().message();
  auto ready = perch::resolve_ready_file(lc.endpoint_id, perch::ParentHint::Infer());
  if (::unlink(ready.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  // errno still holds unlink's own code here; a call put between the two could overwrite it.
  return io_error_from_errno(errno).message;
}

lifecycle::SignOffResult signoff(const lifecycle::SessionLifecycle& lc, std::optional<std::string_view> session_id,
                                 std::chrono::nanoseconds wait, const Teardown& teardown) {
  lifecycle::SignedOff done;
  std::optional<std::string> echo_failure;
  if (session_id) {
    echo_failure = lifecycle::echo_commune(lc, session_id);
    done.echo_ran = true;
  }
  if (wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(wait);
  // An empty `teardown` would throw here, after the echo has already run.
  std::optional<std::string> teardown_failure = teardown(lc);
  done.signed_off = true;
  // Either error replaces `done`, and when both steps fail the teardown's text is dropped.
  if (echo_failure) return std::unexpected(fmt::format("echo failed during signoff: {}", *echo_failure));
  if (teardown_failure) return std::unexpected(fmt::format("teardown failed during signoff: {}", *teardown_failure));
  return done;
}

}  // namespace qiv::notifsync
