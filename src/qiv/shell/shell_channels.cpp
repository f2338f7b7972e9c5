/*
 * Runs the shell commands that talk to an existing shell instance: cmd, drive, send, tunnel and
 * relink. shell_channel_handler picks the function by the type held in the variant, and that
 * function settles the owner before anything else. For cmd, drive and relink, a reference with "@"
 * goes to remote_shell_action instead of the local link code. cmd and send end in
 * report_shell_delivery, which pushes queued frames to a shell reading standard input or reports
 * that they wait for the relay. Status lines go to standard error, and the return value is the
 * exit status: 0 done, 1 refused or failed, 2 wrong usage.
 */
#include "qiv/shell/shell_channels.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "daemon/local/daemon_start.h"
#include "daemon/shell/hub_tunnel.h"
#include "daemon/shell/shell_deliver.h"
#include "daemon/shell/shell_frame.h"
#include "daemon/shell/shell_host.h"
#include "daemon/shell/shell_link.h"
#include "daemon/local/transport_names.h"
#include "platform/file.h"
#include "platform/io.h"
#include "qiv/api/api_logs.h"
#include "qiv/shell/approval.h"
#include "qiv/send/wansend.h"
#include "runtime/calling.h"
#include "store/perch.h"
#include "store/xfer.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
using linkhost::LinkError;

void err(std::string_view s) { (void)fd_write_all(STDERR_FILENO, s.data(), s.size()); }

// A peer's text on one result line: control bytes shown as "&#N;", so a reply can
// neither end the line nor act on the terminal.
std::string visible(std::string_view s) {
  std::string out;
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a signed
  // char and be taken for control bytes. A line break comes out as "&#10;".
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("&#{};", static_cast<unsigned>(c));
    else out += static_cast<char>(c);
  }
  return out;
}

// A reference with "@" names an instance on another node: the reference before the
// first "@", the node after it. Nothing local is resolved; the owner's endpoint on that
// node is asked to act, and its answer is one line.
int remote_shell_action(std::string_view owner, std::string_view ref, std::string_view action,
                        const std::vector<std::string>& args) {
  // Callers must have checked that ref holds an "@"; without one, at + 1 wraps to 0 and the whole
  // reference would become the node. "a@b@c" splits into reference "a" and node "b@c".
  const size_t at = ref.find('@');
  const std::string_view reference = ref.substr(0, at);
  const std::string_view node = ref.substr(at + 1);
  const std::string target = fmt::format("{}@{}", owner, node);
  auto outcome = wansend::send_shell_link_op(target, reference, action, args);
  // One overload for each outcome, so std::visit stops compiling if the variant gains a type not
  // handled here. Edge is the one outcome that returns 0. The views and the target reference are
  // borrowed, which is fine because the visitor lives only for the visit below.
  struct V {
    std::string_view reference, owner;
    const std::string& target;
    int operator()(const wan_op::Edge& e) const {
      err(fmt::format("SHELL_REMOTE:{} at {}: {}\n", reference, e.node, visible(e.detail)));
      return 0;
    }
    int operator()(const wan_op::NoEdge& e) const {
      err(fmt::format("NO_SHELL:{}: no such instance for {} at {}\n", reference, owner, e.node));
      return 1;
    }
    int operator()(const wan_op::NoReply& e) const {
      err(fmt::format("SHELL_REMOTE_REFUSED:{}: {} closed the stream without a reply (access gate)\n", reference,
                      e.node));
      return 1;
    }
    int operator()(const wan_op::RemoteFail& e) const {
      err(fmt::format("SHELL_REMOTE_FAIL:{} at {}: {}\n", reference, e.node, visible(e.error)));
      return 1;
    }
    int operator()(const wan_op::Ambiguous& e) const {
      err(fmt::format("AMBIGUOUS:{} — {}\n", target, e.detail));
      return 1;
    }
    int operator()(const wan_op::NotFound&) const {
      err(wansend::no_endpoint_line(target));
      return 1;
    }
    int operator()(const wan_op::Failed& e) const {
      err(fmt::format("SHELL_REMOTE_FAIL:{}: {}\n", reference, e.error));
      return 1;
    }
  };
  return std::visit(V{reference, owner, target}, outcome);
}

