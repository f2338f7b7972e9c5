// The notifications a staged self-update raises, and how an apply answers the consent one.
#include <gtest/gtest.h>

#include "daemon/peer/update_notice.h"
#include "store/notifs.h"
#include "testutil.h"

namespace qiv::peer::update_notice {
namespace {

namespace fs = std::filesystem;

// Pins the wording of the update notices and follows one consent question through the notification
// store, then covers a restart request with nobody listening. The metadata built here feeds both
// the text functions and ask_consent. The store test depends on its order: it asks about release
// 14, settles 15, which must change nothing, then settles 14 twice, so only the first of those two
// finds an open question.
release::ReleaseMetadata meta(uint64_t version, std::string product) {
  release::ReleaseMetadata m;
  m.version = version;
  m.channel = "stable";
  m.product_version = std::move(product);
  return m;
}

TEST(UpdateNotice, TextsNameTheReleaseTheNodeAndWhatToRun) {
  EXPECT_EQ(consent_text(meta(14, "0.14.0"), "ab12"),
            "update-staged release=14 version=0.14.0 node=ab12\n"
            "apply: `qiv update apply` on that node — or dismiss to decline");
  // An empty product version is printed as "-", so the version field keeps a value in the line.
  EXPECT_EQ(consent_text(meta(14, ""), "ab12"),
            "update-staged release=14 version=- node=ab12\n"
            "apply: `qiv update apply` on that node — or dismiss to decline");
  EXPECT_TRUE(applied_text(meta(15, "0.15.0"), "ab12", true)
                  .starts_with("update-applied release=15 version=0.15.0 node=ab12\nDAEMON_BRAIN_RESTARTED: "));
  EXPECT_TRUE(applied_text(meta(15, "0.15.0"), "ab12", false)
                  .ends_with("\nDAEMON_CAVEAT: the running daemon still runs the previous program; it takes the new "
                             "one at its next start (`qiv daemon stop`, then any qiv command)"));
}

TEST(UpdateNotice, AnApplyDismissesTheConsentOfItsOwnReleaseOnly) {
  qiv::testing::TempDir home;
  Context ctx{home.path()};
  fs::create_directories(ctx.identity_dir());
  auto asked = ask_consent(ctx, "ab12", "lab", meta(14, "0.14.0"));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->kind, "update");
  EXPECT_EQ(asked->subnet, "lab");
  EXPECT_EQ(asked->from_id, "ab12");
  EXPECT_TRUE(asked->notif_id.starts_with("ab12:"));

  // Another release applied (a fetch, say) leaves the question open.
  EXPECT_EQ(settle_consent(ctx, 15), std::nullopt);
  // Opens the store anew on each call, so the count comes from what was stored and not from a
  // handle kept across settle_consent.
  auto open_rows = [&] {
    auto db = notif::open_at(ctx.notifs_db());
    EXPECT_TRUE(db);
    return db ? notif::list_open(*db, "lab").value_or(std::vector<notif::NotifRow>{}).size() : 0;
  };
  EXPECT_EQ(open_rows(), 1u);

  // The returned id is that of the dismissed notification, which ties the answer to the question
  // asked above.
  EXPECT_EQ(settle_consent(ctx, 14), asked->notif_id);
  EXPECT_EQ(open_rows(), 0u);
  // Answered once: nothing is left to dismiss.
  EXPECT_EQ(settle_consent(ctx, 14), std::nullopt);
}

TEST(UpdateNotice, NoBrokerMeansNoRestart) {
  EXPECT_FALSE(ask_brain_restart("qiv-test-no-such-broker.sock"));
}

}  // namespace
}  // namespace qiv::peer::update_notice
