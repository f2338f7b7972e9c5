#include "net/subreg_host.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../store/store_fixture.h"
#include "net/subreg_resolve.h"
#include "platform/json.h"
#include "subreg_testing.h"
#include "testutil.h"

namespace qiv::registryhost {
namespace {

namespace fs = std::filesystem;
using replicate::NodeLabelUpdate;
using replicate::RegistryUpdate;
using subnet_registry::Status;
using testing::read_file;
using testing::write_file;

const std::string SELF = std::string(64, 'f');
const std::string PEER = std::string(64, 'a');
const std::string OTHER = std::string(64, 'b');

Instance inst(const std::string& node, Status status, uint64_t epoch) { return subregtest::instance(node, status, epoch); }
using subregtest::member;

class HostTest : public ::testing::Test {
 protected:
  HostTest() : host_(SELF, epoch::EpochCounter::open_at(dir_.path() / "epoch"), dir_.path() / "identity" / "registry") {
    view_.subnets = {"home", "work"};
    view_.roster.members = {member(PEER, "home"), member(PEER, "work"), member(OTHER, "home")};
    view_.roster.tombstone("work", PEER, "1");
  }
  fs::path reg_dir() const { return host_.registry_dir(); }
  // One scout in each subnet, home's from PEER and work's from OTHER (made a member of
  // work), both applied: the records, in that order.
  std::vector<RegistryUpdate> hold_scouts() {
    std::vector<RegistryUpdate> items{{"home", "scout", inst(PEER, Status::Active, 2)},
                                      {"work", "scout", inst(OTHER, Status::Active, 2)}};
    view_.roster.members.push_back(member(OTHER, "work"));
    host_.apply_updates(PEER, std::span(items).first(1), view_);
    host_.apply_updates(OTHER, std::span(items).last(1), view_);
    return items;
  }

  testing::TempDir dir_;
  RegistryHost host_;
  MembershipView view_;
};

TEST_F(HostTest, UpdatesAreFilteredThenMerged) {
  std::vector<RegistryUpdate> items{
      {"home", "scout", inst(PEER, Status::Active, 2)},
      {"home", "scout", inst(PEER, Status::Active, 2)},      // same epoch again
      {"home", "scout", inst(PEER, Status::Dormant, 3)},
      {"elsewhere", "scout", inst(PEER, Status::Active, 9)},  // not one of this node's subnets
      {"work", "scout", inst(PEER, Status::Active, 9)},       // the sender is tombstoned there
      {"home", "scout", inst(OTHER, Status::Active, 9)},      // about another node
  };
  auto applied = host_.apply_updates(PEER, items, view_);
  EXPECT_EQ(applied.outcomes, (std::vector<ApplyOutcome>{ApplyOutcome::Inserted, ApplyOutcome::Stale,
                                                         ApplyOutcome::Replaced, ApplyOutcome::ForeignSubnet,
                                                         ApplyOutcome::NotMember, ApplyOutcome::ForeignNode}));
  EXPECT_TRUE(applied.shifts.empty());
  auto regs = host_.registries();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs.at("home").get("scout")[0], inst(PEER, Status::Dormant, 3));
  EXPECT_EQ(host_.heard().count(PEER), 1u);
  EXPECT_GT(host_.heard().at(PEER), 0u);

  // Files: compact JSON, the held subnet only, and the heard table.
  EXPECT_EQ(read_file(reg_dir() / "home.json"),
            R"({"by_id":{"scout":[{"node":")" + PEER + R"(","status":"Dormant","epoch":3}]},"node_labels":{}})");
  EXPECT_FALSE(fs::exists(reg_dir() / "work.json"));
  EXPECT_EQ(read_file(reg_dir() / "heard.meta"), "{\"" + PEER + "\":" + std::to_string(host_.heard().at(PEER)) + "}");
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()), host_.registries());
}

TEST_F(HostTest, RefusedBatchesStampNothingAndWriteNothing) {
  std::vector<RegistryUpdate> first{{"home", "scout", inst(PEER, Status::Active, 1)}};
  host_.apply_updates(PEER, first, view_);
  fs::remove(reg_dir() / "home.json");

  std::vector<RegistryUpdate> refused{{"elsewhere", "x", inst(OTHER, Status::Active, 1)},
                                      {"work", "x", inst(OTHER, Status::Active, 1)}};
  auto applied = host_.apply_updates(OTHER, refused, view_);
  EXPECT_EQ(applied.outcomes, (std::vector<ApplyOutcome>{ApplyOutcome::ForeignSubnet, ApplyOutcome::NotMember}));
  EXPECT_EQ(host_.heard().count(OTHER), 0u);
  EXPECT_FALSE(fs::exists(reg_dir() / "home.json"));
}

