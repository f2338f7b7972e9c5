// The binary frames of the pairing ceremony on its one bidirectional stream, and the
// ceremony's error type.
//
// Framing: a u32 big-endian body length L (1 to 65,536), then L body bytes: a tag byte
// and the variant's fields. Inside a body integers are big-endian; a byte field is a
// u32 length (at most 65,536) and the bytes; a text field is a byte field of UTF-8.
//
//   tag 0 Abort    reason u8, value u64                      either side
//   tag 1 Hello    subnet text, step u64, [label text, machine_id text]   joiner
//   tag 2 Announce epoch u64                                 host
//   tag 3 Spake1   msg bytes                                 joiner
//   tag 4 Spake2   msg bytes, tag[32]                        host
//   tag 5 Confirm  tag[32]                                   joiner
//   tag 6 Done     ok u8 (non-zero is true)                  host
//   tag 7 Seed     seed[20], epoch u64, [roster tail]        host
//
// The roster tail: u32 member count, each member as pubkey_hex, label, machine_id
// (texts), address (bytes: compact JSON, empty when none), last_seen (text),
// lease_epoch (u64); then u32 tombstone count, each as pubkey_hex, stamp (texts).
// Members and tombstones travel without their subnet; decoded ones have it empty.
// Bytes after the last field are ignored.
//
// The stream functions take any stream with
//   IoResult<> write_all(std::string_view), IoResult<> read_exact(char*, size_t),
//   IoResult<> finish()   (pairing_send_abort only: ends the send side)
// and handle exactly one frame per call. A frame buffer is allocated only after its
// length has passed the check, so a peer cannot make a reader hold more than 64 KiB.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "net/pair_bytes.h"
#include "net/pair_code.h"
#include "net/pair_crypto.h"
#include "net/pair_limits.h"
#include "net/spake2.h"
#include "platform/io.h"
#include "proto/keys.h"
#include "store/roster.h"

namespace qiv::pairing {

inline constexpr uint32_t MAX_PAIR_FRAME_LEN = 0x10000;
inline constexpr uint32_t MAX_PAIR_FIELD_LEN = 0x10000;

// Abort reasons.
enum AbortReason : uint8_t {
  ABORT_ACTIVE = 1,          // a ceremony is already active for the subnet (value 0)
  ABORT_RATE_LIMITED = 2,    // value: seconds until the next admission
  ABORT_TOTP_STEP = 3,       // the joiner's step is outside the ±1 window
  ABORT_UNKNOWN_SUBNET = 4,  // the host holds no subnet of that name
  ABORT_KEY_EXCHANGE = 5,    // the host cannot complete the key exchange
  ABORT_BAD_CONFIRM = 6,     // the joiner rejected the host's confirmation tag
  ABORT_SEED_REFUSED = 7,    // the joiner did not take the seed it was handed (value 0)
};

struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

namespace frame {
struct Abort {
  uint8_t reason = 0;
  uint64_t value = 0;
  bool operator==(const Abort&) const = default;
};
struct Hello {
  std::string subnet;
  uint64_t step = 0;
  std::optional<Intro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  std::string msg;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  std::string msg;
  ConfirmTag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  ConfirmTag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool ok = false;
  bool operator==(const Done&) const = default;
};
struct Seed {
  TotpSeed seed{};
  uint64_t epoch = 0;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const Seed&) const = default;
};
}  // namespace frame

// Alternatives in tag order: index() is the wire tag.
using PairFrame = std::variant<frame::Abort, frame::Hello, frame::Announce, frame::Spake1, frame::Spake2,
                               frame::Confirm, frame::Done, frame::Seed>;

// "Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed"
std::string_view kind_name(const PairFrame& f);

struct PairingError {
  enum class Kind : uint8_t { Io, Protocol, Refused, TotpStep, UnknownSubnet, Spake };
  Kind kind = Kind::Protocol;
  std::string text;         // Io, Protocol: the failure; UnknownSubnet: the subnet name
  RateLimitError refused;   // Refused
  SpakeError spake;         // Spake

