/*
 * Takes in the roster feed a peer sent on one stream and, when the feed asks for it, sends this
 * node's roster back. roster_feed collects the stream through read_all, decodes it, sorts the
 * local subnets into held and detached ones, and merges what the admission filter lets through.
 * Loading, merging and saving the roster and building the answer from it happen under one pair of
 * locks; the answer is sent after they are released. may_answer keeps a table shared by the whole
 * process that limits how often a peer is answered.
 */
#include "daemon/peer/rosterfeed.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "daemon/peer/access_gate.h"
#include "net/endpoint_addr.h"
#include "net/roster_feed.h"
#include "net/seedgate_store.h"
#include "store/attachment.h"
#include "store/nodeid.h"

namespace qiv::peer {

namespace {

using Steady = std::chrono::steady_clock;

// Whether this node answers an ask from `peer` now: once per ROSTER_ANSWER_GAP.
bool may_answer(const std::string& peer) {
  static std::mutex mu;
  static std::map<std::string, Steady::time_point> last;
  std::lock_guard l(mu);
  const auto now = Steady::now();
  auto [it, fresh] = last.try_emplace(peer, now);
  // A refused ask leaves the stored time alone, so the gap runs from the last ask that was
  // allowed: with a gap of 2000 ms, asks at 0, 1500 and 2100 ms give yes, no, yes.
  if (!fresh && now - it->second < ROSTER_ANSWER_GAP) return false;
  it->second = now;
  // An entry as old as the gap would be let through anyway, so dropping it changes no later result
  // and keeps the table from growing without end.
  if (last.size() > 4096) std::erase_if(last, [&](const auto& kv) { return now - kv.second >= ROSTER_ANSWER_GAP; });
  return true;
}

// The whole stream, or the failure that ended it.
std::expected<std::string, std::string> read_all(brain::BrainClient& client, uint64_t stream_id) {
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error().message);
  std::string text;
  for (;;) {
    auto ev = client.next_event();
    if (!ev) return std::unexpected(ev.error().message);
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      // Tested before the append, so text stays within the limit; a feed of exactly that size
      // still passes.
      if (text.size() + ev->data.size() > MAX_ROSTER_FEED_BYTES)
        return std::unexpected(fmt::format("roster feed over {} bytes", MAX_ROSTER_FEED_BYTES));
      text += ev->data;
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      return text;
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return std::unexpected(err->message);
    }
  }
}

// The tombstones and revocations of `key` in `lists`.
rosterfeed::RosterLists of_key(const rosterfeed::RosterLists& lists, const std::string& key) {
  rosterfeed::RosterLists out;
  for (const auto& t : lists.tombstones)
    if (t.pubkey_hex == key) out.tombstones.push_back(t);
  for (const auto& r : lists.revocations)
    if (r.pubkey_hex == key) out.revocations.push_back(r);
  return out;
}

}  // namespace

std::expected<std::string, std::string> roster_feed(brain::BrainClient& client, uint64_t stream_id,
                                                    const std::string& peer_node, const Context& ctx) {
  auto text = read_all(client, stream_id);
  // This side's direction ends once what came is merged (or was of no use).
  struct Finish {
    brain::BrainClient& client;
    uint64_t id;
    // As a destructor this runs on each return that follows, a failed read or a failed lock
    // included.
    ~Finish() { (void)client.net_stream_send(id, "", std::nullopt, true); }
  } finish{client, stream_id};
  if (!text) return std::unexpected(text.error());
  auto feed = rosterfeed::decode(*text);
  if (!feed) return std::unexpected("not a roster feed");

  auto subnets = ctx.subnets();
  std::vector<std::string> detached;
  for (const auto& s : subnets.subnets) detached.push_back(s.name);
  // retain_attached drops the detached subnets from the set, so the names gathered before it, less
  // those left after it, are the detached ones: lab and home before, lab after, leaves home.
  attachment::AttachmentStore::load_at(ctx.identity_dir() / "attachment.json").retain_attached(subnets.subnets);
  std::vector<std::string> held;
  for (const auto& s : subnets.subnets) held.push_back(s.name);
  std::erase_if(detached, [&](const std::string& name) { return std::ranges::find(held, name) != held.end(); });

  std::string answer;
  {
    // Both locks are held from loading the roster to saving it, so a change made by another holder
    // of them is not overwritten.
    std::lock_guard lock(seedproofx::roster_mutex());
    const auto file_lock = roster::change_lock(ctx.roster_path());
    if (!file_lock) return std::unexpected(file_lock.error());  // nothing merged unlocked
    auto roster = ctx.roster();
    const auto before = roster;
    auto taken = rosterfeed::admitted(feed->lists, roster, held, peer_node);
    // That this node is out of a subnet it holds detached is taken too, from a live
    // member there: one it keeps a connection to through another subnet tells it, and it
    // knows itself out before it attaches again.
    if (!detached.empty())
      if (auto own = access::own_node_id_at(ctx.node_key())) {
        // Only records about this node's own key are offered here, and no members are copied over,
        // so the rest of a detached subnet's roster stays out of the merge.
        auto out = rosterfeed::admitted(of_key(feed->lists, *own), roster, detached, peer_node);
        taken.tombstones.insert(taken.tombstones.end(), out.tombstones.begin(), out.tombstones.end());
        taken.revocations.insert(taken.revocations.end(), out.revocations.begin(), out.revocations.end());
      }
    seedproofx::roster_merge(roster, taken);
    if (roster != before) {
      (void)roster.save_at(ctx.roster_path());
      seedproofx::schedule_heard_revokes(
          {ctx.subnet_path(), ctx.roster_path(), {}, ctx.identity_dir() / "seed-rotation.json", ctx.node_key()}, before,
          roster);
    }
    if (feed->ask) {
      seedproofx::SubnetSet shared;
      // The merged roster is asked, so what this feed changed about the sender already counts.
      for (const auto& name : held)
        if (roster.is_member(name, peer_node)) shared.insert(name);
      // may_answer comes last because a yes uses up the gap; an ask with no shared subnet must not
      // count as answered.
      if (!shared.empty() && may_answer(peer_node)) answer = rosterfeed::encode(seedproofx::roster_for(roster, shared), false);
    }
  }
  if (!answer.empty()) {
    if (auto key = identity::pubkey_from_hex(peer_node))
      (void)client.net_dial_send(endpoint::addr_to_json(endpoint::EndpointAddr{*key, {}}), answer, true);
  }
  const auto& got = feed->lists;
  // Counts what was received, not what was admitted, and leaves revocations out.
  return fmt::format("roster feed: {} record(s)", got.members.size() + got.tombstones.size() + got.admissions.size());
}

}  // namespace qiv::peer
