// Re-admission after a revoke: the record by which a member that paired a node key into
// a subnet again tells the other members, so that they lift their tombstone of it too.
//
// A tombstone travels from member to member, but its removal (the pairing host's, when
// the node pairs again) cannot: a roster that merely lacks a tombstone says nothing. So
// the host writes an admission {node key, subnet, stamp, signer, signature}, signed with
// its own node key over the four texts (each length-prefixed, after a tag of its own),
// and the roster exchange carries it. A receiver takes it only when
//   - the signature checks out under the signer's key,
//   - the signer is a live member of that subnet in the receiver's roster (so neither a
//     revoked node nor a stranger can undo a revoke), and not the admitted node itself,
//   - it is newer than the admission the receiver holds for the pair (one per pair).
// A taken admission lifts the pair's tombstone when that is stamped before it, and from
// then on a tombstone of the pair stamped before it is not recorded again (a member that
// had not heard of the re-pairing keeps sending its old one). A tombstone stamped after
// it (a revoke after the re-pairing) stands. Only that one key is lifted: a node that
// comes back under a new key leaves its old key tombstoned.
//
// A revocation is the same record the other way: the revoking member's signed word that
// it tombstoned a key (store/roster.h). A node takes one under the same checks (the
// signer a live member here, not the revoked node itself), unless an admission or a
// rejoin held here is newer, and then records its tombstone. It lets a node revoked
// while it was away learn it from a member it can no longer verify (the seed rotated
// twice since): the signature, not the connection, vouches for it.
//
// Stamps are milliseconds since the Unix epoch, as decimal text; a stamp that does not
// read as one lifts nothing and is outdated by nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/keys.h"
#include "store/roster.h"

namespace qiv::rosteradmit {

// The bytes an admission's signature covers.
std::string signed_text(std::string_view subnet, std::string_view pubkey, std::string_view stamp,
                        std::string_view signer);

// The admission of `pubkey` into `subnet` at `stamp_ms`, signed with `key`.
roster::Admission sign(const identity::SecretKey& key, std::string_view subnet, std::string_view pubkey,
                       uint64_t stamp_ms);

// Why `roster` would not take `a`; none when it would.
std::optional<std::string> refusal(const roster::RosterStore& roster, const roster::Admission& a);

// Takes `a` when refusal() finds nothing: kept (replacing an older one of the pair), and
// the pair's tombstone and revocation lifted when stamped before it. True when the store
// changed.
bool take(roster::RosterStore& roster, const roster::Admission& a);

// The revocation of `pubkey` from `subnet` at `stamp` (the tombstone's stamp), signed
// with `key`.
roster::Revocation sign_revocation(const identity::SecretKey& key, std::string_view subnet, std::string_view pubkey,
                                   std::string_view stamp);
// Why `roster` would not take `r`; none when it would.
std::optional<std::string> refusal(const roster::RosterStore& roster, const roster::Revocation& r);
// Takes `r` when refusal() finds nothing: kept (replacing an older one of the pair), and
// the pair tombstoned at its stamp (an earlier tombstone held stays). True when taken.
bool take(roster::RosterStore& roster, const roster::Revocation& r);

// Whether an admission held for the tombstone's pair, or this node's own rejoin note of
// it, is newer than the tombstone.
bool outdated(const roster::RosterStore& roster, const roster::Tombstone& t);

// Notes in this node's roster that it (key `own`) paired into `subnet` again at
// `now_ms`, when the roster knew its key there before (an entry or a tombstone: a
// re-pairing, as the host judges it): stamped after any tombstone of it
// (admission_stamp), replacing an earlier note. True when a note was written.
bool note_rejoin(roster::RosterStore& roster, std::string_view subnet, std::string_view own, uint64_t now_ms);

// The stamp a re-pairing at `now_ms` is given: later than the tombstone it replaces (so a
// host whose clock runs behind the revoker's still lifts it).
uint64_t admission_stamp(const roster::RosterStore& roster, std::string_view subnet, std::string_view pubkey,
                         uint64_t now_ms);
// The stamp a revoke at `now_ms` is given: later than the pair's admission, so that no
// member takes it as outdated.
uint64_t revoke_stamp(const roster::RosterStore& roster, std::string_view subnet, std::string_view pubkey,
                      uint64_t now_ms);

}  // namespace qiv::rosteradmit
