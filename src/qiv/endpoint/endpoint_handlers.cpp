/*
 * Carries out suspend, wake, shutdown and role, and hands each parsed endpoint command to its
 * handler. Rest changes meet in endpoint_rest: a qualified id goes through the sender in RestDeps
 * and its outcome to print_wan_outcome, a local id through resting::transition with the effects
 * and threshold from the same struct. Shutdown removes the ready marker and then takes that path
 * under its own label. Role works on the context store instead, reading the live file or writing
 * and committing a new one.
 */
#include "qiv/endpoint/endpoint_handlers.h"
#include "qiv/endpoint/endpoint_run.h"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/local/config.h"
#include "daemon/shell/shell_close.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "qiv/api/api_auth.h"
#include "qiv/endpoint/endpoint_digest.h"
#include "qiv/endpoint/endpoint_lifecycle.h"
#include "qiv/endpoint/endpoint_views.h"
#include "qiv/api/resurface.h"
#include "qiv/send/wansend.h"
#include "runtime/calling.h"
#include "runtime/registry.h"
#include "store/atomic.h"
#include "store/contextstore.h"
#include "store/perch.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
using api::print_err;
using resting::RestEvent;

bool is_qualified(std::string_view id) { return id.find_first_of("@:") != std::string_view::npos; }

// Removing the ready marker is the soft stop; a missing marker is no failure.
void soft_stop(std::string_view id) {
  // An id that breaks the rule is never turned into a path to remove.
  if (!validate_endpoint_id(id)) return;
  std::error_code ec;
  fs::remove(perch::resolve_ready_file(id, perch::ParentHint::Infer()), ec);
}

// A given id wins and is returned unchecked, so callers test its form themselves. The result is
// empty only when no id was given and the calling session has none.
std::optional<std::string> given_or_calling(const std::optional<std::string>& id) {
  if (id) return id;
  return runtime::own_perch_id();
}

// Strips six ASCII white-space characters from the end and leaves the start alone: " a \n\n"
// becomes " a", and text of white space alone becomes empty. The result is a view into the
// caller's string and must not outlive it.
std::string_view trim_end(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r' ||
                   s[n - 1] == '\v' || s[n - 1] == '\f'))
    --n;
  return s.substr(0, n);
}

}  // namespace

resting::Effects rest_effects() {
  resting::Effects fx;
  // The result of resurfacing is dropped, so an error it returns does not reach the code making
  // the move.
  fx.resurface = [](std::string_view id) {
    (void)api::resurface_notifs(id, api::ResurfaceRoute::Send, perch::ulkery_root());
  };
  // A suspended owner's shells close; a woken owner's persistent shells come back.
  fx.cascade = [](std::string_view owner, bool close, bool relaunch) {
    // The adapter records are read when the cascade runs, not when the effects are built, so it
    // works from the registry as it stands at the move.
    const auto adapters_dir = perch::adapters_dir();
    const auto adapters = registry::list_records(adapters_dir);
    return shellhost::relaunch_or_close(perch::ulkery_root(), owner, adapters, adapters_dir, close, relaunch);
  };
  return fx;
}

// Loads the daemon configuration on every call, so each command sees the current threshold.
RestDeps default_rest_deps() {
  RestDeps deps;
  deps.effects = rest_effects();
  deps.default_threshold = config::DaemonConfig::load(perch::home_root()).auto_suspend_after_ms;
  // With a sender filled in here, the no-network answer in endpoint_rest is left to deps built
  // without one.
  deps.send_rest_op = [](std::string_view id, std::string_view verb) { return wansend::send_rest_op(id, verb); };
  return deps;
}

