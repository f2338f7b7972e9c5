#include "qiv/subnet/subnet_membership.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "net/roster_admission.h"
#include "net/subreg_records.h"
#include "net/subreg_resolve.h"
#include "store/atomic.h"
#include "store/attachment.h"
#include "store/nodeid.h"
#include "store/perch.h"
#include "qiv/subnet/subnet_code.h"
#include "store/rotation.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/timefmt.h"

namespace qiv::subnetcmd {

namespace {

namespace fs = std::filesystem;

Printed line(int code, std::string text) { return {code, "", std::move(text) + "\n"}; }

Printed not_held(const std::string& name) { return line(2, fmt::format("NO_SUCH_SUBNET:{}", name)); }

// Changes the live serving state, and the startup default too when asked.
Printed serve_change(const std::string& name, bool save, bool detach) {
  if (!subnet::SubnetStore::load().get(name)) return not_held(name);
  auto live = attachment::AttachmentStore::load();
  if (live.damage) return line(1, fmt::format("ATTACHMENT_STORE_DAMAGED:{}: {} — fix or remove {}", name, *live.damage,
                                              attachment::path().string()));
  bool changed = detach ? live.detach(name) : live.attach(name);
  if (changed)
    if (auto r = live.save(); !r) return line(1, fmt::format("ATTACHMENT_SAVE_FAIL:{}: {}", name, r.error().message));
  if (save) {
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
  // Trust rows first: a seed without its roster is a member that trusts nobody, while a
  // roster without its seed admits no one. The store's lock is held to its save: the
  // daemon rotates and adopts seeds in it meanwhile.
  const auto file_lock = roster::change_lock();
  if (!file_lock) return line(1, fmt::format("LEAVE_FAIL:{}: {}", l.name, file_lock.error()));
  const auto subnet_lock = subnet::change_lock(perch::subnet_path());
  if (!subnet_lock) return line(1, fmt::format("LEAVE_FAIL:{}: {}", l.name, subnet_lock.error()));
  auto store = subnet::SubnetStore::load();
  if (!store.get(l.name)) return not_held(l.name);
  auto roster = roster::RosterStore::load();
  size_t rows = 0;
  rows += std::erase_if(roster.members, [&](const roster::RosterEntry& e) { return e.subnet == l.name; });
  rows += std::erase_if(roster.tombstones, [&](const roster::Tombstone& t) { return t.subnet == l.name; });
  rows += std::erase_if(roster.admissions, [&](const roster::Admission& a) { return a.subnet == l.name; });
  rows += std::erase_if(roster.revocations, [&](const roster::Revocation& r) { return r.subnet == l.name; });
  rows += std::erase_if(roster.rejoins, [&](const roster::Rejoin& r) { return r.subnet == l.name; });
  if (rows)
    if (auto r = roster.save(); !r) return line(1, fmt::format("LEAVE_FAIL:{}: {}", l.name, r.error().message()));
  std::erase_if(store.subnets, [&](const subnet::SubnetRecord& s) { return s.name == l.name; });
  if (auto r = store.save(); !r) return line(1, fmt::format("LEAVE_FAIL:{}: {}", l.name, r.error().message()));
  for (const auto& p : {attachment::path(), attachment::saved_path()}) {
    auto att = attachment::AttachmentStore::load_at(p);
    if (!att.damage && att.attach(l.name)) (void)att.save_at(p);
  }
  std::error_code ec;
  fs::remove(subnet_registry::registry_dir() / (l.name + ".json"), ec);
  return line(0, fmt::format("SUBNET_LEFT:{}: seed, {} trust row{}, serve-state and registry snapshot removed from "
                             "this node; the other members still hold the seed (rotate it there to keep this machine "
                             "out)",
                             l.name, rows, rows == 1 ? "" : "s"));
}

Printed detach(const cli::subnet_cmd::Detach& d) { return serve_change(d.name, d.save, true); }
Printed attach(const cli::subnet_cmd::Attach& a) { return serve_change(a.name, a.save, false); }

std::expected<std::string, Printed> resolve_node(const roster::RosterStore& roster, std::string_view query) {
  auto found = prune_candidates(roster, query);
  if (found.empty()) return std::unexpected(line(1, fmt::format("NO_SUCH_NODE:{} — no trust row names this node", query)));
  if (found.size() > 1) {
    std::string ids;
    for (const auto& id : found) ids += (ids.empty() ? "" : ", ") + id;
    return std::unexpected(line(
        1, fmt::format("AMBIGUOUS_NODE:{} names {} nodes ({}) — give a longer prefix or the full key", query,
                       found.size(), ids)));
  }
  return found.front();
}

Printed prune_node(const std::string& node, uint64_t now_ms) {
  const auto file_lock = roster::change_lock();
  if (!file_lock) return line(1, fmt::format("PRUNE_FAIL:{}: {}", node, file_lock.error()));
  auto roster = roster::RosterStore::load();
  // Noted even when no entry is left here: the other members' entries of the node come
  // back at the next roster exchange otherwise.
  size_t rows = roster.prune(node, std::to_string(now_ms));
  if (auto r = roster.save(); !r) return line(1, fmt::format("PRUNE_FAIL:{}: {}", node, r.error().message()));
  size_t registry_rows = 0;
  const auto dir = subnet_registry::registry_dir();
  for (auto& [name, reg] : subnet_registry::load_snapshots(dir)) {
    const std::string ids[] = {node};
    size_t n = reg.remove_nodes(ids);
    if (n == 0) continue;
    auto text = subnet_registry::encode(reg);
    if (!text || !atomic::write_atomic(dir / (name + ".json"), *text))
      return line(1, fmt::format("PRUNE_FAIL:{}: registry snapshot {} not rewritten", node, name));
    registry_rows += n;
  }
  return line(0, fmt::format("PRUNED:{}: {} trust row{} and {} registry row{} removed", node, rows, rows == 1 ? "" : "s",
                             registry_rows, registry_rows == 1 ? "" : "s"));
}

Printed revoke(const cli::subnet_cmd::Revoke& r, const std::optional<std::string>& own, uint64_t now_ms,
               const std::set<std::string, std::less<>>& connected) {
  // Signs each tombstone, so that the revoked node can check it whoever hands it over;
  // read before the lock, as the daemon does.
  const auto node_key = nodeid::read_node_key();
  // The daemon merges into the same file meanwhile: held until the roster is saved.
  auto file_lock = roster::change_lock();
  if (!file_lock) return line(1, fmt::format("REVOKE_FAIL: roster not saved: {}", file_lock.error()));
  auto roster = roster::RosterStore::load();
  auto subnets = subnet::SubnetStore::load();
  std::vector<std::string> nodes;
  for (const auto& q : r.nodes) {
    auto found = resolve_node(roster, q);
    // A subnet's name where a node belongs (`revoke <subnet> <node>`): revoke names no
    // subnet, and the words after it are all taken as nodes; nothing is revoked.
    if (!found && prune_candidates(roster, q).empty() && subnets.get(q))
      return line(2, fmt::format("NOT_A_NODE:{} is a subnet — `qiv subnet revoke <node>...` takes nodes only and "
                                 "tombstones each in every held subnet that counts it a member; nothing was revoked",
                                 q));
    if (!found) return found.error();
    if (own && *found == *own)
      return line(1, fmt::format("REVOKE_SELF:{} — this node cannot revoke itself; `qiv subnet leave <name>` exits a "
                                 "subnet",
                                 q));
    if (std::ranges::find(nodes, *found) == nodes.end()) nodes.push_back(*found);
  }
  std::vector<std::string> touched;  // subnets, in store order
  std::string out;
  for (const auto& node : nodes) {
    std::string in;
    for (const auto& s : subnets.subnets) {
      if (!roster.member(s.name, node)) continue;
      // After any re-admission of the node held here, or members would take it as outdated.
      const std::string stamp = std::to_string(rosteradmit::revoke_stamp(roster, s.name, node, now_ms));
      roster.tombstone(s.name, node, stamp);
      if (node_key) {
        std::erase_if(roster.revocations,
                      [&](const roster::Revocation& v) { return v.subnet == s.name && v.pubkey_hex == node; });
        roster.revocations.push_back(rosteradmit::sign_revocation(*node_key, s.name, node, stamp));
      }
      in += (in.empty() ? "" : ", ") + s.name;
      if (std::ranges::find(touched, s.name) == touched.end()) touched.push_back(s.name);
    }
    if (in.empty()) in = "no held subnet";
    out += fmt::format("REVOKED:{}: tombstoned in {} — members drop it at their next roster exchange; it must re-pair "
                       "to come back\n",
                       node, in);
  }
  if (auto saved = roster.save(); !saved)
    return line(1, fmt::format("REVOKE_FAIL: roster not saved: {}", saved.error().message()));
  *file_lock = Fd{};
  // Subnets in the order the store holds them.
  std::vector<std::string> order;
  for (const auto& s : subnets.subnets)
    if (std::ranges::find(touched, s.name) != touched.end()) order.push_back(s.name);
  // The daemon schedules into the same file meanwhile (the revokes it hears of).
  std::expected<void, std::string> sched_saved;
  if (r.force_rotate_seed) {
    {
      // Rotated in the store as it stands now, under its lock (let go before the
      // schedule's): the daemon rotates and adopts seeds in the same file meanwhile.
      const auto subnet_lock = subnet::change_lock(perch::subnet_path());
      if (!subnet_lock)
        return {1, "", out + fmt::format("REVOKE_FAIL: the seed was not rotated: {}\n", subnet_lock.error())};
      subnets = subnet::SubnetStore::load();
      for (auto& rec : subnets.subnets)
        if (std::ranges::find(order, rec.name) != order.end()) rotation::rotate(rec);
      if (!order.empty())
        if (auto saved = subnets.save(); !saved)
          return {1, "", out + fmt::format("REVOKE_FAIL: the seed was not rotated: {}\n", saved.error().message())};
    }
    for (const auto& name : order)
      if (const auto* rec = subnets.get(name))
        out += fmt::format("SEED_ROTATED:{}: epoch {} — members still in the roster are handed the new seed at their "
                           "next connection; the revoked cannot prove it\n",
                           name, rec->epoch);
    sched_saved = rotation::update(rotation::path(), [&](rotation::RotationStore& sched) {
      for (const auto& name : order) sched.cancel(name);
    });
  } else {
    // In touch: connected to a live member that stays one. The epoch held here is then
    // the subnet's, as a rotation there reaches this node on a fresh exchange at once.
    auto in_touch = [&](const std::string& subnet) {
      return std::ranges::any_of(roster.members, [&](const roster::RosterEntry& e) {
        return e.subnet == subnet && connected.contains(e.pubkey_hex) && !roster.is_tombstoned(subnet, e.pubkey_hex);
      });
    };
    // Told only once saved: a schedule the file lost is no rotation to wait for.
    std::string scheduled;
    sched_saved = rotation::update(rotation::path(), [&](rotation::RotationStore& sched) {
      for (const auto& name : order) {
        const auto epoch = in_touch(name) ? std::optional<uint64_t>(subnets.get(name)->epoch) : std::nullopt;
        const uint64_t at = sched.schedule(name, now_ms, epoch);
        scheduled += fmt::format("SEED_ROTATION_SCHEDULED:{}: at {} (further revokes until then join this rotation; "
                           "--force-rotate-seed rotates now)\n",
                           name, timefmt::format_utc(at / 1000));
      }
    });
    if (sched_saved) out += scheduled;
  }
  if (!sched_saved) out += fmt::format("SEED_ROTATION_SAVE_FAIL: {}\n", sched_saved.error());
  // The running daemon closes the revoked nodes' connections and dials the others, so
  // the tombstones reach them now rather than at their next reconnect.
  (void)atomic::write_atomic(perch::identity_dir() / "roster-round-now", "");
  // The tombstones stand, but the seed the revoked nodes hold was not scheduled to rotate.
  return {sched_saved ? 0 : 1, "", out};
}

}  // namespace qiv::subnetcmd
