// The rest state of a hosted perch (one whose perch holds an info.json): active, dormant
// or suspended. The state lives only in info.json (rest_state, dormant_since_ms); a fixed
// edge table says which event moves it, and each move runs its side effects:
//
//   leaving Active       arms the echo gate (<perch>/.more-done) before anything is
//                        written, so the harness's final context save still fires
//   becoming Active      resurfaces old notifications, drops identity/sync-pull-now
//   becoming Suspended   closes the owner's shell instances
//   Active from resting  relaunches them
//   every move           asks the subnet registry to advertise at once
//
// Any process and thread may move a perch: each move is one info::update_info, which holds
// the perch's .info.lock across its read-modify-write, and the edge is decided again
// inside it, so of two racing movers only one takes it. Nothing is kept in memory.
//
// It lives in the daemon component, not the store, because its moves reach the shell host
// and the registry's advertise trigger.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/io.h"

namespace qiv::resting {

using Path = std::filesystem::path;

enum class RestState : uint8_t { Active, Dormant, Suspended };

// "active", "dormant", "suspended": the text in info.json and on the wire.
std::string_view as_str(RestState s);
// Exactly those three texts (case-sensitive, untrimmed); none for anything else.
std::optional<RestState> parse_state(std::string_view text);
// "Active", "Dormant", "Suspended": the names result lines print.
std::string_view debug_name(RestState s);

// What may move a perch. Only AutoSuspendCheck carries a time: its own now_ms.
struct RestEvent {
  enum class Kind : uint8_t { AttachEnded, RegistryShift, Suspend, AutoSuspendCheck, Wake };
  Kind kind = Kind::Suspend;
  uint64_t now_ms = 0;

