/*
 * Turns a seed and a time into a pairing code, and the same seed into a link an authenticator app
 * can import. The time is reduced to a step number, which is the HOTP counter, and the result is
 * padded to a fixed width. No state is kept between calls.
 */
#include "net/pair_code.h"

#include <fmt/format.h>

#include "net/pair_bytes.h"
#include "net/pair_crypto.h"

namespace qiv::pairing {

// Second 95 is step 3 with 5 seconds elapsed.
TotpStep totp_step(uint64_t unix_secs) { return {unix_secs / TOTP_STEP_SECS, unix_secs % TOTP_STEP_SECS}; }

uint32_t totp_hotp(const TotpSeed& seed, uint64_t counter, uint32_t digits) {
  std::string msg;
  pairbytes::put_u64(msg, counter);
  auto mac = paircrypto::hmac_sha1(pairbytes::view(seed), msg);
  // The low four bits pick a start from 0 to 15, so the four bytes read end at index 19 at most,
  // the last of the MAC.
  const size_t offset = mac[19] & 0x0f;
  const uint32_t bin = pairbytes::get_u32(mac.data() + offset) & 0x7fffffffu;
  // Past 10 digits the modulus exceeds every 31-bit value, so it stops growing there.
  uint64_t modulus = 1;
  for (uint32_t i = 0; i < digits && i < 10; ++i) modulus *= 10;
  paircrypto::wipe(mac.data(), mac.size());
  // With 6 digits, 1234567 becomes 234567.
  return static_cast<uint32_t>(bin % modulus);
}

std::string totp_code_at_step(const TotpSeed& seed, uint64_t step) {
  // The width 6 is written out here and must change together with TOTP_DIGITS; 42 gives "000042".
  return fmt::format("{:06}", totp_hotp(seed, step, TOTP_DIGITS));
}

std::string totp_code(const TotpSeed& seed, uint64_t unix_secs) {
  return totp_code_at_step(seed, totp_step(unix_secs).step);
}

// Subtracts the smaller from the larger, since the unsigned difference would otherwise wrap.
bool within_step_window(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string totp_secret_base32(const TotpSeed& seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : seed) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // One byte yields a symbol and leaves 3 bits for the next; bits already used are masked off.
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // Pads a last partial group with zero bits. A 20-byte seed has 160 bits, exactly 32 symbols, so
  // nothing is left over.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

std::string totp_uri(const TotpSeed& seed, std::string_view issuer, std::string_view account) {
  const std::string label = fmt::format("{}:{}", percent_encode(issuer), percent_encode(account));
  const std::string secret = totp_secret_base32(seed);
  return fmt::format("otpauth://totp/{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}", label, secret,
                     percent_encode(issuer), TOTP_DIGITS, TOTP_STEP_SECS);
}

}  // namespace qiv::pairing
