#include "qiv/resurface.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "store/epoch.h"
#include "store/info.h"
#include "store/notifs.h"
#include "store/perch.h"
#include "store/spool.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv::api {
namespace {

TEST(Resurface, AnUnseenNotificationIsSpooledOnceAsANotifyEnvelope) {
  testing::TempDir home;
  ::setenv("QIV_HOME", home.str().c_str(), 1);
  auto root = perch::ulkery_root();
  auto perch_dir = root / "e";
  std::filesystem::create_directories(perch_dir);
  ASSERT_TRUE(info::write_info(perch_dir, info::InfoJson::make("e", "0", 2000000000, "s", "live_agent")));
  subnet::SubnetStore subs;
  ASSERT_TRUE(subs.create("S"));
  ASSERT_TRUE(subs.save());
  {
    auto db = notif::open();
    ASSERT_TRUE(db);
    auto counter = epoch::EpochCounter::open();
    ASSERT_TRUE(notif::post(*db, "node", counter, "S", "info", "issuer", "build done"));
  }
  EXPECT_EQ(resurface_notifs("e", ResurfaceRoute::Send, root), 1u);
  auto rows = spool::pending_at(perch_dir);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "<EVENT type=\"notify\" from=\"issuer\" notif_id=\"node:1\" subnet=\"S\">build done</EVENT>");
  EXPECT_EQ(resurface_notifs("e", ResurfaceRoute::Send, root), 0u);
  EXPECT_EQ(spool::pending_at(perch_dir)->size(), 1u);
}

}  // namespace
}  // namespace qiv::api
