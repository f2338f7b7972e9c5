/*
 * Checks the form of shell-link requests, builds replies to rest requests and maps the outcome
 * strings of both to enums, with functions that depend on their arguments alone and share no
 * state.
 */
#include "net/link_records.h"

#include <fmt/format.h>

QIV_NDJSON_INSTANTIATE(qiv::wire::ShellLinkRecord);
QIV_NDJSON_INSTANTIATE(qiv::wire::RestRecord);
QIV_NDJSON_INSTANTIATE(qiv::wire::ServeProbeRecord);

namespace qiv::wire {

std::optional<ShellLinkReply> link_form_error(const ShellLinkRequest& req) {
  auto fail = [](std::string detail) { return ShellLinkReply{std::string(kLinkFail), std::move(detail)}; };
  if (req.action == "relink") return std::nullopt;
  if (req.action == "cmd") {
    if (req.args.empty()) return fail("cmd action needs <op> [args…]");
    return std::nullopt;
  }
  if (req.action == "drive") {
    // Only the drive type is required: {"t"} passes, and drive_payload then returns an empty
    // string.
    if (req.args.empty()) return fail("drive action needs <drive-type> <payload>");
    return std::nullopt;
  }
  return fail(fmt::format("unknown shell-link action {} (op {})", req.action, req.op_id));
}

std::string drive_payload(const std::vector<std::string>& args) {
  std::string out;
  // Index 0 is the drive type, so {"t", "a", "b"} gives "a b"; an empty word still gets its
  // separating space.
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) out += ' ';
    out += args[i];
  }
  return out;
}

LinkAnswer link_answer(const ShellLinkReply& reply) {
  if (reply.outcome == kLinkOk) return LinkAnswer::Ok;
  if (reply.outcome == kLinkNoShell) return LinkAnswer::NoShell;
  // kLinkNeedsApproval lands here too, so a caller that must tell it from a plain failure has to
  // look at reply.outcome.
  return LinkAnswer::Failed;
}

bool rest_event_known(std::string_view event) { return event == "suspend" || event == "wake"; }

RestReply rest_unknown_event_reply(std::string_view event) {
  return {std::string(kRestFail), fmt::format("unknown rest event {}", event)};
}

RestReply rest_edge_reply(std::string_view before, std::string_view after) {
  return {std::string(kRestEdge), fmt::format("{}->{}", before, after)};
}

RestReply rest_no_edge_reply() { return {std::string(kRestNoEdge), ""}; }

RestReply rest_fail_reply(std::string detail) { return {std::string(kRestFail), std::move(detail)}; }

RestAnswer rest_answer(const RestReply& reply) {
  if (reply.outcome == kRestEdge) return RestAnswer::Edge;
  if (reply.outcome == kRestNoEdge) return RestAnswer::NoEdge;
  // The comparison is exact, so an empty outcome or "Edge" with a capital also counts as failed.
  return RestAnswer::Failed;
}

}  // namespace qiv::wire
