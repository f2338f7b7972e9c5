// [update]: how an adapter's content is installed, kept up to date and removed, and
// what the install right after registration does with it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record.h"
#include "runtime/manifest_enums.h"
#include "runtime/manifest_tables.h"

namespace qiv::manifest {

// Text keys are tested for presence only: an empty text counts as present.
struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command;      // delegated: the install command line
  std::optional<std::string> repo;         // "user/repo"
  std::optional<std::string> path_regex;   // carried only
  std::optional<std::string> asset;        // gh_release asset; "adapter.qiv" when absent
  std::optional<std::string> signing_key;  // 64 hex digits of an Ed25519 public key
  bool self_verifies = false;
  bool version_check = false;              // carried only
  std::optional<std::string> uninstall;    // conducted on a forced removal

  static constexpr std::string_view record_name = "Update";
  static constexpr auto record_fields() {
    using namespace rec;
    constexpr unsigned opt = Default | SkipNone;
    return std::tuple{field("avenue", &Update::avenue),
                      field("command", &Update::command, opt),
                      field("repo", &Update::repo, opt),
                      field("path_regex", &Update::path_regex, opt),
                      field("asset", &Update::asset, opt),
                      field("signing_key", &Update::signing_key, opt),
                      field("self_verifies", &Update::self_verifies, Default),
                      field("version_check", &Update::version_check, Default),
                      field("uninstall", &Update::uninstall, opt)};
  }
  friend bool operator==(const Update&, const Update&) = default;
};

static_assert(std::tuple_size_v<decltype(Update::record_fields())> == kUpdateKeys.size());

inline constexpr std::string_view kDefaultReleaseAsset = "adapter.qiv";

// Why an install did not act, by the names it reports.
enum class InstallDeferral { DelegatedMissingCommand, UnverifiableDelegated, FilePullMissingKey, NoPayload,
                             GhReleaseManaged };
std::string_view deferral_name(InstallDeferral d);

// What the install after registration does.
struct InstallOutcome {
  enum class Kind {
    Nothing,        // no [update]: a manifest-only adapter
    Conduct,        // run `text` (the delegated command)
    Deferred,       // `deferral` says why
    Rejected,       // `text` is the key parser's error
    VerifyPayload,  // verify the payload at hand with the key in `text`
  };
  Kind kind = Kind::Nothing;
  InstallDeferral deferral = InstallDeferral::NoPayload;
  std::string text;
  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// The install table. `check_key` parses a signing key (nothing, or the parser's error);
// it is asked only for a file_pull adapter with a key, before any payload is looked at.
InstallOutcome install_outcome(const std::optional<Update>& update, bool payload_at_hand,
                               const std::function<std::expected<void, std::string>(std::string_view)>& check_key);

}  // namespace qiv::manifest
