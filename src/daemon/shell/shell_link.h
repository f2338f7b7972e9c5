// The owner's actions on one of its shell instances on this node: relink (relaunch an
// instance that is not online), cmd (one op of the shell's vocabulary, stamped and
// spooled) and drive (one ephemeral payload into the drive hub's latest-wins slot of an
// online shell), plus the owner's end of the shell's byte tunnel.
//
// A reference resolves only among the given owner's instances (name first, then alias),
// so no owner reaches another's shell. The actions keep no state; every refusal leaves
// the spool, the hub and the instance files as they were.
//
// The consent gate of cmd: an op whose capability says require_approval "remembered"
// passes with a grant row {"shell-act:{op}", owner, this node's id, class_key}; one
// that says "always" never passes by a row. A refused op comes back as NeedsApproval
// with the request a person can answer; `approved_once` lets exactly one call past the
// gate after such an answer on a terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/link_records.h"
#include "runtime/manifest_shell.h"
#include "store/grants.h"
#include "store/shellinfo.h"

namespace qiv::linkhost {

namespace fs = std::filesystem;

struct ShellActApproval {
  std::string capability;  // "shell-act:{op}"
  std::string agent;       // the owner
  std::string node;        // this node's id; empty without a node key
  std::optional<std::string> qualifier;  // the capability's class_key
  bool remembered = false;
  bool operator==(const ShellActApproval&) const = default;
};

struct LinkError {
  enum class Kind : uint8_t {
    NoInstance,       // "no such instance for that owner"
    AdapterInactive,  // "adapter {} is not registered/active"
    HttpReceipt,      // "command_receipt=http is not implemented yet"
    NoLinkToken,      // "no link token parked (never launched)"
    Vocabulary,       // the text
    Failed,           // the text
    AlreadyOnline,    // "already online — relink is the online switch"
    NeedsApproval,    // "op '{}' needs approval (ungranted)"
  };
  Kind kind = Kind::Failed;
  std::string text;  // AdapterInactive: the option; Vocabulary, Failed: the text
  ShellActApproval approval;  // NeedsApproval
  std::string display() const;
};

template <class T>
using Result = std::expected<T, LinkError>;

struct LinkedInstance {
  std::string instance;
  shellinfo::ShellInfo info;
  manifest::Shell shell;
};

struct CmdSpooled {
  std::string instance;
  manifest::Shell shell;
};

struct RelinkDone {
  std::string instance;
  uint32_t pid = 0;
};

struct BuiltDrive {
  std::string instance;
  std::optional<std::string> token;  // online only
  std::optional<std::string> frame;  // online only
};

struct Drove {
  std::string instance;
  std::string drive_type;
};
struct Dropped {
  std::string instance;
  std::string drive_type;
};
using DriveOutcome = std::variant<Drove, Dropped>;

Result<LinkedInstance> load_instance(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref);

std::optional<ShellActApproval> check_approval(const grants::GrantStore& grants, const manifest::Shell& shell,
                                               std::string_view op, std::string_view owner, std::string_view node);
// Reads the node key and the grant store only for a gated op.
std::optional<ShellActApproval> approval_gate(const manifest::Shell& shell, std::string_view op,
                                              std::string_view owner);

Result<CmdSpooled> send_cmd(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref,
                            std::string_view op, std::span<const std::string> args, bool approved_once = false);
Result<RelinkDone> relink(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref);
Result<BuiltDrive> build_drive(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref,
                               std::string_view drive_type, std::string_view payload);
// Writes the frame into the drive hub on `drive_socket` ("drive slot write: {}").
Result<DriveOutcome> drive(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref,
                           std::string_view drive_type, std::string_view payload, std::string_view drive_socket);

// ---- serving a request from another node ----

// What serving one request did, for the daemon's own record of the stream. Refused is
// the stream server's (the access gate); the others come from handle_request.
namespace link_outcome {
struct Refused {};
struct Ok {
  std::string detail;
};
struct Failed {
  std::string detail;
};
struct BadRequest {
  std::string detail;
};
}  // namespace link_outcome
using LinkOutcome = std::variant<link_outcome::Refused, link_outcome::Ok, link_outcome::Failed, link_outcome::BadRequest>;
// `Refused`, `Ok("…")`, `Failed("…")`, `BadRequest("…")`, the detail quoted with
// backslash escapes.
std::string debug(const LinkOutcome& outcome);

struct Served {
  LinkOutcome outcome;
  wire::ShellLinkReply reply;
};

// Runs one action a peer asked for ("relink", "cmd" or "drive", compared exactly) for
// the owner's instance and words the reply; never fails. A cmd is spooled as locally,
// then a persistent shell that is not online is relaunched and a stdin shell gets its
// frames at once; a gated op is answered "needs_approval" (approval happens on this
// node, by its grant store) and nothing is spooled. A drive writes `drive_socket`'s slot.
Served handle_request(const fs::path& ulkery, const wire::ShellLinkRequest& request, std::string_view drive_socket);

// bind-shell's step: true when the tunnel hub now holds a tunnel for the instance;
// false (no hub contact) when it cannot load, declares no enabled [shell.tunnel] or
// has no parked token; an error for the hub's refusal or an unreachable hub.
std::expected<bool, std::string> ensure_tunnel(const fs::path& ulkery, std::string_view owner,
                                               std::string_view instance, std::string_view tunnel_socket);
// The owner end's stream id under the parked token; none without an instance or token
// (the hub is not contacted then) or when the hub holds no live tunnel.
std::expected<std::optional<uint64_t>, std::string> resolve_tunnel(const fs::path& ulkery, std::string_view owner,
                                                                   std::string_view shell_ref,
                                                                   std::string_view tunnel_socket);

}  // namespace qiv::linkhost
