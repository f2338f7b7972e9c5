// The joining machine's half of the pairing ceremony. On one stream of a connection to
// a member of the subnet (the host), it names the subnet and the code step, runs SPAKE2
// with the typed code as password, checks the host's confirmation tag before it shows
// its own, and once the host has accepted its tag receives the subnet's seed, epoch and
// roster and records them in the stores it was handed.
//
//   joiner -> Hello {subnet, step, intro}      host -> Announce {epoch}
//   joiner -> Spake1 {msg}                     host -> Spake2 {msg, tag}
//   joiner -> Confirm {tag}                    host -> Done {ok}, Seed {seed, epoch, roster}
//   joiner -> the stream's end (seed taken), or Abort 7
//
// Either side may send Abort in place of its next frame; the joiner sends reason 6 (it
// rejected the host's tag) and, after Done, reason 7 when it does not take the seed it
// was handed (unreadable, or refused below): the host records the joiner only on the
// stream's end. A wrong code shows as the rejection: "key confirmation failed — pairing
// aborted".
//
// A subnet already held under the same seed keeps its record. One held under another
// seed is taken on to the received seed when the host's roster names this node (a member
// or tombstoned) and its epoch is newer: a node revoked, or away through a rotation,
// pairs again. Otherwise it is another subnet sharing the name, and the run fails with
// "seed store: subnet '{}' is already held here with another seed".
//
// The stores change only after the whole Seed frame has arrived and decoded, in memory;
// after any failure they are as they were. Saving them, closing the connection and
// retrying with an earlier step are the caller's; what must be on disk before the host
// records this node (the seed) the caller's `keep` saves, before the host is answered:
// a failed keep is answered with Abort 7, so a host never counts a joiner that lost the
// seed. The code is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "net/pair_frames.h"
#include "net/peer_stream.h"
#include "proto/keys.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::pairing {

struct JoinParams {
  identity::PublicKey own_key;        // this daemon's endpoint id
  std::array<uint8_t, 32> remote_id;  // the connection's remote endpoint id, as given
  std::string_view subnet;
  std::string_view code;              // as typed; the SPAKE2 password unchanged
  uint64_t now = 0;                   // the ceremony clock, Unix seconds
  uint64_t step_back = 0;             // 0, or 1 for a code read just before it rotated
  std::optional<Intro> intro;         // what the host records for this node
  // Called once the seed is in the stores, before the host hears it was taken; its
  // error is the run's. Empty: nothing to keep.
  std::function<PairResult<>()> keep;
};

// The step the joiner claims: the step of now, less step_back, floored at 0.
uint64_t claimed_step(uint64_t now, uint64_t step_back);

// Opens one stream on conn and runs the ceremony. Errors: Io "open_bi: {}", Protocol
// "invalid remote id: {}", the frame reader's and writer's errors, the errors a received
// Abort stands for, Protocol "expected {}, got {}", Spake (Handshake or ConfirmFailed),
// Protocol "seed store: {}", the keep's error (the stores then hold the seed in memory).
// A subnet already held under the name is left exactly as it was and still counts as
// success; the roster is merged all the same.
PairResult<> pairing_joiner_run(peerlink::Conn& conn, const JoinParams& p, subnet::SubnetStore& subnets,
                                roster::RosterStore& roster);

}  // namespace qiv::pairing
