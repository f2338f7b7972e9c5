// The key exchange of the pairing ceremony: SPAKE2 over the Ed25519 prime-order group,
// asymmetric (side A the joiner, side B the host), with the six-digit code as password,
// followed by key confirmation. A party without the code learns nothing useful and
// tests at most one guess per ceremony; a wrong code shows up only as a failed
// confirmation tag.
//
// Both SPAKE2 identities and both tags bind the ceremony's transcript (subnet, epoch,
// step and both endpoint keys), so the code authenticates the very connection that
// carries the seed afterwards, and neither side's tag can be reflected back as the
// other's.
//
// Messages are 33 bytes: the side byte ('A' or 'B') and the 32-byte group element.
// Secret values (scalars, password hash, shared key) wipe themselves when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/pair_crypto.h"
#include "proto/keys.h"

namespace qiv::pairing {

inline constexpr size_t TAG_LEN = 32;
inline constexpr size_t SPAKE_MSG_LEN = 33;

using ConfirmTag = std::array<uint8_t, TAG_LEN>;
using SharedKey = paircrypto::Secret<32>;

enum class PairRole : uint8_t { Initiator, Responder };
// "initiator", "responder"
std::string_view role_name(PairRole role);

struct PairTranscript {
  std::string subnet;
  uint64_t epoch = 0;
  uint64_t step = 0;
  identity::PublicKey initiator_key;  // the joiner's endpoint id
  identity::PublicKey responder_key;  // the host's endpoint id
  bool operator==(const PairTranscript&) const = default;
};

struct SpakeError {
  enum class Kind : uint8_t { Handshake, ConfirmFailed };
  Kind kind = Kind::ConfirmFailed;
  std::string text;  // Handshake: the exchange's own reason

  static SpakeError handshake(std::string why) { return {Kind::Handshake, std::move(why)}; }
  static SpakeError confirm_failed() { return {Kind::ConfirmFailed, {}}; }
  // "SPAKE2 handshake failed: {}", "key confirmation failed — pairing aborted"
  std::string message() const;
  bool operator==(const SpakeError&) const = default;
};

// The byte string that names a role in SPAKE2 (used unhashed).
std::string pairing_id(const PairTranscript& t, PairRole role);
// HMAC-SHA-256 under the shared key; `maker` is the side that makes the tag. The
// messages always stand initiator first.
ConfirmTag confirm_tag(const PairTranscript& t, const SharedKey& key, PairRole maker, std::string_view initiator_msg,
                       std::string_view responder_msg);
// Constant-time; any length other than TAG_LEN is unequal.
bool confirm_check(const PairTranscript& t, const SharedKey& key, PairRole maker, std::string_view initiator_msg,
                   std::string_view responder_msg, std::string_view received);

// Side A between its message and the host's answer.
struct InitiatorState {
  PairTranscript transcript;
  paircrypto::Secret<32> scalar;    // the ephemeral scalar x
  paircrypto::Secret<32> password;  // the password scalar w
  std::string msg;                  // own message
};

struct InitiatorStart {
  InitiatorState state;
  std::string msg;  // sent as Spake1
};
// A fresh random scalar every call.
InitiatorStart spake_start_initiator(const PairTranscript& t, std::string_view password);

struct InitiatorFinish {
  identity::PublicKey responder_key;
  SharedKey key;
  ConfirmTag tag;  // sent as Confirm
};
// Handshake when the host's message is malformed; ConfirmFailed when its tag does not
// check (the joiner's own tag is then never made).
std::expected<InitiatorFinish, SpakeError> spake_finish_initiator(const InitiatorState& state,
                                                                  std::string_view responder_msg,
                                                                  std::string_view responder_tag);

// Side B after answering, until the joiner's tag arrives.
struct ResponderState {
  PairTranscript transcript;
  SharedKey key;
  std::string initiator_msg;
  std::string responder_msg;
};

struct ResponderReply {
  ResponderState state;
  std::string msg;  // sent with tag as Spake2
  ConfirmTag tag;
};
// Handshake when the joiner's message is malformed.
std::expected<ResponderReply, SpakeError> spake_respond(const PairTranscript& t, std::string_view password,
                                                        std::string_view initiator_msg);

struct ResponderDone {
  SharedKey key;
  identity::PublicKey initiator_key;
};
std::expected<ResponderDone, SpakeError> spake_check_confirm(const ResponderState& state,
                                                             std::string_view initiator_tag);

}  // namespace qiv::pairing
