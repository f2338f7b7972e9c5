/*
 * Turns the endpoints found on this machine into versioned registry records and hands them to the
 * peers that share a subnet. local_instances builds the wanted instances without epochs;
 * advertise_with compares them with the host's registries, draws an epoch for a change, stores the
 * result through record_own and reads the registries again to build the feeds. Without a ledger a
 * peer gets whole_feed; with one, planned_feed weighs the peer's last word against the mark of the
 * last feed. planned_feed changes the ledger entry before anything is sent, so advertise_with
 * keeps a copy and puts it back when the send fails.
 */
#include "net/subreg_advertise.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/json.h"
#include "proto/identity.h"
#include "store/info.h"
#include "store/liveness.h"
#include "store/perch.h"

namespace qiv::registryhost {

namespace fs = std::filesystem;
using replicate::NodeLabelUpdate;
using replicate::RegistryUpdate;
using subnet_registry::Status;

namespace {

// The order of the tests decides: a suspended perch stays Suspended even when it is not online,
// while a dormant one that is not online reads as Offline. For an online perch, a missing rest
// state or an unknown word gives Active.
Status status_of(const info::InfoJson& rec, bool online) {
  const std::string rest = rec.rest_state.value_or("active");
  if (rest == "suspended") return Status::Suspended;
  if (!online) return Status::Offline;
  return rest == "dormant" ? Status::Dormant : Status::Active;
}

// Every perch directory under the root with its id: top-level ones, then the nested
// ones under each.
std::vector<std::pair<std::string, Path>> local_perches(const Path& root) {
  std::vector<std::pair<std::string, Path>> out;
  for (const auto& name : perch::list_perches(root)) {
    out.emplace_back(name, root / name);
    // Only one level down is read. Nested ids come without their parent's name, so an id can occur
    // twice; local_instances then keeps the later one.
    const Path nested = root / name / "nested";
    for (const auto& inner : perch::list_perches(nested)) out.emplace_back(inner, nested / inner);
  }
  return out;
}

// `a` is a copy, so its epoch can be overwritten before the comparison. Freshly built instances
// have no epoch of their own, and a plain == would take that for a change.
bool same_but_epoch(Instance a, const Instance& b) {
  a.epoch = b.epoch;
  return a == b;
}

std::string line(const auto& record) { return json_compact_lossy(rec::to_json(record)) + "\n"; }

// Every own record of the subnets the peer is a live member of, labels first.
std::string whole_feed(const std::map<std::string, SubnetRegistry>& regs, std::string_view me,
                       std::string_view peer_node, const MembershipView& view) {
  // Two buffers, because the loop goes subnet by subnet while the label lines of all subnets have
  // to stand before the first instance line.
  std::string label_lines, instance_lines;
  for (const auto& subnet : view.subnets) {
    if (!view.roster.is_member(subnet, peer_node)) continue;
    auto it = regs.find(subnet);
    if (it == regs.end()) continue;
    // The last field stays empty: a whole feed says nothing of what this node holds of the peer's
    // records, unlike the label lines of planned_feed.
    if (auto l = it->second.node_labels.find(std::string(me)); l != it->second.node_labels.end())
      label_lines += line(NodeLabelUpdate{subnet, std::string(me), l->second.label, l->second.epoch, std::nullopt});
    for (const auto& [id, list] : it->second.by_id)
      for (const auto& inst : list)
        if (inst.node == me) instance_lines += line(RegistryUpdate{subnet, id, inst});
  }
  return label_lines + instance_lines;
}

enum class Need : uint8_t { Nothing, Changes, Whole };

uint64_t heartbeat_of(RoundClock c) { return c.heartbeat_ms != 0 ? c.heartbeat_ms : c.period_ms / 2; }

// What one peer lacks of this node's records in one subnet; for Changes, `base` is the
// newest epoch it holds (or was sent).
Need need_of(const std::optional<HeldReport>& word, const SentMark* mark, const RecordsDigest& mine, RoundClock c,
             uint64_t& base) {
  // How long a word or a feed counts as recent. With a period of 30,000 ms and no heartbeat set
  // this is max(90,000, 15,000 + 60,000) = 90,000; with a heartbeat of 90,000 it is 150,000, so a
  // peer that speaks only at that spacing stays recent.
  const uint64_t window = std::max(STALE_AFTER * c.period_ms, heartbeat_of(c) + 2 * c.period_ms);
  // 0 means no time at all and is never recent. The window is added to `at` rather than `at` taken
  // from now, so a time ahead of the clock cannot wrap the unsigned difference.
  auto recent = [&](uint64_t at) { return at != 0 && c.now_ms <= at + window; };
  if (!word) return Need::Whole;  // never said: perhaps an older build, which never does
  if (recent(word->at_ms) && word->digest == mine.digest) return Need::Nothing;
  // The peer confirms the records last marked for it, but this node's have moved on since: what it
  // lacks is exactly what has an epoch above that mark's newest.
  if (mark && recent(word->at_ms) && word->digest == mark->sent.digest) {
    base = mark->sent.max_epoch;
    return Need::Changes;
  }
  // The last feed is not answered yet: what the peer says now it said before taking it.
  if (mark && recent(mark->at_ms) && word->at_ms <= mark->at_ms + REPORT_GRACE_MS) {
    // With a feed sent at 100,000, a differing word from 103,000 still counts as said before the
    // feed; one from 106,000 is past the grace of 5,000 and falls through to Whole.
    if (mark->sent.digest == mine.digest) return Need::Nothing;
    base = mark->sent.max_epoch;
    return Need::Changes;
  }
  return Need::Whole;
}

AdvertiseReport advertise_with(RegistryHost& host, const LocalInstances& wanted, const LocalNode& self,
                               const MembershipView& view, const SendFeed& send, FeedLedger* ledger,
                               RoundClock clock);

}  // namespace

// With a period of 30,000 and eviction after 600,000 this gives min(90,000, 200,000) = 90,000;
// with eviction after 30,000 the third is 10,000 and the floor of 15,000 wins. The result is at
// least 1, even for a period of 0, so heartbeat_of cannot mistake it for "not set".
uint64_t heartbeat_spacing(uint64_t period_ms, uint64_t evict_after_ms) {
  const uint64_t half = std::max<uint64_t>(1, period_ms / 2);
  return std::max(half, std::min(HEARTBEAT_PERIODS * period_ms, evict_after_ms / 3));
}

std::string planned_feed(const std::map<std::string, SubnetRegistry>& regs, std::string_view me,
                         std::string_view peer_node, const MembershipView& view, const RegistryHost& host,
                         PeerLedger& entry, RoundClock clock, bool whole) {
  std::string label_lines, instance_lines;
  bool lacks = false;
  for (const auto& subnet : view.subnets) {
    if (!view.roster.is_member(subnet, peer_node)) continue;
    auto it = regs.find(subnet);
    if (it == regs.end()) continue;
    const SubnetRegistry& reg = it->second;
    const RecordsDigest mine = records_digest(reg, me);
    auto m = entry.subnets.find(subnet);
    const SentMark* mark = m == entry.subnets.end() ? nullptr : &m->second;
    uint64_t base = 0;
    // `whole` skips the peer's word and the mark altogether. `base` is only set, and only read,
    // for Changes.
    const Need need = whole ? Need::Whole : need_of(host.report(peer_node, subnet), mark, mine, clock, base);
    // Built for each shared subnet before it is known whether a feed is due. The digest is of the
    // peer's records as held here, which the peer can compare with its own.
    if (auto l = reg.node_labels.find(std::string(me)); l != reg.node_labels.end())
      label_lines += line(NodeLabelUpdate{subnet, std::string(me), l->second.label, l->second.epoch,
                                          records_digest(reg, peer_node).digest});
    if (need != Need::Nothing) {
      lacks = true;
      for (const auto& [id, list] : reg.by_id)
        for (const auto& inst : list)
          if (inst.node == me && (need == Need::Whole || inst.epoch > base))
            instance_lines += line(RegistryUpdate{subnet, id, inst});
      // The time starts the wait for the peer's answer: until a later word comes, need_of builds
      // on this mark instead of sending everything again.
      entry.subnets[subnet] = SentMark{mine, clock.now_ms};
    } else if (mark) {
      // No records go out now, so only the digest and newest epoch are brought up to date; at_ms
      // keeps the time of the last feed that carried some.
      entry.subnets[subnet].sent = mine;
    } else {
      // The peer's word alone shows it in step. The zero time keeps need_of from waiting for an
      // answer to a feed that was never sent.
      entry.subnets[subnet] = SentMark{mine, 0};
    }
  }
  const bool heartbeat = clock.now_ms >= entry.last_feed_ms + heartbeat_of(clock);
  // The label lines built above are dropped here, but the marks set in the loop stay.
  if (!lacks && !heartbeat) return {};
  std::string text = label_lines + instance_lines;
  // An empty text is not a feed, so it does not push the next heartbeat back.
  if (!text.empty()) entry.last_feed_ms = clock.now_ms;
  return text;
}

LocalInstances local_instances(const Path& ulkery_root, const subnet::SubnetStore& subnets,
                               const visibility::VisibilityStore& visibility, const LocalNode& self,
                               std::string_view self_node) {
  if (subnets.subnets.empty()) return {};  // nothing to advertise in: no perch is read
  std::vector<info::PerchRecord> perches;
  for (const auto& [id, dir] : local_perches(ulkery_root)) {
    auto rec = info::read_info(dir);
    // A perch left out here is missing from the wanted instances, so advertise_with announces its
    // held record as Offline, unless the broker hosts a session for that id.
    if (!rec) continue;
    perches.push_back(info::PerchRecord{id, dir, std::move(*rec), info::perch_is_online(dir)});
  }
  return local_instances(perches, subnets, visibility, self, self_node);
}

LocalInstances local_instances(const std::vector<info::PerchRecord>& perches, const subnet::SubnetStore& subnets,
                               const visibility::VisibilityStore& visibility, const LocalNode& self,
                               std::string_view self_node) {
  LocalInstances out;
  if (subnets.subnets.empty()) return out;
  auto of_this_node = [&] {
    Instance inst;
    inst.node = std::string(self_node);
    inst.shell_adapters = self.shell_adapters;
    inst.node_label = self.label;
    inst.machine_id = self.machine_id;
    return inst;
  };
  // Takes the instance by value, since `synced` differs from subnet to subnet. Where the endpoint
  // is hidden it gets no entry, which advertise_with later reads as gone.
  auto list = [&](const std::string& id, Instance inst) {
    for (const auto& s : subnets.subnets) {
      if (visibility.is_hidden(id, s.name, s.hide_new_endpoints)) continue;
      inst.synced = visibility.syncs_to(id, s.name, s.hide_new_endpoints);
      out[s.name][id] = inst;
    }
  };
  auto hosted = [&](std::string_view id) {
    return self.hosted && std::ranges::find(*self.hosted, id) != self.hosted->end();
  };
  // The views point into `perches`, which outlives this set.
  std::set<std::string_view> perched;
  for (const auto& p : perches) {
    if (!validate_endpoint_id(p.id)) continue;
    perched.insert(p.id);
    const info::InfoJson& rec = p.rec;
    Instance inst = of_this_node();
    inst.status = status_of(rec, p.online);
    inst.resources = rec.resources;
    inst.last_active_ms = rec.last_active_ms;
    if (!rec.state.empty()) inst.endpoint_type = rec.state;
    // Left unset when the broker's sessions are not known, so that "not known" is not sent as "not
    // hosted".
    if (self.hosted) inst.hosted_session = hosted(p.id);
    list(p.id, inst);
  }
  // A session the broker holds for an endpoint that has no perch (its program never
  // binds one) is listed as well, live: other nodes find it, and attach to it, where
  // they find endpoints.
  if (self.hosted)
    for (const auto& id : *self.hosted) {
      // An endpoint with a perch was handled above, with its real status; listing it again would
      // overwrite that with Active.
      if (perched.contains(id) || !validate_endpoint_id(id)) continue;
      Instance inst = of_this_node();
      inst.status = Status::Active;
      inst.hosted_session = true;
      list(id, inst);
    }
  return out;
}

namespace {

AdvertiseReport advertise_with(RegistryHost& host, const LocalInstances& wanted, const LocalNode& self,
                               const MembershipView& view, const SendFeed& send, FeedLedger* ledger,
                               RoundClock clock) {
  AdvertiseReport report;
  const std::string& me = host.node_id();
  // A copy of the host's registries, so the pointers taken into it below stay valid whatever other
  // threads do to the host.
  const auto held = host.registries();
  std::vector<NodeLabelUpdate> labels;
  std::vector<RegistryUpdate> updates;

  // A new epoch per changed record; when the counter cannot be saved the change waits
  // for a later round rather than reuse a value.
  auto fresh_epoch = [&]() -> std::optional<uint64_t> {
    // After the first failure the counter is not tried again this round. Changes that already have
    // an epoch are still recorded and sent.
    if (report.epoch_error) return std::nullopt;
    auto e = host.next_epoch();
    if (!e) {
      report.epoch_error = e.error().message;
      return std::nullopt;
    }
    return *e;
  };

  for (const auto& subnet : view.subnets) {
    auto h = held.find(subnet);
    const subnet_registry::SubnetRegistry* reg = h == held.end() ? nullptr : &h->second;
    auto own_held = [&](const std::string& id) -> const Instance* {
      if (!reg) return nullptr;
      for (const auto& inst : reg->get(id))
        if (inst.node == me) return &inst;
      return nullptr;
    };

    if (self.label) {
      const subnet_registry::NodeLabel* current = nullptr;
      if (reg)
        if (auto it = reg->node_labels.find(me); it != reg->node_labels.end()) current = &it->second;
      if (!current || current->label != *self.label) {
        if (auto e = fresh_epoch()) {
          labels.push_back({subnet, me, *self.label, *e});
          ++report.changed;
        }
      }
    }

    std::set<std::string> present;
    if (auto w = wanted.find(subnet); w != wanted.end()) {
      for (const auto& [id, inst] : w->second) {
        // Noted before the epoch is drawn: if that fails, the endpoint still counts as present and
        // is not announced as Offline below.
        present.insert(id);
        const Instance* prior = own_held(id);
        if (prior && same_but_epoch(inst, *prior)) continue;
        if (auto e = fresh_epoch()) {
          Instance next = inst;
          next.node = me;
          next.epoch = *e;
          updates.push_back({subnet, id, std::move(next)});
          ++report.changed;
        }
      }
    }
    // Gone (or now hidden) since the last round: said once more, as Offline.
    if (reg)
      for (const auto& [id, list] : reg->by_id) {
        if (present.count(id)) continue;
        const Instance* prior = own_held(id);
        // An instance already Offline is not given another epoch, so a vanished endpoint costs one
        // change and not one per round.
        if (!prior || prior->status == Status::Offline) continue;
        if (auto e = fresh_epoch()) {
          Instance next = *prior;
          next.status = Status::Offline;
          next.epoch = *e;
          updates.push_back({subnet, id, std::move(next)});
          ++report.changed;
        }
      }
  }
  // Has to come before the registries are read again for the feeds, or the new records would miss
  // this round. A round without changes skips it, and with it the rewrite of the files.
  if (!labels.empty() || !updates.empty()) host.record_own(labels, updates);

  // Every live member of any of this node's subnets, once, in node-id order.
  std::set<std::string> peers;
  for (const auto& subnet : view.subnets)
    for (const auto& m : view.roster.members)
      if (m.subnet == subnet && m.pubkey_hex != me && view.roster.is_member(subnet, m.pubkey_hex))
        peers.insert(m.pubkey_hex);
  const auto after = host.registries();
  for (const auto& peer : peers) {
    PeerLedger* entry = ledger ? &(*ledger)[peer] : nullptr;
    // The state to return to when the send fails; otherwise the marks would claim records the peer
    // never got.
    const PeerLedger before = entry ? *entry : PeerLedger{};
    std::string text = entry ? planned_feed(after, me, peer, view, host, *entry, clock, false)
                             : whole_feed(after, me, peer, view);
    if (text.empty()) continue;
    if (send(peer, text)) {
      ++report.peers_sent;
    } else {
      ++report.peers_failed;
      if (entry) *entry = before;  // nothing went: it is due the same again
    }
  }

  for (const auto& subnet : view.subnets) {
    auto it = after.find(subnet);
    if (it == after.end()) continue;
    if (it->second.node_labels.count(me)) ++report.records;
    for (const auto& [id, list] : it->second.by_id)
      for (const auto& inst : list)
        if (inst.node == me) ++report.records;
  }
  return report;
}

}  // namespace

AdvertiseReport advertise(RegistryHost& host, const LocalInstances& wanted, const LocalNode& self,
                          const MembershipView& view, const SendFeed& send) {
  return advertise_with(host, wanted, self, view, send, nullptr, {});
}

AdvertiseReport advertise(RegistryHost& host, const LocalInstances& wanted, const LocalNode& self,
                          const MembershipView& view, const SendFeed& send, FeedLedger& ledger, RoundClock clock) {
  return advertise_with(host, wanted, self, view, send, &ledger, clock);
}

std::string feed_for_peer(const RegistryHost& host, std::string_view peer_node, const MembershipView& view) {
  return whole_feed(host.registries(), host.node_id(), peer_node, view);
}

// Removing the file is the test itself, so one trigger gives true once. A missing file and a
// failed removal both give false.
bool take_advertise_trigger() {
  std::error_code ec;
  return fs::remove(advertise_trigger_path(), ec);
}

}  // namespace qiv::registryhost