  static PairingError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static PairingError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static PairingError refusal(RateLimitError e) { return {Kind::Refused, {}, e}; }
  static PairingError totp_step() { return {Kind::TotpStep}; }
  static PairingError unknown_subnet(std::string name) { return {Kind::UnknownSubnet, std::move(name)}; }
  static PairingError spake_error(SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window",
  // "pairing rejected: unknown subnet {}", or the SPAKE2 error's own text.
  std::string message() const;
  bool operator==(const PairingError&) const = default;
};

template <class T = void>
using PairResult = std::expected<T, PairingError>;

// Complete bodies, tag included. Lengths are written as they are; the 64 KiB limits
// are the reader's.
std::string encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro);
std::string encode_announce(uint64_t epoch);
std::string encode_spake1(std::string_view msg);
std::string encode_spake2(std::string_view msg, const ConfirmTag& tag);
std::string encode_confirm(const ConfirmTag& tag);
std::string encode_done(bool ok);
// A member's address goes as compact JSON, or empty when it has none or it cannot be
// written as JSON.
std::string encode_seed(const TotpSeed& seed, uint64_t epoch, const std::vector<roster::RosterEntry>& members,
                        const std::vector<roster::Tombstone>& tombstones);
std::string encode_abort(uint8_t reason, uint64_t value);
std::string encode_frame(const PairFrame& f);

// Protocol errors: "frame truncated", "unknown frame tag {}", "field length out of
// range", "{field} not utf-8", "roster address not json".
PairResult<PairFrame> pairing_frame_decode(std::string_view body);

// The 4-byte length prefix of a body; and the length a received prefix announces, or
// Protocol "frame length {} out of range".
std::array<char, 4> frame_header(size_t body_len);
PairResult<uint32_t> frame_length(const std::array<char, 4>& header);

// The error a received Abort stands for; `subnet` is the receiver's own subnet name.
PairingError abort_to_error(uint8_t reason, uint64_t value, std::string_view subnet);
// Protocol "expected {}, got {}".
PairingError frame_expect(std::string_view expected_kind, const PairFrame& got);

// The peer's endpoint id from the connection's remote id bytes, or Protocol
// "invalid remote id: {}".
PairResult<identity::PublicKey> remote_endpoint_id(const std::array<uint8_t, 32>& remote_id);

// Applies a received roster tail: each member, with its subnet set, upserted in order
// (the larger lease epoch wins; a key pruned here only above the prune's,
// RosterStore::take_heard), then each tombstone recorded. In memory only.
void seed_roster_merge(roster::RosterStore& store, std::string_view subnet,
                       const std::vector<roster::RosterEntry>& members,
                       const std::vector<roster::Tombstone>& tombstones);

template <class S>
concept PairSendStream = requires(S& s, std::string_view bytes) {
  { s.write_all(bytes) } -> std::same_as<IoResult<>>;
};
template <class S>
concept PairRecvStream = requires(S& s, char* out, size_t n) {
  { s.read_exact(out, n) } -> std::same_as<IoResult<>>;
};

// Io "write len: {}" or "write body: {}".
template <PairSendStream S>
PairResult<> pairing_frame_write(S& send, std::string_view body) {
  const auto header = frame_header(body.size());
  if (auto r = send.write_all(std::string_view(header.data(), header.size())); !r)
    return std::unexpected(PairingError::io("write len: " + r.error().message));
  if (auto r = send.write_all(body); !r) return std::unexpected(PairingError::io("write body: " + r.error().message));
  return {};
}

// Io "read len: {}" / "read body: {}", or the length check's and the decoder's
// Protocol errors. The body buffer is wiped once decoded (a Seed frame holds the seed).
template <PairRecvStream S>
PairResult<PairFrame> pairing_frame_read(S& recv) {
  std::array<char, 4> header;
  if (auto r = recv.read_exact(header.data(), header.size()); !r)
    return std::unexpected(PairingError::io("read len: " + r.error().message));
  auto len = frame_length(header);
  if (!len) return std::unexpected(len.error());
  std::string body(*len, '\0');
  if (auto r = recv.read_exact(body.data(), body.size()); !r)
    return std::unexpected(PairingError::io("read body: " + r.error().message));
  auto frame = pairing_frame_decode(body);
  paircrypto::wipe(body);
  return frame;
}

// Writes an Abort frame, then finishes the send side (a failed finish is ignored).
template <PairSendStream S>
  requires requires(S& s) { s.finish(); }
PairResult<> pairing_send_abort(S& send, uint8_t reason, uint64_t value) {
  if (auto r = pairing_frame_write(send, encode_abort(reason, value)); !r) return r;
  (void)send.finish();
  return {};
}

}  // namespace qiv::pairing
