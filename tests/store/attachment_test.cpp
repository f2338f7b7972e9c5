/*
 * Tests which subnets a node serves. Every held subnet is served unless its name is in the
 * detached set, kept as a JSON file, or the roster holds a tombstone for this node's own key in
 * it. A missing file means nothing is detached, while a damaged one counts every name as detached
 * and cannot be saved over. Callers filter their list of records in place, and the order of the
 * remaining ones is kept.
 */
#include "store/attachment.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "testutil.h"

namespace qiv::attachment {
namespace {

namespace fs = std::filesystem;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// Only the name is set, because the filters tested here choose by name; the other fields keep
// their defaults.
std::vector<subnet::SubnetRecord> held(std::initializer_list<const char*> names) {
  std::vector<subnet::SubnetRecord> out;
  for (const char* n : names) {
    subnet::SubnetRecord r;
    r.name = n;
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> names(const std::vector<subnet::SubnetRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.name);
  return out;
}

// Writes under the same name each time, so a test can go through several texts in one directory.
AttachmentStore from_text(const TempDir& dir, const std::string& text) {
  write_file(dir.path() / "attachment.json", text);
  return AttachmentStore::load_at(dir.path() / "attachment.json");
}

TEST(AttachmentStore, MissingFileServesEverything) {
  TempDir dir;
  auto store = AttachmentStore::load_at(dir.path() / "attachment.json");
  EXPECT_FALSE(store.damage);
  EXPECT_FALSE(store.is_detached("home"));
  auto records = held({"home", "lab"});
  store.retain_attached(records);
  EXPECT_EQ(names(records), (std::vector<std::string>{"home", "lab"}));
}

TEST(AttachmentStore, DetachedNamesAreLeftOutInOrder) {
  TempDir dir;
  // The unknown key "other" is ignored and does not count as damage.
  auto store = from_text(dir, R"({"detached":["home"],"other":{}})");
  EXPECT_TRUE(store.is_detached("home"));
  // Names are compared with case, so detaching "home" leaves a subnet called "Home" served.
  EXPECT_FALSE(store.is_detached("Home"));
  auto records = held({"c", "home", "a", "b"});
  store.retain_attached(records);
  EXPECT_EQ(names(records), (std::vector<std::string>{"c", "a", "b"}));
}

// A subnet whose roster tombstones this node's own key is served no more than a
// detached one; another node's tombstone changes nothing here.
TEST(AttachmentStore, ASubnetThisNodeWasRevokedFromIsNotServed) {
  const std::string own(64, 'a'), other(64, 'b');
  AttachmentStore att;
  att.detach("lab");
  roster::RosterStore roster;
  // Both tombstones look alike except for the key; only the one for own may take a subnet out of
  // service.
  roster.tombstone("home", own, "1");
  roster.tombstone("work", other, "1");
  EXPECT_EQ(not_served(att, roster, "lab", own), NotServed::Detached);
  EXPECT_EQ(not_served(att, roster, "home", own), NotServed::Revoked);
  EXPECT_EQ(not_served(att, roster, "work", own), std::nullopt);
  // A node without a key of its own matches no tombstone, so an empty key must not read as
  // revoked.
  EXPECT_EQ(not_served(att, roster, "home", ""), std::nullopt);
  auto records = held({"lab", "home", "work"});
  retain_served(records, att, roster, own);
  EXPECT_EQ(names(records), (std::vector<std::string>{"work"}));
  // Each text names its own remedy: a detached subnet can be attached again by command, whereas a
  // revoked node has to pair anew.
  EXPECT_NE(not_served_text(NotServed::Detached, "lab").find("qiv subnet attach lab"), std::string::npos);
  EXPECT_NE(not_served_text(NotServed::Revoked, "home").find("pair again"), std::string::npos);
}

TEST(AttachmentStore, HandEditedFiles) {
  TempDir dir;
  EXPECT_TRUE(from_text(dir, "{}").detached.empty());
  EXPECT_FALSE(from_text(dir, "{}").damage);
  // The names are held as a set, so the repeated b collapses and the order in the file does not
  // matter.
  EXPECT_EQ(from_text(dir, R"({"detached":["b","a","b"]})").detached, (std::set<std::string>{"a", "b"}));
  // The last text repeats a key. Taking either list would be a guess about which subnets to serve,
  // so it counts as damage like the wrong types before it.
  for (const char* text : {"not json", R"({"detached":"home"})", R"({"detached":[1]})", R"({"detached":null})",
                           R"({"detached":[],"detached":["x"]})"}) {
    auto store = from_text(dir, text);
    EXPECT_TRUE(store.damage) << text;
  }
}

TEST(AttachmentStore, DamagedFileServesNothing) {
  TempDir dir;
  auto store = from_text(dir, R"({"detached":"home"})");
  EXPECT_TRUE(store.is_detached("home"));
  // "lab" appears nowhere in the file. With the list unreadable, the store cannot tell which names
  // were meant, so it reports each name asked about as detached.
  EXPECT_TRUE(store.is_detached("lab"));
  auto records = held({"home", "lab"});
  store.retain_attached(records);
  EXPECT_TRUE(records.empty());
  // Attaching does not lift the damage. The save must fail and leave the file as it was, or the
  // names it was meant to hold would be lost.
  store.attach("lab");
  EXPECT_FALSE(store.save_at(dir.path() / "attachment.json"));
  EXPECT_EQ(read_file(dir.path() / "attachment.json"), R"({"detached":"home"})");
}

class AttachmentHome : public qiv::storetest::HomeFixture {};

TEST_F(AttachmentHome, DetachAndAttachWriteTheSet) {
  EXPECT_EQ(path(), identity() / "attachment.json");
  AttachmentStore store;
  // The result tells whether the set changed, which is why detaching "home" a second time gives
  // false.
  EXPECT_TRUE(store.detach("lab"));
  EXPECT_TRUE(store.detach("home"));
  EXPECT_FALSE(store.detach("home"));
  ASSERT_TRUE(store.save());
  // "lab" was detached first but is written second: the set is sorted, so equal sets give equal
  // files.
  EXPECT_EQ(read_file(path()), "{\n  \"detached\": [\n    \"home\",\n    \"lab\"\n  ]\n}");
  auto loaded = AttachmentStore::load();
  EXPECT_TRUE(loaded.is_detached("lab"));
  EXPECT_TRUE(loaded.attach("lab"));
  EXPECT_FALSE(loaded.attach("lab"));
  EXPECT_TRUE(loaded.attach("home"));
  ASSERT_TRUE(loaded.save());
  // With nothing detached the file is written with an empty list, not removed.
  EXPECT_EQ(read_file(path()), "{\n  \"detached\": []\n}");
  EXPECT_FALSE(AttachmentStore::load().is_detached("home"));
}

}  // namespace
}  // namespace qiv::attachment
