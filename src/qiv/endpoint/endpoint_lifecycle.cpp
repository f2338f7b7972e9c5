/*
 * Stops, purges, forks and renames endpoints of this node by changing the several places that know
 * an id: the perch tree, the context store, the agents table and the access, visibility and grant
 * records. Purge, fork and rename put their refusals first and then change one store after
 * another; nothing is rolled back, so the order of the steps decides what a failure leaves behind.
 * The calling session's own id and the reader for the confirmation come in through LifecycleDeps.
 * Status 2 means an invalid id or the session's own endpoint, 1 another refusal or a failed step.
 */
#include "qiv/endpoint/endpoint_lifecycle.h"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "net/subreg_host.h"
#include "net/subreg_resolve.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "qiv/api/api_auth.h"
#include "store/access.h"
#include "store/branchstore.h"
#include "store/contextstore.h"
#include "store/grants.h"
#include "store/home.h"
#include "store/info.h"
#include "store/liveness.h"
#include "store/liveregistry.h"
#include "store/perch.h"
#include "store/proc.h"
#include "store/shellinfo.h"
#include "store/subnet.h"
#include "store/visibility.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
using api::print_err;
using perch::ParentHint;

// symlink_status does not follow links, so a dangling link still counts as an entry. A lookup that
// fails, for instance for lack of permission, counts as no entry.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The id rule's verdict, printed as "ERROR: invalid {what}: {why}".
bool valid_or_report(std::string_view id, std::string_view what) {
  auto valid = validate_endpoint_id(id);
  if (valid) return true;
  print_err(fmt::format("ERROR: invalid {}: {}\n", what, valid.error().message()));
  return false;
}

fs::path perch_of(std::string_view id) { return perch::resolve_perch_path(id, ParentHint::Infer()); }

std::string companion_of(std::string_view id) { return fmt::format("{}-psyche", id); }

// The companion runs when its info.json records a pid that names a live process.
bool companion_live(std::string_view id) {
  const std::string companion = companion_of(id);
  // The parent is named outright here, where perch_of leaves it to be inferred from the id.
  auto pid = info::read_pid(perch::resolve_perch_path(companion, ParentHint::Parent(id)));
  return pid && proc::pid_alive(*pid);
}

// The agents table is only touched when it exists: a purge or stop must not create it.
void drop_listener_row(std::string_view id) {
  const fs::path root = perch::ulkery_root();
  if (entry_exists(root / liveregistry::kDbFile)) (void)liveregistry::remove_agent(id, root);
}

// The context store only when this home root has one: opening it creates it.
bool has_context_store() { return entry_exists(contextstore::seed_repo_path(perch::tracked_dir())); }

// A directory that is already gone is no error to remove_all, so this succeeds for it.
IoResult<> remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(IoError{IoKind::Other, fmt::format("{} (os error {})", ec.message(), ec.value())});
  return {};
}

// The id goes straight into paths, so callers must have passed it through valid_or_report first.
void stop_unchecked(std::string_view id) {
  std::error_code ec;
  // fs::remove returns false without an error for a missing file, so removed is true only when a
  // marker was really deleted. It only picks the message; the steps below run either way.
  const bool removed = fs::remove(perch::resolve_ready_file(id, ParentHint::Infer()), ec) && !ec;
  drop_listener_row(id);
  (void)info::set_status(perch_of(id), "offline");
  // Comes after the row and the status have changed, so it runs against the stopped state.
  registryhost::advertise_now();
  print_err(removed ? fmt::format("STOPPED:{}\n", id)
                    : fmt::format("STOPPED:{} (no ready marker; address unregistered)\n", id));
}

