/*
 * Runs spawn, list, teardown and rename for one owner, and answers the channel verbs with no
 * status. Spawn goes from owner to alias, adapter, cap and approval setting, and only then records
 * and launches an instance, so a refusal leaves nothing to undo. A spawn that would need approval
 * is refused, not asked about. Teardown tries an orderly close first and removes the record
 * afterwards, unless the close has already done so.
 */
#include "qiv/shell_handlers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "daemon/shell_close.h"
#include "daemon/shell_context.h"
#include "daemon/shell_host.h"
#include "daemon/shell_proc.h"
#include "platform/io.h"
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

// A given owner is returned as it stands, with no check of its form or existence. The result is
// empty only when none was given and the session has no endpoint, which the verbs answer with
// "NO_SELF:".
std::optional<std::string> owner_or_self(const std::optional<std::string>& owner) {
  if (owner) return owner;
  return runtime::own_perch_id();
}

// The per-spawn approval this build cannot ask for: refused, nothing minted.
int approval_required(std::string_view option, std::string_view reason) {
  err(fmt::format("SHELL_APPROVAL_REQUIRED:{}: {} — per-spawn approval is interactive by definition (never "
                  "persisted); re-run from a terminal\n",
                  option, reason));
  // Returned straight out of spawn, so the refusal is also its exit status.
  return 1;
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
  auto loaded = registry::load_option(perch::adapters_dir(), option);
  if (!loaded) {
    err(fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter / valid profile "
                    "on this node ({}; qiv adapter list)\n",
                    option, loaded.error().display()));
    return 1;
  }
  const manifest::Manifest& m = loaded->manifest;
  // Both tests are needed: the kind alone does not prove that the optional [shell] table is there,
  // and `*m.shell` below depends on it.
  if (m.adapter.kind != manifest::AdapterKind::Shell || !m.shell) {
    err(fmt::format(
        "SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter on this node (qiv adapter "
        "list)\n",
        option));
    return 1;
  }
  // Refers into `loaded`, which has to stay alive until the launch and the can_shutdown test below
  // are done.
  const manifest::Shell& shell = *m.shell;
  const auto ulkery = perch::ulkery_root();

  if (shell.max_instances_per_owner) {
    uint32_t cap = *shell.max_instances_per_owner;
    // Instances are counted by adapter, with the profile cut off on both sides. For a spawn of
    // `term:dark` with a maximum of 2, existing instances made from `term` and `term:light` both
    // count, so 2 >= 2 stops it; an instance of another adapter does not count.
    std::string parent = registry::split_option(option).adapter;
    uint32_t count = 0;
    for (const auto& [name, info] : shellinfo::list_shells(ulkery, *owner))
      if (registry::split_option(info.adapter_name).adapter == parent) ++count;
    if (count >= cap) {
      // Both settings of over_cap end the spawn at this point; they differ in the line printed.
      if (shell.over_cap == manifest::OverCap::Reject) {
        err(fmt::format("SHELL_CAP_REACHED:{}: {}/{} instance(s) exist for {} (over_cap=reject; teardown one to "
                        "free a slot)\n",
                        option, count, cap, *owner));
        return 1;
      }
      return approval_required(option, fmt::format("at cap {}/{} (over_cap=approve)", count, cap));
    }
  }
  // Only None goes on to the creation; the other two return from inside the switch.
  switch (shell.require_approval) {
    case manifest::ShellApproval::None:
      break;
    case manifest::ShellApproval::Remembered:
      return approval_required(option, "require_approval=remembered, ungranted");
    case manifest::ShellApproval::Always:
      return approval_required(option, "require_approval=always");
  }

  // From here on there is a record on disk, so a later failure has to take it back.
  auto instance = shellinfo::create_instance(ulkery, *owner, option, s.alias);
  if (!instance) {
    err(fmt::format("SHELL_SPAWN_FAIL: {}\n", instance.error().message()));
    return 1;
  }
  auto pid = shellhost::spawn_instance(ulkery, *owner, *instance, option, shell);
  // Without the rollback a shell that never started would keep its slot and alias. The removal's
  // result is ignored, so the launch error is what the caller sees.
  if (!pid) {
    (void)shellinfo::remove_instance(ulkery, *owner, *instance);
    err(fmt::format("SHELL_SPAWN_FAIL:{}: launch: {} (rolled back)\n", *instance, pid.error()));
    return 1;
  }
  // A warning only: the instance is launched and the status stays 0.
  if (shell.can_shutdown)
    err(fmt::format("CAN_SHUTDOWN_GRANT_WARN:{}: this build of qiv authors no grants yet — grant not authored; api "
                    "owner-shutdown will refuse\n",
                    *instance));
  err(fmt::format("SHELL_SPAWNED:{} owner={} pid={} status=offline (online at bind)\n", *instance, *owner, *pid));
  return 0;
}

