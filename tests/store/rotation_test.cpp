#include "store/rotation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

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
  EXPECT_EQ(s.schedule("lab", 1000, 1), 1000 + COALESCE_WINDOW_MS);
  EXPECT_EQ(s.schedule("lab", 5000, 1), 1000 + COALESCE_WINDOW_MS);
  EXPECT_EQ(s.schedule("work", 5000, 4), 5000 + COALESCE_WINDOW_MS);
  EXPECT_EQ(s.from_epoch, (std::map<std::string, std::string>{{"lab", "1"}, {"work", "4"}}));
  // A revoke joining after the epoch moved notes the newer one: the rotation must
  // follow it too. An older note never replaces a newer one.
  s.schedule("lab", 6000, 2);
  s.schedule("lab", 6000, 1);
  EXPECT_EQ(s.from_epoch["lab"], "2");
  // A damaged time is scheduled afresh.
  s.due["lab"] = "soon";
  EXPECT_EQ(s.schedule("lab", 7, 2), 7 + COALESCE_WINDOW_MS);
  s.cancel("lab");
  EXPECT_FALSE(s.due.contains("lab"));
  EXPECT_FALSE(s.from_epoch.contains("lab"));
}

// A revoke made out of touch with the subnet notes no epoch, and a window it joined
// keeps none, whatever revokes join it later: it rotates when due.
TEST(Rotation, ARevokeOutOfTouchLeavesTheWindowWithoutANote) {
  RotationStore s;
  EXPECT_EQ(s.schedule("lab", 1000, std::nullopt), 1000 + COALESCE_WINDOW_MS);
  s.schedule("lab", 2000, 3);
  EXPECT_FALSE(s.from_epoch.contains("lab"));
  s.schedule("work", 1000, 2);
  s.schedule("work", 2000, std::nullopt);
  EXPECT_FALSE(s.from_epoch.contains("work"));
  EXPECT_EQ(s.due.size(), 2u);
}

// Two forked processes each running `work(k)` (k 0 and 1) at once; whether both
// ended with it true.
bool two_processes_at_once(const std::function<bool(int)>& work) {
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    if (kids[k] < 0) return false;
    if (kids[k] == 0) ::_exit(work(k) ? 0 : 1);
  }
  bool ok = true;
  for (pid_t kid : kids) {
    int status = 0;
    ok = ::waitpid(kid, &status, 0) == kid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// A revoke on the command line and one the daemon hears of at the same instant each
// add their window: two processes scheduling at once keep every one.
TEST(Rotation, TwoProcessesSchedulingAtOnceKeepBothWindows) {
  Files f;
  constexpr int kEach = 60;
  EXPECT_TRUE(two_processes_at_once([&](int k) {
    bool ok = true;
    for (int i = 0; i < kEach; ++i)
      ok = ok && update(f.sched(), [&](RotationStore& s) {
                   s.schedule(std::string(1, static_cast<char>('a' + k)) + std::to_string(i), 1000, 1);
                 }).has_value();
    return ok;
  }));
  const auto s = RotationStore::load_at(f.sched());
  EXPECT_EQ(s.due.size(), 2u * kEach);
  EXPECT_EQ(s.from_epoch.size(), 2u * kEach);
}

// A lock file another user made (here root's, 0644) that this user may not write still
// locks: a writer running as another account waits for the holder rather than saving
// unlocked over its change. One it cannot open at all (mode 0) fails the write in words,
// and nothing is saved. Root only (the writer drops to nobody).
TEST(Rotation, ALockFileThisUserMayNotWriteStillLocksAndOneItCannotOpenFailsTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write as another account";
  for (mode_t mode : {0644, 0}) {
    SCOPED_TRACE(mode);
    Files f;
    ASSERT_EQ(::chmod(f.dir.path().c_str(), 0777), 0);
    const auto lock_file = f.dir.path() / "seed-rotation.lock";
    write_file(lock_file, "");
    ASSERT_EQ(::chmod(lock_file.c_str(), mode), 0);
    auto held = change_lock(f.sched());
    ASSERT_TRUE(held && *held) << (held ? "" : held.error());
    const pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      *held = Fd{};  // its copy of the parent's lock; the parent's own still holds it
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto r = update(f.sched(), [](RotationStore& s) { s.schedule("lab", 1000, 1); });
      if (r) ::_exit(0);
      ::_exit(r.error().starts_with("cannot lock " + lock_file.string() + ": ") ? 3 : 4);
    }
    int status = 0;
    if (mode != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(::waitpid(kid, &status, WNOHANG), 0) << "the writer did not wait for the lock";
      EXPECT_TRUE(RotationStore::load_at(f.sched()).due.empty());
    }
    *held = Fd{};
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), mode != 0 ? 0 : 3);
    EXPECT_EQ(RotationStore::load_at(f.sched()).due.size(), mode != 0 ? 1u : 0u);
  }
}