// With allow_breaks, line feed and carriage return pass, but a tab or an escape still counts as
// control. Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool has_control(std::string_view s, bool allow_breaks) {
  for (unsigned char c : s) {
    if (allow_breaks && (c == '\n' || c == '\r')) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Turns a link error into one line and always returns 1, so callers can return its result
// directly. The tag names the command in the kinds that share wording, as in "SHELL_CMD_REFUSED"
// and "SHELL_RELINK_REFUSED". An instance that is already online also gives 1, though the line
// says there is nothing to do.
int report_link_error(std::string_view tag, std::string_view ref, std::string_view owner, const LinkError& e) {
  using K = LinkError::Kind;
  switch (e.kind) {
    case K::NoInstance: err(fmt::format("NO_SHELL:{}: no such instance for {}\n", ref, owner)); break;
    case K::AdapterInactive:
      err(fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not registered/active (qiv adapter add)\n", ref,
                      e.text));
      break;
    case K::HttpReceipt:
      err(fmt::format("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet\n", ref));
      break;
    case K::NoLinkToken: err(fmt::format("NO_LINK:{}: no link token parked (instance never launched)\n", ref)); break;
    case K::Vocabulary: err(fmt::format("{}_REFUSED:{}: {}\n", tag, ref, e.text)); break;
    case K::Failed: err(fmt::format("{}_FAIL:{}: {}\n", tag, ref, e.text)); break;
    case K::AlreadyOnline:
      err(fmt::format("SHELL_ALREADY_ONLINE:{}: relink is the online switch — nothing to do\n", ref));
      break;
    // The capability must start with "shell-act:", because substr cuts that many characters off
    // the front and throws if the string is shorter. "shell-act:deploy" is shown as op 'deploy'.
    case K::NeedsApproval:
      err(fmt::format("{}_NEEDS_APPROVAL:{}: op '{}' is gated — approve on the shell's node\n", tag, ref,
                      e.approval.capability.substr(std::string_view("shell-act:").size())));
      break;
  }
  return 1;
}

int report_shell_delivery(const fs::path& ulkery, std::string_view owner, std::string_view instance,
                          const manifest::Shell& shell, std::string_view label) {
  // Only a shell that takes commands on standard input is pushed to from here. If that push fails
  // the result is still 0, because the frame is reported as spooled with its delivery pending, not
  // as lost. For other receipts the line says the relay must fetch it.
  if (shell.command_receipt == manifest::CommandReceipt::Stdin) {
    auto n = shellchan::deliver(ulkery, owner, instance);
    if (n) err(fmt::format("SHELL_SENT:{} {} ({} frame(s) via stdin)\n", instance, label, *n));
    else err(fmt::format("SHELL_SPOOLED:{} {} (stdin delivery pending: {})\n", instance, label, n.error()));
    return 0;
  }
  err(fmt::format("SHELL_SPOOLED:{} {} (relay drain: api poll --link)\n", instance, label));
  return 0;
}

