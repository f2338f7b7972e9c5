// The seed-proof gate on peer connections: before a peer connection is trusted with
// subnet traffic, the two daemons show each other, subnet by subnet, that they hold the
// same subnet seed, on one bidirectional stream of the new connection. The side that
// dialled is the dialer; the side that accepted is the acceptor.
//
// The stream, each message a u32 big-endian length (1 to 65,536 on receipt) and body:
//   dialer   -> Offer {nonce, every local subnet name, in the caller's order}
//   acceptor -> Offer {nonce, the offered names it holds, sorted by bytes, no repeats}
//   dialer   -> one Proofs per listed subnet, in list order
//   acceptor -> one Proofs per listed subnet
//   then, only when both sides run with hooks: one roster frame each way (dialer
//   first), then one re-seed frame each way (dialer first).
// A Proofs message holds (current epoch, proof), then (previous epoch, proof) when the
// side also holds the seed it replaced last. The acceptor, which proves after the
// dialer, proves instead of the previous seed an older generation it keeps when that is
// the one the dialer proved (a node away through several rotations), so it is still
// two proofs, which older builds take. A dialer proves first, so it proves the older
// generation a peer last proved to it, as the generation hook remembers.
//
// Judging a subnet: a current match (the peer proved this side's current seed) verifies
// it; a previous match only (the peer missed the last rotation), or a match of an older
// generation this side keeps (it missed several), puts it on the re-seed list, for which
// this side hands over every seed after the one the peer proved, oldest first, ending
// with the current one. The admission hook can deny a subnet or allow it on the current
// seed only.
//
// Two members that rotated from the same seed, each on its own (their windows closed in
// the same beat, or while they could not reach each other), hold two seeds of one epoch:
// each proves the other's previous seed only, and a grant must carry a greater epoch.
// Such a subnet is "tied": the peer, a live member, proved this side's previous seed and
// sent a proof at this side's current epoch. Each side hands the other its current seed
// as for a re-seed, and the tie hook takes the one whose SHA-256 is smaller (both sides
// judge alike, so one side moves), with the tombstones the peer sent of that subnet.
//
// A node that took the losing seed of a tie holds it at that epoch: the winner keeps the
// seed it gave up among its older generations, so such a node proves an older one and
// is re-seeded; the grants hand one seed an epoch, the line this side went on from.
// The admission hook is asked again before seeds change hands: a peer tombstoned since
// it was judged (the rosters just exchanged told this side) is handed nothing, nor tied.
//
// The result is the set of subnets the peer proved with the current seed; nothing when
// the exchange failed or the peer proved nothing. A peer that proved only previous
// seeds is admitted with an empty set, after it was sent the current ones.
//
// A side's roster frame covers the subnets it verified and those it re-seeds: a peer
// handed a newer seed gets that subnet's tombstones first, in the same exchange.
//
// A peer the admission hook denied a subnet (a node tombstoned there) is told so in this
// side's roster frame, with nothing else of that subnet, so a node revoked while it was
// away learns it from the first member that turns it away:
//   - one that proved only the seed the last rotation replaced (it missed that rotation,
//     so it did not pair again since) gets its own tombstones: it can verify this side
//     by that seed, and any build takes them;
//   - one that proved the current seed (it may have paired again, and this side not
//     heard of it yet) or neither seed (it missed two rotations, and can verify nothing
//     here) gets the revoking member's signed revocations of it instead, which it checks
//     itself against its own roster and its own re-pairing; they follow the tombstones
//     in the frame, which older builds refuse, so they go only in a frame that holds
//     nothing else for the peer.
//
// What the peer sends after the proofs reaches the hooks only for subnets this side
// verified: roster members and tombstones of other subnets, and seeds for them, are
// dropped, so a peer cannot rewrite a roster or a seed of a subnet it has not proved.
// A tied subnet passes only the tombstones of other nodes' keys and a seed at this
// side's own epoch, to the tie hook.
// A tombstone of this side's own key is dropped too unless the hook listed the peer as
// a member there (Allow): proving the current seed alone does not make a node believe
// it was revoked. Revocations of this side's own key reach the sink from any subnet; the
// sink takes them only when they check out (net/roster_admission.h).
//
// The gate sets no timer (its caller bounds it), takes no locks, and logs nothing.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/peer_stream.h"
#include "net/seed_proof.h"
#include "proto/keys.h"
#include "store/roster.h"

