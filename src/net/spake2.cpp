/*
 * Runs a password-authenticated key exchange (SPAKE2 over Ed25519) in which each side proves that
 * it reached the same key. The initiator's start gives a blinded element; spake_respond answers
 * with its own element and a tag; spake_finish_initiator checks that tag and returns another,
 * which spake_check_confirm verifies. The state structs carry the scalar or key and the exact
 * messages between these calls. The transcript of subnet, epoch, step and both public keys goes
 * into the key and the tags, so sides that disagree on any of it fail at the tag check, just as
 * with different passwords.
 */
#include "net/spake2.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include <nettle/sha2.h>

#include "net/pair_bytes.h"

namespace qiv::pairing {

namespace {

using paircrypto::Secret;
using Element = std::array<uint8_t, crypto_core_ed25519_BYTES>;

// Domain-separation labels. Changing any of them breaks pairing with every other node.
constexpr std::string_view kIdentityLabel = "qiv-core/pair-identity/v1";
constexpr std::string_view kConfirmLabel = "qiv-core/pair-confirm/v1";
// The labels for M and N must differ, since each point is derived from its label alone and equal
// labels would blind both directions with the same element.
constexpr std::string_view kPointMLabel = "qiv-core/spake2-ed25519/M/v1";
constexpr std::string_view kPointNLabel = "qiv-core/spake2-ed25519/N/v1";
constexpr std::string_view kPasswordLabel = "qiv-core/spake2-ed25519/password/v1";
constexpr std::string_view kKeyLabel = "qiv-core/spake2-ed25519/key/v1";

// The first byte of each message, ahead of the 32-byte element. An initiator expects 'B', so its
// own message sent back to it is refused.
constexpr char kSideA = 'A';
constexpr char kSideB = 'B';

// sodium_init may be called repeatedly: it returns 1 when the library is already set up, and only
// a negative result is a failure.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}

// The fixed elements M and N: hashed onto the curve (Elligator 2, cofactor cleared), so
// nobody knows their discrete logarithms.
Element hashed_point(std::string_view label) {
  ensure_sodium();
  const auto h = paircrypto::sha256(label);
  Element p{};
  // The map takes exactly 32 uniform bytes, which is the size of a SHA-256 digest.
  crypto_core_ed25519_from_uniform(p.data(), h.data());
  return p;
}

// Computed on first use and kept for the life of the process; the initialisation of a local static
// is thread-safe. point_n works the same way.
const Element& point_m() {
  static const Element m = hashed_point(kPointMLabel);
  return m;
}
const Element& point_n() {
  static const Element n = hashed_point(kPointNLabel);
  return n;
}

// The password as a scalar: SHA-512 of the label and the password, reduced mod L.
Secret<32> password_scalar(std::string_view password) {
  std::string input;
  pairbytes::put(input, kPasswordLabel);
  pairbytes::put_lp(input, password);
  uint8_t wide[SHA512_DIGEST_SIZE];
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, input.size(), reinterpret_cast<const uint8_t*>(input.data()));
  // The reduction takes 64 bytes. Reducing 512 bits by the roughly 252-bit L leaves a bias too
  // small to matter, which a 32-byte digest would not.
  sha512_digest(&ctx, sizeof wide, wide);
  Secret<32> w;
  crypto_core_ed25519_scalar_reduce(w.bytes.data(), wide);
  // The digest, the hash state and the input all depend directly on the password, so each is wiped
  // once the scalar exists.
  paircrypto::wipe(wide, sizeof wide);
  paircrypto::wipe(&ctx, sizeof ctx);
  paircrypto::wipe(input);
  // A zero scalar (odds 2^-252) would make w·M the identity; both sides map it alike.
  if (sodium_is_zero(w.bytes.data(), w.bytes.size())) w.bytes[0] = 1;
  return w;
}

// Our message: scalar·G + w·blind, with the side byte in front.
std::string blinded_message(char side, const Secret<32>& scalar, const Secret<32>& w, const Element& blind) {
  Secret<32> base, mask;
  Element out{};
  // None of these fails (the scalars are non-zero and below L, blind has prime order);
  // were one to, the all-zero element goes out, which every receiver refuses.
  const bool ok = crypto_scalarmult_ed25519_base_noclamp(base.bytes.data(), scalar.bytes.data()) == 0 &&
                  crypto_scalarmult_ed25519_noclamp(mask.bytes.data(), w.bytes.data(), blind.data()) == 0 &&
                  crypto_core_ed25519_add(out.data(), base.bytes.data(), mask.bytes.data()) == 0;
  if (!ok) out.fill(0);
  std::string msg(1, side);
  pairbytes::put(msg, pairbytes::view(out));
  return msg;
}

// The peer's element, after the checks every received message must pass.
std::expected<Element, SpakeError> peer_element(std::string_view msg, char side) {
  // The length is checked first, because reading msg[0] and copying 32 bytes from offset 1 rely on
  // it.
  if (msg.size() != SPAKE_MSG_LEN) return std::unexpected(SpakeError::handshake("wrong length"));
  if (msg[0] != side) return std::unexpected(SpakeError::handshake("bad side"));
  Element e;
  std::memcpy(e.data(), msg.data() + 1, e.size());
  ensure_sodium();
  // Refuses encodings that are not canonical, points off the curve or outside the prime-order
  // subgroup, and points of small order. The all-zero element that blinded_message sends on
  // failure is one of small order.
  if (!crypto_core_ed25519_is_valid_point(e.data())) return std::unexpected(SpakeError::handshake("corrupt message"));
  return e;
}

// scalar·(peer − w·blind): the same group element on both sides when the passwords agree.
std::expected<Secret<32>, SpakeError> shared_element(const Secret<32>& scalar, const Secret<32>& w,
                                                     const Element& peer, const Element& blind) {
  // For the initiator with scalar x, the peer sent y·G + w·N; taking off w·N leaves y·G, and
  // multiplying by x gives xy·G. The responder reaches the same point from x·G + w·M. With
  // different passwords a multiple of the blind remains, so the results differ without an error
  // here, and the mismatch shows at the tag check. A peer element equal to w·blind leaves the
  // identity, which the last multiplication refuses.
  Secret<32> mask, unblinded, k;
  if (crypto_scalarmult_ed25519_noclamp(mask.bytes.data(), w.bytes.data(), blind.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.bytes.data(), peer.data(), mask.bytes.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.bytes.data(), scalar.bytes.data(), unblinded.bytes.data()) != 0)
    return std::unexpected(SpakeError::handshake("corrupt message"));
  return k;
}

// Hashes the identities and messages in the fixed order initiator, responder, whichever side is
// computing, so both sides feed in the same bytes. The length prefixes keep field borders
// distinct: "ab" then "c" does not hash like "a" then "bc".
SharedKey derive_key(const PairTranscript& t, const Secret<32>& w, std::string_view initiator_msg,
                     std::string_view responder_msg, const Secret<32>& k) {
  std::string input;
  pairbytes::put(input, kKeyLabel);
  pairbytes::put_lp(input, pairing_id(t, PairRole::Initiator));
  pairbytes::put_lp(input, pairing_id(t, PairRole::Responder));
  pairbytes::put_lp(input, initiator_msg);
  pairbytes::put_lp(input, responder_msg);
  pairbytes::put_lp(input, w.view());
  pairbytes::put_lp(input, k.view());
  SharedKey key(paircrypto::sha256(input));
  // The input holds the password scalar and the shared element in the clear.
  paircrypto::wipe(input);
  return key;
}

// Uniform, non-zero and below L, as blinded_message requires. Each run needs a fresh one.
Secret<32> random_scalar() {
  ensure_sodium();
  Secret<32> s;
  crypto_core_ed25519_scalar_random(s.bytes.data());
  return s;
}

}  // namespace

