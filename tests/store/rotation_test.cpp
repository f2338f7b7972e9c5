#include "store/rotation.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::rotation {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

struct Files {
  TempDir dir;
  jsonfile::Path subnets() const { return dir.path() / "subnet.json"; }
  jsonfile::Path sched() const { return dir.path() / "seed-rotation.json"; }
  subnet::SubnetStore hold(std::initializer_list<const char*> names) {
    subnet::SubnetStore s;
    for (const char* n : names) EXPECT_TRUE(s.create(n));
    EXPECT_TRUE(s.save_at(subnets()));
    return s;
  }
};

TEST(Rotation, ARevokeInsideTheWindowJoinsThePendingRotation) {
  RotationStore s;
  EXPECT_EQ(s.schedule("lab", 1000), 1000 + COALESCE_WINDOW_MS);
  EXPECT_EQ(s.schedule("lab", 5000), 1000 + COALESCE_WINDOW_MS);
  EXPECT_EQ(s.schedule("work", 5000), 5000 + COALESCE_WINDOW_MS);
  // A damaged time is scheduled afresh.
  s.due["lab"] = "soon";
  EXPECT_EQ(s.schedule("lab", 7), 7 + COALESCE_WINDOW_MS);
}

TEST(Rotation, RotateKeepsTheOldSeedAndRaisesTheEpoch) {
  subnet::SubnetStore s;
  auto rec = *s.create("lab");
  const auto before = rec;
  rotate(rec);
  EXPECT_EQ(rec.prev_seed_hex, before.seed_hex);
  EXPECT_NE(rec.seed_hex, before.seed_hex);
  EXPECT_EQ(rec.seed_hex.size(), 40u);
  EXPECT_EQ(rec.epoch, before.epoch + 1);
}

TEST(Rotation, OnlyDueRotationsOfHeldSubnetsRun) {
  Files f;
  auto held = f.hold({"lab", "work"});
  RotationStore s;
  s.due = {{"lab", "100"}, {"work", "900"}, {"gone", "1"}};
  ASSERT_TRUE(s.save_at(f.sched()));

  auto r = rotate_due(f.subnets(), f.sched(), 500);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"lab"});
  auto now = subnet::SubnetStore::load_at(f.subnets());
  EXPECT_EQ(now.get("lab")->epoch, 2u);
  EXPECT_EQ(now.get("lab")->prev_seed_hex, held.get("lab")->seed_hex);
  EXPECT_EQ(*now.get("work"), *held.get("work"));
  auto left = RotationStore::load_at(f.sched());
  EXPECT_EQ(left.due, (std::map<std::string, std::string>{{"work", "900"}}));

  // Nothing due: nothing written.
  const std::string text = read_file(f.subnets());
  r = rotate_due(f.subnets(), f.sched(), 600);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(read_file(f.subnets()), text);
}

TEST(Rotation, ADamagedMembershipRotatesAndForgetsNothing) {
  Files f;
  write_file(f.subnets(), "{not json");
  RotationStore s;
  s.due = {{"lab", "1"}};
  ASSERT_TRUE(s.save_at(f.sched()));
  EXPECT_FALSE(rotate_due(f.subnets(), f.sched(), 500));
  EXPECT_EQ(RotationStore::load_at(f.sched()).due.size(), 1u);
}

}  // namespace
}  // namespace qiv::rotation