namespace qiv::seedproofx {

using seedproof::SeedProofRole;

inline constexpr uint32_t MAX_GATE_FRAME_LEN = 0x10000;

struct PreviousSeed {
  std::string seed;  // bytes
  uint64_t epoch = 0;
  bool operator==(const PreviousSeed&) const = default;
};

// One subnet this node holds, as the caller gives it.
struct SubnetKeys {
  std::string name;
  std::string seed;  // bytes
  uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
  std::vector<PreviousSeed> older;  // generations before the previous one, oldest first
};

enum class AdmitVerdict : uint8_t { Allow = 0, Deny = 1, CurrentOnly = 2 };

// The admissions and revocations go where the roster feed carries them
// (net/roster_feed.h): the gate's roster frame has no place for admissions, and carries
// revocations only to a refused peer, in a frame with nothing else for it (encode_roster).
struct RosterLists {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  std::vector<roster::Admission> admissions;
  std::vector<roster::Revocation> revocations;
  bool empty() const { return members.empty() && tombstones.empty() && admissions.empty() && revocations.empty(); }
  bool operator==(const RosterLists&) const = default;
};

struct SeedGrant {
  std::string subnet;
  std::string seed;  // bytes
  uint64_t epoch = 0;
  bool operator==(const SeedGrant&) const = default;
};

using SubnetSet = std::set<std::string, std::less<>>;

// The caller's part of the gate. Gates of different connections may call these at the
// same time; they do their own locking. A hook left empty does nothing (roster_source:
// sends empty lists; admission: Allow).
struct GateHooks {
  std::function<RosterLists(const SubnetSet& verified, const std::any& context)> roster_source;
  // With the peer's id when it proved some subnet's current seed at this meeting, else
  // empty.
  std::function<void(RosterLists received, std::string_view proven_peer_hex)> roster_sink;
  std::function<AdmitVerdict(std::string_view subnet, std::string_view peer_id_hex)> admission;
  std::function<void(std::string_view subnet, std::string_view seed, uint64_t epoch)> seed_sink;
  // A tied subnet's seed from the peer, at this side's current epoch.
  std::function<void(std::string_view subnet, std::string_view seed, uint64_t epoch)> tie_sink;
  // The older generation the peer proved in the subnet at this meeting, or none (told
  // for every listed subnet once judged); and, to a dialer, the last one told, which it
  // proves as its second proof.
  std::function<void(std::string_view subnet, std::string_view peer_hex, std::optional<uint64_t> epoch)> proved;
  std::function<std::optional<uint64_t>(std::string_view subnet, std::string_view peer_hex)> proved_last;
};

// The facts of one connection, from the endpoint layer.
struct GateParams {
  std::array<uint8_t, 32> remote_id;  // the peer's endpoint id, as the connection gives it
  identity::PublicKey local_id;
  SeedProofRole role = SeedProofRole::Dialer;
};

// Runs the gate on conn: the dialer opens the stream, the acceptor accepts it. Hooks may
// be null (then no roster or re-seed frames are sent or expected, and every subnet is
// judged as allowed). The context goes unchanged to roster_source.
std::optional<SubnetSet> run_gate(peerlink::Conn& conn, const GateParams& p, const std::vector<SubnetKeys>& keys,
                                  const GateHooks* hooks, const std::any& context = {});

// The steps of the gate, each pure.

// One subnet and one seed generation: the facts a proof covers and the key over them.
struct KeyedTranscript {
  seedproof::ProofTranscript transcript;
  seedproof::MeshKey key;
};
struct SubnetProofSet {
  std::string name;
  KeyedTranscript current;
  std::optional<KeyedTranscript> previous;
  std::vector<KeyedTranscript> older;
};
struct Meeting {
  identity::PublicKey dialer_id;
  identity::PublicKey acceptor_id;
  seedproof::Nonce dialer_nonce{};
  seedproof::Nonce acceptor_nonce{};
};
// In list order; none when a listed name is not held.
std::optional<std::vector<SubnetProofSet>> build_contexts(const std::vector<std::string>& names,
                                                          const std::vector<SubnetKeys>& keys, const Meeting& m);
// The own proofs for one subnet: current first, then previous when held, or instead
// the older generation at place `at` of set.older when given, else the first of epoch
// `second` when one is given and held (an epoch may stand there twice: a tie's loser).
seedproof::msg::Proofs compute_proofs(const SubnetProofSet& set, SeedProofRole own,
                                      std::optional<uint64_t> second = std::nullopt,
                                      std::optional<size_t> at = std::nullopt);

struct Selection {
  SubnetSet verified;
  std::vector<std::string> reseed;  // list order
  std::map<std::string, uint64_t, std::less<>> since;  // re-seeded from an older generation: the epoch proved
  std::map<std::string, size_t, std::less<>> since_at;  // and that generation's place in the set's older ones
  SubnetSet tied;                   // re-seeded, and the peer holds another seed of this side's epoch
  SubnetSet unlisted;               // verified, though the admission hook allowed the current seed only
  SubnetSet refused;                // the admission hook denied the peer there
  SubnetSet behind;                 // refused, and the peer proved only the replaced seed
  bool operator==(const Selection&) const = default;
};
// Judges the peer's proofs (the i-th list belongs to the i-th set); `peer` is the role
// the peer proved in. The admission hook is asked once per subnet, whatever the proofs.
Selection select_subnets(const std::vector<SubnetProofSet>& sets, const std::vector<seedproof::msg::Proofs>& received,
                         SeedProofRole peer, std::string_view peer_id_hex, const GateHooks* hooks);
// None when nothing was verified and nothing is to be re-seeded; else the verified set.
std::optional<SubnetSet> gate_result(const Selection& s);

// A gate message as it goes on the stream: its u32 length, then the body.
std::string gate_frame(std::string_view body);
// The first whole frame's body at the start of `buf`, taken off it; none while it is
// not whole yet, or when its length is out of bounds (then `bad` is set).
std::optional<std::string> take_frame(std::string& buf, bool& bad);

// The acceptor's side of the gate (after its stream was accepted) as steps over whole
// frames, for a caller that waits on the peer in its own way: run_gate drives it over a
// blocking stream, an asynchronous caller as the frames come. Each feed takes the peer's
// next frame (none when the stream ended, broke or sent a bad length first) and says
// what to send, in order, and whether another frame is wanted; once none is, the caller
// finishes the stream and the result is the gate's. The keys and hooks must outlive it.
class AcceptorSteps {
 public:
  AcceptorSteps(const GateParams& p, const std::vector<SubnetKeys>& keys, const GateHooks* hooks,
                std::any context = {});
  struct Step {
    std::vector<std::string> send;  // whole frames (gate_frame), which may hold seeds: wipe them once sent
    bool must_send = false;         // a failed send ends the gate with nothing
    bool more = false;
  };
  Step feed(std::optional<std::string> frame);
  // Whether another frame is wanted; false from the start when the peer's id is bad.
  bool wants_frame() const { return stage_ != Stage::Over; }
  const std::optional<SubnetSet>& result() const { return result_; }