// These names are hashed into the identities and the tags, so changing one breaks pairing with
// nodes that use the old text.
std::string_view role_name(PairRole role) { return role == PairRole::Initiator ? "initiator" : "responder"; }

std::string SpakeError::message() const {
  if (kind == Kind::Handshake) return "SPAKE2 handshake failed: " + text;
  return "key confirmation failed — pairing aborted";
}

// Names one side of this pairing. Both public keys go into either identity, so the two identities
// of a transcript differ in the role name alone, and both sides can compute both.
std::string pairing_id(const PairTranscript& t, PairRole role) {
  std::string out;
  std::string num;
  pairbytes::put(out, kIdentityLabel);
  pairbytes::put_lp(out, role_name(role));
  pairbytes::put_lp(out, t.subnet);
  pairbytes::put_u64(num, t.epoch);
  pairbytes::put_lp(out, num);
  // put_u64 appends, so without the clear the step field would carry the epoch's bytes as well.
  num.clear();
  pairbytes::put_u64(num, t.step);
  pairbytes::put_lp(out, num);
  pairbytes::put_lp(out, pairbytes::view(t.initiator_key.bytes));
  pairbytes::put_lp(out, pairbytes::view(t.responder_key.bytes));
  return out;
}

// The maker's role is part of the MAC input, so the two sides' tags differ and a received tag
// cannot be echoed back as one's own. The role names are both 9 characters long and the numbers
// and keys have fixed sizes, so these go in without a length prefix.
ConfirmTag confirm_tag(const PairTranscript& t, const SharedKey& key, PairRole maker, std::string_view initiator_msg,
                       std::string_view responder_msg) {
  std::string input;
  pairbytes::put(input, kConfirmLabel);
  pairbytes::put(input, role_name(maker));
  pairbytes::put_lp(input, initiator_msg);
  pairbytes::put_lp(input, responder_msg);
  pairbytes::put_lp(input, t.subnet);
  pairbytes::put_u64(input, t.epoch);
  pairbytes::put_u64(input, t.step);
  pairbytes::put(input, pairbytes::view(t.initiator_key.bytes));
  pairbytes::put(input, pairbytes::view(t.responder_key.bytes));
  return paircrypto::hmac_sha256(key.view(), input);
}