int list(const shell_cmd::List& l) {
  auto owner = owner_or_self(l.owner);
  if (!owner) {
    err("NO_SELF: shell list needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // Takes the owner's instances and the registered adapters together, so one context feeds both
  // parts of the listing.
  auto ctx = shellctx::list_instances(perch::ulkery_root(), *owner, registry::list_records(perch::adapters_dir()));
  std::string text;
  if (ctx.instances.empty()) text += fmt::format("no shell instances for {}\n", *owner);
  for (const auto& line : shellctx::instance_lines(ctx)) text += line + "\n";
  auto adapters = shellctx::instantiable_lines(ctx);
  // The heading is printed only when at least one adapter follows it.
  if (!adapters.empty()) {
    text += "instantiable shell adapters (qiv shell spawn <adapter>):\n";
    for (const auto& line : adapters) text += "  " + line + "\n";
  }
  out(text);
  return 0;
}

// The instance's [shell] table while its adapter option still loads as a shell adapter.
std::optional<manifest::Shell> shell_table(std::string_view option) {
  // An adapter that no longer loads gives an empty table, not an error, so teardown can go on
  // without it.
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
  // A reference that does not resolve skips the close and falls to remove_instance, whose error is
  // then reported.
  if (auto found = shellinfo::resolve_shell_ref(ulkery, *owner, t.shell_ref)) {
    const std::string& name = found->first;
    auto closed = shellhost::close_instance(ulkery, *owner, name, shell_table(found->second.adapter_name));
    // On an error the recorded process is killed while its instance directory still exists, since
    // the removal below would take the directory away. A value of false means the close has freed
    // the instance itself, so returning here avoids a second removal; true goes on to it.
    if (!closed) {
      err(fmt::format("SHELL_CLOSE_WARN:{}: {} (force teardown proceeds)\n", name, closed.error()));
      shellhost::kill_recorded_pid(perch::shell_instance_dir(ulkery, *owner, name));
    } else if (!*closed) {
      err(fmt::format("SHELL_TORNDOWN:{} (ephemeral close — slot + alias freed)\n", name));
      return 0;
    }
  }
  // Takes the reference as typed, alias or id; the result line prints the name handed back.
  auto removed = shellinfo::remove_instance(ulkery, *owner, t.shell_ref);
  if (!removed) {
    err(fmt::format("SHELL_TEARDOWN_FAIL: {}\n", removed.error().message()));
    return 1;
  }
  err(fmt::format("SHELL_TORNDOWN:{} (slot + alias freed)\n", *removed));
  return 0;
}

int rename(const shell_cmd::Rename& r) {
  auto owner = owner_or_self(r.owner);
  if (!owner) {
    err("NO_SELF: shell rename needs an owner (--owner <id>)\n");
    return 1;
  }
  // Status 2 marks a malformed alias, refused before any lookup; a failure in set_alias gives 1.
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

// An empty result tells the caller that the verb was not handled here, which is different from a
// failure status; `cmd`, `drive`, `tunnel`, `send` and `relink` end that way.
std::optional<int> shell_handler(const ShellCmd& cmd) {
  if (const auto* s = std::get_if<shell_cmd::Spawn>(&cmd)) return spawn(*s);
  if (const auto* l = std::get_if<shell_cmd::List>(&cmd)) return list(*l);
  if (const auto* t = std::get_if<shell_cmd::Teardown>(&cmd)) return teardown(*t);
  if (const auto* r = std::get_if<shell_cmd::Rename>(&cmd)) return rename(*r);
  return std::nullopt;
}

}  // namespace qiv::cli
