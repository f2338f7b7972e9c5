// The home subnet of an endpoint: chosen once, when the endpoint is first established,
// from the subnets this machine holds and the one the caller names; never guessed.
// Later binds carry it over unchanged, together with the perch's adapter (unless a new
// one is named), its resources text and its auto-suspend setting.
//
// Nothing here reads or writes a file: callers load the subnet and visibility stores
// before and save what changed after.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/subnet.h"
#include "store/visibility.h"

namespace qiv::home {

struct HomeError {
  enum class Kind : uint8_t { NotMember, Ambiguous };
  Kind kind = Kind::NotMember;
  std::string requested;           // NotMember
  std::vector<std::string> names;  // Ambiguous: every held subnet, in store order

  // "not a member of subnet '{}' — cannot home an endpoint there"
  // "this node holds {} subnets ({}) — pass --subnet <name> (home is assigned at
  //  creation, no guessing)"
  std::string message() const;
  bool operator==(const HomeError&) const = default;
};

// A requested name must be held (whatever the count); without one: no subnet held
// gives none, one gives it, more are Ambiguous.
std::expected<std::optional<std::string>, HomeError> choose_home_subnet(const subnet::SubnetStore& subnets,
                                                                        std::optional<std::string_view> requested);

// Gives the endpoint the one-subnet sync list when it has no entry (an empty list is
// an entry and stays).
void ensure_sync_subnet(visibility::VisibilityStore& vis, std::string_view endpoint, std::string_view subnet);

// Settles the record of a binding perch. Info is the perch info record: it needs the
// members id (text), home_subnet and adapter (optional texts), resources and
// auto_suspend_after_ms (carried over as they are).
//
// With a previous record: home, resources and auto-suspend come from it, the adapter
// from `adapter` or else from it; an existing home stays (a request is ignored), a
// missing one is chosen now and a refusal leaves the endpoint unhomed. Without one (a
// new endpoint): the adapter is `adapter`, and a refusal is returned. True when a home
// was assigned by this call (the caller then saves the visibility store).
template <class Info>
std::expected<bool, HomeError> resolve_home_subnet(Info& next, const Info* previous,
                                                   const subnet::SubnetStore& subnets,
                                                   visibility::VisibilityStore& vis,
                                                   std::optional<std::string_view> requested,
                                                   std::optional<std::string_view> adapter) {
  auto assign = [&](const std::string& name) {
    next.home_subnet = name;
    ensure_sync_subnet(vis, next.id, name);
  };
  if (previous) {
    next.home_subnet = previous->home_subnet;
    if (adapter) next.adapter = std::string(*adapter);
    else next.adapter = previous->adapter;
    next.resources = previous->resources;
    next.auto_suspend_after_ms = previous->auto_suspend_after_ms;
    if (next.home_subnet) return false;
    auto chosen = choose_home_subnet(subnets, requested);
    if (!chosen || !*chosen) return false;
    assign(**chosen);
    return true;
  }
  if (adapter) next.adapter = std::string(*adapter);
  else next.adapter.reset();
  auto chosen = choose_home_subnet(subnets, requested);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return false;
  assign(**chosen);
  return true;
}

}  // namespace qiv::home