 private:
  enum class Stage : uint8_t { Offer, Proofs, Roster, Seeds, Over };
  const std::vector<SubnetKeys>& keys_;
  const GateHooks* hooks_;
  std::any context_;
  Stage stage_ = Stage::Offer;
  std::string peer_hex_;
  Meeting m_;
  std::vector<SubnetProofSet> sets_;
  std::vector<seedproof::msg::Proofs> received_;
  Selection sel_;
  std::optional<SubnetSet> result_;
};

// The grants for a re-seed list, list order; names not held are skipped. Each subnet's
// current seed and epoch, preceded, for one in `since`, by every generation held after
// the epoch the peer proved, oldest first.
std::vector<SeedGrant> seed_entries(const std::vector<std::string>& names, const std::vector<SubnetKeys>& keys,
                                    const std::map<std::string, uint64_t, std::less<>>& since = {});

// Roster frame body: u32 member count, each as pubkey_hex, subnet, label, machine_id
// (texts), address (bytes: compact JSON, empty when none), last_seen (text),
// lease_epoch (u64); u32 tombstone count, each as pubkey_hex, subnet, stamp (texts);
// then, only when there are revocations, u32 revocation count, each as pubkey_hex,
// subnet, stamp, signer, signature (texts). Older builds refuse a frame with the
// revocations (bytes left over), so they go only to a refused peer, in a frame with
// nothing else for it. Admissions are not sent.
std::string encode_roster(const RosterLists& lists);
// None when anything is short, a text is not UTF-8, a non-empty address is not JSON, or
// bytes are left over after the revocations (or the tombstones, when none follow).
std::optional<RosterLists> decode_roster(std::string_view body);
// Re-seed frame body: u32 count, each grant as subnet (text), seed (bytes), epoch (u64).
std::string encode_seeds(const std::vector<SeedGrant>& grants);
std::optional<std::vector<SeedGrant>> decode_seeds(std::string_view body);

}  // namespace qiv::seedproofx
