// The `qiv adapter` family: the node-local adapter registry, local profiles and their
// `[strings]`, the active-profile pointers, and the digest and translate proofs of a manifest.
// An action is required: a bare `qiv adapter` answers with the family's help. The parser
// supplies no defaults and checks no combinations (one source for `add`): the handler does.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

namespace adapter_cmd {
struct Add {
  std::optional<std::string> path;     // a local manifest source
  std::optional<std::string> github;   // `user/repo`, cloned
  std::optional<std::string> release;  // `user/repo`, a release asset
  std::optional<std::string> tag;
  std::optional<std::string> asset;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string name;
  bool force = false;
  bool operator==(const Remove&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct CreateProfile {
  std::string adapter;
  std::string name;
  std::optional<std::string> from;  // absent: the overlay is read from standard input
  bool operator==(const CreateProfile&) const = default;
};
struct DeleteProfile {
  std::string adapter;
  std::string name;
  bool operator==(const DeleteProfile&) const = default;
};
struct GetString {
  std::string option;  // `<adapter>[:profile]`
  std::string key;     // a dot path into `[strings]`
  bool operator==(const GetString&) const = default;
};
struct DigestProof {
  std::string option;
  std::optional<std::string> sample;
  std::optional<std::string> session;
  bool operator==(const DigestProof&) const = default;
};
struct TranslateProof {
  std::string option;
  std::string event;  // the inbound envelope to feed
  std::optional<std::string> session;
  bool operator==(const TranslateProof&) const = default;
};
struct SetString {
  std::string option;  // `<adapter>:<profile>`, a local profile
  std::string key;
  std::string value;
  bool operator==(const SetString&) const = default;
};
struct Update {
  std::optional<std::string> name;  // absent: every gh_release adapter
  bool allow_unsigned = false;      // accept a release no signing key covers
  bool operator==(const Update&) const = default;
};
struct Use {
  std::string target;  // `<adapter>[:profile]`, or with clear an adapter or host binary
  bool clear = false;
  bool operator==(const Use&) const = default;
};
}  // namespace adapter_cmd

// The variants stand in the declared order of the subcommands.
using AdapterCmd = std::variant<adapter_cmd::Add, adapter_cmd::Remove, adapter_cmd::List, adapter_cmd::CreateProfile,
                                adapter_cmd::DeleteProfile, adapter_cmd::GetString, adapter_cmd::DigestProof,
                                adapter_cmd::TranslateProof, adapter_cmd::SetString, adapter_cmd::Update,
                                adapter_cmd::Use>;

Command adapter_command();

// Takes the Matches of the subcommand (the level below `adapter`).
Parsed<AdapterCmd> adapter_record(const Matches& m);

}  // namespace qiv::cli
