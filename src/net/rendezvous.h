// Rendezvous: how a joiner that knows only a subnet's name finds a machine holding it.
// The name and a code step deterministically give a short-lived meet endpoint: its
// Ed25519 secret is derived from (name, step), so the host can bind it and the joiner
// can compute its public id and dial it. The code plays no part here (the ceremony
// proves it); the meet id changes every step.
//
// Nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/pair_crypto.h"
#include "proto/keys.h"

namespace qiv::pairing {

using RendezvousValue = std::array<uint8_t, 32>;

// SHA-256 of a label, the name's u32 length, the name and the window (u64).
RendezvousValue rendezvous_value(std::string_view subnet, uint64_t window);
// The values of windows w-1 (floored at 0), w and w+1, in that order.
std::array<RendezvousValue, 3> rendezvous_windows(std::string_view subnet, uint64_t window);
// The meet endpoint's Ed25519 secret key: SHA-256 of a second label and the value.
paircrypto::Secret<32> rendezvous_endpoint_secret(const RendezvousValue& value);
// The meet endpoint's id, which the joiner dials.
identity::PublicKey meet_endpoint_id(const RendezvousValue& value);

// The rendezvous meet's error. Endpoint carries the endpoint layer's display text
// ("endpoint bind failed: {}" or "connect failed: {}").
struct MeetError {
  enum class Kind : uint8_t { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  std::string text;

  static MeetError endpoint(std::string endpoint_error_text) { return {Kind::Endpoint, std::move(endpoint_error_text)}; }
  static MeetError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  // "rendezvous meet: {}", "rendezvous meet protocol error: {}"
  std::string message() const;
  bool operator==(const MeetError&) const = default;
};

}  // namespace qiv::pairing
