// The roster feed: one member hands another, on a peer stream of its own, roster
// members and tombstones it holds, so that what a node learns of the others (above all
// where each one can be reached now) travels on between members that are already
// connected, not only when a connection is made. Newline-delimited JSON:
//   {"kind":"roster","ask":false}                      the first line: what the stream is
//   {"kind":"member", ...the RosterEntry members...}   one per member
//   {"kind":"tombstone", ...the Tombstone members...}  one per tombstone
//   {"kind":"admission", ...the Admission members...}  one per admission
//   {"kind":"revocation", ...the Revocation members...}  one per revocation
// With "ask" true the sender also wants the receiver's roster back, on a stream the
// other way: it failed to reach a member and looks for where that member went.
//
// Readers skip keys they do not know and drop lines that are no record of the feed, so
// later builds may add both. Builds without the feed find its first line of no class
// they serve and drop the stream.
//
// What a receiver takes is bounded by what the seed-proof gate's roster exchange would
// let through: only subnets it holds in which the sender is a live member here, merged
// by the roster's own rules (the larger lease epoch wins; tombstones are kept unless an
// admission outdates them; an admission counts only when it checks out,
// net/roster_admission.h; so does a revocation). A build without admissions or
// revocations skips their lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/seedgate.h"
#include "store/roster.h"

namespace qiv::rosterfeed {

using seedproofx::RosterLists;

struct RosterFeed {
  bool ask = false;
  RosterLists lists;
  bool operator==(const RosterFeed&) const = default;
};

// The whole stream's text, each line ended by a line feed.
std::string encode(const RosterLists& lists, bool ask);
// The stream as received to its end: none when its first line is no roster header.
// Lines that are no member, tombstone or admission (or not whole) are skipped.
std::optional<RosterFeed> decode(std::string_view text);

// The part of `got` this node takes from `sender`: entries and tombstones of the
// subnets in `held` in which `roster` lists the sender as a live member (admissions
// too; whether each checks out is the merge's).
RosterLists admitted(const RosterLists& got, const roster::RosterStore& roster, const std::vector<std::string>& held,
                     std::string_view sender);

// What `after` holds that `before` did not: members whose entry is new or differs,
// tombstones and admissions that are new. Store order.
RosterLists delta(const roster::RosterStore& before, const roster::RosterStore& after);

// The members, tombstones and admissions of `lists` in subnets where `peer` is a live member of
// `roster`: what may be handed to that peer.
RosterLists for_peer(const RosterLists& lists, const roster::RosterStore& roster, std::string_view peer);

}  // namespace qiv::rosterfeed
