#include "store/roster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store/perch.h"
#include "store_fixture.h"
#include "testutil.h"

namespace qiv::roster {
namespace {

namespace fs = std::filesystem;
using qiv::storetest::names_with_prefix;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

RosterEntry entry(std::string subnet, std::string key, uint64_t lease, std::string label = "") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "", std::nullopt, "100", lease};
}

std::vector<std::string> keys(auto&& range) {
  std::vector<std::string> out;
  for (const auto& e : range) out.push_back(e.subnet + "/" + e.pubkey_hex);
  return out;
}

TEST(RosterStore, GoldenFile) {
  TempDir dir;
  RosterStore store;
  Json addr = Json::object();
  addr["id"] = "k2";
  addr["addrs"] = Json::array({"relay", {{"ip", "127.0.0.1:1"}}});
  store.record_member("home", "k1", "desk", "m1", std::nullopt, "1765900000", 9);
  store.record_member("home", "k2", "", "", addr, "5", 0);
  store.tombstone("home", "k3", "1765900000123");
  ASSERT_TRUE(store.save_at(dir.path() / "roster.json"));
  EXPECT_EQ(read_file(dir.path() / "roster.json"),
            "{\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"k1\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"label\": \"desk\",\n"
            "      \"machine_id\": \"m1\",\n"
            "      \"last_seen\": \"1765900000\",\n"
            "      \"lease_epoch\": 9\n"
            "    },\n"
            "    {\n"
            "      \"pubkey_hex\": \"k2\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"label\": \"\",\n"
            "      \"machine_id\": \"\",\n"
            "      \"address\": {\n"
            "        \"id\": \"k2\",\n"
            "        \"addrs\": [\n"
            "          \"relay\",\n"
            "          {\n"
            "            \"ip\": \"127.0.0.1:1\"\n"
            "          }\n"
            "        ]\n"
            "      },\n"
            "      \"last_seen\": \"5\",\n"
            "      \"lease_epoch\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"tombstones\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"k3\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"stamp\": \"1765900000123\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(RosterStore::load_at(dir.path() / "roster.json"), store);

  ASSERT_TRUE(RosterStore{}.save_at(dir.path() / "empty.json"));
  EXPECT_EQ(read_file(dir.path() / "empty.json"), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST(RosterStore, HandEditedFiles) {
  struct Case {
    std::string text;
    size_t members;
  };
  const std::string full = R"("pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1)";
  const std::vector<Case> cases = {
      {"{}", 0},
      {"[", 0},
      {R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","lease_epoch":1}]})", 0},
      {R"({"members":[{"pubkey_hex":"k","subnet":"s","machine_id":"","last_seen":"1","lease_epoch":1}]})", 0},
      {R"({"members":[{)" + full + R"(,"label":"again"}]})", 0},
      {R"({"members":[{)" + full + R"(}],"tombstones":[{"pubkey_hex":"k","subnet":"s"}]})", 0},
      {R"({"members":[{)" + full + R"(,"lease_epoch":-1}]})", 0},
      {R"({"members":[{)" + full + R"(,"address":null,"extra":{}}],"more":1})", 1},
      {R"({"members":[{)" + full +
           R"(},{"label":"second","pubkey_hex":"k","subnet":"s","machine_id":"","last_seen":"1","lease_epoch":1}]})",
       2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir.path() / "roster.json", c.text);
    EXPECT_EQ(RosterStore::load_at(dir.path() / "roster.json").members.size(), c.members) << c.text;
  }
  // Two entries for one pair: the first is found and the first is replaced.
  auto store = RosterStore::load_at(dir.path() / "roster.json");
  EXPECT_EQ(store.member("s", "k"), &store.members[0]);
  EXPECT_EQ(store.upsert(entry("s", "k", 2, "new")), RosterUpsert::Updated);
  EXPECT_EQ(store.members[0].label, "new");
  EXPECT_EQ(store.members[1].label, "second");
  store.record_member("s", "k", "rec", "", std::nullopt, "1", 0);
  EXPECT_EQ(store.members[0].label, "rec");
  EXPECT_EQ(store.members[1].label, "second");
}

TEST(RosterStore, NullAddressReadsAbsentAndIsWrittenWithoutTheKey) {
  TempDir dir;
  fs::path p = dir.path() / "roster.json";
  write_file(p, R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","address":null,"last_seen":"1","lease_epoch":1}]})");
  auto store = RosterStore::load_at(p);
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_FALSE(store.members[0].address);
  ASSERT_TRUE(store.save_at(p));
  EXPECT_EQ(read_file(p).find("address"), std::string::npos);
}

TEST(RosterStore, UpsertByLeaseEpoch) {
  struct Case {
    uint64_t stored, incoming;
    RosterUpsert outcome;
  };
  const std::vector<Case> cases = {
      {3, 5, RosterUpsert::Updated},
      {5, 5, RosterUpsert::Stale},
      {5, 2, RosterUpsert::Stale},
      {0, UINT64_MAX, RosterUpsert::Updated},
  };
  for (const auto& c : cases) {
    RosterStore store;
    EXPECT_EQ(store.upsert(entry("home", "k", c.stored, "old")), RosterUpsert::Inserted);
    store.upsert(entry("home", "other", 1));
    RosterEntry next = entry("home", "k", c.incoming, "new");
    next.machine_id = "m";
    next.address = Json::object({{"id", "k"}});
    EXPECT_EQ(store.upsert(next), c.outcome);
    ASSERT_EQ(store.members.size(), 2u);
    EXPECT_EQ(store.members[0], c.outcome == RosterUpsert::Updated ? next : entry("home", "k", c.stored, "old"));
  }
}

TEST(RosterStore, SubnetsAreSeparate) {
  RosterStore store;
  store.upsert(entry("a", "k", 1));
  EXPECT_EQ(store.upsert(entry("b", "k", 1)), RosterUpsert::Inserted);
  EXPECT_EQ(store.upsert(entry("b", "k", 4, "b4")), RosterUpsert::Updated);
  EXPECT_EQ(store.member("a", "k")->lease_epoch, 1u);
  EXPECT_EQ(store.member("b", "k")->label, "b4");
  EXPECT_EQ(store.member("B", "k"), nullptr);
}

TEST(RosterStore, RecordMemberReplacesWhateverTheLease) {
  RosterStore store;
  store.upsert(entry("home", "k", 50, "old"));
  store.record_member("home", "k", "self", "m", std::nullopt, "200", 1);
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_EQ(store.members[0], (RosterEntry{"k", "home", "self", "m", std::nullopt, "200", 1}));
}

TEST(RosterStore, Tombstones) {
  RosterStore store;
  store.upsert(entry("home", "k", 1));
  store.upsert(entry("home", "j", 1));
  store.upsert(entry("lab", "k", 1));
  store.upsert(entry("lab", "j", 1));
  store.tombstone("home", "k", "10");
  store.tombstone("home", "k", "20");  // the first stamp stays
  store.tombstone("home", "ghost", "30");  // no entry needed
  store.tombstone("lab", "j", "40");

  EXPECT_NE(store.member("home", "k"), nullptr);
  EXPECT_TRUE(store.is_tombstoned("home", "k"));
  EXPECT_FALSE(store.is_member("home", "k"));
  EXPECT_TRUE(store.is_member("home", "j"));
  EXPECT_EQ(keys(store.members_in("home")), std::vector<std::string>{"home/j"});
  EXPECT_TRUE(store.has_member("k"));  // still live in lab
  EXPECT_TRUE(store.has_member("j"));  // still live in home
  EXPECT_FALSE(store.has_member("ghost"));
  ASSERT_EQ(store.tombstones.size(), 3u);
  EXPECT_EQ(store.tombstones[0].stamp, "10");

  auto home = store.for_subnet("home");
  EXPECT_EQ(keys(home.members), (std::vector<std::string>{"home/k", "home/j"}));
  EXPECT_EQ(home.tombstones.size(), 2u);
  EXPECT_EQ(store.for_subnet("none"), RosterStore{});

  // No upsert clears a tombstone; only removing it does, once.
  EXPECT_EQ(store.upsert(entry("home", "k", 9)), RosterUpsert::Updated);
  EXPECT_FALSE(store.is_member("home", "k"));
  EXPECT_TRUE(store.remove_tombstone("home", "k"));
  EXPECT_TRUE(store.is_member("home", "k"));
  EXPECT_FALSE(store.remove_tombstone("home", "k"));

  store.tombstone("lab", "k", "50");
  store.tombstone("home", "k", "60");
  EXPECT_FALSE(store.has_member("k"));
}

// One change at a time, whoever makes it: a revoke's tombstone is not saved over by the
// daemon's copy read before it (each holder opens the lock file anew, as another
// process does).
TEST(RosterStore, AChangeLockHoldsOffTheNextUntilItIsLetGo) {
  TempDir dir;
  const auto path = dir.path() / "roster.json";
  Fd first = change_lock(path).value();
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false};
  std::thread t([&] {
    Fd second = change_lock(path).value();
    second_held = static_cast<bool>(second);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held);
  first = Fd{};
  t.join();
  EXPECT_TRUE(second_held);
  EXPECT_FALSE(change_lock(dir.path() / "no-such-dir" / "roster.json").value());
}

TEST(RosterStore, MembersInIsAViewOverTheStore) {
  RosterStore store;
  store.upsert(entry("home", "a", 1));
  auto live = store.members_in("home");
  store.upsert(entry("home", "b", 1));
  store.tombstone("home", "a", "1");
  EXPECT_EQ(keys(live), std::vector<std::string>{"home/b"});
}

class RosterHome : public qiv::storetest::HomeFixture {};

TEST_F(RosterHome, DamagedRosterIsMovedAsideNotLost) {
  fs::create_directories(identity());
  write_file(identity() / "roster.json", R"({"members":[{"pubkey_hex":"k"}]})");
  auto store = RosterStore::load();
  EXPECT_FALSE(store.is_member("home", "k"));
  store.record_member("home", "self", "", "", std::nullopt, "1", 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.save());
  std::string err = ::testing::internal::GetCapturedStderr();
  auto aside = names_with_prefix(identity(), "roster.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(identity() / aside[0]), R"({"members":[{"pubkey_hex":"k"}]})");
  EXPECT_NE(err.find("missing field `subnet`"), std::string::npos) << err;
  EXPECT_EQ(RosterStore::load(), store);
}

TEST_F(RosterHome, SaveError) {
  write_file(home() / "identity", "x");
  auto r = RosterStore{}.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "roster store io: Not a directory (os error 20)");
}

}  // namespace
}  // namespace qiv::roster
