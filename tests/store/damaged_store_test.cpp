// A store that is present but does not read is reported, kept aside before anything
// overwrites it, and a trust store read from one never opens what it may have closed.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/access.h"
#include "store/info.h"
#include "store/liveregistry.h"
#include "store/notifs.h"
#include "store/spool.h"
#include "store/subnet.h"
#include "store_fixture.h"

namespace qiv::storetest {
namespace {

namespace fs = std::filesystem;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// The tests for databases and for the perch record take the same steps: plant a broken file,
// capture stderr around the first call that opens it, then check the report, the copy kept aside
// and the fresh store.
class Damaged : public HomeFixture {};

// Text the record reader would take field by field, or a bare value, is no store.
TEST_F(Damaged, AWhitelistThatIsNotAnObjectLocksEveryEndpoint) {
  // Each text is valid JSON, so a check for syntax alone would accept it. What makes it damage is
  // that the top level is not an object.
  for (std::string text : {"[]", "[[]]", "null", "0", "\"x\""}) {
    fs::path p = identity() / "trust" / "access.json";
    fs::create_directories(p.parent_path());
    write_file(p, text);
    auto store = access::AccessStore::load_at(p);
    EXPECT_TRUE(store.damage) << text;
    // Nothing in the file names this endpoint, yet it is refused: damage by itself closes access.
    EXPECT_TRUE(store.refuses("alice", "node", false)) << text;
    // Saving has to fail too, or the store in memory would overwrite the only copy of the damaged
    // file. The next check confirms that its bytes are unchanged.
    EXPECT_FALSE(store.save_at(p)) << text;
    EXPECT_EQ(read_file(p), text);
  }
}

TEST_F(Damaged, ADamagedMembershipIsReportedOnceWhenRead) {
  fs::create_directories(identity());
  // The JSON breaks off right after a key, as a half-written file would.
  write_file(identity() / "subnet.json", "{\"subnets\":[{\"name\":");
  ::testing::internal::CaptureStderr();
  auto first = subnet::SubnetStore::load();
  // Loads the same damaged file again inside the same capture, so a repeated report would add a
  // second line to err.
  auto second = subnet::SubnetStore::load();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.subnets.empty());
  // Only the prefix with the path and the closing advice are pinned. The reason between them is
  // left open.
  EXPECT_TRUE(err.starts_with("CORRUPT_STORE:" + (identity() / "subnet.json").string() + ": ")) << err;
  EXPECT_NE(err.find(" \u2014 left in place; this node counts as in no subnet until it is fixed or removed\n"),
            std::string::npos)
      << err;
  // One newline in total means one report for two loads, and also that the reason itself does not
  // spill over several lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Keeping quiet on the second load does not clear the damage, and a direct query still finds it.
  EXPECT_TRUE(subnet::SubnetStore::damage_at(identity() / "subnet.json"));
}

TEST_F(Damaged, ASpoolThatIsNoDatabaseIsKeptAsideAndANewOneTakesTheMessage) {
  fs::path perch = home() / "ulkery" / "b";
  fs::create_directories(perch);
  write_file(perch / "spool.db", "this is not a database, but a message store that broke");
  ::testing::internal::CaptureStderr();
  // The first call to touch the broken file is an ordinary enqueue, and it must succeed in spite
  // of the damage.
  auto r = spool::enqueue(perch, "a", "after the damage");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(err.starts_with("CORRUPT_STORE:" + (perch / "spool.db").string() + ": ")) << err;
  EXPECT_NE(err.find(" \u2014 moved aside to spool.db.corrupt-"), std::string::npos) << err;
  // The name is looked up by its prefix because the test does not fix what follows "corrupt-". The
  // size check must stop the test before aside[0] is read.
  auto aside = names_with_prefix(perch, "spool.db.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(perch / aside[0]), "this is not a database, but a message store that broke");
  auto drained = spool::drain_all_at(perch);
  ASSERT_TRUE(drained);
  // Exactly one message comes back, so the new database took the enqueue and nothing was made up
  // from the broken file.
  ASSERT_EQ(drained->size(), 1u);
  EXPECT_EQ((*drained)[0].body, "after the damage");
}

TEST_F(Damaged, APerchRecordThatDoesNotReadIsKeptAsideBeforeItIsReplaced) {
  fs::path perch = home() / "ulkery" / "b";
  fs::create_directories(perch);
  // The id could still be picked out of this text, but a record that breaks off counts as damaged
  // as a whole.
  write_file(perch / "info.json", "{\"id\":\"b\",");
  ::testing::internal::CaptureStderr();
  auto w = info::write_info(perch, info::InfoJson::make("b", "1", 7, "s", "ready_agent"));
  // This also ends the capture. Gtest allows one stderr capture at a time, so the second one
  // further down depends on it.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE(err.starts_with("CORRUPT_STORE:" + (perch / "info.json").string() + ": ")) << err;
  auto aside = names_with_prefix(perch, "info.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(perch / aside[0]), "{\"id\":\"b\",");
  // Reads the record back from disk to show that the new one took the old one's place.
  EXPECT_EQ(info::read_info(perch)->id, "b");
  // A record that reads is replaced without a word.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(info::write_info(perch, info::InfoJson::make("b", "2", 7, "s", "ready_agent")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The notification store and the registry of live listeners keep a damaged file the
// same way the spool does, and go on working with a fresh one.
TEST_F(Damaged, ANotificationStoreThatIsNoDatabaseIsKeptAside) {
  fs::path p = identity() / "notifs.db";
  fs::create_directories(p.parent_path());
  write_file(p, "notifications, but broken");
  ::testing::internal::CaptureStderr();
  auto db = notif::open_at(p);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(err.starts_with("CORRUPT_STORE:" + p.string() + ": ")) << err;
  EXPECT_NE(err.find(" \u2014 moved aside to notifs.db.corrupt-"), std::string::npos) << err;
  auto aside = names_with_prefix(p.parent_path(), "notifs.db.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(p.parent_path() / aside[0]), "notifications, but broken");
  // The query succeeds only if the replacement database already has its tables, so open_at must
  // hand back a store ready for use and not a bare file.
  auto rows = notif::list_open(*db, "home");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());
}

TEST_F(Damaged, ARegistryOfListenersThatIsNoDatabaseIsKeptAside) {
  fs::path dir = home() / "ulkery";
  fs::create_directories(dir);
  write_file(dir / ".registry", "listeners, but broken");
  ::testing::internal::CaptureStderr();
  // Takes the directory, not the file, and finds .registry inside it. The registration must
  // succeed even though the old file cannot be opened.
  auto r = liveregistry::register_agent("bob", "127.0.0.1:6553", dir);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(err.starts_with("CORRUPT_STORE:" + (dir / ".registry").string() + ": ")) << err;
  auto aside = names_with_prefix(dir, ".registry.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(dir / aside[0]), "listeners, but broken");
  ::testing::internal::CaptureStderr();
  // The second registration meets the database made by the first, so the damage must not be
  // reported again.
  ASSERT_TRUE(liveregistry::register_agent("carol", "127.0.0.1:6554", dir));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a store that reads is opened without a word";
}

}  // namespace
}  // namespace qiv::storetest
