// The `qiv endpoint` family: every per-endpoint verb, with the nested `access` (required verb)
// and `description` (optional verb) levels. A bare `qiv endpoint` parses with no action: the
// merged listing, as `qiv endpoint list`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

// `endpoint access`: the per-endpoint whitelist of origin nodes.
namespace access_cmd {
struct Allow {
  std::string endpoint;
  std::string node;  // the origin node's public key in hex
  bool operator==(const Allow&) const = default;
};
struct Revoke {
  std::string endpoint;
  std::string node;
  bool operator==(const Revoke&) const = default;
};
struct Open {
  std::string endpoint;
  bool operator==(const Open&) const = default;
};
struct List {
  std::optional<std::string> endpoint;  // absent: every entry
  bool operator==(const List&) const = default;
};
}  // namespace access_cmd

using AccessCmd = std::variant<access_cmd::Allow, access_cmd::Revoke, access_cmd::Open, access_cmd::List>;

// `endpoint description`: a local endpoint's service-description blurb.
namespace description_cmd {
struct Set {
  std::string text;               // empty clears it back to the node configuration's seed
  std::optional<std::string> id;  // absent: the calling session's endpoint
  bool operator==(const Set&) const = default;
};
struct Show {
  std::optional<std::string> id;  // absent: the calling session's endpoint
  bool operator==(const Show&) const = default;
};
}  // namespace description_cmd

using DescriptionCmd = std::variant<description_cmd::Set, description_cmd::Show>;

namespace endpoint_cmd {
struct List {
  std::optional<std::string> subnet;
  bool detail = false;
  bool operator==(const List&) const = default;
};
// Target (adapter, id; neither: the picker), session (fresh unless resume) and terminal action
// (start, attach or view; none: attach).
struct Run {
  std::optional<std::string> adapter;  // `<adapter>[:profile]`
  std::optional<std::string> id;
  bool create = false;
  std::optional<std::string> resume;  // a prior session id
  bool start = false;
  bool attach = false;
  bool view = false;
  bool operator==(const Run&) const = default;
};
struct Fork {
  std::string src;
  std::string new_id;
  std::string subnet;  // the fork's home subnet
  bool delete_source = false;
  bool operator==(const Fork&) const = default;
};
struct Suspend {
  std::string id;  // may be a qualified address on a paired peer
  bool operator==(const Suspend&) const = default;
};
struct Wake {
  std::string id;  // may be a qualified address on a paired peer
  bool operator==(const Wake&) const = default;
};
struct Shutdown {
  std::optional<std::string> id;  // absent: the calling session's endpoint
  bool operator==(const Shutdown&) const = default;
};
struct Stop {
  std::string id;
  bool operator==(const Stop&) const = default;
};
struct Rename {
  std::string old_id;
  std::string new_id;
  bool operator==(const Rename&) const = default;
};
struct Purge {
  std::string id;
  bool yes = false;    // skip the confirmation
  bool force = false;  // stop an online endpoint first
  bool operator==(const Purge&) const = default;
};
struct Digest {
  std::string id;
  bool follow = false;
  bool json = false;
  bool operator==(const Digest&) const = default;
};
struct Access {
  AccessCmd action;
  bool operator==(const Access&) const = default;
};
struct Description {
  std::optional<DescriptionCmd> action;  // absent: show the calling session's blurb
  bool operator==(const Description&) const = default;
};
struct Role {
  std::optional<std::string> id;                   // absent: the calling session's endpoint
  std::optional<std::filesystem::path> overwrite;  // a file whose contents replace the role
  bool operator==(const Role&) const = default;
};
}  // namespace endpoint_cmd

// The variants stand in the declared order of the subcommands.
using EndpointCmd =
    std::variant<endpoint_cmd::List, endpoint_cmd::Run, endpoint_cmd::Fork, endpoint_cmd::Suspend,
                 endpoint_cmd::Wake, endpoint_cmd::Shutdown, endpoint_cmd::Stop, endpoint_cmd::Rename,
                 endpoint_cmd::Purge, endpoint_cmd::Digest, endpoint_cmd::Access, endpoint_cmd::Description,
                 endpoint_cmd::Role>;

Command endpoint_command();

// Takes the Matches of the subcommand (the level below `endpoint`).
Parsed<EndpointCmd> endpoint_record(const Matches& m);

}  // namespace qiv::cli
