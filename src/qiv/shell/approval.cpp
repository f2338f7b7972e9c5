/*
 * Decides whether a gated shell act may go ahead, by asking at the terminal or by refusing and
 * saying how to approve it. The two approve functions share one path: can_prompt picks the branch,
 * parse_escalation_choice reads the reply, and an "always" goes through grant_always into the
 * grant store. Where no prompt is possible but a lasting grant is, raise_consent_notif chooses a
 * subnet and files a consent request. The node id helpers supply the id that grants are tied to.
 */
#include "qiv/shell/approval.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon/shell/consent.h"
#include "daemon/shell/notif_surface.h"
#include "platform/io.h"
#include "platform/utf8.h"
#include "qiv/subnet/subnet_code.h"
#include "store/epoch.h"
#include "store/grants.h"
#include "store/info.h"
#include "store/notifs.h"
#include "store/perch.h"
#include "store/shellinfo.h"
#include "store/subnet.h"

namespace qiv::cli {

namespace fs = std::filesystem;

namespace {

void err(std::string_view s) { (void)fd_write_all(STDERR_FILENO, s.data(), s.size()); }

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return v && *v;
}

// One line from standard input, without its line break; end of input or a read error
// is the empty answer.
std::string read_answer() {
  std::string line;
  char c;
  for (;;) {
    // Reading one byte at a time leaves whatever follows the line break unread in standard input.
    // Text read before the end of input is still returned, so "o" without a line break counts as
    // an answer.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
    if (line.size() > 4096) break;  // no answer is that long
  }
  return line;
}

std::string_view choices(bool always_offered) {
  return always_offered ? "[o]nce / [a]lways / [d]eny" : "[o]nce / [d]eny";
}

// Stores the request's row; "GRANT_FAIL: {}" and false when the store cannot be saved.
bool grant_always(const ConsentRequest& req, std::string_view shown_qualifier) {
  // The store is loaded afresh, changed in memory and saved; only the save decides success. The
  // row takes req.qualifier as it is, while shown_qualifier is just for the message and may be a
  // placeholder.
  auto store = grants::GrantStore::load();
  grant::ConsentAsk ask{req.capability, req.agent, req.node, req.qualifier};
  (void)grant::apply_answer(store, ask, static_cast<uint8_t>(grant::Answer::Always));
  if (auto saved = store.save(); !saved) {
    err(fmt::format("GRANT_FAIL: {}\n", saved.error().message));
    return false;
  }
  err(fmt::format("GRANT_ADD:{}:{}:{}\n", req.capability, req.agent, shown_qualifier));
  return true;
}

}  // namespace

// Trims the answer and lowers ASCII letters, so " ALWAYS " works like "always". Anything not
// recognised, the empty answer included, is a denial. "always" where it was not offered is also a
// denial and does not fall back to a single approval.
EscalationChoice parse_escalation_choice(std::string_view answer, bool always_offered) {
  std::string a(utf8::trim(answer));
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (a == "o" || a == "once") return EscalationChoice::AllowOnce;
  if (a == "a" || a == "always") return always_offered ? EscalationChoice::AllowAlways : EscalationChoice::Deny;
  return EscalationChoice::Deny;
}

bool can_prompt() { return ::isatty(STDIN_FILENO) == 1 && !env_set("ULK_SESSION_ID") && !env_set("QIV_AGENT_ID"); }

int approve_shell_spawn(const fs::path& ulkery, const ConsentRequest& req, bool always_offered,
                        std::string_view reason) {
  const std::string q = req.qualifier.value_or("?");
  if (can_prompt()) {
    err(fmt::format("SHELL_SPAWN_APPROVAL:{}: {} — approve? {}\n", q, reason, choices(always_offered)));
    switch (parse_escalation_choice(read_answer(), always_offered)) {
      case EscalationChoice::AllowOnce: return 0;
      // An approval that cannot be stored refuses the spawn, although the person said yes;
      // grant_always has already printed the reason.
      case EscalationChoice::AllowAlways: return grant_always(req, q) ? 0 : 1;
      case EscalationChoice::Deny: break;
    }
    err(fmt::format("SHELL_SPAWN_DENIED:{}: {}\n", q, reason));
    return 1;
  }
  // Posting the notification does not wait for an answer. This call refuses, and the command has
  // to be run again once a grant exists. raise_consent_notif may return without posting, so the
  // line below carries the grant command itself.
  if (always_offered) {
    raise_consent_notif(ulkery, req);
    err(fmt::format("CONSENT_PENDING:{}: spawn needs approval ({}) — answer the consent notif, or allow always: `qiv "
                    "grant add {} {} --qualifier {}`\n",
                    q, reason, req.capability, req.agent, q));
    return 1;
  }
  err(fmt::format("SHELL_APPROVAL_REQUIRED:{}: {} — per-spawn approval is interactive by definition (never "
                  "persisted); re-run from a terminal\n",
                  q, reason));
  return 1;
}

