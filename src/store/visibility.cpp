/*
 * Answers whether an endpoint is hidden in a subnet and whether it syncs there, from three maps
 * keyed by endpoint. load_at records any damage in the store itself, and both the default lookup
 * and the save consult it. syncs_to builds on is_hidden, which tries the override, then the
 * subnet's flag, then the default.
 */
#include "store/visibility.h"

#include <algorithm>

#include "store/perch.h"

namespace qiv::visibility {

namespace {

template <class Map>
auto find(const Map& m, std::string_view key) {
  // These maps compare std::string keys only, so a string is built for the lookup. The iterator
  // points into the map, not at that temporary.
  return m.find(std::string(key));
}

}  // namespace

VisibilityStore VisibilityStore::load() { return load_at(perch::visibility_path()); }

VisibilityStore VisibilityStore::load_at(const jsonfile::Path& path) {
  auto loaded = jsonfile::load<VisibilityStore>(path);
  // Damage is not among the record's fields, so it has to be carried over by hand; without it a
  // damaged file would look like an empty store.
  loaded.value.damage = loaded.damage();
  return std::move(loaded.value);
}

subnet::Result<void> VisibilityStore::save() const { return save_at(perch::visibility_path()); }

subnet::Result<void> VisibilityStore::save_at(const jsonfile::Path& path) const {
  if (damage)
    return std::unexpected(subnet::SubnetStoreError{subnet::SubnetStoreError::Kind::Io,
                                                    jsonfile::damaged_save_error(path, *damage).message});
  if (auto r = jsonfile::save(path, *this); !r)
    return std::unexpected(subnet::SubnetStoreError{subnet::SubnetStoreError::Kind::Io, r.error().message});
  return {};
}

bool VisibilityStore::default_hidden(std::string_view endpoint) const {
  if (damage) return true;
  auto it = find(default_hide, endpoint);
  return it != default_hide.end() && it->second;
}

std::optional<bool> VisibilityStore::override_for(std::string_view endpoint, std::string_view subnet) const {
  auto per = find(overrides, endpoint);
  if (per == overrides.end()) return std::nullopt;
  auto it = find(per->second, subnet);
  if (it == per->second.end()) return std::nullopt;
  return it->second;
}

bool VisibilityStore::is_hidden(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const {
  // A damaged store has no overrides; its default hides.
  if (auto o = override_for(endpoint, subnet)) return *o;
  // Reached only without an override: an override of false shows the endpoint even when this flag
  // is true.
  if (hide_new_endpoints) return true;
  return default_hidden(endpoint);
}

bool VisibilityStore::syncs_to(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const {
  if (is_hidden(endpoint, subnet, hide_new_endpoints)) return false;
  const auto* list = sync_subnets_of(endpoint);
  // An endpoint without an entry gives a null list, which counts as syncing nowhere, just like an
  // empty list.
  return list && std::ranges::find(*list, subnet) != list->end();
}

const std::vector<std::string>* VisibilityStore::sync_subnets_of(std::string_view endpoint) const {
  auto it = find(sync_subnets, endpoint);
  return it == sync_subnets.end() ? nullptr : &it->second;
}

void VisibilityStore::set_sync_subnets(std::string_view endpoint, std::vector<std::string> subnets) {
  // Replaces the whole list; an empty one stays as an entry rather than removing the endpoint.
  sync_subnets.insert_or_assign(std::string(endpoint), std::move(subnets));
}

bool VisibilityStore::remove(std::string_view endpoint) {
  std::string key(endpoint);
  // The erase counts are summed rather than joined with ||, which would stop at the first map that
  // held the endpoint.
  size_t n = default_hide.erase(key);
  n += overrides.erase(key);
  n += sync_subnets.erase(key);
  return n > 0;
}

}  // namespace qiv::visibility
