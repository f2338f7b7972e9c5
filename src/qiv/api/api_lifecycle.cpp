/*
 * Carries out the verbs that end, rest or report on an endpoint, and plugs them and the boundary,
 * log and worker verbs into the dispatcher. Each verb resolves the perch from id and root, acts on
 * its files or calls the lifecycle and rest-state code, prints one result and returns 0 or 1 as
 * the exit status. install_session_handlers binds each verb's parsed arguments to its function.
 * Owner shutdown differs in acting on the owner of a proved link, and only after a grant check.
 */
#include "qiv/api/api_lifecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/session/digesthub.h"
#include "daemon/session/lifecycle.h"
#include "daemon/session/resting.h"
#include "daemon/local/transport_names.h"
#include "proto/keys.h"
#include "qiv/api/api_boundary.h"
#include "qiv/api/api_logs.h"
#include "qiv/api/api_workers.h"
#include "qiv/api/bind.h"
#include "qiv/endpoint/endpoint_handlers.h"
#include "store/grants.h"
#include "store/info.h"
#include "store/liveregistry.h"
#include "store/nodeid.h"
#include "store/perch.h"

namespace qiv::api {

namespace fs = std::filesystem;

namespace {

// The parent is inferred, not passed in, so a worker's id resolves without its caller naming the
// parent.
fs::path perch_of(std::string_view id, const fs::path& root) {
  return perch::resolve_under(root, id, perch::ParentHint::Infer());
}

// Errors ignored: the marker may be gone already, and the verbs go on either way.
void remove_ready(std::string_view id, const fs::path& root) {
  std::error_code ec;
  fs::remove(perch_of(id, root) / "ready", ec);
}

// Only an existing registry is touched: removing a row must not create the database.
void remove_registration(std::string_view id, const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root / liveregistry::kDbFile, ec)) (void)liveregistry::remove_agent(id, root);
}

// Spelled out because the result line shows the words true and false.
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Signs the endpoint off through its lifecycle when the agent context yields one; otherwise it
// only removes the ready marker and reports a soft stop. Both endings give 0, and only a failed
// sign_off gives 1.
int api_shutdown(std::string_view id, const AgentCtx& ctx, const fs::path& root) {
  std::optional<std::string> session;
  // An unreadable record or an empty session id leaves session unset, and sign_off is still
  // called.
  if (auto rec = info::read_info(perch_of(id, root)); rec && !rec->session_id.empty()) session = rec->session_id;
  auto lc = lifecycle::for_session(ctx.manifest.get(), std::string(id), ctx.install_dir);
  if (!lc) {
    remove_ready(id, root);
    print_err(fmt::format("SHUTDOWN:{} (non-live soft-stop)\n", id));
    return 0;
  }
  auto r = lifecycle::sign_off(*lc, session);
  if (!r) {
    print_err(fmt::format("SHUTDOWN_FAIL:{}: {}\n", id, r.error()));
    return 1;
  }
  // The two flags are reported as they came back; a false one does not change the status.
  print_err(fmt::format("SHUTDOWN:{} echo_ran={} signed_off={}\n", id, flag(r->echo_ran), flag(r->signed_off)));
  return 0;
}

