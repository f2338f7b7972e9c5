// Pairing codes: the six-digit time-based one-time password of a subnet, computed from
// the subnet's 20-byte seed (HMAC-SHA1 HOTP over 30-second steps counted from the Unix
// epoch), so any standard authenticator app shows the same code. The same steps name
// the short-lived meet endpoints a joiner finds its host by.
//
// Nothing here fails: the arithmetic and the encodings are total.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qiv::pairing {

inline constexpr size_t TOTP_SEED_LEN = 20;
inline constexpr uint64_t TOTP_STEP_SECS = 30;
inline constexpr uint32_t TOTP_DIGITS = 6;

using TotpSeed = std::array<uint8_t, TOTP_SEED_LEN>;

struct TotpStep {
  uint64_t step = 0;     // whole 30-second periods since the Unix epoch
  uint64_t elapsed = 0;  // seconds already spent in that step
  bool operator==(const TotpStep&) const = default;
};

TotpStep totp_step(uint64_t unix_secs);
// The HOTP value of a counter, below 10^digits.
uint32_t totp_hotp(const TotpSeed& seed, uint64_t counter, uint32_t digits);
// Exactly six decimal characters, leading zeros kept.
std::string totp_code(const TotpSeed& seed, uint64_t unix_secs);
std::string totp_code_at_step(const TotpSeed& seed, uint64_t step);
// The steps differ by at most one either way.
bool within_step_window(uint64_t a, uint64_t b);

// "otpauth://totp/{issuer}:{account}?secret={base32}&issuer={issuer}&algorithm=SHA1
// &digits=6&period=30", issuer and account percent-encoded (the colon between them
// stays literal).
std::string totp_uri(const TotpSeed& seed, std::string_view issuer, std::string_view account);
// Every UTF-8 byte other than A-Z a-z 0-9 - . _ ~ as "%XX" (uppercase hex).
std::string percent_encode(std::string_view text);
// RFC 4648 base32, uppercase, no padding: 32 characters for a seed.
std::string totp_secret_base32(const TotpSeed& seed);

}  // namespace qiv::pairing
