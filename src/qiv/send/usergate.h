// Two decisions the command line takes for a message it originates: what a
// `send --user-msg` body becomes (the user's authority is honoured only from the user's
// own command line or a gateway endpoint), and whether a local endpoint is reached by
// injection into the PTY the broker hosts for it rather than over the loopback channel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::usergate {

struct GateResult {
  std::string body;
  bool restamped = false;  // a user-msg request that travels as a plain message
  bool operator==(const GateResult&) const = default;
};

// Fails closed: a named sender whose perch cannot be read counts as an agent, and a
// gateway sender counts only when `caller_has_session` is false (an agent session in
// the caller's environment cannot borrow a gateway's authority with --from).
GateResult apply_user_msg_gate(const std::optional<std::string>& sender, std::string_view from_label,
                               std::string_view body, bool user_msg, bool caller_has_session,
                               const std::filesystem::path& root);

// A body its sender wrote in the shape of an envelope (after trimming: an EVENT element,
// or an EVENT-PART line) would be printed to the target as it stands, typed and signed
// as the sender chose. It is re-stamped instead: a msg from `sender_label` around the
// forged envelope's own body (or around the whole text when that does not parse), so
// every attribute and line of the forgery arrives escaped. Any other body comes back
// unchanged. The command line applies it to every body it did not wrap itself.
std::string restamp_envelope(std::string_view sender_label, std::string_view body);

// Ready and online, no live listener registered, and `controllable` true.
bool is_qiv_hosted_no_relay(std::string_view id, const std::filesystem::path& root);

}  // namespace qiv::usergate