int cmd(const shell_cmd::Cmd& c) {
  auto owner = owner_or_self(c.owner);
  if (!owner) {
    err("NO_SELF: shell cmd needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // The remote form passes the op and its arguments on as one list. The split into op and args
  // below is for the local path.
  if (c.shell_ref.find('@') != std::string::npos) return remote_shell_action(*owner, c.shell_ref, "cmd", c.op);
  if (c.op.empty()) {
    err("USAGE: shell cmd <ref> <op> [args…]\n");
    return 2;
  }
  const auto ulkery = perch::ulkery_root();
  const std::string& op = c.op.front();
  std::vector<std::string> args(c.op.begin() + 1, c.op.end());
  // The first attempt claims no approval, so an op without a gate, or one already granted, runs
  // without a question. Just the NeedsApproval error leads to a prompt; other errors fall through
  // to report_link_error.
  auto sent = linkhost::send_cmd(ulkery, *owner, c.shell_ref, op, args);
  if (!sent && sent.error().kind == LinkError::Kind::NeedsApproval) {
    const auto& a = sent.error().approval;
    // Without a node key no grant can name this node, and none can be stored.
    if (a.node.empty()) return report_link_error("SHELL_CMD", c.shell_ref, *owner, sent.error());
    ConsentRequest req{a.capability, a.agent, a.node, a.qualifier};
    if (int rc = approve_shell_act(ulkery, req, a.remembered, fmt::format("op '{}' is gated", op)); rc != 0) return rc;
    // Reached after "once" and after "always" alike, as both return 0. Passing approved_once in
    // both cases means the retry does not hang on the new grant being read back. The retry can
    // still fail for another reason, which the check below reports.
    sent = linkhost::send_cmd(ulkery, *owner, c.shell_ref, op, args, /*approved_once=*/true);
  }
  if (!sent) return report_link_error("SHELL_CMD", c.shell_ref, *owner, sent.error());
  return report_shell_delivery(ulkery, *owner, sent->instance, sent->shell, fmt::format("op={}", op));
}

int drive(const shell_cmd::Drive& d) {
  auto owner = owner_or_self(d.owner);
  if (!owner) {
    err("NO_SELF: shell drive needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  if (d.shell_ref.find('@') != std::string::npos)
    return remote_shell_action(*owner, d.shell_ref, "drive", {d.drive_type, d.payload});
  // The local path hands the daemon's drive socket to linkhost::drive, so the daemon must be up
  // first. The remote case has already returned and does not start it here.
  if (auto up = daemon::ensure_daemon(); !up) {
    err(fmt::format("SHELL_DRIVE_FAIL: daemon start: {}\n", up.error().message));
    return 1;
  }
  auto r = linkhost::drive(perch::ulkery_root(), *owner, d.shell_ref, d.drive_type, d.payload,
                           daemon::drive_socket_name());
  if (!r) {
    if (r.error().kind == LinkError::Kind::NoInstance)
      err(fmt::format("NO_SHELL:{}: no such instance for {}\n", d.shell_ref, *owner));
    else err(fmt::format("SHELL_DRIVE_FAIL:{}: {}\n", d.shell_ref, r.error().display()));
    return 1;
  }
  // Both results return 0: a drive dropped because the shell is offline is an expected end, and
  // the line on standard error is what tells the two apart.
  if (const auto* done = std::get_if<linkhost::Drove>(&*r))
    err(fmt::format("SHELL_DRIVEN:{} type={} (latest-wins slot; drains via api drive-poll --link)\n", done->instance,
                    done->drive_type));
  else {
    const auto& dropped = std::get<linkhost::Dropped>(*r);
    err(fmt::format("DRIVE_DROPPED:{} type={} (shell offline — drive is never spooled)\n", dropped.instance,
                    dropped.drive_type));
  }
  return 0;
}

// What send needs once the reference is resolved: the instance name used for paths and messages,
// the shell's declaration, which decides how frames are delivered, and the key that stamps them.
struct SendTarget {
  std::string instance;
  manifest::Shell shell;
  shellhost::LinkKey link_key;
};

// Prints its own line for each failure, so the caller just returns 1. After the lookup it uses the
// resolved inst->instance in place of the reference typed by the user, so paths and messages name
// the real instance.
std::optional<SendTarget> load_send_target(const fs::path& ulkery, std::string_view owner, std::string_view ref) {
  auto inst = linkhost::load_instance(ulkery, owner, ref);
  if (!inst) {
    if (inst.error().kind == LinkError::Kind::NoInstance)
      err(fmt::format("NO_SHELL:{}: no such instance for {}\n", ref, owner));
    else
      err(fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not registered/active\n", ref, inst.error().text));
    return std::nullopt;
  }
  if (inst->shell.command_receipt == manifest::CommandReceipt::Http) {
    err(fmt::format("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet\n", inst->instance));
    return std::nullopt;
  }
  // Frames are stamped with a key derived from this token, so without one nothing can be sent. It
  // is checked here, before send spools anything.
  auto token = shellhost::read_link_token(perch::shell_instance_dir(ulkery, owner, inst->instance));
  if (!token) {
    err(fmt::format("NO_LINK:{}: no link token parked (instance never launched)\n", inst->instance));
    return std::nullopt;
  }
  return SendTarget{inst->instance, inst->shell, shellhost::derive_link_key(*token)};
}

uint64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it becomes 0 instead.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

int send(const shell_cmd::Send& s) {
  auto owner = owner_or_self(s.owner);
  if (!owner) {
    err("NO_SELF: shell send needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // Text and file may both be given, and the text frame is then spooled first. Having neither is a
  // usage error, found before the instance is looked up.
  if (!s.text && !s.file) {
    err("USAGE: shell send <ref> [text] [--file <path>]\n");
    return 2;
  }
  const auto ulkery = perch::ulkery_root();
  auto target = load_send_target(ulkery, *owner, s.shell_ref);
  if (!target) return 1;
  const std::string& inst = target->instance;
  const bool stdin_shell = target->shell.command_receipt == manifest::CommandReceipt::Stdin;
  // Every refusal comes before the first frame is spooled.
  if (s.text && stdin_shell && has_control(*s.text, true)) {
    err(fmt::format("SHELL_SEND_FAIL:{}: text holds control characters (refused: the shell's terminal would act on "
                    "them)\n",
                    inst));
    return 1;
  }
  std::string name;
  if (s.file) {
    name = s.file->filename().string();
    // filename() is empty for a path such as "docs/" and ".." for "a/..". Neither could serve as
    // the last part of the copy's name below.
    if (name.empty() || name == "." || name == "..") {
      err(fmt::format("SHELL_SEND_FAIL:{}: read {}: the path names no file\n", inst, s.file->string()));
      return 1;
    }
    // The name becomes part of a path and of the frame, so line breaks are refused here too,
    // unlike in the text.
    if (has_control(name, false)) {
      err(fmt::format("SHELL_SEND_FAIL:{}: read {}: the file name holds control characters\n", inst,
                      s.file->string()));
      return 1;
    }
  }
  std::string label;
  if (s.text) {
    // The frame is stamped with the link key before it is spooled, so the line written to the
    // spool is already complete.
    std::string line = shellchan::stamp_frame(target->link_key, shellchan::shell_text_frame(*owner, *s.text));
    if (auto r = shellchan::spool_frame(ulkery, *owner, inst, line); !r) {
      err(fmt::format("SHELL_SEND_FAIL:{}: {}\n", inst, r.error()));
      return 1;
    }
    label = "text";
  }
  if (s.file) {
    const fs::path& src = *s.file;
    std::error_code ec;
    auto size = fs::file_size(src, ec);
    // If file_size fails, the || stops there and ec keeps its error for the message. If the status
    // check succeeds but the path is not a regular file, ec is clear and the fixed text is used.
    if (ec || !fs::is_regular_file(src, ec)) {
      err(fmt::format("SHELL_SEND_FAIL:{}: read {}: {}\n", inst, src.string(),
                      ec ? ec.message() : std::string("not a regular file")));
      return 1;
    }
    const std::string xfer_id = fmt::format("shx-{}", now_ns());
    // The path is relative to the instance directory, and the same string goes into the progress
    // record and the frame. An id of shx-17 and the name report.pdf give
    // "files/shx-17-report.pdf", so sending the same name again under a new id does not collide.
    const std::string rel = fmt::format("files/{}-{}", xfer_id, name);
    const fs::path dir = perch::shell_instance_dir(ulkery, *owner, inst);
    const fs::path transfers = xfer::transfers_dir();
    (void)xfer::write_progress(transfers, true, xfer::XferProgress{xfer_id, rel, 0, size, "active"});
    fs::create_directories(dir / "files", ec);
    // With copy_options::none an existing target is an error and is not overwritten. A failure of
    // either step lands in ec, so the one check below covers both and marks the transfer record as
    // "error".
    if (!ec) fs::copy_file(src, dir / rel, fs::copy_options::none, ec);
    if (ec) {
      (void)xfer::write_progress(transfers, true, xfer::XferProgress{xfer_id, rel, 0, size, "error"});
      err(fmt::format("SHELL_SEND_FAIL:{}: copy {}: {}\n", inst, src.string(), ec.message()));
      return 1;
    }
    (void)xfer::write_progress(transfers, true, xfer::XferProgress{xfer_id, rel, size, size, "done"});
    // The frame is built after the copy has finished, so a shell that reads it finds the whole
    // file in place. Spooling it earlier could announce a missing or partial file.
    std::string line = shellchan::stamp_frame(target->link_key, shellchan::shell_file_frame(*owner, xfer_id, rel, name));
    if (auto r = shellchan::spool_frame(ulkery, *owner, inst, line); !r) {
      err(fmt::format("SHELL_SEND_FAIL:{}: {}\n", inst, r.error()));
      return 1;
    }
    // Text and file together read "text + file xfer-id=...", reported on one line by the single
    // delivery below that follows both frames.
    if (!label.empty()) label += " + ";
    label += fmt::format("file xfer-id={}", xfer_id);
  }
  return report_shell_delivery(ulkery, *owner, inst, target->shell, label);
}


// Moves raw bytes through a live tunnel: send takes all of standard input, recv does one receive
// and prints what it got. The reference goes to resolve_tunnel as it stands, with no separate path
// for "@". The direction is looked at last, so an unknown one gives the usage status 2 only after
// the daemon is up and a tunnel was found.
int tunnel(const shell_cmd::Tunnel& t) {
  auto owner = owner_or_self(t.owner);
  if (!owner) {
    err("NO_SELF: shell tunnel needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  if (auto up = daemon::ensure_daemon(); !up) {
    err(fmt::format("SHELL_TUNNEL_FAIL: daemon start: {}\n", up.error().message));
    return 1;
  }
  const std::string socket = daemon::tunnel_socket_name();
  auto stream = linkhost::resolve_tunnel(perch::ulkery_root(), *owner, t.shell_ref, socket);
  if (!stream) {
    err(fmt::format("SHELL_TUNNEL_FAIL:{}: {}\n", t.shell_ref, stream.error()));
    return 1;
  }
  // There are two levels here: the outer result failed if the lookup itself went wrong, while an
  // empty inner value means the lookup worked but found no live tunnel.
  if (!*stream) {
    err(fmt::format("NO_TUNNEL:{}: no live tunnel for {} (offline, or the shell declares no [shell.tunnel])\n",
                    t.shell_ref, *owner));
    return 1;
  }
  if (t.direction == "send") {
    auto bytes = api::read_stdin_bytes();
    if (!bytes) {
      err(fmt::format("SHELL_TUNNEL_FAIL:{}: stdin read: {}\n", t.shell_ref, bytes.error().message));
      return 1;
    }
    if (auto r = tunnelhub::tunnel_send(socket, **stream, *bytes, false); !r) {
      err(fmt::format("SHELL_TUNNEL_FAIL:{}: send: {}\n", t.shell_ref, r.error().message));
      return 1;
    }
    err(fmt::format("TUNNEL_SENT:{} bytes={}\n", t.shell_ref, bytes->size()));
    return 0;
  }
  if (t.direction == "recv") {
    // The received bytes go to standard output untouched and the count goes to standard error, so
    // the output can be piped. A recv that returns no bytes is still a success; "(eof)" marks that
    // the stream has finished.
    auto got = tunnelhub::tunnel_recv(socket, **stream);
    if (!got) {
      err(fmt::format("SHELL_TUNNEL_FAIL:{}: recv: {}\n", t.shell_ref, got.error().message));
      return 1;
    }
    (void)fd_write_all(STDOUT_FILENO, got->bytes.data(), got->bytes.size());
    err(fmt::format("TUNNEL_RECV:{} bytes={}{}\n", t.shell_ref, got->bytes.size(), got->finished ? " (eof)" : ""));
    return 0;
  }
  err(fmt::format("USAGE: shell tunnel <ref> <send|recv> (got '{}')\n", t.direction));
  return 2;
}

int relink(const shell_cmd::Relink& r) {
  auto owner = owner_or_self(r.owner);
  if (!owner) {
    err("NO_SELF: shell relink needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  if (r.shell_ref.find('@') != std::string::npos) return remote_shell_action(*owner, r.shell_ref, "relink", {});
  // Success means that the relink call returned a process id, not that the shell is connected: the
  // line reports it as offline until it binds.
  auto done = linkhost::relink(perch::ulkery_root(), *owner, r.shell_ref);
  if (!done) return report_link_error("SHELL_RELINK", r.shell_ref, *owner, done.error());
  err(fmt::format("SHELL_RELINKED:{} owner={} pid={} status=offline (online at bind)\n", done->instance, *owner,
                  done->pid));
  return 0;
}

}  // namespace

// An owner given explicitly wins, even if it is an empty string, since only its presence is
// tested. Otherwise the caller's own perch id is used; if that is missing too, each command prints
// NO_SELF and returns 1.
std::optional<std::string> owner_or_self(const std::optional<std::string>& owner) {
  if (owner) return owner;
  return runtime::own_perch_id();
}

// nullopt means that the command is none of these five and was not handled, which keeps it
// distinct from an exit status of 0.
std::optional<int> shell_channel_handler(const ShellCmd& c) {
  if (const auto* v = std::get_if<shell_cmd::Cmd>(&c)) return cmd(*v);
  if (const auto* v = std::get_if<shell_cmd::Drive>(&c)) return drive(*v);
  if (const auto* v = std::get_if<shell_cmd::Send>(&c)) return send(*v);
  if (const auto* v = std::get_if<shell_cmd::Tunnel>(&c)) return tunnel(*v);
  if (const auto* v = std::get_if<shell_cmd::Relink>(&c)) return relink(*v);
  return std::nullopt;
}

}  // namespace qiv::cli