  static RestEvent attach_ended() { return {Kind::AttachEnded, 0}; }
  static RestEvent registry_shift() { return {Kind::RegistryShift, 0}; }
  static RestEvent suspend() { return {Kind::Suspend, 0}; }
  static RestEvent auto_suspend_check(uint64_t now_ms) { return {Kind::AutoSuspendCheck, now_ms}; }
  static RestEvent wake() { return {Kind::Wake, 0}; }
  bool operator==(const RestEvent&) const = default;
};

struct RestTransition {
  RestState from = RestState::Active;
  RestState to = RestState::Active;
  bool operator==(const RestTransition&) const = default;
};

struct RestInfo {
  RestState state = RestState::Active;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  bool operator==(const RestInfo&) const = default;
};

// The edge table; none is no edge.
//
//   from \ event  AttachEnded RegistryShift Suspend    AutoSuspendCheck       Wake
//   Active        Dormant     Dormant       Suspended  -                      -
//   Dormant       -           -             Suspended  Suspended (see below)  Active
//   Suspended     -           -             -          -                      Active
//
// AutoSuspendCheck suspends a dormant perch when the threshold and dormant_since_ms are
// both present and now_ms - dormant_since_ms (0 when since lies ahead) >= threshold.
std::optional<RestState> next_state(RestState from, std::optional<uint64_t> dormant_since_ms, const RestEvent& event,
                                    std::optional<uint64_t> threshold);

// The perch's own value when present, else the caller's default; 0 from either switches
// auto-suspend off (none).
std::optional<uint64_t> auto_suspend_threshold(std::optional<uint64_t> caller_default,
                                               std::optional<uint64_t> perch_value);

// Wall-clock ms since the Unix epoch; 0 before the epoch.
uint64_t now_ms();

// rest_state = the state's text; dormant_since_ms = now for Dormant, removed otherwise;
// one locked read-modify-write of info.json.
IoResult<> persist_state(const Path& perch_dir, RestState state, uint64_t now);

// None when info.json cannot be read, has no rest_state, or its text does not parse.
std::optional<RestInfo> read_state(const Path& perch_dir);
// read_state gives Dormant or Suspended. Never fails: an unreadable perch does not rest.
bool is_resting(const Path& perch_dir);

// Arms the endpoint's echo gate: an empty <perch>/.more-done, its directories made;
// failures are ignored.
void mark_more_done(std::string_view id);
// An empty file at path, its parent directories made (their failure is returned).
IoResult<> touch_trigger(const Path& path);
// identity/sync-pull-now: asks for an immediate freshness pull from trusted peers.
Path sync_pull_trigger_path();

// The owner's shell instances closed (close) or relaunched (relaunch); one warning text
// per instance that failed.
using ShellCascade = std::function<std::vector<std::string>(std::string_view owner, bool close, bool relaunch)>;

// The side effects that belong to other components. An empty hook is skipped.
struct Effects {
  // Surfaces the endpoint's old undismissed notifications again (on every wake).
  std::function<void(std::string_view id)> resurface;
  // The shell host's close-or-relaunch of an owner's instances.
  ShellCascade cascade;
  // Where cascade warnings go; null: standard error.
  std::ostream* diag = nullptr;
};

// The wake effects: resurface, then sync_pull_trigger_path touched; failures ignored.
void on_wake(std::string_view id, const Effects& fx);
// suspend (to Suspended) closes, wake (to Active from elsewhere) relaunches; a move to
// Dormant does nothing. Each warning: "SHELL_CASCADE_WARN:{owner}: {warning}\n".
void cascade_shells(std::string_view owner, const RestTransition& move, const Effects& fx);

// Moves the endpoint's perch (resolved with its inferred parent) by the event:
//   id not an endpoint id the id rule's text ("endpoint id must not be empty", ...)
//   info.json unreadable  "info.json absent or unreadable — not a hosted perch", nothing done
//   no edge               none, nothing written, no side effect
//   write fails           "persist rest state: {io error}" (an echo gate armed stays armed)
// then the wake effects (to Active), the shell cascade and the advertise trigger.
// default_threshold is the daemon configuration's auto_suspend_after_ms for the command
// line and the rest service, none for other callers.
std::expected<std::optional<RestTransition>, std::string> transition(std::string_view id, const RestEvent& event,
                                                                     std::optional<uint64_t> default_threshold,
                                                                     const Effects& fx = {});

// The periodic auto-suspend check: AutoSuspendCheck with now_ms for every hosted perch
// under the ulkery root, top-level and nested (shell instances are not perches of their
// own), with default_threshold as the caller's default. Returns the ids that moved, in
// listing order; a perch that fails to move is skipped. Scheduling it is the caller's.
struct SweepMove {
  std::string id;
  RestTransition move;
  bool operator==(const SweepMove&) const = default;
};
std::vector<SweepMove> auto_suspend_sweep(uint64_t now_ms, std::optional<uint64_t> default_threshold,
                                          const Effects& fx = {});

// What a sweep read of each perch's info.json, kept between the sweeps of one caller so
// that an unchanged file (same inode, size and modification time) is decided from what
// was read instead of being read and parsed again: a thousand idle perches cost a
// thousand stats per sweep, not a thousand parses.
struct SweepMemo {
  struct Seen {
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool readable = false;  // an unreadable record is left alone until it changes
    RestState state = RestState::Active;
    std::optional<uint64_t> dormant_since_ms, auto_suspend_after_ms;
  };
  std::map<std::filesystem::path, Seen> seen;
  // Set before the first sweep, the sweep also watches the ulkery root and every perch
  // directory for the kernel's change events, and between full looks (at most
  // `full_every` apart, and whenever a perch comes or goes) reads again only the perches
  // whose info.json changed: an idle sweep then costs no system call per perch. A perch
  // the kernel gives no watch for (its limit reached) is looked at on every sweep.
  bool watch = false;
  std::chrono::milliseconds full_every{std::chrono::minutes(10)};
  struct Changes;
  std::shared_ptr<Changes> changes;  // the sweep's own
  // The earliest sweep clock at which a perch remembered here becomes due, reckoned with
  // `reckoned_with` as the default threshold (UINT64_MAX: none can). A watching sweep
  // before then, told of no change and given the same default, looks at no perch at all;
  // a caller may sleep until then instead of beating on a period.
  uint64_t next_due = 0;
  std::optional<uint64_t> reckoned_with;
};
std::vector<SweepMove> auto_suspend_sweep(uint64_t now_ms, std::optional<uint64_t> default_threshold,
                                          const Effects& fx, SweepMemo& memo);

}  // namespace qiv::resting
