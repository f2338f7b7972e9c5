/*
 * Checks which endpoint a notification goes to and how its frame is written. Perch records on disk
 * stand for this node's endpoints and a registry cache for those on other nodes; choose_recipient
 * weighs both under one visibility scope, which the first test changes step by step.
 */
#include "daemon/shell/notif_surface.h"

#include <gtest/gtest.h>

#include "store/info.h"
#include "testutil.h"

namespace qiv::notif {
namespace {

namespace fs = std::filesystem;

struct Perches {
  qiv::testing::TempDir dir;
  fs::path ulkery = dir.path() / "ulkery";
  // A failed assertion here returns from add alone, so the calling test carries on without that
  // perch.
  void add(const std::string& id, const std::string& status, uint64_t active) {
    auto rec = info::InfoJson::make(id, "2026-01-01T00:00:00Z", 999999, "s-" + id, "live_agent");
    rec.status = status;
    rec.last_active_ms = active;
    fs::create_directories(ulkery / id);
    ASSERT_TRUE(info::write_info(ulkery / id, rec));
  }
};

subnet_registry::Instance remote(const std::string& node, uint64_t active) {
  subnet_registry::Instance i;
  i.node = node;
  i.status = subnet_registry::Status::Active;
  i.last_active_ms = active;
  return i;
}

TEST(NotifRecipient, TheMostRecentlyActiveVisibleEndpointWinsAndTiesStayLocal) {
  Perches p;
  p.add("quiet", "online", 50);
  p.add("busy", "online", 100);
  p.add("gone", "offline", 500);
  p.add("shy", "online", 400);
  NotifScope scope{{{"home", false}}, {}};
  // An override of true hides the endpoint in that subnet, even while the subnet's own flag is
  // false.
  scope.visibility.overrides["shy"]["home"] = true;
  shellctx::RegistryCache cache;
  cache["home"].by_id["far"] = {remote("n2", 100)};

  // Offline "gone" (500) and hidden "shy" (400) drop out, leaving "busy" at 100; "far" is also at
  // 100, and the tie goes to the local one.
  auto local = choose_recipient(p.ulkery, cache, "n1", scope, "home");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->endpoint, "busy");
  EXPECT_TRUE(local->perch_dir);

  cache["home"].by_id["far"] = {remote("n2", 101)};
  auto far = choose_recipient(p.ulkery, cache, "n1", scope, "home");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->endpoint, "far");
  EXPECT_FALSE(far->perch_dir);
  // At 900 it would beat "busy" if entries under this node's own name counted.
  cache["home"].by_id["far"] = {remote("n1", 900)};  // this node's own entry
  EXPECT_EQ(choose_recipient(p.ulkery, cache, "n1", scope, "home")->endpoint, "busy");

  EXPECT_FALSE(choose_recipient(p.ulkery, cache, "n1", scope, "elsewhere")) << "a subnet this node does not hold";
  EXPECT_FALSE(visible_to(scope, "shy", "home"));
  scope.subnets[0].hide_new_endpoints = true;
  EXPECT_FALSE(choose_recipient(p.ulkery, {}, "n1", scope, "home")) << "hidden by the subnet's flag";
}

TEST(NotifFrame, AttributesInOrder) {
  NotifRow row;
  row.notif_id = "n:1";
  row.subnet = "home";
  row.from_id = "ci";
  row.body = "build <done>";
  // Escaping the body's angle brackets keeps its text from being read as markup inside the EVENT
  // element.
  EXPECT_EQ(notify_frame(row), "<EVENT type=\"notify\" from=\"ci\" notif_id=\"n:1\" subnet=\"home\">build &lt;done&gt;</EVENT>");
  EXPECT_EQ(render_vars(row).size(), 4u);
}

}  // namespace
}  // namespace qiv::notif