int approve_shell_act(const fs::path& ulkery, const ConsentRequest& req, bool always_offered,
                      std::string_view reason) {
  // The dash stands in for a missing qualifier in messages only; the stored row and the suggested
  // command below work from req.qualifier.
  const std::string c = req.qualifier.value_or("—");
  if (can_prompt()) {
    err(fmt::format("SHELL_ACT_APPROVAL:{}: {} (class {}) — approve? {}\n", req.capability, reason, c,
                    choices(always_offered)));
    switch (parse_escalation_choice(read_answer(), always_offered)) {
      case EscalationChoice::AllowOnce: return 0;
      case EscalationChoice::AllowAlways: return grant_always(req, c) ? 0 : 1;
      case EscalationChoice::Deny: break;
    }
    err(fmt::format("SHELL_ACT_DENIED:{}: {}\n", req.capability, reason));
    return 1;
  }
  if (always_offered) {
    raise_consent_notif(ulkery, req);
    err(fmt::format("CONSENT_PENDING:{}: {} — answer the consent notif, or allow always: `qiv grant add {} {}{}`\n",
                    req.capability, reason, req.capability, req.agent,
                    req.qualifier ? fmt::format(" --qualifier {}", *req.qualifier) : std::string()));
    return 1;
  }
  err(fmt::format("SHELL_APPROVAL_REQUIRED:{}: {} — per-act approval is interactive by definition (never "
                  "persisted); re-run from a terminal\n",
                  req.capability, reason));
  return 1;
}

std::optional<std::string> agent_home_subnet(std::string_view agent) {
  // The agent's own record comes first. If it has no home subnet, the agent is looked up as a
  // shell and its owner's record is used instead. This goes one level up and no further, and an
  // owner without a home subnet gives none.
  const fs::path dir = perch::resolve_perch_path(agent, perch::ParentHint::Infer());
  if (auto rec = info::read_info(dir); rec && rec->home_subnet) return rec->home_subnet;
  if (auto shell = shellinfo::read_shell_info(dir)) {
    auto owner = info::read_info(perch::resolve_perch_path(shell->owner, perch::ParentHint::Infer()));
    if (owner) return owner->home_subnet;
  }
  return std::nullopt;
}

void raise_consent_notif(const fs::path& ulkery, const ConsentRequest& req) {
  auto store = subnet::SubnetStore::load();
  // The resolver's choice wins. Failing that, a node with exactly one subnet uses it; with none or
  // several the function returns silently, as any pick would be a guess.
  auto chosen = subnetcmd::resolve_notify_subnet(store, std::nullopt, agent_home_subnet(req.agent));
  std::string subnet_name;
  if (chosen) subnet_name = *chosen;
  else if (store.subnets.size() == 1) subnet_name = store.subnets.front().name;
  else return;
  auto db = notif::open();
  if (!db) return;
  auto counter = epoch::EpochCounter::open();
  auto scope = notif::load_scope();
  grant::ConsentAsk ask{req.capability, req.agent, req.node, req.qualifier};
  auto row = grant::request_consent(ask, *db, req.node, counter, subnet_name, scope, ulkery, notif::now_ms());
  // Failure is only reported here, as the function returns nothing and its callers refuse either
  // way.
  if (row) err(fmt::format("CONSENT_NOTIF:{} (answer it or use the grant-add line it carries)\n", row->notif_id));
  else err(fmt::format("CONSENT_NOTIF_FAIL: {}\n", row.error()));
}

std::optional<std::string> local_node_id() {
  // An empty id means no identity, and turning it into nullopt keeps an empty node name from
  // passing as a real one.
  std::string id = notif::own_node();
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> approval_node_id(std::string_view adapter_option) {
  auto id = local_node_id();
  if (!id)
    err(fmt::format("SHELL_APPROVAL_NO_IDENTITY:{}: this spawn is approval-gated and grant tuples are node-scoped, "
                    "but this node has no identity yet (run a pairing or any daemon-starting command first)\n",
                    adapter_option));
  return id;
}

}  // namespace qiv::cli
