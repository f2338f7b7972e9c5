/*
 * Holds consent rows in memory and loads or saves them as one JSON document. grant, revoke and
 * contains share matches, so they agree on what counts as the same row. A change lasts only once
 * the caller saves.
 */
#include "store/grants.h"

#include <algorithm>

#include "store/perch.h"

namespace qiv::grants {

namespace {

// A row for "bash" does not match a request without a qualifier, nor the reverse, so a caller that
// accepts either must ask twice. Once presence agrees, a missing qualifier means both are absent.
bool matches(const GrantRow& r, std::string_view capability, std::string_view agent, std::string_view node,
             std::optional<std::string_view> qualifier) {
  if (r.capability != capability || r.agent != agent || r.node != node) return false;
  if (r.qualifier.has_value() != qualifier.has_value()) return false;
  return !qualifier || *r.qualifier == *qualifier;
}

}  // namespace

GrantStore GrantStore::load() { return load_at(perch::grants_path()); }

GrantStore GrantStore::load_at(const jsonfile::Path& path) { return jsonfile::load<GrantStore>(path).value; }

IoResult<> GrantStore::save() const { return save_at(perch::grants_path()); }

IoResult<> GrantStore::save_at(const jsonfile::Path& path) const { return jsonfile::save(path, *this); }

void GrantStore::grant(std::string_view capability, std::string_view agent, std::string_view node,
                       std::optional<std::string_view> qualifier) {
  // A repeated grant leaves the existing row in its place.
  if (contains(capability, agent, node, qualifier)) return;
  rows.push_back(GrantRow{std::string(capability), std::string(agent), std::string(node),
                          qualifier ? std::optional<std::string>(*qualifier) : std::nullopt});
}

bool GrantStore::revoke(std::string_view capability, std::string_view agent, std::string_view node,
                        std::optional<std::string_view> qualifier) {
  // Erases all matches, since a loaded file may hold duplicates that grant would not add.
  return std::erase_if(rows, [&](const GrantRow& r) { return matches(r, capability, agent, node, qualifier); }) > 0;
}

bool GrantStore::contains(std::string_view capability, std::string_view agent, std::string_view node,
                          std::optional<std::string_view> qualifier) const {
  return std::ranges::any_of(rows, [&](const GrantRow& r) { return matches(r, capability, agent, node, qualifier); });
}

}  // namespace qiv::grants
