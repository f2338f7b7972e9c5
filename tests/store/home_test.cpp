/*
 * These tests check how an endpoint gets its home subnet. The choice starts from the subnets the
 * node holds and an optional requested name, and ends in a name, in no home, or in a HomeError.
 * Resolving works on the next info record, guided by the previous one if there is any, and answers
 * true only when this call assigned a home. An assigned home also starts the endpoint's sync list
 * in the visibility store, unless the endpoint already has one.
 */
#include "store/home.h"

#include <gtest/gtest.h>

namespace qiv::home {
namespace {

// The members of the perch info record that the home step reads and writes.
struct Info {
  // The tests fill these members by position, as in {"e", "a", "claude", "gpu", 60000}, so their
  // order must not change.
  std::string id;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<std::string> resources;
  std::optional<uint64_t> auto_suspend_after_ms;
  // Comparing whole records lets a test notice a change in members it does not name, such as
  // resources.
  bool operator==(const Info&) const = default;
};

// Only the names are set, in the order given, and the Ambiguous error is expected to list them in
// that order.
subnet::SubnetStore holding(std::initializer_list<const char*> names) {
  subnet::SubnetStore s;
  for (const char* n : names) {
    subnet::SubnetRecord r;
    r.name = n;
    s.subnets.push_back(r);
  }
  return s;
}

TEST(HomeError, Texts) {
  EXPECT_EQ((HomeError{HomeError::Kind::NotMember, "lab", {}}).message(),
            "not a member of subnet 'lab' \u2014 cannot home an endpoint there");
  // The number in the text comes from the list of names, here two.
  EXPECT_EQ((HomeError{HomeError::Kind::Ambiguous, {}, {"a", "b"}}).message(),
            "this node holds 2 subnets (a, b) \u2014 pass --subnet <name> (home is assigned at creation, no guessing)");
}

TEST(ChooseHomeSubnet, Table) {
  using Out = std::expected<std::optional<std::string>, HomeError>;
  struct Case {
    subnet::SubnetStore store;
    std::optional<std::string_view> requested;
    // The two layers mean different things: an error is a refusal, while a value holding an empty
    // optional is a success without a home.
    Out out;
  };
  // Without a request, no held subnet gives no home, one gives that one, and two are refused. A
  // requested name must be held and match in case, so "Home" is refused where "home" is held.
  const std::vector<Case> cases = {
      {holding({}), std::nullopt, std::optional<std::string>()},
      {holding({"home"}), std::nullopt, std::optional<std::string>("home")},
      {holding({"a", "b"}), std::nullopt, std::unexpected(HomeError{HomeError::Kind::Ambiguous, {}, {"a", "b"}})},
      {holding({"a", "b"}), "b", std::optional<std::string>("b")},
      {holding({"home"}), "lab", std::unexpected(HomeError{HomeError::Kind::NotMember, "lab", {}})},
      {holding({"home"}), "Home", std::unexpected(HomeError{HomeError::Kind::NotMember, "Home", {}})},
      {holding({}), "home", std::unexpected(HomeError{HomeError::Kind::NotMember, "home", {}})},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(choose_home_subnet(cases[i].store, cases[i].requested), cases[i].out) << i;
}

TEST(EnsureSyncSubnet, OnlyWhenTheEndpointHasNoEntry) {
  visibility::VisibilityStore vis;
  ensure_sync_subnet(vis, "e", "home");
  EXPECT_EQ(*vis.sync_subnets_of("e"), std::vector<std::string>{"home"});
  ensure_sync_subnet(vis, "e", "lab");
  EXPECT_EQ(*vis.sync_subnets_of("e"), std::vector<std::string>{"home"});
  // An empty list is still an entry, so the call below must leave it empty and not add "home".
  vis.set_sync_subnets("f", {});
  ensure_sync_subnet(vis, "f", "home");
  EXPECT_TRUE(vis.sync_subnets_of("f")->empty());
}

TEST(ResolveHomeSubnet, NewEndpoint) {
  auto one = holding({"home"});
  auto two = holding({"a", "b"});
  {
    Info next{"e"};
    visibility::VisibilityStore vis;
    // The null previous record marks a new endpoint. Comparing the result with true also fails if
    // it holds an error.
    EXPECT_EQ(resolve_home_subnet(next, static_cast<const Info*>(nullptr), one, vis, std::nullopt, "claude"), true);
    EXPECT_EQ(next, (Info{"e", "home", "claude", std::nullopt, std::nullopt}));
    EXPECT_EQ(*vis.sync_subnets_of("e"), std::vector<std::string>{"home"});
  }
  {
    Info next{"e"};
    visibility::VisibilityStore vis;
    auto r = resolve_home_subnet(next, static_cast<const Info*>(nullptr), two, vis, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "this node holds 2 subnets (a, b) \u2014 pass --subnet <name> (home is assigned at creation, no guessing)");
    // The refusal must leave both the record and the visibility store as they were, since the next
    // call uses the same two again with a name.
    EXPECT_FALSE(next.home_subnet);
    EXPECT_EQ(vis.sync_subnets_of("e"), nullptr);
    EXPECT_EQ(resolve_home_subnet(next, static_cast<const Info*>(nullptr), two, vis, "b", std::nullopt), true);
    EXPECT_EQ(next.home_subnet, "b");
  }
  {
    Info next{"e"};
    visibility::VisibilityStore vis;
    auto r = resolve_home_subnet(next, static_cast<const Info*>(nullptr), one, vis, "lab", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HomeError::Kind::NotMember);
  }
  {
    Info next{"e", std::nullopt, "stale"};
    visibility::VisibilityStore vis;
    // With no subnet held and none requested, the endpoint simply stays unhomed: the result is
    // false, not an error.
    EXPECT_EQ(resolve_home_subnet(next, static_cast<const Info*>(nullptr), holding({}), vis, std::nullopt, std::nullopt),
              false);
    EXPECT_FALSE(next.home_subnet);
    EXPECT_FALSE(next.adapter);  // a new endpoint takes only the adapter it is given
  }
  {
    // An endpoint with a sync list keeps it when it gets its home.
    Info next{"e"};
    visibility::VisibilityStore vis;
    vis.set_sync_subnets("e", {"x", "y"});
    EXPECT_EQ(resolve_home_subnet(next, static_cast<const Info*>(nullptr), one, vis, std::nullopt, std::nullopt), true);
    EXPECT_EQ(*vis.sync_subnets_of("e"), (std::vector<std::string>{"x", "y"}));
  }
}

TEST(ResolveHomeSubnet, Rebind) {
  auto two = holding({"a", "b"});
  const Info previous{"e", "a", "claude", "gpu", 60000};
  {
    // The home stays even when another held subnet is requested; the adapter is kept.
    Info next{"e", "b", "ignored", "new resources", 1};
    // The record starts out different from the previous one in all but its id, so the equality
    // below shows that home, adapter, resources and suspend time are all carried over.
    visibility::VisibilityStore vis;
    EXPECT_EQ(resolve_home_subnet(next, &previous, two, vis, "b", std::nullopt), false);
    EXPECT_EQ(next, previous);
    // No home was assigned, so no sync list was started either.
    EXPECT_EQ(vis.sync_subnets_of("e"), nullptr);
  }
  {
    Info next{"e"};
    visibility::VisibilityStore vis;
    // An adapter that is given replaces the previous "claude", while the home is still not
    // assigned anew.
    EXPECT_EQ(resolve_home_subnet(next, &previous, two, vis, std::nullopt, "codex"), false);
    EXPECT_EQ(next.adapter, "codex");
  }
  const Info unhomed{"e", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  {
    // An unhomed endpoint: refusals leave it unhomed and are not errors.
    Info next{"e"};
    visibility::VisibilityStore vis;
    // Two held subnets without a name, and a name that is not held, are errors for a new endpoint.
    // Here there is a previous record, so both give false.
    EXPECT_EQ(resolve_home_subnet(next, &unhomed, two, vis, std::nullopt, std::nullopt), false);
    EXPECT_EQ(resolve_home_subnet(next, &unhomed, two, vis, "zzz", std::nullopt), false);
    EXPECT_FALSE(next.home_subnet);
    // The earlier refusals do not bind: a held name still gives the endpoint its home, and its
    // sync list starts with it.
    EXPECT_EQ(resolve_home_subnet(next, &unhomed, two, vis, "b", std::nullopt), true);
    EXPECT_EQ(next.home_subnet, "b");
    EXPECT_EQ(*vis.sync_subnets_of("e"), std::vector<std::string>{"b"});
  }
}

}  // namespace
}  // namespace qiv::home