TEST_F(HostTest, AFeedThatMergesNothingWritesNothing) {
  const auto items = hold_scouts();
  std::vector<NodeLabelUpdate> label{{"home", PEER, "alpha", 1}};
  host_.apply_labels(PEER, label, view_);
  const uint64_t first_heard = host_.heard().at(PEER);
  for (const char* f : {"home.json", "work.json", "heard.meta"}) ASSERT_TRUE(fs::exists(reg_dir() / f)) << f;
  for (const char* f : {"home.json", "work.json", "heard.meta"}) fs::remove(reg_dir() / f);

  // The same records again, and a label said again: all Stale, no file touched, yet the
  // sender is heard.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(host_.apply_updates(PEER, std::span(items).first(1), view_).outcomes,
            std::vector<ApplyOutcome>{ApplyOutcome::Stale});
  EXPECT_EQ(host_.apply_labels(PEER, label, view_), std::vector<ApplyOutcome>{ApplyOutcome::Stale});
  EXPECT_TRUE(storetest::names_with_prefix(reg_dir(), "").empty());
  EXPECT_GT(host_.heard().at(PEER), first_heard);

  // The heard table goes out on its own when asked, once per change of it.
  host_.flush_heard();
  EXPECT_EQ(read_file(reg_dir() / "heard.meta"), json_compact(rec::to_json(host_.heard())).value());
  fs::remove(reg_dir() / "heard.meta");
  host_.flush_heard();
  EXPECT_FALSE(fs::exists(reg_dir() / "heard.meta"));

  // A change writes its own subnet's file (with the heard table), not the others'.
  std::vector<RegistryUpdate> newer{{"home", "scout", inst(PEER, Status::Dormant, 3)}};
  EXPECT_EQ(host_.apply_updates(PEER, newer, view_).outcomes, std::vector<ApplyOutcome>{ApplyOutcome::Replaced});
  EXPECT_EQ(storetest::names_with_prefix(reg_dir(), ""), (std::vector<std::string>{"heard.meta", "home.json"}));
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()).at("home"), host_.registries().at("home"));
}

// A held subnet's file removed under the host (a leave, then a join again) is written
// back from memory when asked; a file that is there, a subnet not held by this host or
// not named, is left alone.
TEST_F(HostTest, AMissingSnapshotOfAHeldSubnetIsRestored) {
  hold_scouts();
  const std::string work = read_file(reg_dir() / "work.json");
  fs::remove(reg_dir() / "home.json");
  const std::vector<std::string> named{"home", "work", "elsewhere"};
  EXPECT_EQ(host_.restore_files({}), 0u);
  EXPECT_FALSE(fs::exists(reg_dir() / "home.json"));
  EXPECT_EQ(host_.restore_files(named), 1u);
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()), host_.registries());
  EXPECT_EQ(read_file(reg_dir() / "work.json"), work);
  EXPECT_FALSE(fs::exists(reg_dir() / "elsewhere.json"));
  EXPECT_EQ(host_.restore_files(named), 0u);
}

// A held subnet's file damaged under the host is written again from memory, the damaged
// one kept beside it; one changed under it that still reads as the host's is left as it
// is.
TEST_F(HostTest, ADamagedSnapshotOfAHeldSubnetIsWrittenAgainAndKeptBeside) {
  hold_scouts();
  const std::vector<std::string> named{"home", "work"};
  EXPECT_EQ(host_.restore_files(named), 0u);  // as written
  {
    std::ofstream damaged(reg_dir() / "home.json", std::ios::trunc);
    damaged << "{\"by_id\": {\"scout\"";
  }
  const std::string work = read_file(reg_dir() / "work.json");
  fs::remove(reg_dir() / "work.json");
  write_file(reg_dir() / "work.json", work);  // the same records, another file
  EXPECT_EQ(host_.restore_files(named), 1u);
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()).at("home"), host_.registries().at("home"));
  EXPECT_EQ(storetest::names_with_prefix(reg_dir(), "home.json.corrupt-").size(), 1u);
  EXPECT_EQ(read_file(reg_dir() / "work.json"), work);
  EXPECT_EQ(host_.restore_files(named), 0u);
}