// The visitor has one overload for each outcome, so a new alternative in WanOpOutcome does not
// compile until it has a line and a status here. Edge and NoEdge return 0, as the endpoint is in
// the wanted state either way; the others return 1. Only some lines carry the label: NO_EDGE and
// AMBIGUOUS print the same for suspend and wake.
int print_wan_outcome(std::string_view id, std::string_view label, const WanOpOutcome& outcome) {
  struct Printer {
    std::string_view id, label;
    int operator()(const wan_op::Edge& o) const {
      print_err(fmt::format("{}:{} ({}) at {}\n", label, id, o.detail, o.node));
      return 0;
    }
    int operator()(const wan_op::NoEdge& o) const {
      print_err(fmt::format("NO_EDGE:{} (already in the target state) at {}\n", id, o.node));
      return 0;
    }
    int operator()(const wan_op::NoReply& o) const {
      print_err(fmt::format("{}_REFUSED:{}: {} closed the stream without a reply (access gate)\n", label, id, o.node));
      return 1;
    }
    int operator()(const wan_op::RemoteFail& o) const {
      print_err(fmt::format("{}_FAIL:{} at {}: {}\n", label, id, o.node, o.error));
      return 1;
    }
    int operator()(const wan_op::Ambiguous& o) const {
      print_err(fmt::format("AMBIGUOUS:{} — {}\n", id, o.detail));
      return 1;
    }
    int operator()(const wan_op::NotFound&) const {
      print_err(wansend::no_endpoint_line(id));
      return 1;
    }
    int operator()(const wan_op::Failed& o) const {
      print_err(fmt::format("{}_FAIL:{}: {}\n", label, id, o.error));
      return 1;
    }
  };
  return std::visit(Printer{id, label}, outcome);
}

int endpoint_rest(std::string_view id, const RestEvent& event, std::string_view label, const RestDeps& deps) {
  if (is_qualified(id)) {
    // Only these two events have a verb to send to a peer; another kind fails here before anything
    // is sent.
    const bool suspend = event.kind == RestEvent::Kind::Suspend;
    if (!suspend && event.kind != RestEvent::Kind::Wake) {
      print_err(fmt::format("{}_FAIL:{}: event has no remote arm\n", label, id));
      return 1;
    }
    // Calling an empty std::function would throw, so a missing sender is turned into a Failed
    // outcome and takes the same printing path, ending as "{label}_FAIL" with status 1.
    WanOpOutcome outcome =
        deps.send_rest_op
            ? deps.send_rest_op(id, suspend ? "suspend" : "wake")
            : WanOpOutcome(wan_op::Failed{"reaching another node needs the network, which this build of qiv does "
                                          "not carry yet"});
    return print_wan_outcome(id, label, outcome);
  }
  // The result has three cases: an error, success holding no move because the state was already
  // reached, and a move with its two states. The test of *move below looks at the inner optional,
  // not at the error.
  auto move = resting::transition(id, event, deps.default_threshold, deps.effects);
  if (!move) {
    print_err(fmt::format("{}_FAIL:{}: {}\n", label, id, move.error()));
    return 1;
  }
  if (!*move) {
    print_err(fmt::format("NO_EDGE:{} (already in the target state)\n", id));
    return 0;
  }
  print_err(fmt::format("{}:{} ({} -> {})\n", label, id, resting::debug_name((*move)->from),
                        resting::debug_name((*move)->to)));
  return 0;
}