// `subnet revoke --force-rotate-seed` rotating in the store while the daemon's pulse
// rotates a due window there: two processes at once keep every rotation of both.
TEST(Rotation, TheCommandsRotationAndThePulsesAtOnceKeepBoth) {
  Files f;
  f.hold({"cli", "pulse"});
  constexpr int kEach = 40;
  EXPECT_TRUE(two_processes_at_once([&](int k) {
    bool ok = true;
    for (int i = 0; i < kEach && ok; ++i) {
      if (k == 0) {
        ok = subnet::update_at(f.subnets(), [](subnet::SubnetStore& s) {
               for (auto& rec : s.subnets)
                 if (rec.name == "cli") rotate(rec);
             }).has_value();
        continue;
      }
      ok = update(f.sched(), [](RotationStore& s) { s.schedule("pulse", 0, std::nullopt); }).has_value();
      auto due = rotate_due(f.subnets(), f.sched(), COALESCE_WINDOW_MS);
      ok = ok && due && due->rotated == std::vector<std::string>{"pulse"};
    }
    return ok;
  }));
  const auto s = subnet::SubnetStore::load_at(f.subnets());
  ASSERT_EQ(s.subnets.size(), 2u);
  EXPECT_EQ(s.get("cli")->epoch, 1u + kEach);
  EXPECT_EQ(s.get("pulse")->epoch, 1u + kEach);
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
  EXPECT_EQ(r->rotated, std::vector<std::string>{"lab"});
  EXPECT_TRUE(r->taken.empty());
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
  EXPECT_TRUE(r->rotated.empty() && r->taken.empty());
  EXPECT_EQ(read_file(f.subnets()), text);
}