// A prune rewrites a held subnet's file without the pruned node's records, and the
// daemon drops them in memory: whichever comes first, the file ends as the host holds
// the registry (a node that came back before the host dropped it stays listed).
TEST_F(HostTest, ASnapshotAnotherWriterChangedIsWrittenAgainWhenItsRecordsAreNotTheHosts) {
  hold_scouts();
  const std::vector<std::string> named{"home", "work"};
  auto pruned = host_.registries().at("home");
  const std::string ids[] = {PEER};
  ASSERT_EQ(pruned.remove_nodes(ids), 1u);
  write_file(reg_dir() / "home.json", subnet_registry::encode(pruned).value());
  EXPECT_EQ(host_.restore_files(named), 1u);
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()), host_.registries());
  // The host drops them too, then the prune's file comes: it is the host's, left alone.
  EXPECT_EQ(host_.remove_nodes(ids), 1u);
  write_file(reg_dir() / "home.json", subnet_registry::encode(pruned).value());
  EXPECT_EQ(host_.restore_files(named), 0u);
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()), host_.registries());
}

// A node tombstoned in a subnet (revoked) leaves that subnet's registry, and its file,
// at once; its instances in a subnet it is still a member of stay, as do this node's own.
TEST_F(HostTest, ATombstonedNodeLeavesThatSubnetsRegistry) {
  hold_scouts();
  std::vector<RegistryUpdate> other{{"home", "ranger", inst(OTHER, Status::Active, 4)}};
  host_.apply_updates(OTHER, other, view_);
  host_.record_own({}, std::vector<RegistryUpdate>{{"work", "mine", inst(SELF, Status::Active, 1)}});
  EXPECT_EQ(host_.drop_tombstoned(view_.roster), 0u);  // PEER's tombstone is in work, where it holds nothing
  view_.roster.tombstone("work", OTHER, "2");
  view_.roster.tombstone("work", SELF, "2");
  EXPECT_EQ(host_.drop_tombstoned(view_.roster), 1u);
  EXPECT_EQ(host_.snapshot("scout").size(), 1u);  // home's, from PEER
  EXPECT_EQ(host_.snapshot("ranger").size(), 1u);
  EXPECT_EQ(host_.snapshot("mine").size(), 1u);
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()), host_.registries());
  EXPECT_EQ(host_.drop_tombstoned(view_.roster), 0u);
}

TEST_F(HostTest, APeersWordIsKeptBySubnet) {
  EXPECT_FALSE(host_.report(PEER, "home"));
  host_.note_report(PEER, "home", "00000000000000aa");
  host_.note_report(PEER, "home", "00000000000000bb");
  ASSERT_TRUE(host_.report(PEER, "home"));
  EXPECT_EQ(host_.report(PEER, "home")->digest, "00000000000000bb");
  EXPECT_GT(host_.report(PEER, "home")->at_ms, 0u);
  EXPECT_FALSE(host_.report(PEER, "work"));
  EXPECT_FALSE(host_.report(OTHER, "home"));
}

TEST(RecordsDigest, SameRecordsSameDigestAndTheNewestEpoch) {
  subnet_registry::SubnetRegistry a, b;
  EXPECT_EQ(records_digest(a, PEER), records_digest(b, PEER));
  EXPECT_EQ(records_digest(a, PEER).digest.size(), 16u);
  a.upsert("scout", inst(PEER, Status::Active, 4));
  a.upsert("scout", inst(OTHER, Status::Active, 9));  // another node's: not counted
  a.set_node_label(PEER, "alpha", 2);
  b.set_node_label(PEER, "alpha", 2);
  EXPECT_NE(records_digest(a, PEER), records_digest(b, PEER));
  b.upsert("scout", inst(PEER, Status::Dormant, 4));  // the epoch tells, not the fields
  EXPECT_EQ(records_digest(a, PEER), records_digest(b, PEER));
  EXPECT_EQ(records_digest(a, PEER).max_epoch, 4u);
  b.upsert("scout", inst(PEER, Status::Active, 5));
  EXPECT_NE(records_digest(a, PEER), records_digest(b, PEER));
  b.upsert("scout2", inst(PEER, Status::Active, 1));
  EXPECT_EQ(records_digest(b, PEER).max_epoch, 5u);
  EXPECT_NE(records_digest(a, OTHER), records_digest(b, OTHER));
}

