#include "net/pair_joiner.h"

#include <algorithm>

#include "net/pair_code.h"
#include "net/spake2.h"

namespace qiv::pairing {

namespace {

// The next frame as F; an Abort as the error it stands for; anything else as
// "expected {kind}, got {}".
template <class F>
PairResult<F> await(peerlink::Stream& s, std::string_view kind, std::string_view subnet, bool abort_allowed = true) {
  auto f = pairing_frame_read(s);
  if (!f) return std::unexpected(f.error());
  if (auto* want = std::get_if<F>(&*f)) return std::move(*want);
  if (auto* a = std::get_if<frame::Abort>(&*f); a && abort_allowed)
    return std::unexpected(abort_to_error(a->reason, a->value, subnet));
  return std::unexpected(frame_expect(kind, *f));
}

// Whether the host's roster of the subnet names the node, as a member or tombstoned:
// the subnet it hands over is one the node belonged to.
bool names_node(const frame::Seed& seed, const std::string& node_hex) {
  auto is_node = [&](const auto& e) { return e.pubkey_hex == node_hex; };
  return std::any_of(seed.members.begin(), seed.members.end(), is_node) ||
         std::any_of(seed.tombstones.begin(), seed.tombstones.end(), is_node);
}

// Receives the Seed frame and takes it into the stores (in memory); any failure leaves
// them as they were.
PairResult<> take_seed(peerlink::Stream& s, const JoinParams& p, subnet::SubnetStore& subnets,
                       roster::RosterStore& roster) {
  // No Abort is read as a reason here: after Done the host has nothing left to refuse.
  auto seed = await<frame::Seed>(s, "Seed", p.subnet, /*abort_allowed=*/false);
  if (!seed) return std::unexpected(seed.error());

  // A subnet this node already holds under another seed is either the same subnet moved
  // on past it (this node was revoked, or away through a rotation, and pairs again: the
  // host's roster names this node and its epoch is newer), whose seed this node takes
  // now; or another subnet that happens to share the name, whose seed and roster may not
  // be mixed with this one.
  if (auto* held = subnets.get(p.subnet)) {
    auto held_seed = held->seed_bytes();
    const bool same = held_seed && paircrypto::ct_equal(
        std::string_view(reinterpret_cast<const char*>(held_seed->data()), held_seed->size()),
        std::string_view(reinterpret_cast<const char*>(seed->seed.data()), seed->seed.size()));
    if (held_seed) paircrypto::wipe(held_seed->data(), held_seed->size());
    if (!same) {
      if (seed->epoch <= held->epoch || !names_node(*seed, identity::pubkey_hex(p.own_key))) {
        paircrypto::wipe(seed->seed.data(), seed->seed.size());
        return std::unexpected(PairingError::protocol(
            "seed store: subnet '" + std::string(p.subnet) + "' is already held here with another seed"));
      }
      subnet::advance_seed(*held, subnet::seed_to_hex(seed->seed), seed->epoch);
    }
  }
  auto joined = subnets.add_joined(p.subnet, seed->seed, seed->epoch);
  paircrypto::wipe(seed->seed.data(), seed->seed.size());
  if (!joined && joined.error().kind != subnet::SubnetStoreError::Kind::Exists)
    return std::unexpected(PairingError::protocol("seed store: " + joined.error().message()));
  seed_roster_merge(roster, p.subnet, seed->members, seed->tombstones);
  return {};
}

}  // namespace

uint64_t claimed_step(uint64_t now, uint64_t step_back) {
  const uint64_t step = totp_step(now).step;
  return step >= step_back ? step - step_back : 0;
}

PairResult<> pairing_joiner_run(peerlink::Conn& conn, const JoinParams& p, subnet::SubnetStore& subnets,
                                roster::RosterStore& roster) {
  auto opened = conn.open_bi();
  if (!opened) return std::unexpected(PairingError::io("open_bi: " + opened.error().message));
  peerlink::Stream& s = **opened;

  auto host_key = remote_endpoint_id(p.remote_id);
  if (!host_key) return std::unexpected(host_key.error());
  const uint64_t step = claimed_step(p.now, p.step_back);

  if (auto w = pairing_frame_write(s, encode_hello(p.subnet, step, p.intro)); !w) return w;
  auto announce = await<frame::Announce>(s, "Announce", p.subnet);
  if (!announce) return std::unexpected(announce.error());

  const PairTranscript transcript{std::string(p.subnet), announce->epoch, step, p.own_key, *host_key};
  auto start = spake_start_initiator(transcript, p.code);
  if (auto w = pairing_frame_write(s, encode_spake1(start.msg)); !w) return w;

  auto reply = await<frame::Spake2>(s, "Spake2", p.subnet);
  if (!reply) return std::unexpected(reply.error());
  auto finish = spake_finish_initiator(start.state, reply->msg, pairbytes::view(reply->tag));
  if (!finish) {
    if (auto w = pairing_send_abort(s, ABORT_BAD_CONFIRM, 0); !w) return w;
    return std::unexpected(PairingError::spake_error(finish.error()));
  }
  if (auto w = pairing_frame_write(s, encode_confirm(finish->tag)); !w) return w;

  auto done = await<frame::Done>(s, "Done", p.subnet);
  if (!done) return std::unexpected(done.error());
  if (!done->ok) return std::unexpected(PairingError::spake_error(SpakeError::confirm_failed()));

  // The host records this node only once it has its word that the seed was taken: the
  // stream's end (the caller settles it), or this Abort when it was not.
  auto taken = take_seed(s, p, subnets, roster);
  if (taken && p.keep) taken = p.keep();
  if (!taken) (void)pairing_send_abort(s, ABORT_SEED_REFUSED, 0);
  return taken;
}

}  // namespace qiv::pairing
