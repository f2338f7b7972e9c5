/*
 * Turns a subnet name and a window number into a meet endpoint's key pair by two labelled SHA-256
 * steps: name and window give a value, the value gives the secret, and the secret gives the public
 * id. No state is kept, so two nodes with the same name and window compute the same id.
 */
#include "net/rendezvous.h"

#include "net/pair_bytes.h"

namespace qiv::pairing {

namespace {

// Domain-separation labels. Changing either breaks the meet with every other node.
constexpr std::string_view kValueLabel = "qiv-core/rendezvous-value/v1";
constexpr std::string_view kIdentityLabel = "qiv-core/rendezvous-identity/v1";

}  // namespace

RendezvousValue rendezvous_value(std::string_view subnet, uint64_t window) {
  std::string input;
  pairbytes::put(input, kValueLabel);
  pairbytes::put_lp(input, subnet);
  pairbytes::put_u64(input, window);
  return paircrypto::sha256(input);
}

std::array<RendezvousValue, 3> rendezvous_windows(std::string_view subnet, uint64_t window) {
  // Clamped so the window does not wrap; at either end a value repeats: window 0 gives the values
  // of 0, 0 and 1.
  const uint64_t before = window == 0 ? 0 : window - 1;
  const uint64_t after = window == UINT64_MAX ? window : window + 1;
  return {rendezvous_value(subnet, before), rendezvous_value(subnet, window), rendezvous_value(subnet, after)};
}

paircrypto::Secret<32> rendezvous_endpoint_secret(const RendezvousValue& value) {
  std::string input;
  pairbytes::put(input, kIdentityLabel);
  pairbytes::put(input, pairbytes::view(value));
  return paircrypto::Secret<32>(paircrypto::sha256(input));
}

identity::PublicKey meet_endpoint_id(const RendezvousValue& value) {
  const auto secret = rendezvous_endpoint_secret(value);
  auto key = identity::secret_from_bytes(secret.bytes);
  auto pub = identity::public_key(key);
  // key is a separate copy of the secret, wiped by hand once the public key has been computed from
  // it.
  paircrypto::wipe(key.bytes.data(), key.bytes.size());
  return pub;
}

std::string MeetError::message() const {
  if (kind == Kind::Endpoint) return "rendezvous meet: " + text;
  return "rendezvous meet protocol error: " + text;
}

}  // namespace qiv::pairing