// Without erase, the ready marker and the registration go and the perch directory stays. With
// erase, the whole directory is deleted, unless live children are found in it first.
int api_session_end(std::string_view id, bool erase, const fs::path& root) {
  if (!erase) {
    remove_ready(id, root);
    remove_registration(id, root);
    print_err(fmt::format("SESSION_END:{} (soft; spool + history preserved)\n", id));
    return 0;
  }
  // Child perches would be deleted along with the parent's tree, so one live child is enough to
  // stop the erase. This returns before the registration or the tree is touched, and lists each
  // live path on its own line under the count.
  if (auto live = live_child_paths(id, root); !live.empty()) {
    remove_ready(id, root);
    std::string lines =
        fmt::format("CASCADE_GUARD:{} hosts {} live child perch(es) — soft-cleaned, not erased:\n", id, live.size());
    for (const auto& p : live) lines += fmt::format("  {}\n", p.string());
    print_err(lines);
    return 1;
  }
  const fs::path dir = perch_of(id, root);
  // The registration goes before the existence check, so a leftover row is cleared even when the
  // perch is already gone and the verb reports failure.
  remove_registration(id, root);
  std::error_code ec;
  // remove_all answers a missing tree with success; erasing what is not there is not.
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    print_err(fmt::format("SESSION_END_FAIL:{}: {}\n", id, io_error_from_errno(ENOENT).message));
    return 1;
  }
  // remove_all does not follow symlinks: if the perch path is itself a link, the link is removed
  // and its target stays.
  fs::remove_all(dir, ec);
  if (ec) {
    print_err(fmt::format("SESSION_END_FAIL:{}: {}\n", id, io_error_from_errno(ec.value()).message));
    return 1;
  }
  print_err(fmt::format("SESSION_END:{} (erased)\n", id));
  return 0;
}

// Overwrites one presence.json under home, shared by all endpoints, so it names only the last
// caller. For id "a" the content is {"last_active_endpoint":"a","ts":"..."}, with the time as a
// quoted string; the doubled braces in the format are literal ones.
int api_presence(std::string_view id, const fs::path& home) {
  // The id needs no escaping: endpoint ids admit no character JSON would escape.
  std::string content = fmt::format("{{\"last_active_endpoint\":\"{}\",\"ts\":\"{}\"}}", id, unix_seconds_text());
  const fs::path path = home / "presence.json";
  // The lambda lets a failed open and a failed write share one report, and closes the file before
  // the result is looked at.
  IoResult<> written = [&]() -> IoResult<> {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(io_error_from_errno(errno));
    return fd_write_all(fd.get(), content.data(), content.size());
  }();
  if (!written) {
    print_err(fmt::format("PRESENCE_FAIL:{}: {}\n", id, written.error().message));
    return 1;
  }
  print_err(fmt::format("PRESENCE:{}\n", id));
  return 0;
}

int api_driven_by(std::string_view id, const fs::path& root) {
  auto rec = info::read_info(perch_of(id, root));
  if (!rec) {
    print_err(fmt::format("NO_ENDPOINT:{} has no perch\n", id));
    return 1;
  }
  // The answer goes to standard output, while errors go to standard error. An endpoint that
  // nothing drives prints "-", as in "DRIVEN_BY:a:-".
  std::string line = fmt::format("DRIVEN_BY:{}:{}\n", id, rec->driven_by.value_or("-"));
  (void)fd_write_all(STDOUT_FILENO, line.data(), line.size());
  return 0;
}

// Lets a shell instance put its owner to rest. The instance and owner names come from the proved
// link, not from the command line, and both refusals return before suspend is called, so the owner
// is not moved.
int api_owner_shutdown(const auth::LinkHolder& holder, const OwnerShutdownEnv& env) {
  const std::string& instance = holder.instance;
  auto key = nodeid::read_node_key_at(env.node_key);
  if (!key) {
    print_err(fmt::format("OWNER_SHUTDOWN_REFUSED:{}: no node identity — no grant can exist\n", instance));
    return 1;
  }
  // Grants are looked up under the hex of this node's public key, so one recorded for another node
  // does not count here.
  const std::string node = identity::pubkey_hex(identity::public_key(*key));
  if (!grants::GrantStore::load_at(env.grants).contains("owner-shutdown", instance, node, std::nullopt)) {
    print_err(fmt::format(
        "OWNER_SHUTDOWN_REFUSED:{}: can_shutdown not granted — the shell manifest's can_shutdown flag is the only "
        "authoring path (no escalation)\n",
        instance));
    return 1;
  }
  // The result has three outcomes: an error is a failure, an empty value means there was no move
  // to make, and an edge names the states left and entered.
  auto edge = env.suspend ? env.suspend(holder.owner)
                          : std::unexpected(std::string("this build of qiv has no rest-state machine yet"));
  if (!edge) {
    print_err(fmt::format("OWNER_SHUTDOWN_FAIL:{}: {}\n", holder.owner, edge.error()));
    return 1;
  }
  // Finding the owner already at rest counts as success, so repeating the request gives 0 again.
  if (!*edge) {
    print_err(fmt::format("OWNER_SHUTDOWN_NOOP:{} (already resting)\n", holder.owner));
    return 0;
  }
  print_err(fmt::format("OWNER_SHUTDOWN:{} by {} ({} -> {})\n", holder.owner, instance, (*edge)->from, (*edge)->to));
  return 0;
}

