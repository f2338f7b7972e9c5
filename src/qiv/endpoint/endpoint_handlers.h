// Handlers of the `qiv endpoint` verbs that act on one endpoint's purpose and rest state:
// `role` (show or replace its durable role), `suspend` and `wake` (the rest-state
// machine's edges, locally or on a paired peer for a qualified `id@node`) and `shutdown`
// (an endpoint's own graceful rest: a soft stop, then the suspend edge). Each returns the
// exit status; result lines go to standard error, only the role text to standard output.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/session/resting.h"
#include "qiv/endpoint/endpoint_cmd.h"

namespace qiv::cli {

// The outcome of a rest operation sent to another node.
namespace wan_op {
struct Edge {
  std::string node;
  std::string detail;  // "{from}->{to}" as the peer reports it
};
struct NoEdge {
  std::string node;
};
struct NoReply {
  std::string node;  // the peer's access gate closed the stream without a reply
};
struct RemoteFail {
  std::string node;
  std::string error;
};
struct Ambiguous {
  std::string detail;
};
struct NotFound {};
struct Failed {
  std::string error;  // the peer was never reached
};
}  // namespace wan_op
using WanOpOutcome = std::variant<wan_op::Edge, wan_op::NoEdge, wan_op::NoReply, wan_op::RemoteFail,
                                  wan_op::Ambiguous, wan_op::NotFound, wan_op::Failed>;

// Sends "suspend" or "wake" for a qualified id to the peer that holds it.
using SendRestOp = std::function<WanOpOutcome(std::string_view id, std::string_view verb)>;

struct RestDeps {
  resting::Effects effects;                   // the side effects of a local move
  std::optional<uint64_t> default_threshold;  // the daemon configuration's auto_suspend_after_ms
  SendRestOp send_rest_op;                    // empty: the peer cannot be reached
};

// The side effects of a move in this build: notifications resurfaced through the ordinary
// send on wake; no shell host yet, so no shell follows its owner.
resting::Effects rest_effects();

// This build's wiring: rest_effects, notifications resurfaced through the ordinary send, the daemon
// configuration of the home root, no shell host and no network (a qualified id fails
// without reaching a peer).
RestDeps default_rest_deps();

// A qualified id (holding "@" or ":") goes to the peer (suspend and wake only); a local
// one through resting::transition. Lines, with the label as the upper-case prefix:
//   "{label}:{id} ({from} -> {to})\n" 0 | "NO_EDGE:{id} (already in the target state)\n" 0
//   "{label}_FAIL:{id}: {error}\n" 1  | the remote outcomes' lines (see print_wan_outcome)
int endpoint_rest(std::string_view id, const resting::RestEvent& event, std::string_view label, const RestDeps& deps);

// The lines of a remote rest operation's outcome; returns the exit status.
int print_wan_outcome(std::string_view id, std::string_view label, const WanOpOutcome& outcome);

// The id (else the calling session's endpoint) soft-stopped (its ready marker removed)
// and then suspended under the label "SHUTDOWN". A qualified id is refused (LOCAL_ONLY),
// no id at all is NO_SELF; both exit 1 and touch nothing.
int endpoint_shutdown(const std::optional<std::string>& id, const RestDeps& deps);

// Shows the role (standard output, unchanged) or, with a file, replaces it with the file's
// text less its trailing white space and commits it: "ROLE_SET:{} ({} bytes)\n".
int endpoint_role(const std::optional<std::string>& id, const std::optional<std::filesystem::path>& overwrite);

// The verbs above; none for the verbs this file does not handle.
std::optional<int> endpoint_command(const EndpointCmd& cmd);

}  // namespace qiv::cli