bool confirm_check(const PairTranscript& t, const SharedKey& key, PairRole maker, std::string_view initiator_msg,
                   std::string_view responder_msg, std::string_view received) {
  const ConfirmTag expected = confirm_tag(t, key, maker, initiator_msg, responder_msg);
  // Compared in constant time, so the duration does not tell how many leading bytes of a guessed
  // tag were right.
  return paircrypto::ct_equal(pairbytes::view(expected), received);
}

InitiatorStart spake_start_initiator(const PairTranscript& t, std::string_view password) {
  InitiatorState state{t, random_scalar(), password_scalar(password), {}};
  state.msg = blinded_message(kSideA, state.scalar, state.password, point_m());
  // Copied before the state is moved from. The state keeps its own copy because the key and the
  // tags are computed over the exact bytes sent.
  std::string msg = state.msg;
  return {std::move(state), std::move(msg)};
}

std::expected<InitiatorFinish, SpakeError> spake_finish_initiator(const InitiatorState& state,
                                                                  std::string_view responder_msg,
                                                                  std::string_view responder_tag) {
  auto y = peer_element(responder_msg, kSideB);
  if (!y) return std::unexpected(y.error());
  auto k = shared_element(state.scalar, state.password, *y, point_n());
  if (!k) return std::unexpected(k.error());
  const PairTranscript& t = state.transcript;
  SharedKey key = derive_key(t, state.password, state.msg, responder_msg, *k);
  // The responder's tag is checked before the initiator's is made, so a peer with another password
  // gets neither a tag nor a result.
  if (!confirm_check(t, key, PairRole::Responder, state.msg, responder_msg, responder_tag))
    return std::unexpected(SpakeError::confirm_failed());
  ConfirmTag tag = confirm_tag(t, key, PairRole::Initiator, state.msg, responder_msg);
  return InitiatorFinish{t.responder_key, std::move(key), tag};
}

std::expected<ResponderReply, SpakeError> spake_respond(const PairTranscript& t, std::string_view password,
                                                        std::string_view initiator_msg) {
  auto x = peer_element(initiator_msg, kSideA);
  if (!x) return std::unexpected(x.error());
  const Secret<32> w = password_scalar(password);
  const Secret<32> y = random_scalar();
  std::string msg = blinded_message(kSideB, y, w, point_n());
  auto k = shared_element(y, w, *x, point_m());
  if (!k) return std::unexpected(k.error());
  // The key is derived here, but the initiator has proved nothing yet; spake_check_confirm is the
  // step that releases it. The initiator's message comes first in derive_key, matching the order
  // used in spake_finish_initiator.
  ResponderState state{t, derive_key(t, w, initiator_msg, msg, *k), std::string(initiator_msg), msg};
  ConfirmTag tag = confirm_tag(t, state.key, PairRole::Responder, state.initiator_msg, state.responder_msg);
  return ResponderReply{std::move(state), std::move(msg), tag};
}

std::expected<ResponderDone, SpakeError> spake_check_confirm(const ResponderState& state,
                                                             std::string_view initiator_tag) {
  if (!confirm_check(state.transcript, state.key, PairRole::Initiator, state.initiator_msg, state.responder_msg,
                     initiator_tag))
    return std::unexpected(SpakeError::confirm_failed());
  // The initiator's public key comes from the stored transcript. The tag just checked covers it,
  // so both sides agreed on that key.
  return ResponderDone{state.key, state.transcript.initiator_key};
}

}  // namespace qiv::pairing
