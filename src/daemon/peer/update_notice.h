// What a staged self-update tells the people and agents of this node, and the daemon's
// half of applying one.
//
// A release the daemon stages from a member asks for consent: one notification of kind
// "update" in a subnet this node shares with the member it came from, body
//   update-staged release={n} version={v} node={node}
//   apply: `qiv update apply` on that node — or dismiss to decline
// Applying it (`qiv update apply`) dismisses that notification; dismissing it leaves the
// release staged and applies nothing. Which notification belongs to which release is
// kept in releases/consent-notif.json.
//
// With full_auto_update on in daemon.json the daemon applies a release it staged at once
// instead: the staged release is checked again exactly as `qiv update apply` does, the
// program is replaced, the brain is started again on it, and one notification of kind
// "update" says so, with the caveat that the broker runs the previous program until its
// next start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/peer/context.h"
#include "daemon/release/release.h"
#include "store/notifs.h"

namespace qiv::peer::update_notice {

inline constexpr std::string_view kKind = "update";

std::string consent_text(const release::ReleaseMetadata& meta, std::string_view node);
std::string applied_text(const release::ReleaseMetadata& meta, std::string_view node, bool brain_restarted);

// The first subnet (subnet store order) whose live roster holds both this node and
// `peer`; none when they share none.
std::optional<std::string> shared_subnet(const Context& ctx, std::string_view peer);

// Posts a notification of kind "update" from this node in `subnet`, surfaces it to this
// node's online endpoints and asks the notification pump to carry it at once.
std::expected<notif::NotifRow, std::string> post(const Context& ctx, std::string_view node, std::string_view subnet,
                                                 std::string_view body);

// Posts the consent notification of a staged release and remembers it for that release.
std::expected<notif::NotifRow, std::string> ask_consent(const Context& ctx, std::string_view node,
                                                        std::string_view subnet,
                                                        const release::ReleaseMetadata& meta);

// After `release` was applied: dismisses its consent notification when one is open and
// forgets it; the dismissed id.
std::optional<std::string> settle_consent(const Context& ctx, uint64_t release);

// Asks the broker at `socket` to start its brain again (now on the program on disk);
// true when it will.
bool ask_brain_restart(const std::string& socket);

// The line after an apply: the brain restarted, or the caveat that the running daemon
// keeps the previous program.
std::string restart_line(bool brain_restarted);

}  // namespace qiv::peer::update_notice
