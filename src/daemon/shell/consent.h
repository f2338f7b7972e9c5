// The rules between gated acts and the grant store (store/grants.h): how an ask is
// resolved, how a person's answer is applied, the consent notification that carries an
// ask off a terminal, and the owner-shutdown grant a shell manifest's can_shutdown
// authors. Default-deny: only a stored row with all four fields equal allows, and the
// reserved capabilities are never allowed by any row.
//
// Consent notification body (kind "consent", from the asking agent):
//   consent-needed cap={cap} agent={agent} node={node}[ qual={qual}]
//   allow always: `qiv grant add {cap} {agent}[ --qualifier {qual}]` — or answer once / dismiss to deny
// Its first line reads back into the ask (parse_consent) when no field holds white space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/shell/notif_surface.h"
#include "store/grants.h"

namespace qiv::grant {

inline constexpr std::string_view kOwnerShutdown = "owner-shutdown";
inline constexpr std::string_view kSpawnShell = "spawn-shell";

// Capabilities whose gate refuses whatever the store holds.
bool is_reserved(std::string_view capability);

struct ConsentAsk {
  std::string cap;
  std::string agent;
  std::string node;
  std::optional<std::string> qual;
  bool operator==(const ConsentAsk&) const = default;
};

enum class Verdict : uint8_t { Allowed, Reserved, NeedsConsent };
enum class Answer : uint8_t { Once = 0, Always = 1, Deny = 2 };

std::string consent_text(const ConsentAsk& ask);
std::optional<ConsentAsk> parse_consent(std::string_view body);

Verdict resolve_request(const grants::GrantStore& store, const ConsentAsk& ask);
// The store of the data root.
Verdict check_or_prompt(const ConsentAsk& ask);
// Once and Deny change nothing; Always adds the row unless present. The caller saves.
Answer apply_answer(grants::GrantStore& store, const ConsentAsk& ask, uint8_t answer);

// Posts the consent notification in `subnet` and surfaces it; the stored row.
std::expected<notif::NotifRow, std::string> request_consent(const ConsentAsk& ask, sqlite::Db& db,
                                                            std::string_view origin, epoch::EpochCounter& counter,
                                                            std::string_view subnet, const notif::NotifScope& scope,
                                                            const std::filesystem::path& ulkery, uint64_t now_ms);

// Adds {"owner-shutdown", agent, node, no qualifier} unless present; true when added.
bool grant_owner_shutdown(grants::GrantStore& store, std::string_view agent, std::string_view node);
// Removes the shell's owner-shutdown row on this node and saves; silent without a node
// key or when the save fails.
void revoke_owner_shutdown(std::string_view agent);

}  // namespace qiv::grant