// A due rotation is made unless the subnet moved past the epoch its schedule noted: that
// newer seed came from another member's rotation since the revoke, and stands for this
// one. A schedule without a note (an older build's) rotates.
TEST(Rotation, ADueRotationIsTakenWhenAnotherMemberRotatedSinceTheRevoke) {
  struct Case {
    const char* name;
    std::optional<const char*> noted;
    uint64_t held_epoch;
    bool rotates;
  } cases[] = {
      {"still at the noted epoch", "1", 1, true},
      {"moved past it", "1", 2, false},
      {"moved two past it", "1", 3, false},
      {"noted later than held", "5", 2, true},
      {"no note", std::nullopt, 2, true},
      {"damaged note", "x", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    auto held = f.hold({"lab"});
    held.subnets[0].epoch = c.held_epoch;
    ASSERT_TRUE(held.save_at(f.subnets()));
    RotationStore s;
    s.due = {{"lab", "100"}};
    if (c.noted) s.from_epoch = {{"lab", *c.noted}};
    ASSERT_TRUE(s.save_at(f.sched()));
    auto r = rotate_due(f.subnets(), f.sched(), 500);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rotated.size(), c.rotates ? 1u : 0u);
    EXPECT_EQ(r->taken.size(), c.rotates ? 0u : 1u);
    const auto now = subnet::SubnetStore::load_at(f.subnets());
    EXPECT_EQ(now.get("lab")->epoch, c.held_epoch + (c.rotates ? 1 : 0));
    EXPECT_EQ(now.get("lab")->seed_hex == held.get("lab")->seed_hex, !c.rotates);
    EXPECT_EQ(RotationStore::load_at(f.sched()), RotationStore{});
  }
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

// A merge is a revoke heard of where it brought a tombstone of another node's key that
// was not held, in a subnet where this node is not itself tombstoned.
TEST(Rotation, ARevokeHeardOfIsANewTombstoneOfAnotherNodesKey) {
  const std::string own(64, 'a'), other(64, 'b'), third(64, 'c');
  auto with = [](std::vector<roster::Tombstone> ts) {
    roster::RosterStore r;
    r.tombstones = std::move(ts);
    return r;
  };
  struct Case {
    const char* name;
    roster::RosterStore before, after;
    std::vector<std::string> want;
  } cases[] = {
      {"a new tombstone of another node", {}, with({{other, "lab", "5"}}), {"lab"}},
      {"one already held", with({{other, "lab", "5"}}), with({{other, "lab", "5"}}), {}},
      {"the same key in another subnet", with({{other, "lab", "5"}}), with({{other, "lab", "5"}, {other, "work", "6"}}),
       {"work"}},
      {"this node's own", {}, with({{own, "lab", "5"}}), {}},
      {"where this node is out too", {}, with({{own, "lab", "5"}, {other, "lab", "6"}}), {}},
      {"several, each subnet once, sorted", {},
       with({{other, "work", "5"}, {third, "lab", "6"}, {other, "lab", "7"}}), {"lab", "work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(revokes_heard(c.before, c.after, own), c.want);
  }
}

// A revoke heard of schedules a rotation of a held subnet as a revoke made here in touch
// would: a window opens noting the epoch held, a pending one is joined (and keeps no
// note when it had none), a subnet not held is passed over. It then rotates when due,
// or is taken when another member's rotation came first.
TEST(Rotation, ARevokeHeardOfSchedulesARotationNotingTheEpochHeld) {
  Files f;
  auto store = f.hold({"lab", "work", "other"});
  for (auto& r : store.subnets) r.epoch = 3;
  ASSERT_TRUE(store.save_at(f.subnets()));
  RotationStore pending;
  pending.schedule("work", 500, std::nullopt);
  ASSERT_TRUE(pending.save_at(f.sched()));

  EXPECT_EQ(schedule_heard(f.subnets(), f.sched(), {"lab", "work", "gone"}, 1000), (std::vector<std::string>{"lab"}));
  auto sched = RotationStore::load_at(f.sched());
  EXPECT_EQ(sched.due, (std::map<std::string, std::string>{{"lab", std::to_string(1000 + COALESCE_WINDOW_MS)},
                                                           {"work", std::to_string(500 + COALESCE_WINDOW_MS)}}));
  EXPECT_EQ(sched.from_epoch, (std::map<std::string, std::string>{{"lab", "3"}}));
  EXPECT_EQ(schedule_heard(f.subnets(), f.sched(), {"lab"}, 2000), std::vector<std::string>{});
  EXPECT_EQ(RotationStore::load_at(f.sched()), sched);
  EXPECT_EQ(schedule_heard(f.subnets(), f.sched(), {}, 2000), std::vector<std::string>{});

  // "other" moved on meanwhile (another member's rotation reached it): taken.
  EXPECT_EQ(schedule_heard(f.subnets(), f.sched(), {"other"}, 1000), (std::vector<std::string>{"other"}));
  store.subnets[2].epoch = 4;
  ASSERT_TRUE(store.save_at(f.subnets()));
  auto due = rotate_due(f.subnets(), f.sched(), 1000 + COALESCE_WINDOW_MS);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->rotated, (std::vector<std::string>{"lab", "work"}));
  EXPECT_EQ(due->taken, (std::vector<std::string>{"other"}));
  EXPECT_EQ(subnet::SubnetStore::load_at(f.subnets()).get("lab")->epoch, 4u);
}

}  // namespace
}  // namespace qiv::rotation
