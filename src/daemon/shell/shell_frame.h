// Shell frames and the link MAC: everything written into a hosted shell is one EVENT
// envelope line, stamped with the HMAC-SHA256 of the line under the shell's link key.
//
//   link key      SHA-256 of the link token's text (its 32 hex characters)
//   stamped line  "{mac} {frame}": 64 lowercase hex digits, one blank, the frame
//
// The frame is everything after the first blank and may hold blanks itself; bodies
// are escaped so that a frame never spans lines. Verification decodes the presented
// MAC (either case), requires 32 bytes and compares in constant time; it never fails
// otherwise. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "runtime/manifest_shell.h"

namespace qiv::shellhost {

using LinkKey = std::array<uint8_t, 32>;

LinkKey derive_link_key(std::string_view token);
// 64 lowercase hex digits.
std::string frame_mac(const LinkKey& key, std::string_view frame);
bool verify_frame_mac(const LinkKey& key, std::string_view frame, std::string_view mac);

}  // namespace qiv::shellhost

namespace qiv::shellchan {

using shellhost::LinkKey;

std::string stamp_frame(const LinkKey& key, std::string_view frame);
// The frame of a stamped line whose MAC verifies; none for a line without a blank or
// with a MAC that does not verify.
std::optional<std::string> open_stamped_frame(const LinkKey& key, std::string_view line);

// The op's arguments bound to its capability's `args` names in order, each a JSON
// string (fewer arguments leave the last names out). Refusals:
//   unknown op '{op}' — the shell's vocabulary is [{ops, ", "}]
//   op '{op}' takes at most {n} arg(s) [{names, ", "}], got {count}
std::expected<Json, std::string> check_op(const manifest::Shell& shell, std::string_view op,
                                          std::span<const std::string> args);

// The frame builders: type first, `from` next, then the listed attributes.
// shell_command: `op`; the body is the arguments as compact JSON.
std::string shell_command_frame(std::string_view from, std::string_view op, const Json& args);
std::string shell_text_frame(std::string_view from, std::string_view text);
// shell_file: `xfer-id`, `path`.
std::string shell_file_frame(std::string_view from, std::string_view xfer_id, std::string_view path,
                             std::string_view text);
// shell_close: the body is the adapter's pre_close text.
std::string shell_close_frame(std::string_view from, std::string_view pre_close);
// drive: `drive-type`.
std::string drive_frame(std::string_view from, std::string_view drive_type, std::string_view payload);
// sensory: `sensory-type`.
std::string sensory_frame(std::string_view from, std::string_view sensory_type, std::string_view payload);

}  // namespace qiv::shellchan