namespace {

// The owner is moved by the rest-state machine itself, with no auto-suspend default: a
// shell's request is not the periodic check.
std::expected<std::optional<RestEdge>, std::string> suspend_owner(std::string_view id) {
  auto move = resting::transition(id, resting::RestEvent::suspend(), std::nullopt, cli::rest_effects());
  if (!move) return std::unexpected(move.error());
  // An empty move is passed on as an empty edge, which api_owner_shutdown reports as a no-op and
  // not as an error.
  if (!*move) return std::optional<RestEdge>();
  return RestEdge{std::string(resting::debug_name((*move)->from)), std::string(resting::debug_name((*move)->to))};
}

}  // namespace

// Each lambda reads its own verb type out of the variant, and std::get throws on a mismatch, so
// the type in handler<...> and the one in std::get must stay the same.
void install_session_handlers(Services& s) {
  using namespace cli::api_verb;
  // Copied, and captured by value below, because the handlers run after this function has
  // returned.
  const fs::path root = s.root;
  s.handler<Shutdown>() = [root](const Call& c) { return api_shutdown(std::get<Shutdown>(c.args.cmd).id, c.ctx, root); };
  s.handler<SessionEnd>() = [root](const Call& c) {
    const auto& v = std::get<SessionEnd>(c.args.cmd);
    return api_session_end(v.id, v.erase, root);
  };
  // Presence belongs to the home directory and not to a perch, so it takes home_root, looked up at
  // each call, in place of root.
  s.handler<Presence>() = [](const Call& c) { return api_presence(std::get<Presence>(c.args.cmd).id, perch::home_root()); };
  s.handler<DrivenBy>() = [root](const Call& c) { return api_driven_by(std::get<DrivenBy>(c.args.cmd).id, root); };
  s.handler<OwnerShutdown>() = [](const Call& c) {
    if (!c.link) return 1;  // the dispatcher proves the link before this runs
    // The key and grant paths are worked out at each call. Passing them and suspend_owner in a
    // struct keeps api_owner_shutdown free of fixed locations.
    return api_owner_shutdown(*c.link, OwnerShutdownEnv{perch::node_key_path(), perch::grants_path(), suspend_owner});
  };
  s.handler<Boundary>() = [root](const Call& c) {
    const auto& v = std::get<Boundary>(c.args.cmd);
    return api_boundary(v.id, v.mode, v.to_session, root);
  };
  // The entry's text comes from standard input and not from an argument; DigestEntry below reads
  // its text the same way.
  s.handler<HistoryLog>() = [root](const Call& c) {
    return api_history_log(std::get<HistoryLog>(c.args.cmd).id, read_stdin_text(), root);
  };
  // The daemon's digest hub projects the log again; a daemon that is not up only means
  // the projection is refreshed later.
  s.handler<DigestEntry>() = [root](const Call& c) {
    return api_digest_entry(std::get<DigestEntry>(c.args.cmd).id, read_stdin_text(), root, [](std::string_view id) {
      (void)digesthub::digest_reproject(daemon::digest_socket_name(), id);
    });
  };
  s.handler<WorkerStart>() = [root](const Call& c) {
    const auto& v = std::get<WorkerStart>(c.args.cmd);
    return api_worker_start(v.parent, v.id, root);
  };
  s.handler<WorkerStop>() = [root](const Call& c) { return api_worker_stop(std::get<WorkerStop>(c.args.cmd).id, root); };
  s.handler<WorkerPoll>() = [root](const Call& c) {
    return api_worker_poll(std::get<WorkerPoll>(c.args.cmd).id, false, root);
  };
}

}  // namespace qiv::api