TEST_F(HostTest, ANodeSpeaksOnlyForItself) {
  std::vector<NodeLabelUpdate> labels{{"home", OTHER, "forged", 9}, {"home", PEER, "mine", 1}};
  EXPECT_EQ(host_.apply_labels(PEER, labels, view_),
            (std::vector<ApplyOutcome>{ApplyOutcome::ForeignNode, ApplyOutcome::Inserted}));
  Instance gateway = inst(OTHER, Status::Active, 9);
  gateway.endpoint_type = "gateway";
  std::vector<RegistryUpdate> forged{{"home", "alice", gateway}};
  EXPECT_EQ(host_.apply_updates(PEER, forged, view_).outcomes, std::vector<ApplyOutcome>{ApplyOutcome::ForeignNode});
  EXPECT_TRUE(host_.snapshot("alice").empty());
  EXPECT_EQ(host_.registries().at("home").node_labels.count(OTHER), 0u);
}

TEST_F(HostTest, StaleFromAMemberStillStamps) {
  std::vector<RegistryUpdate> items{{"home", "scout", inst(OTHER, Status::Active, 5)}};
  host_.record_own({}, items);  // held already, without hearing from OTHER
  EXPECT_EQ(host_.heard().count(OTHER), 0u);
  auto applied = host_.apply_updates(OTHER, items, view_);
  EXPECT_EQ(applied.outcomes, std::vector<ApplyOutcome>{ApplyOutcome::Stale});
  EXPECT_EQ(host_.heard().count(OTHER), 1u);
}

TEST_F(HostTest, NothingHeldWritesNothing) {
  std::vector<NodeLabelUpdate> refused{{"elsewhere", PEER, "alpha", 1}};
  host_.apply_labels(PEER, refused, view_);
  host_.persist();
  EXPECT_FALSE(fs::exists(reg_dir()));
}

TEST_F(HostTest, ALabelOnlyBatchCreatesTheSubnet) {
  std::vector<NodeLabelUpdate> labels{{"home", PEER, "alpha", 2}, {"home", PEER, "beta", 2}};
  EXPECT_EQ(host_.apply_labels(PEER, labels, view_),
            (std::vector<ApplyOutcome>{ApplyOutcome::Inserted, ApplyOutcome::Stale}));
  EXPECT_EQ(read_file(reg_dir() / "home.json"),
            R"({"by_id":{},"node_labels":{")" + PEER + R"(":{"label":"alpha","epoch":2}}})");
}

TEST_F(HostTest, ShiftList) {
  view_.roster.members.push_back(member(SELF, "home"));
  auto apply = [&](std::vector<RegistryUpdate> items) {
    return host_.apply_updates(items.front().instance.node, items, view_).shifts;
  };
  // Held: scout Dormant on PEER, mine Dormant on this node, busy Active on PEER.
  apply({{"home", "scout", inst(PEER, Status::Dormant, 1)}, {"home", "busy", inst(PEER, Status::Active, 1)}});
  apply({{"home", "mine", inst(SELF, Status::Dormant, 1)}});
  using V = std::vector<std::string>;
  EXPECT_EQ(apply({{"home", "fresh", inst(PEER, Status::Active, 1)}}), V{});        // inserted
  EXPECT_EQ(apply({{"home", "busy", inst(PEER, Status::Active, 2)}}), V{});         // active over active
  EXPECT_EQ(apply({{"home", "mine", inst(SELF, Status::Active, 2)}}), V{});         // this node's own
  EXPECT_EQ(apply({{"home", "scout", inst(PEER, Status::Active, 1)}}), V{});        // stale
  EXPECT_EQ(apply({{"home", "scout", inst(PEER, Status::Suspended, 2)}}), V{});     // not active
  EXPECT_EQ(apply({{"home", "scout", inst(PEER, Status::Active, 3)},
                   {"home", "scout", inst(PEER, Status::Dormant, 4)},
                   {"home", "scout", inst(PEER, Status::Active, 5)}}),
            V{"scout"});  // once per batch
}

