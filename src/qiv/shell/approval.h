// Approvals of gated shell acts (a spawn behind an adapter's approval floor or cap, an
// op behind its capability's require_approval), asked and remembered on this node.
//
// A prompt is asked only of a person: standard input must be a terminal and the
// process must not run inside an agent session (ULK_SESSION_ID or QIV_AGENT_ID set), so
// an agent never answers its own consent prompt. Otherwise a "remembered" gate posts a
// consent notification carrying the grant-add line and refuses (CONSENT_PENDING); every
// other gate refuses (SHELL_APPROVAL_REQUIRED). Only an explicit "o"/"once" or, where
// offered, "a"/"always" approves; "always" stores the grant row before approving.
//
// Every line goes to standard error. The approve functions return 0 to proceed, 1 to
// refuse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::cli {

struct ConsentRequest {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;
};

enum class EscalationChoice : uint8_t { AllowOnce, AllowAlways, Deny };

EscalationChoice parse_escalation_choice(std::string_view answer, bool always_offered);

// Whether a prompt may be asked here (see above).
bool can_prompt();

int approve_shell_spawn(const std::filesystem::path& ulkery, const ConsentRequest& req, bool always_offered,
                        std::string_view reason);
int approve_shell_act(const std::filesystem::path& ulkery, const ConsentRequest& req, bool always_offered,
                      std::string_view reason);

// Posts the consent notification in the agent's subnet (its home subnet when this node
// holds it, else this node's only subnet); "CONSENT_NOTIF:{id} (...)" or
// "CONSENT_NOTIF_FAIL: {}"; nothing when no subnet can be chosen.
void raise_consent_notif(const std::filesystem::path& ulkery, const ConsentRequest& req);
std::optional<std::string> agent_home_subnet(std::string_view agent);

// This node's id from identity/node.key; none without a key (never created here).
std::optional<std::string> local_node_id();
// local_node_id, with "SHELL_APPROVAL_NO_IDENTITY:{option}: ..." when none.
std::optional<std::string> approval_node_id(std::string_view adapter_option);

}  // namespace qiv::cli
