/*
 * Builds the text frames sent to a shell and proves who stamped them. A token is hashed into a
 * key, the key gives an HMAC-SHA256 over the whole frame, and the stamped line is the hex MAC, one
 * blank, then the frame. open_stamped_frame reverses stamp_frame and yields the frame only when
 * the MAC matches. The *_frame builders return unstamped text, so stamping comes last, once the
 * frame is final.
 */
#include "daemon/shell/shell_frame.h"

#include <sodium.h>

#include "platform/hex.h"
#include "proto/event.h"

namespace qiv::shellhost {

namespace {

LinkKey hmac(const LinkKey& key, std::string_view frame) {
  LinkKey out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state holds material derived from the key, so it is wiped before the stack memory is
  // reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace

// Every byte of the token counts: a stray line break at its end gives a different key, and no
// frame would verify.
LinkKey derive_link_key(std::string_view token) {
  LinkKey key{};
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return key;
}

std::string frame_mac(const LinkKey& key, std::string_view frame) {
  LinkKey mac = hmac(key, frame);
  return hex::encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

bool verify_frame_mac(const LinkKey& key, std::string_view frame, std::string_view mac) {
  LinkKey want = hmac(key, frame);
  // Checked before the loop so that the index 2 * i + 1 stays inside mac; a 32-byte MAC needs
  // exactly 64 digits.
  if (mac.size() != 2 * want.size()) return false;
  LinkKey got{};
  for (size_t i = 0; i < got.size(); ++i) {
    auto hi = hex::digit(static_cast<unsigned char>(mac[2 * i]));
    auto lo = hex::digit(static_cast<unsigned char>(mac[2 * i + 1]));
    if (!hi || !lo) return false;
    // The first digit is the high half: "a3" gives 10 and 3, so 10 << 4 | 3 = 163.
    got[i] = static_cast<uint8_t>(*hi << 4 | *lo);
  }
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace qiv::shellhost

namespace qiv::shellchan {

std::string stamp_frame(const LinkKey& key, std::string_view frame) {
  std::string line = shellhost::frame_mac(key, frame);
  line += ' ';
  line += frame;
  return line;
}

std::optional<std::string> open_stamped_frame(const LinkKey& key, std::string_view line) {
  // Hex digits contain no blank, so the first one is the separator and later blanks belong to the
  // frame.
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view frame = line.substr(blank + 1);
  if (!shellhost::verify_frame_mac(key, frame, line.substr(0, blank))) return std::nullopt;
  return std::string(frame);
}

std::expected<Json, std::string> check_op(const manifest::Shell& shell, std::string_view op,
                                          std::span<const std::string> args) {
  auto bound = manifest::check_command(shell, op, args);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // Only the bound arguments are passed on, ready to be the args of shell_command_frame.
  return std::move(bound->args);
}

std::string shell_command_frame(std::string_view from, std::string_view op, const Json& args) {
  return event::format_event("shell_command", {{"from", from}, {"op", op}}, json_compact_lossy(args));
}

std::string shell_text_frame(std::string_view from, std::string_view text) {
  return event::format_event("shell_text", {{"from", from}}, text);
}

std::string shell_file_frame(std::string_view from, std::string_view xfer_id, std::string_view path,
                             std::string_view text) {
  return event::format_event("shell_file", {{"from", from}, {"xfer-id", xfer_id}, {"path", path}}, text);
}

std::string shell_close_frame(std::string_view from, std::string_view pre_close) {
  return event::format_event("shell_close", {{"from", from}}, pre_close);
}

// Type and payload go in as given; no Shell table is consulted, unlike in check_op.
std::string drive_frame(std::string_view from, std::string_view drive_type, std::string_view payload) {
  return event::format_event("drive", {{"from", from}, {"drive-type", drive_type}}, payload);
}

std::string sensory_frame(std::string_view from, std::string_view sensory_type, std::string_view payload) {
  return event::format_event("sensory", {{"from", from}, {"sensory-type", sensory_type}}, payload);
}

}  // namespace qiv::shellchan