TEST_F(HostTest, SnapshotCopiesAcrossSubnets) {
  view_.roster.remove_tombstone("work", PEER);
  std::vector<RegistryUpdate> other{{"home", "scout", inst(OTHER, Status::Dormant, 1)}};
  host_.apply_updates(OTHER, other, view_);
  std::vector<RegistryUpdate> items{{"work", "scout", inst(PEER, Status::Active, 1)},
                                    {"home", "scout", inst(PEER, Status::Dormant, 1)}};
  host_.apply_updates(PEER, items, view_);
  auto snap = host_.snapshot("scout");
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].node, OTHER);  // home before work, list order within
  EXPECT_EQ(snap[1].node, PEER);
  EXPECT_EQ(snap[2].status, Status::Active);
  EXPECT_TRUE(host_.snapshot("nobody").empty());
}

TEST_F(HostTest, ConcurrentFeedsConverge) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t e = 1; e <= 20; ++e) {
        std::vector<RegistryUpdate> items{{"home", "scout", inst(PEER, Status::Active, e * 4 + t)}};
        std::vector<NodeLabelUpdate> labels{{"home", PEER, "l" + std::to_string(t), e * 4 + t}};
        host_.apply_labels(PEER, labels, view_);
        host_.apply_updates(PEER, items, view_);
      }
    });
  for (auto& th : threads) th.join();
  auto snaps = subnet_registry::load_snapshots(reg_dir());
  ASSERT_EQ(snaps.count("home"), 1u);
  EXPECT_EQ(snaps.at("home").get("scout")[0].epoch, 83u);
  EXPECT_EQ(snaps.at("home").node_labels.at(PEER), (subnet_registry::NodeLabel{"l3", 83}));
}

TEST_F(HostTest, UnwritableDirectoryIsSilent) {
  write_file(dir_.path() / "identity", "a file where the directory belongs");
  std::vector<RegistryUpdate> items{{"home", "scout", inst(PEER, Status::Active, 1)}};
  auto applied = host_.apply_updates(PEER, items, view_);
  EXPECT_EQ(applied.outcomes, std::vector<ApplyOutcome>{ApplyOutcome::Inserted});
  EXPECT_EQ(host_.registries().size(), 1u);
}

TEST_F(HostTest, UnsafeSubnetNamesAreNotFiles) {
  view_.subnets.push_back("../escape");
  view_.roster.members.push_back(member(PEER, "../escape"));
  std::vector<RegistryUpdate> items{{"../escape", "scout", inst(PEER, Status::Active, 1)}};
  host_.apply_updates(PEER, items, view_);
  EXPECT_FALSE(fs::exists(reg_dir().parent_path() / "escape.json"));
  EXPECT_TRUE(fs::exists(reg_dir() / "heard.meta"));
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(is_file_safe_name(bad)) << bad;
  EXPECT_TRUE(is_file_safe_name("home"));
  EXPECT_TRUE(is_file_safe_name("heard"));
}

