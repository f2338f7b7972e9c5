/*
 * Carries out spawn, list, teardown and rename, and passes the remaining verbs on to
 * shell_channel_handler. Each verb settles the owner first, because instances are stored and
 * looked up per owner. Spawn keeps its cap and approval refusals ahead of the record it creates,
 * and takes that record back when the launch fails. Teardown goes the other way: it closes the
 * instance, removes the record unless the close already did, and revokes the grant that spawn may
 * have written.
 */
#include "qiv/shell/shell_handlers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "daemon/shell/consent.h"
#include "daemon/shell/shell_close.h"
#include "daemon/shell/shell_context.h"
#include "daemon/shell/shell_host.h"
#include "daemon/shell/shell_proc.h"
#include "platform/io.h"
#include "qiv/shell/approval.h"
#include "qiv/shell/shell_channels.h"
#include "store/grants.h"
#include "proto/identity.h"
#include "runtime/calling.h"
#include "runtime/registry.h"
#include "runtime/registry_option.h"
#include "store/perch.h"
#include "store/shellinfo.h"

namespace qiv::cli {
namespace {

// A failed write (a closed pipe) cannot be reported anywhere better.
void err(std::string_view s) { (void)fd_write_all(STDERR_FILENO, s.data(), s.size()); }
void out(std::string_view s) { (void)fd_write_all(STDOUT_FILENO, s.data(), s.size()); }

// Shared by spawn's first count and the count made at creation, so both refusals read alike.
int cap_reached(std::string_view option, uint32_t count, uint32_t cap, std::string_view owner) {
  err(fmt::format("SHELL_CAP_REACHED:{}: {}/{} instance(s) exist for {} (over_cap=reject; teardown one to free a "
                  "slot)\n",
                  option, count, cap, owner));
  return 1;
}

// The parameters come as owner, option, node, but the braces place the node before the option. All
// are text, so a swap would still compile.
ConsentRequest spawn_grant_request(std::string_view owner, std::string_view option, std::string_view node) {
  return ConsentRequest{std::string(grant::kSpawnShell), std::string(owner), std::string(node), std::string(option)};
}

int spawn(const shell_cmd::Spawn& s) {
  auto owner = owner_or_self(s.owner);
  if (!owner) {
    err("NO_SELF: shell spawn needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  if (s.alias) {
    if (auto ok = validate_endpoint_id(*s.alias); !ok) {
      err(fmt::format("INVALID_ALIAS:{}: {}\n", *s.alias, ok.error().message()));
      return 2;
    }
  }
  const std::string& option = s.adapter;
  const auto ulkery = perch::ulkery_root();
  auto loaded = registry::load_option(perch::adapters_dir(), option);
  if (!loaded) {
    err(fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter / valid profile "
                    "on this node ({}; qiv adapter list)\n",
                    option, loaded.error().display()));
    return 1;
  }
  const manifest::Manifest& m = loaded->manifest;
  // An option can load and still be of another kind or lack a [shell] table; refusing both here is
  // what makes `*m.shell` below valid.
  if (m.adapter.kind != manifest::AdapterKind::Shell || !m.shell) {
    err(fmt::format(
        "SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter on this node (qiv adapter "
        "list)\n",
        option));
    return 1;
  }
  const manifest::Shell& shell = *m.shell;

  // Over the cap with over_cap="approve", and past the approval floor, the spawn asks;
  // a refusal returns the approval's status.
  std::optional<uint32_t> cap;
  // With a maximum of 3, two existing instances pass and `cap` stays 3 for the creation below;
  // three give 3 >= 3, so the spawn is refused or must be approved. Without a maximum `cap` stays
  // empty.
  if (shell.max_instances_per_owner) {
    cap = *shell.max_instances_per_owner;
    uint32_t count = shellinfo::count_of_parent(ulkery, *owner, option);
    if (count >= *cap) {
      if (shell.over_cap == manifest::OverCap::Reject) return cap_reached(option, count, *cap, *owner);
      auto node = approval_node_id(option);
      if (!node) return 1;
      if (int rc = approve_shell_spawn(ulkery, spawn_grant_request(*owner, option, *node), false,
                                       fmt::format("at cap {}/{} (over_cap=approve)", count, *cap));
          rc != 0)
        return rc;
      // Left set, the cap would make create_instance refuse the spawn just approved, as the count
      // has not gone down.
      cap.reset();  // approved past the cap
    }
  }
  // An approval at the cap does not replace this floor; such a spawn still passes through the
  // switch.
  switch (shell.require_approval) {
    case manifest::ShellApproval::None:
      break;
    case manifest::ShellApproval::Remembered: {
      auto node = approval_node_id(option);
      if (!node) return 1;
      auto req = spawn_grant_request(*owner, option, *node);
      // Allowed goes on without asking, and a reserved capability is refused without asking; only
      // NeedsConsent reaches the approval.
      switch (grant::check_or_prompt({req.capability, req.agent, req.node, req.qualifier})) {
        case grant::Verdict::Allowed: break;
        case grant::Verdict::Reserved:
          err(fmt::format("SHELL_SPAWN_REFUSED:{}: reserved capability\n", option));
          return 1;
        case grant::Verdict::NeedsConsent:
          if (int rc = approve_shell_spawn(ulkery, req, true, "require_approval=remembered, ungranted"); rc != 0)
            return rc;
      }
      break;
    }
    // The grant check is not consulted here, so an existing grant does not skip the approval call.
    case manifest::ShellApproval::Always: {
      auto node = approval_node_id(option);
      if (!node) return 1;
      if (int rc = approve_shell_spawn(ulkery, spawn_grant_request(*owner, option, *node), false,
                                       "require_approval=always");
          rc != 0)
        return rc;
      break;
    }
  }

  // The cap is counted again under the owner's lock, with the mint, so concurrent
  // spawns never pass it together.
  auto instance = shellinfo::create_instance(ulkery, *owner, option, s.alias, cap);
  if (!instance) {
    // Reading `*cap` relies on CapReached coming back only when a cap was passed in. The count in
    // the message is taken anew after the refusal.
    if (instance.error().kind == shellinfo::ShellInfoError::Kind::CapReached)
      return cap_reached(option, shellinfo::count_of_parent(ulkery, *owner, option), *cap, *owner);
    err(fmt::format("SHELL_SPAWN_FAIL: {}\n", instance.error().message()));
    return 1;
  }
  auto pid = shellhost::spawn_instance(ulkery, *owner, *instance, option, shell);
  // The record exists before the launch, so it must be removed here or the slot and alias would
  // stay taken. The removal's own result is dropped; the launch error is the one reported.
  if (!pid) {
    (void)shellinfo::remove_instance(ulkery, *owner, *instance);
    err(fmt::format("SHELL_SPAWN_FAIL:{}: launch: {} (rolled back)\n", *instance, pid.error()));
    return 1;
  }
  // The shell has already been launched, so trouble with the grant is only a warning and the exit
  // status stays 0.
  if (shell.can_shutdown) {
    if (auto node = local_node_id(); !node) {
      err(fmt::format("CAN_SHUTDOWN_GRANT_WARN:{}: no node identity — grant not authored; api owner-shutdown will "
                      "refuse\n",
                      *instance));
    } else {
      auto store = grants::GrantStore::load();
      // The grant is tied to the new instance's id, the same id teardown revokes it by. The store
      // is written only when this call returns true.
      if (grant::grant_owner_shutdown(store, *instance, *node))
        if (auto saved = store.save(); !saved)
          err(fmt::format("CAN_SHUTDOWN_GRANT_WARN:{}: {}\n", *instance, saved.error().message));
    }
  }
  err(fmt::format("SHELL_SPAWNED:{} owner={} pid={} status=offline (online at bind)\n", *instance, *owner, *pid));
  return 0;
}

int list(const shell_cmd::List& l) {
  auto owner = owner_or_self(l.owner);
  if (!owner) {
    err("NO_SELF: shell list needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  auto ctx = shellctx::list_instances(perch::ulkery_root(), *owner, registry::list_records(perch::adapters_dir()));
  std::string text;
  // The listing is gathered in `text` and written in one go; an owner without instances still gets
  // a line.
  if (ctx.instances.empty()) text += fmt::format("no shell instances for {}\n", *owner);
  for (const auto& line : shellctx::instance_lines(ctx)) text += line + "\n";
  auto adapters = shellctx::instantiable_lines(ctx);
  if (!adapters.empty()) {
    text += "instantiable shell adapters (qiv shell spawn <adapter>):\n";
    for (const auto& line : adapters) text += "  " + line + "\n";
  }
  out(text);
  return 0;
}

// The instance's [shell] table while its adapter option still loads as a shell adapter.
std::optional<manifest::Shell> shell_table(std::string_view option) {
  // An empty result does not stop a teardown: it is handed on to close_instance, so an instance
  // whose adapter no longer loads still goes through.
  auto loaded = registry::load_option(perch::adapters_dir(), option);
  if (!loaded || loaded->manifest.adapter.kind != manifest::AdapterKind::Shell) return std::nullopt;
  return loaded->manifest.shell;
}

int teardown(const shell_cmd::Teardown& t) {
  auto owner = owner_or_self(t.owner);
  if (!owner) {
    err("NO_SELF: shell teardown needs an owner (--owner <id>)\n");
    return 1;
  }
  const auto ulkery = perch::ulkery_root();
  // An unresolved reference does not return here; remove_instance below is given it too, and its
  // failure is the one reported.
  if (auto found = shellinfo::resolve_shell_ref(ulkery, *owner, t.shell_ref)) {
    const std::string& name = found->first;
    auto closed = shellhost::close_instance(ulkery, *owner, name, shell_table(found->second.adapter_name));
    // Three outcomes: an error warns and kills the process, true falls through to the removal, and
    // false means the instance is already gone, leaving only the grant to revoke. The kill comes
    // before the removal because it works from the instance's directory.
    if (!closed) {
      err(fmt::format("SHELL_CLOSE_WARN:{}: {} (force teardown proceeds)\n", name, closed.error()));
      shellhost::kill_recorded_pid(perch::shell_instance_dir(ulkery, *owner, name));
    } else if (!*closed) {
      grant::revoke_owner_shutdown(name);
      err(fmt::format("SHELL_TORNDOWN:{} (ephemeral close — slot + alias freed)\n", name));
      return 0;
    }
  }
  auto removed = shellinfo::remove_instance(ulkery, *owner, t.shell_ref);
  if (!removed) {
    err(fmt::format("SHELL_TEARDOWN_FAIL: {}\n", removed.error().message()));
    return 1;
  }
  // Uses the id the removal returns, since `t.shell_ref` may be an alias. A freed slot can be
  // minted again, so a grant left behind would pass to a later instance of the same id.
  grant::revoke_owner_shutdown(*removed);
  err(fmt::format("SHELL_TORNDOWN:{} (slot + alias freed)\n", *removed));
  return 0;
}

int rename(const shell_cmd::Rename& r) {
  auto owner = owner_or_self(r.owner);
  if (!owner) {
    err("NO_SELF: shell rename needs an owner (--owner <id>)\n");
    return 1;
  }
  // Tested before the store is touched, so a malformed alias changes nothing.
  if (auto ok = validate_endpoint_id(r.alias); !ok) {
    err(fmt::format("INVALID_ALIAS:{}: {}\n", r.alias, ok.error().message()));
    return 2;
  }
  auto named = shellinfo::set_alias(perch::ulkery_root(), *owner, r.shell_ref, r.alias);
  if (!named) {
    err(fmt::format("SHELL_RENAME_FAIL: {}\n", named.error().message()));
    return 1;
  }
  err(fmt::format("SHELL_RENAMED:{} alias={}\n", *named, r.alias));
  return 0;
}

}  // namespace

// `cmd`, `drive`, `tunnel`, `send` and `relink` match none of the four tests and get their status
// from shell_channel_handler.
std::optional<int> shell_handler(const ShellCmd& cmd) {
  if (const auto* s = std::get_if<shell_cmd::Spawn>(&cmd)) return spawn(*s);
  if (const auto* l = std::get_if<shell_cmd::List>(&cmd)) return list(*l);
  if (const auto* t = std::get_if<shell_cmd::Teardown>(&cmd)) return teardown(*t);
  if (const auto* r = std::get_if<shell_cmd::Rename>(&cmd)) return rename(*r);
  return shell_channel_handler(cmd);
}

}  // namespace qiv::cli