// Only these four spellings count, after trimming: " y " is a yes, while "Yes" and an empty line
// are a no.
bool is_yes(std::string_view answer) {
  answer = utf8::trim(answer);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// Reads one byte at a time so that nothing after the line break is taken from standard input.
// Input that ends after "y" without a line break still gives "y"; input that ends at once, or a
// read error, gives no answer.
std::optional<std::string> read_stdin_line() {
  std::string line;
  char c;
  for (;;) {
    auto n = fd_read_some(STDIN_FILENO, &c, 1);
    if (!n) return std::nullopt;
    if (*n == 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

LifecycleDeps default_lifecycle_deps() {
  LifecycleDeps deps;
  // Without the variable, or with a value that is not UTF-8, own_endpoint stays empty and the
  // refusals that compare against it do not apply.
  if (auto own = perch::process_env("QIV_ENDPOINT_ID"); own && utf8::valid(*own)) deps.own_endpoint = *own;
  deps.read_answer = read_stdin_line;
  return deps;
}

// An id without a perch or marker is still a success: the line then says there was no ready
// marker.
int endpoint_stop(std::string_view id) {
  if (!valid_or_report(id, "id")) return 2;
  stop_unchecked(id);
  return 0;
}

int endpoint_purge(std::string_view id, bool yes, bool force, const LifecycleDeps& deps) {
  // Neither --yes nor --force lifts this refusal.
  if (deps.own_endpoint && *deps.own_endpoint == id) {
    print_err(fmt::format("ERROR: refusing to purge '{}' — it is THIS session's own running endpoint\n", id));
    return 2;
  }
  // "..", "." or "a/b" would turn the perch removal on the home root or beyond.
  if (!valid_or_report(id, "id")) return 2;
  // Built only after the id rule has passed, because this path is what gets removed at the end.
  const fs::path dir = perch_of(id);
  // Telling an unknown id it is online would send the caller to stop what does not exist.
  if (!force && !entry_exists(dir)) {
    print_err(fmt::format("NO_ENDPOINT:{} — no perch of this id on this node; nothing purged (--force clears any "
                          "records left under the id)\n",
                          id));
    return 1;
  }
  // With --force an id without a perch also takes this branch, as a missing perch counts as
  // online; the stop then clears the listener row left under it.
  if (info::perch_is_online(dir)) {
    if (!force) {
      print_err(fmt::format("ERROR: '{}' is online — purge is offline-only. Stop it first (`qiv endpoint stop {}`) "
                            "or pass --force to stop-then-purge.\n",
                            id, id));
      return 1;
    }
    print_err(fmt::format("--force: stopping '{}' before purge ...\n", id));
    stop_unchecked(id);
    // A steady clock keeps the wait right when the wall clock is changed. The wait ends early once
    // the endpoint and its companion are both quiet.
    const auto deadline = std::chrono::steady_clock::now() + deps.quiesce_window;
    // A perch that is not there counts as online (nothing says otherwise), yet has no
    // process to wait for: only records left under the id, which the stop cleared.
    auto quiet = [&] { return (!entry_exists(dir) || !info::perch_is_online(dir)) && !companion_live(id); };
    while (std::chrono::steady_clock::now() < deadline && !quiet()) std::this_thread::sleep_for(deps.quiesce_step);
    // Running out of time is only a warning; --force goes on to the removal.
    if (!quiet()) print_err(fmt::format("WARN: '{}' did not fully quiesce within the stop window — purging anyway\n", id));
  }
  // With --force the stop has already happened by now, so a "no" leaves the endpoint stopped with
  // its perch still in place.
  if (!yes) {
    print_err(fmt::format("PURGE '{}' and ALL its records (perch tree, context branches, registry + trust rows)? "
                          "This CANNOT be undone. [y/N]: ",
                          id));
    // No reader, a closed input and a read error all count as "no", so a run without a terminal
    // needs --yes.
    auto answer = deps.read_answer ? deps.read_answer() : std::nullopt;
    if (!answer || !is_yes(*answer)) {
      print_err("aborted — nothing purged\n");
      return 1;
    }
  }
  // A failed removal from the context store is reported and the purge goes on with the other
  // records.
  if (has_context_store()) {
    if (auto store = contextstore::open(); store)
      if (auto r = contextstore::remove_agent(*store, id); !r)
        print_err(fmt::format("WARN: context remove failed for '{}': {}\n", id, r.error().message));
  }
  std::error_code ec;
  fs::remove(perch::resolve_ready_file(id, ParentHint::Infer()), ec);
  drop_listener_row(id);
  // This store and the next are written back only when remove reports that it took something out.
  if (auto acl = access::AccessStore::load(); acl.remove(id)) (void)acl.save();
  if (auto vis = visibility::VisibilityStore::load(); vis.remove(id)) (void)vis.save();
  // The tree goes last. While it stands, a repeated purge without --force still gets past the
  // NO_ENDPOINT check.
  if (entry_exists(dir))
    if (auto r = remove_tree(dir); !r) {
      print_err(fmt::format("ERROR: failed to remove the perch tree for '{}': {}\n", id, r.error().message));
      return 1;
    }
  print_err(fmt::format("PURGED:{}\n", id));
  return 0;
}

int endpoint_fork(std::string_view src, std::string_view new_id, std::string_view subnet_name, bool delete_source,
                  const LifecycleDeps& deps) {
  if (!valid_or_report(new_id, "new id")) return 2;
  if (new_id == src) {
    print_err(fmt::format("SAME_ID:{} — a same-node fork needs a new id (one perch per name per node); the same-name "
                          "fork rides the M5 remote arm\n",
                          src));
    return 1;
  }
  if (!valid_or_report(src, "source id")) return 2;
  // The session's own endpoint may be forked; only deleting it as the source is refused.
  if (delete_source && deps.own_endpoint && *deps.own_endpoint == src) {
    print_err(fmt::format("ERROR: refusing to delete '{}' — it is THIS session's own running endpoint\n", src));
    return 2;
  }
  auto subnets = subnet::SubnetStore::load();
  if (!subnets.get(subnet_name)) {
    print_err(fmt::format("NO_SUBNET:{} — this node is not a member; the fork's home must be held\n", subnet_name));
    return 1;
  }
  const fs::path src_dir = perch_of(src);
  auto source = info::read_info(src_dir);
  if (!source) {
    print_err(fmt::format("NO_SOURCE:{} — not on this node (the cross-node fork arm is M5)\n", src));
    return 1;
  }
  // What makes an id taken is a readable info record, so a bare directory does not block the fork.
  // Rename is stricter, since it moves a whole directory to that path.
  const fs::path new_dir = perch_of(new_id);
  if (info::read_info(new_dir)) {
    print_err(fmt::format("TAKEN:{} — a perch already holds this id on this node\n", new_id));
    return 1;
  }
  // Looks for the id on other nodes in the snapshots stored here, without asking any node. A
  // subnet without a snapshot, or an id with an empty list of instances, passes.
  auto snaps = subnet_registry::load_snapshots(perch::identity_dir() / "registry");
  if (auto it = snaps.find(std::string(subnet_name)); it != snaps.end()) {
    auto inst = it->second.by_id.find(std::string(new_id));
    if (inst != it->second.by_id.end() && !inst->second.empty()) {
      std::string nodes;
      // Puts the separator before each node but the first: "n1", then "n1, n2".
      for (const auto& i : inst->second) nodes += (nodes.empty() ? "" : ", ") + i.node;
      print_err(fmt::format("COLLISION:{} already exists in subnet '{}' on node(s): {} — pick another id (or rename "
                            "the holder first)\n",
                            new_id, subnet_name, nodes));
      return 1;
    }
  }
  // Deleting the source is purge's business: an online source is stopped first, never
  // removed from under its listener.
  if (delete_source && (info::perch_is_online(src_dir) || companion_live(src))) {
    print_err(fmt::format("ERROR: '{}' is online — --delete-source is offline-only. Stop it first (`qiv endpoint "
                          "stop {}`), or fork without --delete-source.\n",
                          src, src));
    return 1;
  }
  // The changes start here; every refusal that depends on ids, subnet or online state lies above.
  auto store = contextstore::open();
  if (!store) {
    print_err(fmt::format("CONTEXT_FAIL: {}\n", store.error().message));
    return 1;
  }
  // The context is copied before the perch directory is made, so a failure here leaves no new
  // perch behind.
  if (auto r = contextstore::fork_agent(*store, src, new_id); !r) {
    print_err(fmt::format("FORK_FAIL:{} -> {}: {}\n", src, new_id, r.error().message));
    return 1;
  }
  if (auto r = file::create_dirs(new_dir); !r) {
    print_err(fmt::format("FORK_FAIL:{}: {}\n", new_id, r.error().message));
    return 1;
  }
  // The record is made anew, not copied: only the adapter and the resources come from the source,
  // and its session id is not carried over.
  auto rec = info::InfoJson::make(std::string(new_id), subnet::now_secs_text(), static_cast<uint32_t>(::getpid()), "",
                                  "ready_agent");
  rec.home_subnet = std::string(subnet_name);
  rec.adapter = source->adapter;
  rec.resources = source->resources;
  // The pid is this process, gone in a moment and free for reuse: without a status the
  // fork would read online whenever another process takes that pid.
  rec.status = "offline";
  if (auto r = info::write_info(new_dir, rec); !r) {
    print_err(fmt::format("FORK_FAIL:{}: {}\n", new_id, r.error().message));
    return 1;
  }
  // The fork's home subnet is entered in the visibility store as well as in the info record.
  auto vis = visibility::VisibilityStore::load();
  home::ensure_sync_subnet(vis, new_id, subnet_name);
  (void)vis.save();
  // The source is removed only after the fork's context, perch and record are written, so a
  // failure from here on leaves the fork whole.
  if (delete_source) {
    if (auto r = contextstore::remove_agent(*store, src); !r) {
      print_err(fmt::format("DELETE_SOURCE_FAIL:{}: {} (the fork is complete; re-run to delete)\n", src,
                            r.error().message));
      return 1;
    }
    std::error_code ec;
    fs::remove(perch::resolve_ready_file(src, ParentHint::Infer()), ec);
    drop_listener_row(src);
    if (auto r = remove_tree(src_dir); !r) {
      print_err(fmt::format("DELETE_SOURCE_FAIL:{}: {} (the fork is complete; re-run to delete)\n", src,
                            r.error().message));
      return 1;
    }
    print_err(fmt::format("SOURCE_DELETED:{}\n", src));
  }
  print_err(fmt::format("FORKED:{} -> {} (home={}, copied-then-independent)\n", src, new_id, subnet_name));
  return 0;
}

namespace {

// The mind under the new name: the fork's copy (live and project tiers), the role on top,
// then the old branch and slices removed.
IoResult<> rename_context(std::string_view old_id, std::string_view new_id) {
  // Without a store, or without a branch for the old id, there is nothing to move and the rename
  // goes on. The store is looked for first because opening it would create one.
  if (!has_context_store()) return {};
  auto store = contextstore::open();
  if (!store) return std::unexpected(store.error());
  auto exists = branchstore::branch_exists(store->branch_store, contextstore::agent_branch(old_id));
  // A failed lookup is returned as an error and not taken for a missing branch, which would let
  // the perch move without its context.
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  if (auto r = contextstore::fork_agent(*store, old_id, new_id); !r) return r;
  // The role is taken from the old id's live file and committed under the new id; if that file
  // cannot be read, this step is skipped.
  if (auto role = file::read_all(contextstore::live_role_path(store->root, old_id)); role) {
    auto target = contextstore::live_role_file(*store, new_id);
    if (!target) return std::unexpected(target.error());
    if (auto w = store->write_file(*target, *role); !w) return w;
    if (auto c = contextstore::commit_agent(*store, new_id, fmt::format("rename: role of {}", old_id)); !c)
      return std::unexpected(c.error());
  }
  // Reached only when the copy and the role commit have succeeded; an earlier error returns before
  // the old context is removed.
  return contextstore::remove_agent(*store, old_id);
}

// "{old}-psyche" and "{old}-w{n}" become the same names under the new id.
std::optional<std::string> renamed_nested(std::string_view name, std::string_view old_id, std::string_view new_id) {
  // Going from "fox" to "owl", "fox-psyche" becomes "owl-psyche" and "fox-w12" becomes "owl-w12".
  // "fox-w" has no digits and "fox-wide" has letters after the "w", so both give no new name and
  // keep the old one.
  if (!name.starts_with(old_id)) return std::nullopt;
  std::string_view suffix = name.substr(old_id.size());
  const bool companion = suffix == "-psyche";
  const bool worker = suffix.size() > 2 && suffix.starts_with("-w") && perch::is_worker_name(name) &&
                      suffix.find_first_not_of("0123456789", 2) == std::string_view::npos;
  if (!companion && !worker) return std::nullopt;
  return fmt::format("{}{}", new_id, suffix);
}

}  // namespace

int endpoint_rename(std::string_view old_id, std::string_view new_id, const LifecycleDeps& deps) {
  // Stops at the first invalid id, so one error line is printed even when both are bad.
  if (!valid_or_report(old_id, "old id") || !valid_or_report(new_id, "new id")) return 2;
  if (deps.own_endpoint && *deps.own_endpoint == old_id) {
    print_err(fmt::format("ERROR: refusing to rename '{}' — it is THIS session's own running endpoint\n", old_id));
    return 2;
  }
  if (old_id == new_id) {
    print_err(fmt::format("SAME_ID:{} — the new id is the current one\n", old_id));
    return 1;
  }
  for (std::string_view id : {old_id, new_id})
    if (perch::nest_kind(id) != perch::NestKind::TopLevel) {
      print_err(fmt::format("NESTED:{} — companion and worker perches are renamed with their parent\n", id));
      return 1;
    }
  const fs::path old_dir = perch_of(old_id);
  if (!info::read_info(old_dir)) {
    print_err(fmt::format("NO_SOURCE:{} — no perch of this id on this node\n", old_id));
    return 1;
  }
  const fs::path new_dir = perch_of(new_id);
  // Anything at the target path blocks the rename, with or without an info record: on POSIX a
  // rename would silently replace an empty directory.
  if (entry_exists(new_dir)) {
    print_err(fmt::format("TAKEN:{} — a perch already holds this id on this node\n", new_id));
    return 1;
  }
  // The companion lives inside the tree about to be moved, so it has to be down as well.
  if (info::perch_is_online(old_dir) || companion_live(old_id)) {
    print_err(fmt::format("ERROR: '{}' is online — rename is offline-only. Stop it first (`qiv endpoint stop {}`).\n",
                          old_id, old_id));
    return 1;
  }
  // Prints the failed step and gives the status to return. Steps completed before it stay done.
  auto fail = [&](std::string_view step, std::string_view why) {
    print_err(fmt::format("RENAME_FAIL:{} -> {}: {}: {}\n", old_id, new_id, step, why));
    return 1;
  };
  // The context goes before the perch: if it fails, the perch still stands under the old id and a
  // repeated rename finds its source.
  if (auto r = rename_context(old_id, new_id); !r) return fail("context", r.error().message);
  std::error_code ec;
  fs::rename(old_dir, new_dir, ec);
  if (ec) return fail("perch", ec.message());

  // The perch tree moved whole; what inside it names the old id follows.
  (void)info::update_info(new_dir, [&](info::InfoJson& r) { r.id = std::string(new_id); });
  // The nested perches moved along with the tree but still carry names built from the old id, so
  // each directory is renamed and then its record. A failed directory rename ends the command; a
  // failed record update does not.
  const fs::path nested = new_dir / "nested";
  if (fs::is_directory(nested, ec))
    for (const auto& name : perch::list_perches(nested))
      if (auto renamed = renamed_nested(name, old_id, new_id)) {
        fs::rename(nested / name, nested / *renamed, ec);
        if (ec) return fail("nested perch", ec.message());
        (void)info::update_info(nested / *renamed, [&](info::InfoJson& r) { r.id = *renamed; });
      }
  const fs::path shells = new_dir / "shells";
  // The overload with an error code makes a missing directory simply false, so an endpoint without
  // shells skips the loop.
  if (fs::is_directory(shells, ec))
    for (const auto& entry : fs::directory_iterator(shells, ec))
      if (auto si = shellinfo::read_shell_info(entry.path()); si && si->owner == old_id) {
        // Shells recorded under another owner keep it.
        si->owner = std::string(new_id);
        (void)shellinfo::write_shell_info(entry.path(), *si);
      }

  // The old row is dropped and none is written for the new id, as the endpoint is offline at this
  // point.
  drop_listener_row(old_id);
  // A store that loads with damage is left as it is: saving would replace the file with only what
  // could be read. The visibility store below gets the same treatment.
  if (auto acl = access::AccessStore::load(); !acl.damage) {
    bool changed = false;
    for (auto& e : acl.entries)
      if (e.endpoint == old_id) e.endpoint = std::string(new_id), changed = true;
    if (changed) (void)acl.save();
  }
  if (auto vis = visibility::VisibilityStore::load(); !vis.damage) {
    bool changed = false;
    auto move_key = [&](auto& map) {
      // Extracting the node changes the key without copying the value. If the new id already has
      // an entry, insert keeps that one and the moved value is lost.
      auto node = map.extract(std::string(old_id));
      if (node.empty()) return;
      node.key() = std::string(new_id);
      map.insert(std::move(node));
      changed = true;
    };
    // One generic lambda serves all three maps, whose value types may differ, and a move in any of
    // them leads to a single save.
    move_key(vis.default_hide);
    move_key(vis.overrides);
    move_key(vis.sync_subnets);
    if (changed) (void)vis.save();
  }
  {
    auto grants = grants::GrantStore::load();
    bool changed = false;
    // An agent may hold several grants, so every row is checked and the file is saved once.
    for (auto& row : grants.rows)
      if (row.agent == old_id) row.agent = std::string(new_id), changed = true;
    if (changed) (void)grants.save();
  }
  // Runs last, after the perch and the stores have been moved to the new id.
  registryhost::advertise_now();
  print_err(fmt::format("RENAMED:{} -> {}\n", old_id, new_id));
  return 0;
}

}  // namespace qiv::cli
