/*
 * Decides whether an agent on a node may use a capability, and carries the question to the user
 * when no grant covers it. The ask travels as notification text whose first line can be parsed
 * back into the same fields, and the answer may then become a stored grant. Functions that take a
 * store by reference change only that object and leave saving to the caller, while the
 * owner-shutdown revocation loads and saves a store itself.
 */
#include "daemon/shell/consent.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qiv::grant {

bool is_reserved(std::string_view capability) {
  return capability == "remote-exec" || capability == "instantiate-anywhere";
}

// Only the first line is machine-readable; parse_consent ignores all that follows the newline.
std::string consent_text(const ConsentAsk& ask) {
  return fmt::format(
      "consent-needed cap={} agent={} node={}{}\nallow always: `qiv grant add {} {}{}` — or answer once / dismiss to "
      "deny",
      ask.cap, ask.agent, ask.node, ask.qual ? fmt::format(" qual={}", *ask.qual) : std::string(), ask.cap, ask.agent,
      ask.qual ? fmt::format(" --qualifier {}", *ask.qual) : std::string());
}

std::optional<ConsentAsk> parse_consent(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::optional<std::string> cap, agent, node, qual;
  bool first = true;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    size_t j = i;
    char32_t cp = utf8::next(line, j);
    if (utf8::is_whitespace(cp)) {
      i = j;
      continue;
    }
    // One word: up to the next white space.
    size_t end = start;
    // The character at `start` is known not to be white space, so the word is never empty and the
    // outer loop always advances.
    while (end < line.size()) {
      size_t k = end;
      if (utf8::is_whitespace(utf8::next(line, k))) break;
      end = k;
    }
    std::string_view word = line.substr(start, end - start);
    i = end;
    if (first) {
      if (word != "consent-needed") return std::nullopt;
      first = false;
      continue;
    }
    // Splits at the first '=', so "qual=a=b" gives the value "a=b", and "cap=" gives an empty
    // value that still counts as present.
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = word.substr(0, eq);
    std::string value(word.substr(eq + 1));
    // A repeated key keeps its last value; an unknown key rejects the whole line.
    if (key == "cap") cap = value;
    else if (key == "agent") agent = value;
    else if (key == "node") node = value;
    else if (key == "qual") qual = value;
    else return std::nullopt;
  }
  if (first || !cap || !agent || !node) return std::nullopt;
  return ConsentAsk{*cap, *agent, *node, qual};
}

Verdict resolve_request(const grants::GrantStore& store, const ConsentAsk& ask) {
  // Tested before the store, so a stored grant cannot turn a reserved capability into Allowed.
  if (is_reserved(ask.cap)) return Verdict::Reserved;
  std::optional<std::string_view> q;
  if (ask.qual) q = *ask.qual;
  return store.contains(ask.cap, ask.agent, ask.node, q) ? Verdict::Allowed : Verdict::NeedsConsent;
}

Verdict check_or_prompt(const ConsentAsk& ask) { return resolve_request(grants::GrantStore::load(), ask); }

Answer apply_answer(grants::GrantStore& store, const ConsentAsk& ask, uint8_t answer) {
  if (answer == static_cast<uint8_t>(Answer::Once)) return Answer::Once;
  // Any byte that is neither Once nor Always denies, unknown values included. Only Always touches
  // the store.
  if (answer != static_cast<uint8_t>(Answer::Always)) return Answer::Deny;
  std::optional<std::string_view> q;
  if (ask.qual) q = *ask.qual;
  store.grant(ask.cap, ask.agent, ask.node, q);
  return Answer::Always;
}

std::expected<notif::NotifRow, std::string> request_consent(const ConsentAsk& ask, sqlite::Db& db,
                                                            std::string_view origin, epoch::EpochCounter& counter,
                                                            std::string_view subnet, const notif::NotifScope& scope,
                                                            const std::filesystem::path& ulkery, uint64_t now_ms) {
  // Posts the question without consulting the grants or waiting for an answer.
  auto posted =
      notif::post_and_surface(db, origin, counter, subnet, "consent", ask.agent, consent_text(ask), scope, ulkery, now_ms);
  if (!posted) return std::unexpected(posted.error());
  return std::move(posted->row);
}

// True only when a grant was added, which tells the caller whether there is something to save.
bool grant_owner_shutdown(grants::GrantStore& store, std::string_view agent, std::string_view node) {
  if (store.contains(kOwnerShutdown, agent, node, std::nullopt)) return false;
  store.grant(kOwnerShutdown, agent, node, std::nullopt);
  return true;
}

void revoke_owner_shutdown(std::string_view agent) {
  std::string node = notif::own_node();
  if (node.empty()) return;
  auto store = grants::GrantStore::load();
  // Written back only when a grant was really removed; a failed save is ignored.
  if (store.revoke(kOwnerShutdown, agent, node, std::nullopt)) (void)store.save();
}

}  // namespace qiv::grant
