// Serve probes: before a peer relies on this daemon for a subnet it asks, on a stream of
// its own, whether this node serves that subnet at all. One request, one reply
// {serving}; the answer depends only on this node's subnets and the ones it detached
// (both read afresh for every probe), never on the roster.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "daemon/local/brain.h"
#include "platform/io.h"

namespace qiv::serveprobe {

namespace outcome {
struct Answered {
  std::string subnet;
  bool serving = false;
};
struct BadRequest {
  std::string message;  // "stream ended before a request"
};
}  // namespace outcome
using ProbeOutcome = std::variant<outcome::Answered, outcome::BadRequest>;
// `Answered { subnet: "lab", serving: true }`, `BadRequest("...")`.
std::string debug(const ProbeOutcome& o);

// True when identity/subnet.json under `home` holds a subnet of exactly this name and
// identity/attachment.json does not list it as detached.
bool serves_subnet(const std::filesystem::path& home, std::string_view name);

IoResult<ProbeOutcome> answer_serve_probe(brain::BrainClient& client, uint64_t stream_id,
                                          const std::filesystem::path& home);

// The asking side: opens a stream on the connection, sends the request and waits up to
// `bound` for the reply. The answer, or the error (a stream that ended unanswered
// included).
IoResult<bool> probe(brain::BrainClient& client, uint64_t conn_id, std::string_view subnet,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(10'000));

}  // namespace qiv::serveprobe
