/*
 * Carries out the commands that change this node's part in a subnet: leaving it, pausing or
 * resuming service in it, and removing one node's rows. Each command loads the stores it needs
 * from disk, edits them in memory, saves them and returns a Printed with an exit code and one line
 * of text. Several files are changed one after another without a common transaction, so the order
 * of the saves decides what an early return leaves behind. Both attach and detach run through
 * serve_change, which differs only by its last flag.
 */
#include "qiv/subnet_membership.h"

#include <filesystem>

#include <fmt/format.h>

#include "net/subreg_records.h"
#include "net/subreg_resolve.h"
#include "store/atomic.h"
#include "store/attachment.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::subnetcmd {

namespace {

namespace fs = std::filesystem;

// Adds the newline itself, so callers pass a bare line. The codes used here are 0 for done, 1 for
// a store that could not be read or written and 2 for a subnet this node does not hold.
Printed line(int code, std::string text) { return {code, "", std::move(text) + "\n"}; }

Printed not_held(const std::string& name) { return line(2, fmt::format("NO_SUCH_SUBNET:{}", name)); }

// Changes the live serving state, and the startup default too when asked.
Printed serve_change(const std::string& name, bool save, bool detach) {
  if (!subnet::SubnetStore::load().get(name)) return not_held(name);
  auto live = attachment::AttachmentStore::load();
  // Stops before anything is written: saving over a damaged live file would replace whatever it
  // still holds.
  if (live.damage) return line(1, fmt::format("ATTACHMENT_STORE_DAMAGED:{}: {} — fix or remove {}", name, *live.damage,
                                              attachment::path().string()));
  // Records whether the live state really changed; if not, the file is left unwritten and the
  // answer says so. Detaching "lab" twice gives "SUBNET_DETACHED:lab: ... (it already was)" with
  // code 0.
  bool changed = detach ? live.detach(name) : live.attach(name);
  if (changed)
    if (auto r = live.save(); !r) return line(1, fmt::format("ATTACHMENT_SAVE_FAIL:{}: {}", name, r.error().message));
  if (save) {
    // The startup default is a second file, handled after the live one. If its save fails, the
    // code is 1 although the live change is already on disk.
    auto saved = attachment::AttachmentStore::load_at(attachment::saved_path());
    if (saved.damage) saved = {};  // the default is rewritten whole
    if (detach ? saved.detach(name) : saved.attach(name))
      if (auto r = saved.save_at(attachment::saved_path()); !r)
        return line(1, fmt::format("ATTACHMENT_SAVE_FAIL:{}: {}", name, r.error().message));
  }
  const char* word = detach ? "SUBNET_DETACHED" : "SUBNET_ATTACHED";
  std::string what = detach ? "this node no longer advertises into, pairs for or connects to it"
                            : "this node serves it again";
  return line(0, fmt::format("{}:{}: {}{}{}", word, name, what, changed ? "" : " (it already was)",
                             save ? "; saved as the startup default" : "; until the daemon restarts (--save keeps it)"));
}

}  // namespace

Printed leave(const cli::subnet_cmd::Leave& l) {
  auto store = subnet::SubnetStore::load();
  if (!store.get(l.name)) return not_held(l.name);
  // Trust rows first: a seed without its roster is a member that trusts nobody, while a
  // roster without its seed admits no one.
  auto roster = roster::RosterStore::load();
  // Counts members and tombstones together, so the trust rows in the final message can exceed the
  // number of live members. With 0 the roster is not rewritten.
  size_t rows = 0;
  rows += std::erase_if(roster.members, [&](const roster::RosterEntry& e) { return e.subnet == l.name; });
  rows += std::erase_if(roster.tombstones, [&](const roster::Tombstone& t) { return t.subnet == l.name; });
  if (rows)
    if (auto r = roster.save(); !r) return line(1, fmt::format("LEAVE_FAIL:{}: {}", l.name, r.error().message()));
  // The record goes only after the roster is saved. If this save fails, the name is still held and
  // leave can be run again; it then finds 0 trust rows and goes straight on to the store.
  std::erase_if(store.subnets, [&](const subnet::SubnetRecord& s) { return s.name == l.name; });
  if (auto r = store.save(); !r) return line(1, fmt::format("LEAVE_FAIL:{}: {}", l.name, r.error().message()));
  for (const auto& p : {attachment::path(), attachment::saved_path()}) {
    auto att = attachment::AttachmentStore::load_at(p);
    // Attaching clears a detached state kept under this name, in the live file and in the startup
    // default, so it does not apply to a later subnet of the same name. Damaged files are left
    // alone, and a failed save does not change the result.
    if (!att.damage && att.attach(l.name)) (void)att.save_at(p);
  }
  std::error_code ec;
  // With the error code argument a failure does not throw, and a snapshot that does not exist is
  // no error.
  fs::remove(subnet_registry::registry_dir() / (l.name + ".json"), ec);
  return line(0, fmt::format("SUBNET_LEFT:{}: seed, {} trust row{}, serve-state and registry snapshot removed from "
                             "this node; the other members still hold the seed (rotate it there to keep this machine "
                             "out)",
                             l.name, rows, rows == 1 ? "" : "s"));
}

Printed detach(const cli::subnet_cmd::Detach& d) { return serve_change(d.name, d.save, true); }
Printed attach(const cli::subnet_cmd::Attach& a) { return serve_change(a.name, a.save, false); }

// Removes one node from the roster members of every subnet and from each registry snapshot,
// matching the full hex id. Tombstones stay. A node found nowhere is still a success, reported
// with two zeros.
Printed prune_node(const std::string& node) {
  auto roster = roster::RosterStore::load();
  size_t rows = std::erase_if(roster.members, [&](const roster::RosterEntry& e) { return e.pubkey_hex == node; });
  if (rows)
    if (auto r = roster.save(); !r) return line(1, fmt::format("PRUNE_FAIL:{}: {}", node, r.error().message()));
  size_t registry_rows = 0;
  const auto dir = subnet_registry::registry_dir();
  for (auto& [name, reg] : subnet_registry::load_snapshots(dir)) {
    const std::string ids[] = {node};
    size_t n = reg.remove_nodes(ids);
    if (n == 0) continue;
    auto text = subnet_registry::encode(reg);
    // A failure ends the loop with the roster and the earlier snapshots already rewritten. Running
    // the command again is enough to go on, since snapshots already cleared give n = 0 and are
    // skipped.
    if (!text || !atomic::write_atomic(dir / (name + ".json"), *text))
      return line(1, fmt::format("PRUNE_FAIL:{}: registry snapshot {} not rewritten", node, name));
    registry_rows += n;
  }
  return line(0, fmt::format("PRUNED:{}: {} trust row{} and {} registry row{} removed", node, rows, rows == 1 ? "" : "s",
                             registry_rows, registry_rows == 1 ? "" : "s"));
}

}  // namespace qiv::subnetcmd
