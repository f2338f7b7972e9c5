/*
 * Carries out parsed grant commands against the node's grant store. The handler picks a function
 * by the variant held; add and revoke check the tuple first, then load the store, change the
 * loaded copy and save it, so a refused or needless change saves nothing. Both work on rows under
 * this node's own public key, while the listing applies no node filter. Status lines go to
 * standard error and rows to standard output.
 */
#include "qiv/grant/grant_handlers.h"

#include <fmt/format.h>
#include <unistd.h>

#include "daemon/shell/consent.h"
#include "platform/io.h"
#include "proto/identity.h"
#include "proto/keys.h"
#include "store/grants.h"
#include "store/nodeid.h"

namespace qiv::cli {
namespace {

// A failed write is dropped, so the exit status reports the grant operation alone.
void err(std::string_view s) { (void)fd_write_all(STDERR_FILENO, s.data(), s.size()); }
void out(std::string_view s) { (void)fd_write_all(STDOUT_FILENO, s.data(), s.size()); }

// An absent qualifier prints as a dash, which keeps it distinct from an empty one.
std::string shown(const std::optional<std::string>& q) { return q ? *q : std::string("—"); }

// The view borrows from q, so q must outlive it; callers pass fields of the command, which lasts
// through the call.
std::optional<std::string_view> view(const std::optional<std::string>& q) {
  if (!q) return std::nullopt;
  return std::string_view(*q);
}

// The agent is an endpoint id; the capability one word of visible characters, so the
// grant-add line a consent notification carries reads back as the same row.
std::optional<int> refuse_bad_tuple(std::string_view capability, std::string_view agent) {
  if (auto ok = validate_endpoint_id(agent); !ok) {
    err(fmt::format("INVALID_AGENT:{}: {}\n", agent, ok.error().message()));
    return 2;
  }
  bool word = !capability.empty();
  // Read as unsigned char so that UTF-8 bytes from 0x80 up pass instead of comparing as negative:
  // "a b" is refused, "a-b" is accepted.
  for (unsigned char c : capability)
    if (c <= 0x20 || c == 0x7f) word = false;
  if (!word) {
    err(fmt::format("INVALID_CAPABILITY:{}: a capability id is one word without blanks or control characters\n",
                    capability));
    return 2;
  }
  return std::nullopt;
}

int add(const grant_cmd::Add& a) {
  if (auto rc = refuse_bad_tuple(a.capability, a.agent)) return *rc;
  // Checked before the key is loaded, so a reserved capability never causes a node key to be
  // created.
  if (grant::is_reserved(a.capability)) {
    err(fmt::format("GRANT_RESERVED:{}: reserved capability — its gate refuses unconditionally; no row written\n",
                    a.capability));
    return 1;
  }
  auto key = nodeid::load_or_create();
  if (!key) {
    err(fmt::format("GRANT_FAIL: node identity: {}\n", key.error().message()));
    return 1;
  }
  const std::string node = identity::pubkey_hex(identity::public_key(*key));
  auto store = grants::GrantStore::load();
  // Repeating an add counts as success: status 0, with no save.
  if (store.contains(a.capability, a.agent, node, view(a.qualifier))) {
    err(fmt::format("GRANT_EXISTS:{}:{}:{}\n", a.capability, a.agent, shown(a.qualifier)));
    return 0;
  }
  store.grant(a.capability, a.agent, node, view(a.qualifier));
  if (auto saved = store.save(); !saved) {
    err(fmt::format("GRANT_FAIL: {}\n", saved.error().message));
    return 1;
  }
  err(fmt::format("GRANT_ADD:{}:{}:{}\n", a.capability, a.agent, shown(a.qualifier)));
  return 0;
}

int revoke(const grant_cmd::Revoke& r) {
  if (auto rc = refuse_bad_tuple(r.capability, r.agent)) return *rc;
  auto store = grants::GrantStore::load();
  // Rows are node-scoped: only this node's row of the tuple goes.
  auto key = nodeid::read_node_key();
  // Without a readable key the store is not searched, and the answer is NO_GRANT.
  bool gone = key && store.revoke(r.capability, r.agent, identity::pubkey_hex(identity::public_key(*key)),
                                  view(r.qualifier));
  if (!gone) {
    err(fmt::format("NO_GRANT:{}:{}:{} (nothing to revoke)\n", r.capability, r.agent, shown(r.qualifier)));
    return 1;
  }
  if (auto saved = store.save(); !saved) {
    err(fmt::format("GRANT_FAIL: {}\n", saved.error().message));
    return 1;
  }
  err(fmt::format("GRANT_REVOKED:{}:{}:{}\n", r.capability, r.agent, shown(r.qualifier)));
  return 0;
}

int list(const grant_cmd::List& l) {
  std::string text;
  size_t n = 0;
  for (const auto& row : grants::GrantStore::load().rows) {
    if (l.agent && row.agent != *l.agent) continue;
    text += fmt::format("cap={} agent={} node={}{}\n", row.capability, row.agent, row.node,
                        row.qualifier ? fmt::format(" qual={}", *row.qualifier) : std::string());
    ++n;
  }
  out(text);
  // The count stays off standard output; no matching rows gives GRANTS:0 and status 0.
  err(fmt::format("GRANTS:{}\n", n));
  return 0;
}

}  // namespace

int grant_handler(const GrantCmd& cmd) {
  if (const auto* a = std::get_if<grant_cmd::Add>(&cmd)) return add(*a);
  if (const auto* r = std::get_if<grant_cmd::Revoke>(&cmd)) return revoke(*r);
  // std::get throws on any other alternative, so a new command needs its own branch above.
  return list(std::get<grant_cmd::List>(cmd));
}

}  // namespace qiv::cli
