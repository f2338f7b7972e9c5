// The enumerations of an adapter manifest.
//
// Each is a closed set of unit values in declaration order. In TOML a value is written
// as its spelling (rec::EnumNames, lower case; "same-node" is the one hyphenated
// spelling); messages name it by its display name (`Harness`, `SameNode`, ...). A text
// that is no spelling fails with "unknown variant `{}`, expected {}", listing the
// spellings in order ("`a` or `b`", "one of `a`, `b`, `c`").
#pragma once

#include <array>
#include <string_view>

#include "platform/record.h"

namespace qiv::manifest {

enum class AdapterKind { Harness, Shell };                 // default Harness
enum class OverCap { Reject, Approve };                    // default Reject
enum class Broadcast { Subnet, SameNode, None };
enum class EnvDirection { Inject, Read };
enum class InjectMethod { Pty, Hook, Relay, Http };
enum class UpdateAvenue { Delegated, FilePull, GhRelease };
enum class ShellApproval { None, Remembered, Always };     // default None
enum class CommandReceipt { Http, Stdin, Relay };
enum class HistoryStrategy { Fetcher, LocateNormalize, Native };
enum class SessionIdSource { PostSpawn, UuidInject };

// The name of an enumeration and the names of its values, as messages show them.
template <class E>
struct EnumDisplay;

#define QIV_MANIFEST_DISPLAY(E, ...)                                  \
  template <>                                                         \
  struct EnumDisplay<E> {                                             \
    static constexpr std::string_view type_name = #E;                 \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  };
QIV_MANIFEST_DISPLAY(AdapterKind, "Harness", "Shell")
QIV_MANIFEST_DISPLAY(OverCap, "Reject", "Approve")
QIV_MANIFEST_DISPLAY(Broadcast, "Subnet", "SameNode", "None")
QIV_MANIFEST_DISPLAY(EnvDirection, "Inject", "Read")
QIV_MANIFEST_DISPLAY(InjectMethod, "Pty", "Hook", "Relay", "Http")
QIV_MANIFEST_DISPLAY(UpdateAvenue, "Delegated", "FilePull", "GhRelease")
QIV_MANIFEST_DISPLAY(ShellApproval, "None", "Remembered", "Always")
QIV_MANIFEST_DISPLAY(CommandReceipt, "Http", "Stdin", "Relay")
QIV_MANIFEST_DISPLAY(HistoryStrategy, "Fetcher", "LocateNormalize", "Native")
QIV_MANIFEST_DISPLAY(SessionIdSource, "PostSpawn", "UuidInject")
#undef QIV_MANIFEST_DISPLAY

template <class E>
constexpr std::string_view display_name(E e) {
  return EnumDisplay<E>::names[static_cast<size_t>(e)];
}

// The TOML spelling of a value.
template <class E>
constexpr std::string_view spelling(E e) {
  return rec::EnumNames<E>::names[static_cast<size_t>(e)];
}

// Consent strictness, higher is stricter: ShellApproval by declaration order (None
// laxest); OverCap against it (Approve is laxer than Reject). A profile may raise
// these, never lower them.
constexpr int strictness(ShellApproval a) { return static_cast<int>(a); }
constexpr int strictness(OverCap o) { return o == OverCap::Reject ? 1 : 0; }

}  // namespace qiv::manifest

namespace qiv::rec {

#define QIV_MANIFEST_SPELLING(E, ...)                                               \
  template <>                                                                       \
  struct EnumNames<manifest::E> {                                                   \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  };
QIV_MANIFEST_SPELLING(AdapterKind, "harness", "shell")
QIV_MANIFEST_SPELLING(OverCap, "reject", "approve")
QIV_MANIFEST_SPELLING(Broadcast, "subnet", "same-node", "none")
QIV_MANIFEST_SPELLING(EnvDirection, "inject", "read")
QIV_MANIFEST_SPELLING(InjectMethod, "pty", "hook", "relay", "http")
QIV_MANIFEST_SPELLING(UpdateAvenue, "delegated", "file_pull", "gh_release")
QIV_MANIFEST_SPELLING(ShellApproval, "none", "remembered", "always")
QIV_MANIFEST_SPELLING(CommandReceipt, "http", "stdin", "relay")
QIV_MANIFEST_SPELLING(HistoryStrategy, "fetcher", "locate_normalize", "native")
QIV_MANIFEST_SPELLING(SessionIdSource, "post_spawn", "uuid_inject")
#undef QIV_MANIFEST_SPELLING

}  // namespace qiv::rec