// A restarted daemon's host takes back what the last one wrote: the subnets this node
// still holds (a file of one it left stays out), and the heard table, from which a long
// silence counts only from the load on.
TEST_F(HostTest, ARestartedHostLoadsWhatTheLastOneWrote) {
  std::vector<RegistryUpdate> items{{"home", "scout", inst(PEER, Status::Active, 2)}};
  host_.apply_updates(PEER, items, view_);
  write_file(reg_dir() / "gone.json", read_file(reg_dir() / "home.json"));
  write_file(reg_dir() / "work.json", "{{{");
  const uint64_t long_ago = now_ms() - 3'600'000;
  write_file(reg_dir() / "heard.meta", "{\"" + PEER + "\":" + std::to_string(long_ago) + "}");

  RegistryHost next(SELF, epoch::EpochCounter::open_at(dir_.path() / "epoch"), reg_dir());
  const std::vector<std::string> held{"home", "work"};
  next.load_persisted(held);
  auto regs = next.registries();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs.at("home").get("scout")[0], inst(PEER, Status::Active, 2));
  EXPECT_EQ(next.snapshot("scout").size(), 1u);
  EXPECT_EQ(next.heard().at(PEER), long_ago);
  // Silent for an hour by the file, but this host has only just begun to listen.
  EXPECT_TRUE(next.evict_silent(now_ms(), 60'000).empty());
  EXPECT_EQ(next.evict_silent(now_ms() + 120'000, 60'000), std::vector<std::string>{PEER});
  // A feed's persist writes back what was loaded with what came.
  std::vector<RegistryUpdate> more{{"home", "relay", inst(OTHER, Status::Active, 1)}};
  next.apply_updates(OTHER, more, view_);
  EXPECT_EQ(subnet_registry::load_snapshots(reg_dir()).at("home").by_id.count("relay"), 1u);

  // Nothing stored: nothing loaded, and the host stays as it was.
  testing::TempDir empty;
  RegistryHost fresh(SELF, epoch::EpochCounter::open_at(empty.path() / "epoch"), empty.path() / "registry");
  fresh.load_persisted(held);
  EXPECT_TRUE(fresh.registries().empty());
  EXPECT_TRUE(fresh.heard().empty());
}

TEST_F(HostTest, NextEpochCounts) {
  EXPECT_EQ(host_.next_epoch().value(), 1u);
  EXPECT_EQ(host_.next_epoch().value(), 2u);
  EXPECT_EQ(read_file(dir_.path() / "epoch"), "2");
}

// ---- write_atomic ----

TEST(SubregWrite, TemporaryNames) {
  testing::TempDir dir;
  ASSERT_TRUE(write_atomic(dir.path() / "home.json", "one"));
  ASSERT_TRUE(write_atomic(dir.path() / "heard.meta", "two"));
  EXPECT_EQ(read_file(dir.path() / "home.json"), "one");
  EXPECT_EQ(read_file(dir.path() / "heard.meta"), "two");
  EXPECT_EQ(storetest::names_with_prefix(dir.path(), ""), (std::vector<std::string>{"heard.meta", "home.json"}));
}

TEST(SubregWrite, FailedRenameLeavesTheTemporaryFile) {
  testing::TempDir dir;
  // A non-empty directory where the target belongs: every rename fails.
  fs::create_directories(dir.path() / "heard.meta" / "inner");
  auto r = write_atomic(dir.path() / "heard.meta", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(dir.path() / "heard.json.tmp"), "{}");
  EXPECT_TRUE(fs::is_directory(dir.path() / "heard.meta" / "inner"));
  // The temporary file cannot be made: the error at once.
  EXPECT_FALSE(write_atomic(dir.path() / "missing" / "home.json", "{}"));
}

TEST(SubregWrite, SharedTemporaryNameNeverMixes) {
  testing::TempDir dir;
  const std::string a(200000, 'a'), b(200000, 'b');
  std::thread t1([&] { for (int i = 0; i < 50; ++i) (void)write_atomic(dir.path() / "heard.json", a); });
  std::thread t2([&] { for (int i = 0; i < 50; ++i) (void)write_atomic(dir.path() / "heard.meta", b); });
  t1.join();
  t2.join();
  EXPECT_EQ(read_file(dir.path() / "heard.json"), a);
  EXPECT_EQ(read_file(dir.path() / "heard.meta"), b);
}

TEST(SubregClock, BeforeTheEpochIsZero) {
  using namespace std::chrono;
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(milliseconds(-5000))), 0u);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(milliseconds(1765900000123))), 1765900000123u);
  EXPECT_GT(now_ms(), 1700000000000u);
}

// ---- rekey repair ----

class RekeyTest : public ::testing::Test {
 protected:
  const std::string OLD1 = std::string(64, '1');
  const std::string OLD2 = std::string(64, '2');
  const std::string NEW = std::string(64, '9');
  const std::string MID = std::string(64, 'c');

  Instance machine(const std::string& node, std::optional<std::string> label, std::optional<std::string> mid) {
    Instance i = inst(node, Status::Active, 1);
    i.node_label = std::move(label);
    i.machine_id = std::move(mid);
    return i;
  }
  void store(const subnet_registry::SubnetRegistry& reg) {
    fs::create_directories(dir_.path());
    write_file(dir_.path() / "home.json", subnet_registry::encode(reg).value());
  }
  std::vector<RekeyNotice> run() { return check_rekey(roster_, "home", NEW, "box", MID, dir_.path(), diag_); }

  testing::TempDir dir_;
  roster::RosterStore roster_;
  std::ostringstream diag_;
};

TEST_F(RekeyTest, NothingWithoutBothLabelAndMachineId) {
  subnet_registry::SubnetRegistry reg;
  reg.upsert("a", machine(OLD1, "box", std::nullopt));
  reg.upsert("b", machine(OLD2, std::nullopt, MID));
  reg.upsert("c", machine(NEW, "box", MID));  // the new key itself is never old
  reg.upsert("d", machine(OTHER, "BOX", MID));  // the label compares exactly
  store(reg);
  std::string before = read_file(dir_.path() / "home.json");
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(roster_.tombstones.empty());
  EXPECT_EQ(diag_.str(), "");
  EXPECT_EQ(read_file(dir_.path() / "home.json"), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "repair-evict.meta"));
}

