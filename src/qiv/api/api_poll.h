// Delivery state and the hook-side drain. A harness reports from its hooks whether its
// session is busy or idle and drains its spool when it chooses. Both states are empty
// sentinel files in the endpoint's perch, their presence the state:
//   .idle       the session waits for input   (state idle writes it, state busy removes it)
//   .more-done  the echo gate is armed         (state idle unless --no-gate, echo-gate set,
//                                               a rest transition away from active;
//                                               only echo-gate clear removes it)
// Nothing here takes a lock: a create-or-truncate and a remove of an empty file need none,
// and the spool orders its own drains. `root` is the ulkery directory throughout.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/manifest_enums.h"
#include "store/spool.h"

namespace qiv::manifest {
struct Manifest;
}

namespace qiv::api {

struct Services;

inline constexpr std::string_view kIdleFile = ".idle";
inline constexpr std::string_view kEchoGateFile = ".more-done";

// The file's path in the endpoint's perch (nested ids under their parent); no file access.
std::filesystem::path sentinel_path(std::string_view id, std::string_view file, const std::filesystem::path& root);

// state idle: "IDLE:{id} (gate-armed)" or, with no_gate, "IDLE:{id} (no-gate)", 0; an
// .idle that cannot be written: "STATE_FAIL:{id}: {error}", 1, gate untouched. A gate write
// that fails is not reported: the suffix tells the flag. state busy: "BUSY:{id}", 0. Any
// other value: "USAGE: state must be busy|idle, got {}", 1. No directory is created.
int api_state(std::string_view id, std::string_view state, bool no_gate, const std::filesystem::path& root);

// "ECHO_GATE_SET:{id}" (or "ECHO_GATE_FAIL:{id}: {error}", 1), "ECHO_GATE_CLEAR:{id}", or
// "USAGE: echo-gate must be set|clear, got {}", 1. Never touches .idle.
int api_echo_gate(std::string_view id, std::string_view action, const std::filesystem::path& root);

// The endpoint's undelivered messages in spool order, now marked delivered: the
// non-deferred ones, or all of them when include_deferred and the endpoint is not resting
// (dormant or suspended). Empty on any failure.
std::vector<spool::DrainedMsg> poll_drain(std::string_view id, bool include_deferred,
                                          const std::filesystem::path& root);

// Claims the same messages (leaving those another live consumer holds), writes each as
// one envelope line on standard output and marks it delivered once the line is out.
// 0; when standard output cannot be written, "POLL_WRITE_FAIL:{id}: standard output:
// {error}; {n} message(s) left in the spool" and 1, the unwritten messages still spooled.
int api_poll(std::string_view id, bool include_deferred, const std::filesystem::path& root);

// One unsplit envelope line on standard output (the body itself when it is an EVENT
// envelope, else a msg envelope from the sender), written at once; false when it could
// not be written.
bool print_drained(std::string_view from, std::string_view body);

bool is_idle(std::string_view id, const std::filesystem::path& root);
bool echo_gate_armed(std::string_view id, const std::filesystem::path& root);

// The injection channels the manifest declares for the state (its [inject] idle or
// activity list, in order) without Pty; Hook alone when there is no manifest, no table or
// nothing left.
std::vector<manifest::InjectMethod> inject_channels(const manifest::Manifest* manifest, bool idle);

// Routes state, echo-gate and poll (without --link) to the handlers above.
void install_delivery_handlers(Services& s);

}  // namespace qiv::api
