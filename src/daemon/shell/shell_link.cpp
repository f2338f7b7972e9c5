/*
 * Carries out an owner's actions on a shell instance and words the answers for a peer that asked
 * for them. Each action starts at load_instance, which turns a reference into the instance's name,
 * record and adapter table; refusals then come before the first side effect. Commands go to the
 * spool as stamped lines, drives to the hub socket, and relink to the launcher in shellhost. The
 * lower half serves remote requests: handle_request checks the form, picks a serve function, and
 * that function calls the same local actions and maps their LinkError to a reply. Nothing is kept
 * in memory between calls.
 */
#include "daemon/shell/shell_link.h"

#include <fmt/format.h>

#include "daemon/shell/drivehub.h"
#include "daemon/shell/hub_tunnel.h"
#include "daemon/shell/notif_surface.h"
#include "daemon/shell/shell_deliver.h"
#include "daemon/shell/shell_frame.h"
#include "daemon/shell/shell_host.h"
#include "runtime/registry.h"
#include "runtime/registry_option.h"
#include "platform/record.h"
#include "store/perch.h"

namespace qiv::linkhost {

namespace {

// Leaves the approval member empty; send_cmd fills it in for NeedsApproval, the one kind whose
// text display() takes from there.
LinkError err(LinkError::Kind kind, std::string text = {}) { return LinkError{kind, std::move(text), {}}; }

// Builds the vocabulary list for the drive refusal: {"pose", "gaze"} gives "pose, gaze", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

std::string LinkError::display() const {
  switch (kind) {
    case Kind::NoInstance: return "no such instance for that owner";
    case Kind::AdapterInactive: return fmt::format("adapter {} is not registered/active", text);
    case Kind::HttpReceipt: return "command_receipt=http is not implemented yet";
    case Kind::NoLinkToken: return "no link token parked (never launched)";
    case Kind::Vocabulary:
    case Kind::Failed: return text;
    case Kind::AlreadyOnline: return "already online — relink is the online switch";
    case Kind::NeedsApproval: return fmt::format("op '{}' needs approval (ungranted)", approval.capability);
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a newly added kind.
  return text;
}

// The returned instance is the resolved name, while shell_ref may be an alias. Callers must build
// paths and endpoints from the returned name, or they would look in a directory that belongs to no
// instance.
Result<LinkedInstance> load_instance(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref) {
  auto found = shellinfo::resolve_shell_ref(ulkery, owner, shell_ref);
  if (!found) return std::unexpected(err(LinkError::Kind::NoInstance));
  auto& [name, info] = *found;
  // An adapter that fails to load, is of another kind or has no shell table gives the same
  // refusal. The load result is tested first because the later tests dereference it, and the last
  // one guards the dereference in the return below.
  auto loaded = registry::load_option(perch::adapters_dir(), info.adapter_name);
  if (!loaded || loaded->manifest.adapter.kind != manifest::AdapterKind::Shell || !loaded->manifest.shell)
    return std::unexpected(err(LinkError::Kind::AdapterInactive, info.adapter_name));
  return LinkedInstance{std::move(name), std::move(info), *loaded->manifest.shell};
}

// An empty result means the op may run, a filled one is the request still to be answered. An op
// the shell does not declare also comes back empty, so this is no vocabulary check; send_cmd runs
// check_op before it gets here.
std::optional<ShellActApproval> check_approval(const grants::GrantStore& grants, const manifest::Shell& shell,
                                               std::string_view op, std::string_view owner, std::string_view node) {
  auto it = shell.capabilities.find(std::string(op));
  if (it == shell.capabilities.end() || it->second.require_approval == manifest::ShellApproval::None)
    return std::nullopt;
  const auto& cap = it->second;
  // For an op "reset" the capability reads "shell-act:reset". These same fields form the key of
  // the grant lookup below, so a change to the prefix or the qualifier stops existing grant rows
  // from matching.
  ShellActApproval req{fmt::format("shell-act:{}", op), std::string(owner), std::string(node), cap.class_key,
                       cap.require_approval == manifest::ShellApproval::Remembered};
  if (req.remembered) {
    // Views the string inside req without copying it, which holds because req outlives the lookup.
    // A capability without a class_key passes an empty optional, not an empty string.
    std::optional<std::string_view> q;
    if (req.qualifier) q = *req.qualifier;
    // An empty node id (no key) matches no row written for a real node.
    if (!req.node.empty() && grants.contains(req.capability, req.agent, req.node, q)) return std::nullopt;
  }
  // Reached by a remembered op without a matching grant, and by an op that always asks, for which
  // the grants were not consulted at all.
  return req;
}

std::optional<ShellActApproval> approval_gate(const manifest::Shell& shell, std::string_view op,
                                              std::string_view owner) {
  // Makes the same test as check_approval, but ahead of the call: GrantStore::load() and
  // own_node() are arguments there and would be evaluated for ungated ops too.
  auto it = shell.capabilities.find(std::string(op));
  if (it == shell.capabilities.end() || it->second.require_approval == manifest::ShellApproval::None)
    return std::nullopt;
  return check_approval(grants::GrantStore::load(), shell, op, owner, notif::own_node());
}

// Checks run from the instance to the receipt mode, the token, the vocabulary and last the
// consent, and the spool write follows all of them. A new check belongs above spool_frame so that
// a refusal still leaves nothing queued.
Result<CmdSpooled> send_cmd(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref,
                            std::string_view op, std::span<const std::string> args, bool approved_once) {
  auto inst = load_instance(ulkery, owner, shell_ref);
  if (!inst) return std::unexpected(inst.error());
  if (inst->shell.command_receipt == manifest::CommandReceipt::Http)
    return std::unexpected(err(LinkError::Kind::HttpReceipt));
  auto token = shellhost::read_link_token(perch::shell_instance_dir(ulkery, owner, inst->instance));
  if (!token) return std::unexpected(err(LinkError::Kind::NoLinkToken));
  // Comes before the consent gate, so nobody is asked to approve an op that the shell lacks or
  // that has too many arguments. The bound JSON becomes the body of the frame.
  auto bound = shellchan::check_op(inst->shell, op, args);
  if (!bound) return std::unexpected(err(LinkError::Kind::Vocabulary, bound.error()));
  if (!approved_once) {
    if (auto ask = approval_gate(inst->shell, op, owner)) {
      LinkError e = err(LinkError::Kind::NeedsApproval);
      // The full request travels with the error, so a caller can show it to a person and call
      // again with approved_once set.
      e.approval = std::move(*ask);
      return std::unexpected(std::move(e));
    }
  }
  std::string frame = shellchan::shell_command_frame(owner, op, *bound);
  // The key is derived from the token parked at this moment, so the stamp belongs to the launch
  // that is current when the command is sent.
  std::string line = shellchan::stamp_frame(shellhost::derive_link_key(*token), frame);
  if (auto s = shellchan::spool_frame(ulkery, owner, inst->instance, line); !s)
    return std::unexpected(err(LinkError::Kind::Failed, s.error()));
  return CmdSpooled{std::move(inst->instance), std::move(inst->shell)};
}

Result<RelinkDone> relink(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref) {
  auto inst = load_instance(ulkery, owner, shell_ref);
  if (!inst) return std::unexpected(inst.error());
  // Goes by the status in the record alone; no process is probed here.
  if (inst->info.status == shellinfo::STATUS_ONLINE) return std::unexpected(err(LinkError::Kind::AlreadyOnline));
  // Success means the program was started. The status stays as it was until the program presents
  // its token and bind_online writes it.
  auto pid = shellhost::spawn_instance(ulkery, owner, inst->instance, inst->info.adapter_name, inst->shell);
  if (!pid) return std::unexpected(err(LinkError::Kind::Failed, fmt::format("launch: {}", pid.error())));
  return RelinkDone{std::move(inst->instance), *pid};
}

Result<BuiltDrive> build_drive(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref,
                               std::string_view drive_type, std::string_view payload) {
  auto inst = load_instance(ulkery, owner, shell_ref);
  if (!inst) return std::unexpected(inst.error());
  const auto& types = inst->shell.drive.types;
  // Tested before the online status, so a misspelled type is refused even for an offline shell,
  // where a valid type would just be dropped.
  if (std::find(types.begin(), types.end(), drive_type) == types.end())
    return std::unexpected(err(LinkError::Kind::Vocabulary,
                               fmt::format("unknown drive-type '{}' — the shell's drive vocabulary is [{}]",
                                           drive_type, joined(types))));
  // An offline shell is no error: the result names the instance but carries neither token nor
  // frame, and drive() reads the missing frame as a drop.
  if (inst->info.status != shellinfo::STATUS_ONLINE) return BuiltDrive{std::move(inst->instance), {}, {}};
  auto token = shellhost::read_link_token(perch::shell_instance_dir(ulkery, owner, inst->instance));
  if (!token) return std::unexpected(err(LinkError::Kind::NoLinkToken));
  return BuiltDrive{inst->instance, std::move(*token), shellchan::drive_frame(owner, drive_type, payload)};
}

// Ends in one of three ways: Drove after a hub write, Dropped for an offline shell without
// contacting the hub, or an error.
Result<DriveOutcome> drive(const fs::path& ulkery, std::string_view owner, std::string_view shell_ref,
                           std::string_view drive_type, std::string_view payload, std::string_view drive_socket) {
  auto built = build_drive(ulkery, owner, shell_ref, drive_type, payload);
  if (!built) return std::unexpected(built.error());
  if (!built->frame) return Dropped{std::move(built->instance), std::string(drive_type)};
  // build_drive sets token and frame together, so the frame test above also covers the token
  // dereferenced here. The request copies the instance name, which leaves the original free to be
  // moved into the result.
  drivehub::DriveWriteReq req{std::string(owner), built->instance, *built->token, *built->frame};
  if (auto w = drivehub::drive_write(drive_socket, req); !w)
    return std::unexpected(err(LinkError::Kind::Failed, fmt::format("drive slot write: {}", w.error().message)));
  return Drove{std::move(built->instance), std::string(drive_type)};
}

std::expected<bool, std::string> ensure_tunnel(const fs::path& ulkery, std::string_view owner,
                                               std::string_view instance, std::string_view tunnel_socket) {
  auto inst = load_instance(ulkery, owner, instance);
  // The cause of a failed load is discarded on purpose of the contract: for binding, an instance
  // that cannot load counts the same as one that declares no tunnel.
  if (!inst || !inst->shell.tunnel.enable) return false;
  auto token = shellhost::read_link_token(perch::shell_instance_dir(ulkery, owner, inst->instance));
  if (!token) return false;
  auto got = tunnelhub::tunnel_ensure(tunnel_socket, owner, inst->instance, *token);
  if (!got) return std::unexpected(got.error().message);
  // Two layers can fail. The error above means the call to the hub did not succeed, while a string
  // inside a successful answer is the hub's own refusal; callers get both as plain error text.
  if (const auto* refusal = std::get_if<std::string>(&*got)) return std::unexpected(*refusal);
  return true;
}

std::expected<std::optional<uint64_t>, std::string> resolve_tunnel(const fs::path& ulkery, std::string_view owner,
                                                                   std::string_view shell_ref,
                                                                   std::string_view tunnel_socket) {
  // Unlike ensure_tunnel, this does not look at tunnel.enable; whether a tunnel exists is left to
  // the hub's answer.
  auto inst = load_instance(ulkery, owner, shell_ref);
  if (!inst) return std::nullopt;
  auto token = shellhost::read_link_token(perch::shell_instance_dir(ulkery, owner, inst->instance));
  if (!token) return std::nullopt;
  auto got = tunnelhub::tunnel_resolve(tunnel_socket, owner, inst->instance, tunnelhub::TunnelEnd::Owner, *token);
  if (!got) return std::unexpected(got.error().message);
  return *got;
}

// ---- serving a request from another node ----

std::string debug(const LinkOutcome& outcome) {
  // Has one overload per alternative and no generic fallback, so adding an alternative to
  // LinkOutcome stops std::visit from compiling until it gets its text here.
  struct V {
    std::string operator()(const link_outcome::Refused&) const { return "Refused"; }
    std::string operator()(const link_outcome::Ok& o) const { return "Ok(" + rec::debug_quote(o.detail) + ")"; }
    std::string operator()(const link_outcome::Failed& o) const { return "Failed(" + rec::debug_quote(o.detail) + ")"; }
    std::string operator()(const link_outcome::BadRequest& o) const {
      return "BadRequest(" + rec::debug_quote(o.detail) + ")";
    }
  };
  return std::visit(V{}, outcome);
}

namespace {

// Puts the same detail into the local outcome and the peer's reply, so the daemon's record shows
// what the peer was told.
Served served_ok(std::string detail) {
  return Served{link_outcome::Ok{detail}, wire::ShellLinkReply{std::string(wire::kLinkOk), detail}};
}

// The outcome code reaches the peer only; the local record says Failed with the detail, whether
// the code was kLinkFail or kLinkNeedsApproval.
Served served_fail(std::string_view outcome, std::string detail) {
  return Served{link_outcome::Failed{detail}, wire::ShellLinkReply{std::string(outcome), detail}};
}

// No such instance: the reply says so and nothing more about the owner's shells.
Served served_no_shell() {
  return Served{link_outcome::Failed{"no shell"}, wire::ShellLinkReply{std::string(wire::kLinkNoShell), ""}};
}

Served serve_relink(const fs::path& ulkery, const wire::ShellLinkRequest& req) {
  auto done = relink(ulkery, req.owner, req.shell_ref);
  if (done) return served_ok(fmt::format("relinked {} pid={} (online at bind)", done->instance, done->pid));
  if (done.error().kind == LinkError::Kind::NoInstance) return served_no_shell();
  // A shell that is already online is what the peer wanted, so a repeated relink request is
  // answered as a success although relink() itself refuses it.
  if (done.error().kind == LinkError::Kind::AlreadyOnline) return served_ok("already online");
  return served_fail(wire::kLinkFail, done.error().display());
}

// Reads args.front() without a test, so it needs at least one argument; handle_request runs the
// form check before calling it.
Served serve_cmd(const fs::path& ulkery, const wire::ShellLinkRequest& req) {
  const std::string& op = req.args.front();
  // The op is split from its own arguments: {"say", "hi"} becomes op "say" with {"hi"}, and
  // {"say"} leaves an empty span, which is valid.
  std::span<const std::string> rest(req.args.begin() + 1, req.args.end());
  // approved_once keeps its default of false, so a peer's request has no way to claim an approval
  // given elsewhere.
  auto sent = send_cmd(ulkery, req.owner, req.shell_ref, op, rest);
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == LinkError::Kind::NoInstance) return served_no_shell();
    if (e.kind == LinkError::Kind::NeedsApproval)
      return served_fail(wire::kLinkNeedsApproval,
                         fmt::format("op needs approval on the shell's node ({}); approve there, then re-drive",
                                     e.approval.capability));
    return served_fail(wire::kLinkFail, e.display());
  }
  // From here on the frame is in the spool, so the reply stays ok and later trouble is only
  // appended. A full run may read "spooled op=say at lamp; woke binary pid=4711; 1 frame(s) via
  // stdin".
  std::string detail = fmt::format("spooled op={} at {}", op, sent->instance);
  // A stopped program of a persistent shell is brought back first, so a stdin shell
  // relaunched here takes the frame in the delivery below.
  if (auto found = shellinfo::resolve_shell_ref(ulkery, req.owner, sent->instance);
      found && found->second.status != shellinfo::STATUS_ONLINE && sent->shell.persistent) {
    // relink() reads the record afresh, so a shell that came online since the status test above
    // yields AlreadyOnline. That is no failed wake, and the detail leaves it unmentioned.
    auto woke = relink(ulkery, req.owner, sent->instance);
    if (woke) detail += fmt::format("; woke binary pid={}", woke->pid);
    else if (woke.error().kind != LinkError::Kind::AlreadyOnline)
      detail += fmt::format("; wake failed: {}", woke.error().display());
  }
  if (sent->shell.command_receipt == manifest::CommandReceipt::Stdin) {
    // Runs even after a failed wake; if delivery fails too, its error text joins the detail.
    auto n = shellchan::deliver(ulkery, req.owner, sent->instance);
    if (n) detail += fmt::format("; {} frame(s) via stdin", *n);
    else detail += fmt::format("; stdin pending: {}", n.error());
  }
  return served_ok(std::move(detail));
}

// Like serve_cmd it takes the first argument unguarded, here as the drive type, and relies on the
// form check in handle_request.
Served serve_drive(const fs::path& ulkery, const wire::ShellLinkRequest& req, std::string_view drive_socket) {
  const std::string& type = req.args.front();
  auto r = drive(ulkery, req.owner, req.shell_ref, type, wire::drive_payload(req.args), drive_socket);
  if (!r) {
    if (r.error().kind == LinkError::Kind::NoInstance) return served_no_shell();
    return served_fail(wire::kLinkFail, r.error().display());
  }
  if (const auto* d = std::get_if<Drove>(&*r))
    return served_ok(fmt::format("drove {} type={} (live slot, latest-wins)", d->instance, d->drive_type));
  // DriveOutcome has two alternatives and Drove has returned above, so this std::get cannot throw.
  // A drop is still answered ok, and only the detail tells the peer that nothing was written.
  const auto& d = std::get<Dropped>(*r);
  return served_ok(
      fmt::format("dropped {} type={} (shell offline — drive never spools or wakes)", d.instance, d.drive_type));
}

}  // namespace

Served handle_request(const fs::path& ulkery, const wire::ShellLinkRequest& request, std::string_view drive_socket) {
  // The detail is copied into the outcome before the reply is moved out, an order that braced
  // initialization guarantees from left to right.
  if (auto bad = wire::link_form_error(request))
    return Served{link_outcome::BadRequest{bad->detail}, std::move(*bad)};
  if (request.action == "relink") return serve_relink(ulkery, request);
  if (request.action == "cmd") return serve_cmd(ulkery, request);
  // Takes whatever is neither "relink" nor "cmd", so an action newly admitted by the form check
  // needs its own branch above this line.
  return serve_drive(ulkery, request, drive_socket);
}

}  // namespace qiv::linkhost
