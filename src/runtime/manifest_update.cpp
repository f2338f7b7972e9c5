/*
 * Decides what an install should do from the update table, whether a payload is at hand, and a key
 * check supplied by the caller. It runs nothing itself: the outcome carries the command or key for
 * the caller to act on.
 */
#include "runtime/manifest_update.h"

namespace qiv::manifest {

std::string_view deferral_name(InstallDeferral d) {
  switch (d) {
    case InstallDeferral::DelegatedMissingCommand: return "DelegatedMissingCommand";
    case InstallDeferral::UnverifiableDelegated: return "UnverifiableDelegated";
    case InstallDeferral::FilePullMissingKey: return "FilePullMissingKey";
    case InstallDeferral::NoPayload: return "NoPayload";
    case InstallDeferral::GhReleaseManaged: return "GhReleaseManaged";
  }
  return "";
}

InstallOutcome install_outcome(const std::optional<Update>& update, bool payload_at_hand,
                               const std::function<std::expected<void, std::string>(std::string_view)>& check_key) {
  using K = InstallOutcome::Kind;
  auto defer = [](InstallDeferral d) { return InstallOutcome{.kind = K::Deferred, .deferral = d}; };
  // A default outcome has kind Nothing.
  if (!update) return {};
  switch (update->avenue) {
    case UpdateAvenue::Delegated:
      // Tested before the command, so a table lacking both reports UnverifiableDelegated.
      if (!update->self_verifies) return defer(InstallDeferral::UnverifiableDelegated);
      if (!update->command) return defer(InstallDeferral::DelegatedMissingCommand);
      return {.kind = K::Conduct, .text = *update->command};
    case UpdateAvenue::FilePull: {
      if (!update->signing_key) return defer(InstallDeferral::FilePullMissingKey);
      // A key that fails to parse gives Rejected even when no payload is at hand; only a good key
      // can lead to NoPayload.
      if (auto ok = check_key(*update->signing_key); !ok) return {.kind = K::Rejected, .text = ok.error()};
      if (!payload_at_hand) return defer(InstallDeferral::NoPayload);
      return {.kind = K::VerifyPayload, .text = *update->signing_key};
    }
    case UpdateAvenue::GhRelease:
      return defer(InstallDeferral::GhReleaseManaged);
  }
  return {};
}

}  // namespace qiv::manifest
