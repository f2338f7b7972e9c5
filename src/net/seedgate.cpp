/*
 * Runs both ends of a seed proof over one stream, then trades rosters and newer seeds. The dialer
 * is a straight run of sends and reads, while the acceptor's loop only moves frames and leaves the
 * decisions to AcceptorSteps::feed, a state machine. Both sides build transcripts once the two
 * nonces are known, then judge the peer's proofs into one Selection. The later steps read that
 * Selection to decide what to send, what to keep and which seeds to hand over. The order matters:
 * rosters go before seeds, and drop_denied runs between them and may shrink the Selection.
 */
#include "net/seedgate.h"

#include <algorithm>

#include "net/pair_bytes.h"
#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/utf8.h"

namespace qiv::seedproofx {

namespace {

using pairbytes::Cursor;
using seedproof::SeedProofMsg;
namespace msg = seedproof::msg;

// The first entry of that name wins. The pointer goes into the caller's vector, so it holds only
// while that vector is left unchanged.
const SubnetKeys* find_keys(const std::vector<SubnetKeys>& keys, std::string_view name) {
  for (const auto& k : keys)
    if (k.name == name) return &k;
  return nullptr;
}

// ---- framing ----

bool write_frame(peerlink::Stream& s, std::string_view body) {
  // The frame is a second copy of a body that may hold seeds, so it is wiped whether or not the
  // write worked. The body itself stays the caller's to wipe.
  std::string out = gate_frame(body);
  bool ok = s.write_all(out).has_value();
  paircrypto::wipe(out);
  return ok;
}

// Shared by read_frame and take_frame, so blocking and buffered callers refuse the same lengths: 0
// and anything above 65,536.
bool frame_len_ok(uint32_t len) { return len != 0 && len <= MAX_GATE_FRAME_LEN; }

std::optional<std::string> read_frame(peerlink::Stream& s) {
  std::array<char, 4> header;
  if (!s.read_exact(header.data(), header.size())) return std::nullopt;
  const uint32_t len = pairbytes::get_u32(reinterpret_cast<const unsigned char*>(header.data()));
  // Checked before the body is allocated, so a peer's length field cannot make this side reserve
  // gigabytes.
  if (!frame_len_ok(len)) return std::nullopt;
  std::string body(len, '\0');
  if (!s.read_exact(body.data(), body.size())) return std::nullopt;
  return body;
}

// Takes the optional as read_frame returns it, so a lost frame, an undecodable one and a message
// of the wrong kind all end as none. This is what holds the peer to the order of messages.
template <class M>
std::optional<M> msg_of(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto m = seedproof::decode(*body);
  if (!m) return std::nullopt;
  if (auto* want = std::get_if<M>(&*m)) return std::move(*want);
  return std::nullopt;
}

template <class M>
std::optional<M> read_msg(peerlink::Stream& s) {
  return msg_of<M>(read_frame(s));
}

bool send_msg(peerlink::Stream& s, const SeedProofMsg& m) { return write_frame(s, seedproof::encode(m)); }

// ---- roster and re-seed codecs ----

std::optional<std::string> take_text(Cursor& c) {
  auto n = c.u32();
  if (!n) return std::nullopt;
  auto bytes = c.take(*n);
  if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
  return std::string(*bytes);
}

// As take_text but without the UTF-8 check, for seeds, which are raw bytes, and for the address,
// which the JSON parser judges.
std::optional<std::string> take_bytes(Cursor& c) {
  auto n = c.u32();
  if (!n) return std::nullopt;
  auto bytes = c.take(*n);
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

std::optional<roster::RosterEntry> take_member(Cursor& c) {
  roster::RosterEntry e;
  // Each field is read only when the one before it was, so a failure carries through to address
  // and one test covers all five. The order of the declarations is the order on the wire.
  auto pubkey = take_text(c), subnet = pubkey ? take_text(c) : std::nullopt;
  auto label = subnet ? take_text(c) : std::nullopt, machine = label ? take_text(c) : std::nullopt;
  auto address = machine ? take_bytes(c) : std::nullopt;
  if (!address) return std::nullopt;
  // Empty bytes mean the member has no address, and e.address is left unset. Other bytes must
  // parse, or the member is refused and the whole roster with it.
  if (!address->empty()) {
    auto doc = jtext::parse(*address);
    if (!doc) return std::nullopt;
    e.address = jtext::to_json(std::move(doc->root));
  }
  auto last_seen = take_text(c);
  auto lease = last_seen ? c.u64() : std::nullopt;
  if (!lease) return std::nullopt;
  // A lease implies that each earlier read succeeded, so these optionals can be dereferenced
  // without another test.
  e.pubkey_hex = std::move(*pubkey);
  e.subnet = std::move(*subnet);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

// ---- the exchanges after the proofs ----

// Only what belongs to a subnet this side verified reaches the sink, and a tombstone of
// this node's own key only from a peer this side lists as a live member there: one that
// merely proved the seed cannot tell this node it was revoked.
RosterLists keep_verified(RosterLists lists, const Selection& sel, std::string_view own_hex) {
  // A peer that is only being re-seeded adds no members: its subnets are in reseed, not in
  // verified.
  std::erase_if(lists.members, [&](const auto& m) { return !sel.verified.contains(m.subnet); });
  std::erase_if(lists.tombstones, [&](const auto& t) {
    const bool own = t.pubkey_hex == own_hex;
    // A tied subnet is never in verified, so it is settled here, before the test below would drop
    // it whole. Only the tombstones of this node's own key go.
    if (sel.tied.contains(t.subnet)) return own;
    return !sel.verified.contains(t.subnet) || (own && sel.unlisted.contains(t.subnet));
  });
  lists.admissions.clear();
  // Filtered by key alone, not by subnet, because the side that was turned away may not have
  // verified the peer in the subnet concerned.
  std::erase_if(lists.revocations, [&](const auto& r) { return r.pubkey_hex != own_hex; });
  return lists;
}

// A peer that proved a current seed is named to the sink: it is alive and holds the seed.
void sink_roster(const GateHooks& h, std::optional<std::string> frame, const Selection& sel, std::string_view own_hex,
                 std::string_view peer_hex) {
  if (!frame) return;
  auto lists = decode_roster(*frame);
  // A roster that does not decode is dropped without a word to the caller; the verdict on the
  // proofs stands.
  if (!lists || !h.roster_sink) return;
  h.roster_sink(keep_verified(std::move(*lists), sel, own_hex), sel.verified.empty() ? std::string_view{} : peer_hex);
}

// The subnets whose roster this side sends: those verified, and those whose newer seed
// it hands over, so the tombstones a rotation protects arrive before that seed does and
// the receiver never passes it on to a revoked node.
SubnetSet roster_subnets(const Selection& sel) {
  SubnetSet out = sel.verified;
  out.insert(sel.reseed.begin(), sel.reseed.end());
  return out;
}

// The roster frame for the peer: the lists of roster_subnets, and of the subnets the peer
// was refused in, the peer's own tombstones where it proved only the replaced seed, or
// else its own signed revocations (and nothing else of those subnets), so a node revoked
// while it was away learns it from the first member that turns it away.
std::string roster_body(const GateHooks& h, const Selection& sel, std::string_view peer_hex, const std::any& context) {
  // The peer waits for one frame whatever this side has to say. Empty lists still encode to 8
  // bytes, two zero counts, so the frame passes the receiver's check for a zero length.
  if (!h.roster_source) return encode_roster({});
  RosterLists out = h.roster_source(roster_subnets(sel), context);
  // The source may fill these lists, but a frame for a verified subnet must carry neither.
  // Revocations are added back below, and only under the narrow condition there.
  out.admissions.clear();
  out.revocations.clear();
  if (!sel.refused.empty()) {
    // The source is asked for the refused subnets as if they were verified, so its answer may name
    // other nodes. Only entries with the peer's own key are picked out of it.
    RosterLists refused = h.roster_source(sel.refused, context);
    for (auto& t : refused.tombstones)
      if (t.pubkey_hex == peer_hex && sel.behind.contains(t.subnet)) out.tombstones.push_back(std::move(t));
    // Only in a frame that has nothing else for the peer: an older build, which cannot
    // read it, loses nothing it could use.
    if (roster_subnets(sel).empty() && out.tombstones.empty())
      for (auto& r : refused.revocations)
        if (r.pubkey_hex == peer_hex && sel.refused.contains(r.subnet)) out.revocations.push_back(std::move(r));
  }
  return encode_roster(out);
}

// A verified subnet's grants go to the seed hook; a tied one's grant at this side's
// epoch to the tie hook.
void sink_seeds(const GateHooks& h, std::optional<std::string> frame, const Selection& sel,
                const std::vector<SubnetKeys>& keys) {
  if (!frame) return;
  auto grants = decode_seeds(*frame);
  // The grants hold their own copies of the seeds, so the raw frame is wiped at once, even when it
  // did not decode.
  paircrypto::wipe(*frame);
  if (!grants) return;
  for (auto& g : *grants) {
    if (h.seed_sink && sel.verified.contains(g.subnet)) {
      h.seed_sink(g.subnet, g.seed, g.epoch);
    } else if (h.tie_sink && sel.tied.contains(g.subnet)) {
      const SubnetKeys* k = find_keys(keys, g.subnet);
      // With this side at epoch 8, a tied peer's grant at 8 goes to the tie hook, and one at 7 or
      // 9 is dropped.
      if (k && k->epoch == g.epoch) h.tie_sink(g.subnet, g.seed, g.epoch);
    }
    // Also reached for grants that no hook took. The hooks are given views, so they must copy a
    // seed they mean to keep.
    paircrypto::wipe(g.seed);
  }
}

// The body returned holds seeds in the clear and the caller must wipe it. With nothing to re-seed
// it is still a 4-byte zero count, so the peer gets the frame it waits for.
std::string seeds_body(const Selection& sel, const std::vector<SubnetKeys>& keys) {
  auto grants = seed_entries(sel.reseed, keys, sel.since);
  std::string body = encode_seeds(grants);
  for (auto& g : grants) paircrypto::wipe(g.seed);
  return body;
}

bool send_seeds(peerlink::Stream& s, const Selection& sel, const std::vector<SubnetKeys>& keys) {
  std::string body = seeds_body(sel, keys);
  bool ok = write_frame(s, body);
  paircrypto::wipe(body);
  return ok;
}

// Before any seed changes hands: a re-seeded or tied subnet in which the peer has been
// tombstoned since it was judged (the rosters just exchanged, or another connection,
// told this side of its revoke) hands it nothing and takes nothing from it.
void drop_denied(const GateHooks& h, Selection& sel, std::string_view peer_hex) {
  // Without the hook nobody can have been denied, so the selection stands.
  if (!h.admission) return;
  // Going through reseed is enough to reach the other three, since select_subnets puts a name in
  // tied, since or since_at only together with reseed. If this empties reseed and nothing was
  // verified, gate_result turns to none.
  std::erase_if(sel.reseed, [&](const std::string& name) {
    if (h.admission(name, peer_hex) != AdmitVerdict::Deny) return false;
    sel.tied.erase(name);
    sel.since.erase(name);
    sel.since_at.erase(name);
    return true;
  });
}

// The dialer's side; the acceptor's is the last two steps of AcceptorSteps.
void follow_up(peerlink::Stream& s, const GateHooks& h, Selection& sel, const Meeting& m,
               const std::vector<SubnetKeys>& keys, const std::any& context) {
  const std::string peer_hex = identity::pubkey_hex(m.acceptor_id);
  // If the write fails the answer is not waited for, but the seed exchange below is still tried.
  if (write_frame(s, roster_body(h, sel, peer_hex, context)))
    sink_roster(h, read_frame(s), sel, identity::pubkey_hex(m.dialer_id), peer_hex);
  // Must follow sink_roster, which may just have told this side of the peer's tombstone, and come
  // before both directions of the seed exchange.
  drop_denied(h, sel, peer_hex);
  if (send_seeds(s, sel, keys)) sink_seeds(h, read_frame(s), sel, keys);
}

// ---- the two roles ----

// The older generation a subnet's peer was re-seeded from, if it was.
std::optional<uint64_t> since_of(const Selection& sel, std::string_view name) {
  auto it = sel.since.find(name);
  return it == sel.since.end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

// Must run before drop_denied, which erases entries from since. Subnets where no older generation
// counted are reported too, with none.
void tell_proved(const GateHooks* hooks, const std::vector<SubnetProofSet>& sets, const Selection& sel,
                 std::string_view peer_hex) {
  if (!hooks || !hooks->proved) return;
  for (const auto& set : sets) hooks->proved(set.name, peer_hex, since_of(sel, set.name));
}

std::optional<SubnetSet> dialer(peerlink::Stream& s, const Meeting& base, const std::string& peer_hex,
                                const std::vector<SubnetKeys>& keys, const GateHooks* hooks, const std::any& context) {
  Meeting m = base;
  // Drawn anew for each meeting and covered by the transcript, so proofs from an earlier meeting
  // do not fit this one.
  m.dialer_nonce = seedproof::fresh_nonce();
  msg::Offer offer{m.dialer_nonce, {}};
  for (const auto& k : keys) offer.subnets.push_back(k.name);
  if (!send_msg(s, offer)) return std::nullopt;

  auto reply = read_msg<msg::Offer>(s);
  if (!reply) return std::nullopt;
  m.acceptor_nonce = reply->nonce;
  const std::vector<std::string>& list = reply->subnets;
  // The offer named everything in keys, so a name not found there was never offered and the reply
  // is refused.
  const bool unheld = std::ranges::any_of(list, [&](const auto& n) { return !find_keys(keys, n); });
  if (list.empty() || unheld) {
    (void)s.finish();
    return std::nullopt;
  }
  auto sets = build_contexts(list, keys, m);
  if (!sets) return std::nullopt;
  // The dialer sends its whole run of proofs before it reads one, matching the acceptor, which
  // answers only after it has collected them all.
  for (const auto& set : *sets) {
    auto second = hooks && hooks->proved_last ? hooks->proved_last(set.name, peer_hex) : std::nullopt;
    if (!send_msg(s, compute_proofs(set, SeedProofRole::Dialer, second))) return std::nullopt;
  }
  std::vector<msg::Proofs> received;
  // The i-th message is taken as the answer for the i-th set; the message itself is not checked
  // for a subnet name.
  for (size_t i = 0; i < sets->size(); ++i) {
    auto p = read_msg<msg::Proofs>(s);
    if (!p) return std::nullopt;
    received.push_back(std::move(*p));
  }
  Selection sel = select_subnets(*sets, received, SeedProofRole::Acceptor, peer_hex, hooks);
  tell_proved(hooks, *sets, sel, peer_hex);
  if (hooks) follow_up(s, *hooks, sel, m, keys, context);
  (void)s.finish();
  // Computed after follow_up, so a subnet that drop_denied took out of reseed no longer counts
  // towards admission.
  return gate_result(sel);
}

// The acceptor over a blocking stream: AcceptorSteps, each frame read as it is wanted.
std::optional<SubnetSet> acceptor(peerlink::Stream& s, AcceptorSteps& steps) {
  // A failed read is fed in as none rather than ending the loop, because what a lost frame means
  // depends on the stage.
  for (std::optional<std::string> frame = read_frame(s);; frame = read_frame(s)) {
    auto step = steps.feed(std::move(frame));
    for (auto& out : step.send) {
      const bool ok = s.write_all(out).has_value();
      // Wiped before the result is looked at, so a frame that failed to send does not keep its
      // seeds.
      paircrypto::wipe(out);
      if (!ok && step.must_send) return std::nullopt;
    }
    if (!step.more) break;
  }
  (void)s.finish();
  return steps.result();
}

}  // namespace

std::optional<SubnetSet> run_gate(peerlink::Conn& conn, const GateParams& p, const std::vector<SubnetKeys>& keys,
                                  const GateHooks* hooks, const std::any& context) {
  auto peer = identity::pubkey_from_bytes(p.remote_id);
  if (!peer) return std::nullopt;
  const std::string peer_hex = identity::pubkey_hex(*peer);
  const bool dialing = p.role == SeedProofRole::Dialer;
  Meeting m;
  // Placed by role, not by local and remote, so both ends fill in the same transcript and their
  // proofs can agree.
  m.dialer_id = dialing ? p.local_id : *peer;
  m.acceptor_id = dialing ? *peer : p.local_id;
  auto stream = dialing ? conn.open_bi() : conn.accept_bi();
  if (!stream) return std::nullopt;
  if (dialing) return dialer(**stream, m, peer_hex, keys, hooks, context);
  AcceptorSteps steps(p, keys, hooks, context);
  return acceptor(**stream, steps);
}

std::string gate_frame(std::string_view body) {
  std::string out;
  // With the full size reserved, appending the body does not regrow the string and leave a freed
  // copy of a seed behind.
  out.reserve(4 + body.size());
  pairbytes::put_lp(out, body);
  return out;
}

// The caller must start bad as false, since it is only ever set here. After a bad length the
// buffer is left as it was.
std::optional<std::string> take_frame(std::string& buf, bool& bad) {
  if (buf.size() < 4) return std::nullopt;
  const uint32_t len = pairbytes::get_u32(reinterpret_cast<const unsigned char*>(buf.data()));
  if (!frame_len_ok(len)) {
    bad = true;
    return std::nullopt;
  }
  // The subtraction cannot wrap, as at least 4 bytes are present. With 10 bytes buffered and a
  // length of 8, 6 is less than 8, so the frame waits for more.
  if (buf.size() - 4 < len) return std::nullopt;
  std::string body = buf.substr(4, len);
  // erase only moves the rest down and shortens the string, so without this the body could linger
  // in the buffer's spare capacity.
  paircrypto::wipe(buf.data(), 4 + len);
  buf.erase(0, 4 + len);
  return body;
}

AcceptorSteps::AcceptorSteps(const GateParams& p, const std::vector<SubnetKeys>& keys, const GateHooks* hooks,
                             std::any context)
    : keys_(keys), hooks_(hooks), context_(std::move(context)) {
  auto peer = identity::pubkey_from_bytes(p.remote_id);
  if (!peer) {
    // Starting in Over makes feed return an empty step and leaves the result at none.
    stage_ = Stage::Over;
    return;
  }
  peer_hex_ = identity::pubkey_hex(*peer);
  m_.dialer_id = *peer;
  m_.acceptor_id = p.local_id;
}

AcceptorSteps::Step AcceptorSteps::feed(std::optional<std::string> frame) {
  Step step;
  // Ends the gate but hands back the step with whatever was already queued, so a last frame still
  // goes out.
  auto over = [&](std::optional<SubnetSet> r) {
    stage_ = Stage::Over;
    result_ = std::move(r);
    return std::move(step);
  };
  switch (stage_) {
    case Stage::Over:
      return step;
    case Stage::Offer: {
      auto offer = msg_of<msg::Offer>(frame);
      if (!offer) return over(std::nullopt);
      m_.dialer_nonce = offer->nonce;
      m_.acceptor_nonce = seedproof::fresh_nonce();
      // The set sorts the names and drops repeats: an offer of b, a, b becomes a, b. A repeated
      // name therefore cannot ask for extra proofs.
      std::set<std::string> held;
      for (const auto& n : offer->subnets)
        if (find_keys(keys_, n)) held.insert(n);
      std::vector<std::string> list(held.begin(), held.end());
      step.send.push_back(gate_frame(seedproof::encode(msg::Offer{m_.acceptor_nonce, list})));
      step.must_send = true;
      // The empty list has been queued by now, so the dialer hears that nothing is shared instead
      // of waiting.
      if (list.empty()) return over(std::nullopt);
      // Needs both nonces in m_, so it cannot move above the two assignments.
      auto sets = build_contexts(list, keys_, m_);
      if (!sets) return over(std::nullopt);
      sets_ = std::move(*sets);
      stage_ = Stage::Proofs;
      step.more = true;
      return step;
    }
    case Stage::Proofs: {
      auto p = msg_of<msg::Proofs>(frame);
      if (!p) return over(std::nullopt);
      received_.push_back(std::move(*p));
      // With three sets, the first two proofs frames return a step with nothing to send and more
      // set; the third goes on to the judging.
      if (received_.size() < sets_.size()) {
        step.more = true;
        return step;
      }
      // Judged first: a dialer that proved an older generation is answered with that one.
      sel_ = select_subnets(sets_, received_, SeedProofRole::Dialer, peer_hex_, hooks_);
      tell_proved(hooks_, sets_, sel_, peer_hex_);
      for (const auto& set : sets_) {
        // The place is passed besides the epoch because two older generations can share an epoch,
        // and only the place says which one the peer proved.
        auto at = sel_.since_at.find(set.name);
        step.send.push_back(gate_frame(seedproof::encode(
            compute_proofs(set, SeedProofRole::Acceptor, since_of(sel_, set.name),
                           at == sel_.since_at.end() ? std::nullopt : std::optional<size_t>(at->second)))));
      }
      step.must_send = true;
      // Without hooks the dialer sends no roster either, so the gate ends here, with the proofs
      // still in the step to be sent.
      if (!hooks_) return over(gate_result(sel_));
      stage_ = Stage::Roster;
      step.more = true;
      return step;
    }
    case Stage::Roster:
      // From here on a frame that does not come, or a send that fails, skips its part only.
      sink_roster(*hooks_, std::move(frame), sel_, identity::pubkey_hex(m_.acceptor_id), peer_hex_);
      // Built after the dialer's roster was sunk, so the source can already reflect it. must_send
      // stays false from here on.
      step.send.push_back(gate_frame(roster_body(*hooks_, sel_, peer_hex_, context_)));
      stage_ = Stage::Seeds;
      step.more = true;
      return step;
    case Stage::Seeds: {
      // Comes before both the sink and the outgoing body, so a peer denied by now neither gives a
      // seed nor gets one.
      drop_denied(*hooks_, sel_, peer_hex_);
      sink_seeds(*hooks_, std::move(frame), sel_, keys_);
      std::string body = seeds_body(sel_, keys_);
      step.send.push_back(gate_frame(body));
      paircrypto::wipe(body);
      return over(gate_result(sel_));
    }
  }
  return step;
}

std::optional<std::vector<SubnetProofSet>> build_contexts(const std::vector<std::string>& names,
                                                          const std::vector<SubnetKeys>& keys, const Meeting& m) {
  auto keyed = [&](const std::string& name, std::string_view seed, uint64_t epoch) {
    KeyedTranscript k;
    k.transcript = {name, epoch, m.dialer_id, m.acceptor_id, m.dialer_nonce, m.acceptor_nonce};
    k.key = seedproof::mesh_key(seed, name, epoch);
    return k;
  };
  std::vector<SubnetProofSet> out;
  for (const auto& name : names) {
    const SubnetKeys* k = find_keys(keys, name);
    // One missing name fails the whole call. Skipping it would shift the later sets against the
    // proofs, which are paired by position.
    if (!k) return std::nullopt;
    SubnetProofSet set{name, keyed(name, k->seed, k->epoch), std::nullopt, {}};
    if (k->previous) set.previous = keyed(name, k->previous->seed, k->previous->epoch);
    // The order is kept, so a place in set.older is also the place in the caller's older list.
    for (const auto& o : k->older) set.older.push_back(keyed(name, o.seed, o.epoch));
    out.push_back(std::move(set));
  }
  return out;
}

// Gives one or two proofs. With current 9, previous 8 and older 5, 6, 7: second 6 gives 9 and 6,
// while no second, or a second of 3 that is not held, gives 9 and 8.
msg::Proofs compute_proofs(const SubnetProofSet& set, SeedProofRole own, std::optional<uint64_t> second,
                           std::optional<size_t> at) {
  msg::Proofs out;
  auto add = [&](const KeyedTranscript& k) {
    out.proofs.push_back({k.transcript.epoch, seedproof::seedproof_compute(k.transcript, k.key, own)});
  };
  add(set.current);
  if (at && *at < set.older.size()) {
    add(set.older[*at]);
    return out;
  }
  if (second)
    for (const auto& k : set.older)
      if (k.transcript.epoch == *second) {
        add(k);
        return out;
      }
  if (set.previous) add(*set.previous);
  return out;
}

Selection select_subnets(const std::vector<SubnetProofSet>& sets, const std::vector<msg::Proofs>& received,
                         SeedProofRole peer, std::string_view peer_id_hex, const GateHooks* hooks) {
  auto matches = [&](const KeyedTranscript& k, const msg::Proofs& got) {
    bool any = false;  // every pair is checked, so the time says nothing about which one matched
    for (const auto& p : got.proofs)
      if (p.epoch == k.transcript.epoch)
        any |= seedproof::seedproof_verify(k.transcript, k.key, peer, pairbytes::view(p.proof));
    return any;
  };
  // The newest older generation the peer proved (its place in set.older), if it proved
  // no newer one.
  auto older_match = [&](const SubnetProofSet& set, const msg::Proofs& got) -> std::optional<size_t> {
    std::optional<size_t> out;
    // Picks by epoch, not by place, and the strict comparison keeps the first of two with equal
    // epochs.
    for (size_t i = 0; i < set.older.size(); ++i)
      if (matches(set.older[i], got) && (!out || set.older[*out].transcript.epoch < set.older[i].transcript.epoch))
        out = i;
    return out;
  };
  Selection sel;
  // Stops at the shorter list; a set without an answer would end up in no part of the selection.
  for (size_t i = 0; i < sets.size() && i < received.size(); ++i) {
    const SubnetProofSet& set = sets[i];
    const bool current = matches(set.current, received[i]);
    const bool previous = set.previous && matches(*set.previous, received[i]);
    const auto older = current || previous ? std::nullopt : older_match(set, received[i]);
    // Looks only at the epoch claimed, whether or not that proof verified. Say both sides went
    // from 7 to 8 with different seeds: the peer's proof at 8 fails, its proof at 7 matches, and
    // the subnet is tied. A peer still at 7 sends nothing at 8 and is only re-seeded.
    const bool same_epoch =
        std::ranges::any_of(received[i].proofs, [&](const auto& p) { return p.epoch == set.current.transcript.epoch; });
    AdmitVerdict verdict = AdmitVerdict::Allow;
    if (hooks && hooks->admission) verdict = hooks->admission(set.name, peer_id_hex);
    switch (verdict) {
      case AdmitVerdict::Allow:
        if (current) {
          sel.verified.insert(set.name);
        } else if (previous) {
          sel.reseed.push_back(set.name);
          if (same_epoch) sel.tied.insert(set.name);
        } else if (older) {
          sel.reseed.push_back(set.name);
          sel.since[set.name] = set.older[*older].transcript.epoch;
          sel.since_at[set.name] = *older;
        }
        break;
      // A match of the previous or an older seed counts for nothing here, so such a peer is not
      // re-seeded.
      case AdmitVerdict::CurrentOnly:
        if (current) {
          sel.verified.insert(set.name);
          sel.unlisted.insert(set.name);
        }
        break;
      case AdmitVerdict::Deny:
        // Holds whatever was proved, even nothing, so roster_body can tell the peer of its
        // revocation.
        sel.refused.insert(set.name);
        if (!current && previous) sel.behind.insert(set.name);
        break;
    }
  }
  return sel;
}

std::optional<SubnetSet> gate_result(const Selection& s) {
  // An empty set and none differ: a peer that proved only a replaced seed is admitted with no
  // verified subnet, while one that proved nothing is turned away.
  if (s.verified.empty() && s.reseed.empty()) return std::nullopt;
  return s.verified;
}

std::vector<SeedGrant> seed_entries(const std::vector<std::string>& names, const std::vector<SubnetKeys>& keys,
                                    const std::map<std::string, uint64_t, std::less<>>& since) {
  std::vector<SeedGrant> out;
  for (const auto& name : names) {
    const SubnetKeys* k = find_keys(keys, name);
    if (!k) continue;
    // A peer that proved the previous seed has no entry in since and needs only the current one.
    // With current 9, previous 8 and older 5, 6, 7, a peer that proved 6 is granted 7, 8 and 9.
    if (auto from = since.find(name); from != since.end()) {
      // One seed an epoch, the one this side went on from: the previous, else the one
      // kept last (a seed given up in a tie is kept before the one that won it).
      std::map<uint64_t, const PreviousSeed*> after;
      auto take = [&](const PreviousSeed& p) {
        // Both bounds are exclusive: the peer has the epoch it proved, and the current one is
        // added last. Assigning lets a later seed replace an earlier one of the same epoch.
        if (p.epoch > from->second && p.epoch < k->epoch) after[p.epoch] = &p;
      };
      for (const auto& o : k->older) take(o);
      // Taken after the older ones so that it wins where epochs collide.
      if (k->previous) take(*k->previous);
      for (const auto& [epoch, p] : after) out.push_back({name, p->seed, epoch});
    }
    out.push_back({name, k->seed, k->epoch});
  }
  return out;
}

std::string encode_roster(const RosterLists& lists) {
  std::string out;
  pairbytes::put_u32(out, static_cast<uint32_t>(lists.members.size()));
  for (const auto& m : lists.members) {
    pairbytes::put_lp(out, m.pubkey_hex);
    pairbytes::put_lp(out, m.subnet);
    pairbytes::put_lp(out, m.label);
    pairbytes::put_lp(out, m.machine_id);
    std::string address;
    // An address that cannot be written as compact JSON goes out as empty, which the receiver
    // reads as no address.
    if (m.address)
      if (auto text = json_compact(*m.address)) address = std::move(*text);
    pairbytes::put_lp(out, address);
    pairbytes::put_lp(out, m.last_seen);
    pairbytes::put_u64(out, m.lease_epoch);
  }
  pairbytes::put_u32(out, static_cast<uint32_t>(lists.tombstones.size()));
  for (const auto& t : lists.tombstones) {
    pairbytes::put_lp(out, t.pubkey_hex);
    pairbytes::put_lp(out, t.subnet);
    pairbytes::put_lp(out, t.stamp);
  }
  // The block is left out entirely rather than sent as a zero count, so a reader that stops after
  // the tombstones finds no bytes left over.
  if (lists.revocations.empty()) return out;
  pairbytes::put_u32(out, static_cast<uint32_t>(lists.revocations.size()));
  for (const auto& r : lists.revocations)
    for (const std::string* part : {&r.pubkey_hex, &r.subnet, &r.stamp, &r.signer, &r.signature})
      pairbytes::put_lp(out, *part);
  return out;
}

std::optional<RosterLists> decode_roster(std::string_view body) {
  Cursor c(body);
  RosterLists out;
  auto members = c.u32();
  if (!members) return std::nullopt;
  // Nothing is reserved from the peer's count, so an inflated one just fails at the first member
  // that is not there.
  for (uint32_t i = 0; i < *members; ++i) {
    auto m = take_member(c);
    if (!m) return std::nullopt;
    out.members.push_back(std::move(*m));
  }
  auto tombstones = c.u32();
  if (!tombstones) return std::nullopt;
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = take_text(c), subnet = pubkey ? take_text(c) : std::nullopt;
    auto stamp = subnet ? take_text(c) : std::nullopt;
    if (!stamp) return std::nullopt;
    out.tombstones.push_back({std::move(*pubkey), std::move(*subnet), std::move(*stamp)});
  }
  // The end of the body here means there are no revocations.
  if (c.empty()) return out;
  auto revocations = c.u32();
  if (!revocations) return std::nullopt;
  for (uint32_t i = 0; i < *revocations; ++i) {
    roster::Revocation r;
    // The five parts must stay in the order encode_roster writes them; as they are all texts, a
    // swap would decode without an error.
    for (std::string* part : {&r.pubkey_hex, &r.subnet, &r.stamp, &r.signer, &r.signature}) {
      auto text = take_text(c);
      if (!text) return std::nullopt;
      *part = std::move(*text);
    }
    out.revocations.push_back(std::move(r));
  }
  if (!c.empty()) return std::nullopt;
  return out;
}

// The result holds the seeds in the clear, so the caller has to wipe it as well as the grants.
std::string encode_seeds(const std::vector<SeedGrant>& grants) {
  std::string out;
  pairbytes::put_u32(out, static_cast<uint32_t>(grants.size()));
  for (const auto& g : grants) {
    pairbytes::put_lp(out, g.subnet);
    pairbytes::put_lp(out, g.seed);
    pairbytes::put_u64(out, g.epoch);
  }
  return out;
}

std::optional<std::vector<SeedGrant>> decode_seeds(std::string_view body) {
  Cursor c(body);
  std::vector<SeedGrant> out;
  // Decoding is all or nothing, so the seeds already taken are wiped when a later grant fails.
  auto wipe_all = [&] {
    for (auto& g : out) paircrypto::wipe(g.seed);
  };
  auto count = c.u32();
  if (!count) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    auto subnet = take_text(c);
    auto seed = subnet ? take_bytes(c) : std::nullopt;
    auto epoch = seed ? c.u64() : std::nullopt;
    if (!epoch) {
      // This seed has not reached out yet, so wipe_all would miss it.
      if (seed) paircrypto::wipe(*seed);
      wipe_all();
      return std::nullopt;
    }
    out.push_back({std::move(*subnet), std::move(*seed), *epoch});
  }
  // Leftover bytes refuse the whole frame, even when each counted grant was read.
  if (!c.empty()) {
    wipe_all();
    return std::nullopt;
  }
  return out;
}

}  // namespace qiv::seedproofx