int endpoint_shutdown(const std::optional<std::string>& given, const RestDeps& deps) {
  auto id = given_or_calling(given);
  if (!id) {
    print_err("NO_SELF: shutdown needs an endpoint (qiv endpoint shutdown <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // Refused before the soft stop, so the marker of a qualified id is never looked for on this
  // node.
  if (is_qualified(*id)) {
    print_err(fmt::format(
        "LOCAL_ONLY:{} — shutdown is an endpoint's own verb; use `qiv endpoint suspend {}` remotely\n", *id, *id));
    return 1;
  }
  // The marker goes first and is not put back: it stays removed even when the suspend that follows
  // fails or finds no edge.
  soft_stop(*id);
  return endpoint_rest(*id, RestEvent::suspend(), "SHUTDOWN", deps);
}

int endpoint_role(const std::optional<std::string>& given, const std::optional<fs::path>& overwrite) {
  auto id = given_or_calling(given);
  if (!id) {
    print_err("NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // The id names a directory of the context store: one that could leave it is refused.
  if (auto valid = validate_endpoint_id(*id); !valid) {
    print_err(fmt::format("ROLE_FAIL:{}: {}\n", *id, valid.error().message()));
    return 1;
  }
  if (!overwrite) {
    // Showing reads the file by its path and does not open the store, as opening would create one.
    // A missing role and one that is not valid UTF-8 give the same notice, with status 0.
    auto text = file::read_all(contextstore::live_role_path(perch::tracked_dir(), *id));
    if (!text || !utf8::valid(*text)) {
      print_err(fmt::format("(no role set for {} — author one with: qiv endpoint role --overwrite <file>)\n", *id));
      return 0;
    }
    (void)fd_write_all(STDOUT_FILENO, text->data(), text->size());
    return 0;
  }

  // The new text is read and checked before the store is opened, so a bad file leaves the store
  // untouched. Invalid UTF-8 is recast as a read error to share the message below.
  auto source = file::read_all(*overwrite);
  if (source && !utf8::valid(*source))
    source = std::unexpected(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8", 0});
  if (!source) {
    print_err(fmt::format("ROLE_FAIL:{}: read {}: {}\n", *id, overwrite->string(), source.error().message));
    return 1;
  }
  auto store = contextstore::open();
  if (!store) {
    print_err(fmt::format("ROLE_FAIL:{}: context store: {}\n", *id, store.error().message));
    return 1;
  }
  auto role_file = contextstore::live_role_file(*store, *id);
  if (!role_file) {
    print_err(fmt::format("ROLE_FAIL:{}: {}\n", *id, role_file.error().message));
    return 1;
  }
  // A view into source, which has to live until the last use below. The size reported is the
  // trimmed one: a file of "be kind\n" holds 8 bytes and prints 7.
  const std::string_view text = trim_end(*source);
  if (auto w = atomic::write_atomic(*role_file, text); !w) {
    print_err(fmt::format("ROLE_FAIL:{}: write: {}\n", *id, w.error().message));
    return 1;
  }
  if (auto c = contextstore::commit_agent(*store, *id, fmt::format("role: overwrite ({})", *id)); !c) {
    print_err(fmt::format("ROLE_FAIL:{}: commit: {}\n", *id, c.error().message));
    return 1;
  }
  print_err(fmt::format("ROLE_SET:{} ({} bytes)\n", *id, text.size()));
  return 0;
}

// Shares its name with the parser's endpoint_command() and is told apart by its argument. The
// dependencies are built inside the branch that needs them, so showing a role, for one, loads no
// daemon configuration. A kind added to EndpointCmd without a branch here still compiles and ends
// at the empty result.
std::optional<int> endpoint_command(const EndpointCmd& cmd) {
  namespace e = endpoint_cmd;
  if (const auto* s = std::get_if<e::Suspend>(&cmd))
    return endpoint_rest(s->id, RestEvent::suspend(), "SUSPEND", default_rest_deps());
  if (const auto* w = std::get_if<e::Wake>(&cmd))
    return endpoint_rest(w->id, RestEvent::wake(), "WAKE", default_rest_deps());
  if (const auto* s = std::get_if<e::Shutdown>(&cmd)) return endpoint_shutdown(s->id, default_rest_deps());
  if (const auto* r = std::get_if<e::Role>(&cmd)) return endpoint_role(r->id, r->overwrite);
  if (const auto* s = std::get_if<e::Stop>(&cmd)) return endpoint_stop(s->id);
  if (const auto* r = std::get_if<e::Run>(&cmd)) return endpoint_run(*r);
  if (const auto* d = std::get_if<e::Digest>(&cmd)) return endpoint_digest(d->id, d->follow, d->json);
  if (const auto* l = std::get_if<e::List>(&cmd)) return endpoint_list(l->subnet, l->detail);
  if (const auto* a = std::get_if<e::Access>(&cmd)) return endpoint_access(a->action);
  if (const auto* d = std::get_if<e::Description>(&cmd)) return endpoint_description(d->action);
  if (const auto* p = std::get_if<e::Purge>(&cmd))
    return endpoint_purge(p->id, p->yes, p->force, default_lifecycle_deps());
  if (const auto* f = std::get_if<e::Fork>(&cmd))
    return endpoint_fork(f->src, f->new_id, f->subnet, f->delete_source, default_lifecycle_deps());
  if (const auto* r = std::get_if<e::Rename>(&cmd))
    return endpoint_rename(r->old_id, r->new_id, default_lifecycle_deps());
  return std::nullopt;
}

}  // namespace qiv::cli
