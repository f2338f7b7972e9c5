/*
 * Decides whether a body is wrapped as a user message, and re-wraps bodies that imitate an
 * envelope. The gate returns a refused body unwrapped with a flag set, leaving the re-stamping to
 * its caller. A separate check combines the live registry with the perch's record to find
 * endpoints that are ready without a listener.
 */
#include "qiv/send/usergate.h"

#include "msg/send.h"
#include "platform/utf8.h"
#include "proto/event.h"
#include "proto/identity.h"
#include "store/info.h"
#include "store/liveregistry.h"
#include "store/perch.h"
#include "store/proc.h"

namespace qiv::usergate {

namespace fs = std::filesystem;

GateResult apply_user_msg_gate(const std::optional<std::string>& sender, std::string_view from_label,
                               std::string_view body, bool user_msg, bool caller_has_session, const fs::path& root) {
  if (!user_msg || utf8::trim(body).empty()) return {std::string(body), false};
  bool user_backed = false;
  if (!sender || sender->empty()) {
    user_backed = true;
  } else if (validate_endpoint_id(*sender)) {
    // Reached only with a valid id, so an invalid name is never resolved to a perch and counts as
    // an agent.
    auto rec = info::read_info(perch::resolve_under(root, *sender, perch::ParentHint::Infer()));
    user_backed = rec && event::is_gateway_endpoint(EndpointKind::parse(rec->state)) && !caller_has_session;
  }
  if (user_backed) return {event::format_user_msg(from_label, body), false};
  return {std::string(body), true};
}

std::string restamp_envelope(std::string_view sender_label, std::string_view body) {
  std::string_view text = utf8::trim(body);
  // Tested before the general event check: a part line is wrapped whole, with no attempt to parse
  // a body out of it.
  if (text.starts_with("<EVENT-PART")) return event::format_msg(sender_label, text);
  if (!event::is_event(text)) return std::string(body);
  auto forged = event::parse_event(text);
  return event::format_msg(sender_label, forged ? std::string_view(forged->body) : text);
}

bool is_qiv_hosted_no_relay(std::string_view id, const fs::path& root) {
  if (!validate_endpoint_id(id)) return false;
  if (!msg::is_ready(id, root)) return false;
  // The callback makes a listener's registration depend on its process still running.
  if (liveregistry::lookup_live(id, root, [](std::string_view, uint32_t pid, const fs::path&) { return proc::pid_alive(pid); }))
    return false;
  auto rec = info::read_info(perch::resolve_under(root, id, perch::ParentHint::Infer()));
  return rec && rec->controllable == true;
}

}  // namespace qiv::usergate
