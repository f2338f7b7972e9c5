// The host's half of the pairing ceremony, run on every connection that arrives for
// pairing. It reads which subnet the joiner wants and which code step it claims,
// refuses subnets it does not hold, asks the admission limiter, checks the step
// against its own clock (one step either way), runs SPAKE2 as responder with the code
// of the claimed step as password, and hands over the seed, epoch and roster only after
// the joiner's confirmation tag has checked out. The joiner counts as paired only once it
// has ended its stream after the seed (it took it); one that answers the seed with an
// Abort refused it, and the run fails: there is nothing to record.
//
// The stores are only read. The limiter is held by this run for its whole length (its
// caller keeps it locked) and is called at most twice, for the run's subnet and source:
// ratelimit_begin after Hello, then ratelimit_success or ratelimit_failure once an
// admitted run ends. Recording the joiner in the roster is the caller's, and so is ending
// this side of the stream after a success: the joiner's run waits for that end, so a
// caller that records first has done so by the time the joiner's run returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "net/pair_frames.h"
#include "net/pair_limits.h"
#include "net/peer_stream.h"
#include "proto/keys.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::pairing {

struct PairedJoiner {
  std::string pubkey_hex;  // the joiner's endpoint id, 64 lowercase hex
  std::string subnet;
  std::optional<Intro> intro;
  bool operator==(const PairedJoiner&) const = default;
};

struct HostParams {
  identity::PublicKey own_key;        // this daemon's endpoint id
  std::array<uint8_t, 32> remote_id;  // the connection's remote endpoint id, as given
  uint64_t now = 0;                   // the ceremony clock, Unix seconds
  // Where the joiner comes from as the limiter tells sources apart (its address); empty
  // counts every joiner as one source.
  std::string source;
};

// The Seed frame for a subnet. A roster too large for one frame is trimmed so the frame
// fits: members from the end first, then tombstones from the end (the joiner's mesh
// roster exchange brings the rest).
std::string encode_seed_fitting(const TotpSeed& seed, uint64_t epoch, std::vector<roster::RosterEntry> members,
                                std::vector<roster::Tombstone> tombstones);

// Accepts one stream on conn and runs the ceremony. Errors: Io "accept_bi: {}",
// Protocol "invalid remote id: {}", the reader's errors, "expected {}, got {}",
// UnknownSubnet (Abort 4), Refused (Abort 1 or 2), TotpStep (Abort 3), Protocol
// "stored seed is malformed" (Abort 5), Spake Handshake (Abort 5), Spake ConfirmFailed
// (the joiner's Abort, or its wrong tag answered with Done false), the writer's Io; after
// the seed, Io "awaiting the joiner's end: {}", Protocol "the joiner refused the seed"
// or "expected the end of the stream, got {}" (the limiter then counts a success: the
// code was right).
PairResult<PairedJoiner> pairing_host_run(peerlink::Conn& conn, const HostParams& p,
                                          const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
                                          RateLimiter& limiter);

}  // namespace qiv::pairing
