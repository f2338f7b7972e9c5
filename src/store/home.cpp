/*
 * Picks the subnet a new endpoint belongs to and seeds its sync list, working on the stores passed
 * in. A refusal travels as a HomeError value, which message() turns into text for the user.
 */
#include "store/home.h"

#include <fmt/format.h>

namespace qiv::home {

std::string HomeError::message() const {
  if (kind == Kind::NotMember)
    return fmt::format("not a member of subnet '{}' \u2014 cannot home an endpoint there", requested);
  return fmt::format("this node holds {} subnets ({}) \u2014 pass --subnet <name> (home is assigned at creation, no guessing)",
                     names.size(), fmt::join(names, ", "));
}

std::expected<std::optional<std::string>, HomeError> choose_home_subnet(const subnet::SubnetStore& subnets,
                                                                        std::optional<std::string_view> requested) {
  if (requested) {
    if (subnets.get(*requested)) return std::optional<std::string>(std::string(*requested));
    return std::unexpected(HomeError{HomeError::Kind::NotMember, std::string(*requested), {}});
  }
  // Having no home is a success holding an empty optional, so callers must test both layers.
  if (subnets.subnets.empty()) return std::optional<std::string>();
  if (subnets.subnets.size() == 1) return std::optional<std::string>(subnets.subnets.front().name);
  HomeError err{HomeError::Kind::Ambiguous, {}, {}};
  for (const auto& r : subnets.subnets) err.names.push_back(r.name);
  return std::unexpected(std::move(err));
}

void ensure_sync_subnet(visibility::VisibilityStore& vis, std::string_view endpoint, std::string_view subnet) {
  // An existing entry wins even if it lacks this subnet, so repeated calls change nothing.
  if (vis.sync_subnets_of(endpoint)) return;
  vis.set_sync_subnets(endpoint, {std::string(subnet)});
}

}  // namespace qiv::home
