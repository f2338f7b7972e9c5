/*
 * Checks how posted notifications are moved into an endpoint's spool, which roles are started for
 * them, and the exact stderr lines that result. The fixture gives each test its own temporary home
 * holding endpoint "e", subnet "S" and two notifications. A test then calls resurface_notifs and
 * compares the returned count, the captured stderr, and the spool or the recorded starts. The last
 * test needs no store: it checks when a manifest yields a runner.
 */
#include "qiv/api/resurface.h"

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

// Records the role starts instead of starting anything.
class Recorder final : public runtime::RoleRunner {
 public:
  explicit Recorder(bool fail) : fail_(fail) {}
  // Mutable because spawn is const in the interface, yet has to record its keys.
  mutable std::vector<runtime::Keys> started;
  runtime::Result<uint32_t> spawn(std::string_view role, const runtime::Keys& keys) const override {
    EXPECT_EQ(role, "notif");
    // Fails before recording, so `started` holds successful starts only.
    if (fail_) return std::unexpected(runtime::RuntimeError::empty_command());
    started.push_back(keys);
    // The size is read after the push, so the first start returns 4001 and the second 4002, the
    // pids expected on stderr below.
    return 4000 + static_cast<uint32_t>(started.size());
  }
  runtime::Result<runtime::SpawnedRole> spawn_role(std::string_view, const runtime::Keys&) const override {
    return std::unexpected(runtime::RuntimeError::empty_command());
  }
  runtime::Result<runtime::BoundedOutput> run_role(std::string_view, const runtime::Keys&, std::chrono::nanoseconds,
                                                   std::optional<std::string_view>) const override {
    return std::unexpected(runtime::RuntimeError::empty_command());
  }

 private:
  bool fail_;
};

class Resurface : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QIV_HOME", home.str().c_str(), 1);
    // QIV_HOME is set before this because the stores below are opened without a path of their own.
    std::filesystem::create_directories(root() / "e");
    ASSERT_TRUE(info::write_info(root() / "e", info::InfoJson::make("e", "0", 2000000000, "s", "live_agent")));
    subnet::SubnetStore subs;
    ASSERT_TRUE(subs.create("S"));
    ASSERT_TRUE(subs.save());
    auto db = notif::open();
    ASSERT_TRUE(db);
    auto counter = epoch::EpochCounter::open();
    // Posting order fixes the ids the tests expect: "first" becomes node:1 and "second" node:2.
    ASSERT_TRUE(notif::post(*db, "node", counter, "S", "info", "issuer", "first"));
    ASSERT_TRUE(notif::post(*db, "node", counter, "S", "info", "issuer", "second"));
  }
  std::filesystem::path root() const { return perch::ulkery_root(); }
  testing::TempDir home;
};

TEST_F(Resurface, AnUnseenNotificationIsSpooledOnceAsANotifyEnvelope) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resurface_notifs("e", ResurfaceRoute::Send, root()), 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "NOTIFS_RESURFACED:e:2\n");
  auto rows = spool::pending_at(root() / "e");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].body, "<EVENT type=\"notify\" from=\"issuer\" notif_id=\"node:1\" subnet=\"S\">first</EVENT>");
  // The repeat call finds nothing new although both rows are still pending, and the spool must not
  // grow.
  EXPECT_EQ(resurface_notifs("e", ResurfaceRoute::Send, root()), 0u);
  EXPECT_EQ(spool::pending_at(root() / "e")->size(), 2u);
}

TEST_F(Resurface, TheNotifRoleStartsOncePerSurfacedNotificationInOrder) {
  Recorder roles(false);
  ::testing::internal::CaptureStderr();
  // The summary line comes before the line for each start, and those follow posting order.
  EXPECT_EQ(resurface_notifs("e", ResurfaceRoute::SpoolOnly, root(), &roles), 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NOTIFS_RESURFACED:e:2\nNOTIF_COMMAND:node:1 pid=4001\nNOTIF_COMMAND:node:2 pid=4002\n");
  ASSERT_EQ(roles.started.size(), 2u);
  // The whole key set is compared, so a missing or additional key fails too.
  EXPECT_EQ(roles.started[1], (runtime::Keys{{"notif_body", "second"},
                                             {"notif_from", "issuer"},
                                             {"notif_id", "node:2"},
                                             {"notif_subnet", "S"}}));
  // Nothing new surfaces, so nothing starts.
  EXPECT_EQ(resurface_notifs("e", ResurfaceRoute::SpoolOnly, root(), &roles), 0u);
  EXPECT_EQ(roles.started.size(), 2u);
}

TEST_F(Resurface, ARoleThatCannotStartIsReportedAndTheRestGoOn) {
  Recorder roles(true);
  ::testing::internal::CaptureStderr();
  // Still 2: the count is of notifications surfaced, not of roles started, and the first failure
  // does not stop the second attempt.
  EXPECT_EQ(resurface_notifs("e", ResurfaceRoute::SpoolOnly, root(), &roles), 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NOTIFS_RESURFACED:e:2\n"
            "NOTIF_COMMAND_FAIL:node:1: command template produced an empty command\n"
            "NOTIF_COMMAND_FAIL:node:2: command template produced an empty command\n");
}

TEST(NotifRoleRunner, OnlyAManifestWithANotifRoleHasOne) {
  auto plain = manifest::Manifest::parse("[adapter]\nname = \"m\"\nversion = \"1\"\nmin_qiv_core_version = \"0.13\"\n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(notif_role_runner(nullptr, std::nullopt));
  EXPECT_FALSE(notif_role_runner(&*plain, std::nullopt));
  // The manifest that gave no runner above gains the role here, and now gives one that keeps the
  // adapter directory passed in.
  plain->session.notif = manifest::SessionRole{.command = "notify {notif_id}"};
  auto runner = notif_role_runner(&*plain, std::filesystem::path("/opt/adapter"));
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->adapter_dir(), std::filesystem::path("/opt/adapter"));
}

}  // namespace
}  // namespace qiv::api