// Another data root on the checking node's own machine shares its label and machine
// id: the checking node, alive and proving its key, is never an old key.
TEST_F(RekeyTest, TheKeptNodeIsNeverTakenForAnOldKey) {
  subnet_registry::SubnetRegistry reg;
  reg.upsert("a", machine(OLD1, "box", MID));
  reg.upsert("b", machine(OLD2, "box", MID));
  store(reg);
  auto notices = check_rekey(roster_, "home", NEW, "box", MID, dir_.path(), diag_, OLD1);
  EXPECT_EQ(notices, (std::vector<RekeyNotice>{{"box", MID, OLD2, NEW}}));
}

// Clones share labels; the key is the identity: other members are noted, never
// tombstoned, evicted or dropped from the registry file.
TEST_F(RekeyTest, SharedLabelsAreNotedAndNothingChanges) {
  subnet_registry::SubnetRegistry reg;
  reg.upsert("a", machine(OLD2, "box", MID));
  reg.upsert("a", machine(PEER, "other", std::nullopt));
  reg.upsert("b", machine(OLD1, "box", MID));
  reg.upsert("b", machine(OLD2, "box", MID));
  reg.set_node_label(OLD1, "box", 1);
  store(reg);
  const std::string before = read_file(dir_.path() / "home.json");
  roster_.record_member("home", OLD1, "box", MID, std::nullopt, "1", 1);

  auto notices = run();
  EXPECT_EQ(notices, (std::vector<RekeyNotice>{{"box", MID, OLD2, NEW}, {"box", MID, OLD1, NEW}}));
  EXPECT_EQ(diag_.str(),
            "MACHINE_REKEYED:home machine 'box' (id cccccccc\u2026): also seen as 22222222\u2026, now presents "
            "99999999\u2026 (labels only \u2014 both keys stay members)\n"
            "MACHINE_REKEYED:home machine 'box' (id cccccccc\u2026): also seen as 11111111\u2026, now presents "
            "99999999\u2026 (labels only \u2014 both keys stay members)\n");
  EXPECT_TRUE(roster_.tombstones.empty());
  EXPECT_TRUE(roster_.is_member("home", OLD1));
  EXPECT_EQ(read_file(dir_.path() / "home.json"), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "repair-evict.meta"));
}

TEST_F(RekeyTest, UnreadableFilesFindNothing) {
  EXPECT_TRUE(run().empty());  // no file
  fs::create_directories(dir_.path());
  write_file(dir_.path() / "home.json", "{not json");
  EXPECT_TRUE(run().empty());
}

// ---- the trigger and the membership view ----

class HomeTest : public storetest::HomeFixture {};

TEST_F(HomeTest, AdvertiseNowDropsAnEmptyTrigger) {
  advertise_now();
  EXPECT_EQ(advertise_trigger_path(), identity() / "advertise-now");
  EXPECT_EQ(read_file(identity() / "advertise-now"), "");
  write_file(identity() / "advertise-now", "left over");
  advertise_now();
  EXPECT_EQ(read_file(identity() / "advertise-now"), "");
}

TEST_F(HomeTest, AdvertiseNowIgnoresFailures) {
  write_file(home() / "identity", "a file where the directory belongs");
  advertise_now();
  EXPECT_TRUE(fs::is_regular_file(home() / "identity"));
}

TEST_F(HomeTest, MembershipViewFromTheStores) {
  subnet::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("work"));
  ASSERT_TRUE(subnets.create("home"));
  ASSERT_TRUE(subnets.save());
  roster::RosterStore roster;
  roster.members.push_back(member(PEER, "home"));
  ASSERT_TRUE(roster.save());

  auto view = membership_view();
  EXPECT_EQ(view.subnets, (std::vector<std::string>{"work", "home"}));
  EXPECT_TRUE(view.roster.is_member("home", PEER));
  EXPECT_EQ(subnet_registry::registry_dir(), identity() / "registry");
}

TEST_F(HomeTest, MembershipViewWithoutStoresIsEmpty) {
  auto view = membership_view();
  EXPECT_TRUE(view.subnets.empty());
  EXPECT_TRUE(view.roster.members.empty());
}

}  // namespace
}  // namespace qiv::registryhost
