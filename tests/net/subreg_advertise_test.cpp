#include "net/subreg_advertise.h"

#include <sstream>

#include <gtest/gtest.h>

#include "../store/store_fixture.h"
#include "net/subreg_resolve.h"
#include "subreg_testing.h"
#include "store/info.h"
#include "testutil.h"

namespace qiv::registryhost {
namespace {

namespace fs = std::filesystem;
using replicate::NodeLabelUpdate;
using replicate::RegistryUpdate;
using subnet_registry::Status;

const std::string ME = std::string(64, 'e');
const std::string PEER_HOME = std::string(64, 'a');  // member of home only
const std::string PEER_BOTH = std::string(64, 'b');  // member of home and work
const std::string GONE = std::string(64, 'c');       // tombstoned in home

using subregtest::member;

void perch(const fs::path& dir, const std::string& id, const char* status, std::optional<std::string> rest,
           const std::string& kind) {
  fs::create_directories(dir);
  auto rec = info::InfoJson::make(id, "2026-01-01T00:00:00Z", 1, "s", kind);
  if (status) rec.status = status;
  rec.rest_state = std::move(rest);
  rec.resources = id + " offers";
  rec.last_active_ms = 1000;
  ASSERT_TRUE(info::write_info(dir, rec));
}

subnet::SubnetStore two_subnets() {
  subnet::SubnetStore s;
  s.create("home").value();
  s.create("work").value();
  return s;
}

TEST(SubregLocal, InstancesFromPerches) {
  testing::TempDir root;
  perch(root.path() / "alice", "alice", "online", "dormant", "live_agent");
  perch(root.path() / "alice" / "nested" / "alice-w1", "alice-w1", "online", std::nullopt, "worker");
  perch(root.path() / "bob", "bob", "offline", "active", "ready_agent");
  perch(root.path() / "carol", "carol", "offline", "suspended", "");
  perch(root.path() / "bad.id", "bad.id", "online", std::nullopt, "ready_agent");
  fs::create_directories(root.path() / "empty");

  visibility::VisibilityStore vis;
  vis.overrides["bob"]["work"] = true;
  LocalNode self{"box", "m1", {"bash"}};
  auto got = local_instances(root.path(), two_subnets(), vis, self, ME);

  ASSERT_EQ(got.size(), 2u);
  const auto& home = got.at("home");
  EXPECT_EQ(home.size(), 4u);  // not bad.id, not the perch without info.json
  EXPECT_EQ(home.at("alice").status, Status::Dormant);
  EXPECT_EQ(home.at("alice-w1").status, Status::Active);
  EXPECT_EQ(home.at("bob").status, Status::Offline);
  EXPECT_EQ(home.at("carol").status, Status::Suspended);
  EXPECT_EQ(got.at("work").count("bob"), 0u);  // hidden there

  Instance want;
  want.node = ME;
  want.status = Status::Dormant;
  want.resources = "alice offers";
  want.last_active_ms = 1000;
  want.shell_adapters = {"bash"};
  want.node_label = "box";
  want.machine_id = "m1";
  want.endpoint_type = "live_agent";
  want.synced = false;  // no sync list
  EXPECT_EQ(home.at("alice"), want);
  EXPECT_FALSE(home.at("carol").endpoint_type);
  EXPECT_FALSE(home.at("alice").hosted_session);  // not known: not said

  // With the sessions the broker hosts known, every instance says whether it has one.
  self.hosted = std::vector<std::string>{"alice", "nobody", "alice/shells/s1"};
  vis.overrides["nobody"]["work"] = true;
  auto said = local_instances(root.path(), two_subnets(), vis, self, ME);
  EXPECT_EQ(said.at("home").at("alice").hosted_session, true);
  EXPECT_EQ(said.at("home").at("bob").hosted_session, false);
  EXPECT_EQ(said.at("work").at("alice").hosted_session, true);
  // A session without a perch is listed, live and hosted, where it is not hidden; a
  // hosted shell's key is no endpoint id.
  Instance bare;
  bare.node = ME;
  bare.status = Status::Active;
  bare.shell_adapters = {"bash"};
  bare.node_label = "box";
  bare.machine_id = "m1";
  bare.hosted_session = true;
  bare.synced = false;
  EXPECT_EQ(said.at("home").at("nobody"), bare);
  EXPECT_EQ(said.at("work").count("nobody"), 0u);
  EXPECT_EQ(said.at("home").size(), 5u);

  // Each record says whether the endpoint's context syncs to that subnet, so a member
  // asks for no branch it would be refused.
  vis.sync_subnets["alice"] = {"home"};
  vis.sync_subnets["bob"] = {"home", "work"};  // hidden in work: not listed there at all
  vis.overrides["carol"]["home"] = false;
  vis.sync_subnets["carol"] = {"work"};
  auto synced = local_instances(root.path(), two_subnets(), vis, self, ME);
  EXPECT_EQ(synced.at("home").at("alice").synced, true);
  EXPECT_EQ(synced.at("work").at("alice").synced, false);
  EXPECT_EQ(synced.at("home").at("bob").synced, true);
  EXPECT_EQ(synced.at("home").at("carol").synced, false);
  EXPECT_EQ(synced.at("work").at("carol").synced, true);
  EXPECT_EQ(synced.at("home").at("nobody").synced, false);
}

// Two hosts, this node's and a peer's, with the feed carried between them by hand.
class AdvertiseTest : public ::testing::Test {
 protected:
  AdvertiseTest()
      : host_(ME, epoch::EpochCounter::open_at(dir_.path() / "epoch"), dir_.path() / "registry"),
        peer_host_(PEER_BOTH, epoch::EpochCounter::open_at(dir_.path() / "peer-epoch"), dir_.path() / "peer-registry") {
    view_.subnets = {"home", "work"};
    view_.roster.members = {member(PEER_HOME, "home"), member(PEER_BOTH, "home"), member(PEER_BOTH, "work"),
                            member(GONE, "home"), member(ME, "home")};
    view_.roster.tombstone("home", GONE, "1");
    peer_view_.subnets = {"home", "work"};
    peer_view_.roster.members = {member(ME, "home"), member(ME, "work")};
  }

  AdvertiseReport round(const LocalInstances& wanted) {
    sent_.clear();
    return advertise(host_, wanted, self_, view_, [&](std::string_view peer, std::string_view lines) {
      sent_[std::string(peer)] = std::string(lines);
      return peer != PEER_HOME || home_up_;
    });
  }

  // What a registry feed reader makes of the lines: an update when it reads as one,
  // else a label.
  void deliver(const std::string& lines) {
    std::vector<NodeLabelUpdate> labels;
    std::vector<RegistryUpdate> updates;
    std::istringstream in(lines);
    for (std::string l; std::getline(in, l);) {
      if (auto u = rec::from_text<RegistryUpdate>(l)) updates.push_back(*u);
      else labels.push_back(rec::from_text<NodeLabelUpdate>(l).value());
    }
    peer_outcomes_ = peer_host_.apply_labels(ME, labels, peer_view_);
    auto u = peer_host_.apply_updates(ME, updates, peer_view_).outcomes;
    peer_outcomes_.insert(peer_outcomes_.end(), u.begin(), u.end());
  }

  Instance local(Status s, std::string resources) {
    Instance i;
    i.node = ME;
    i.status = s;
    i.resources = std::move(resources);
    i.node_label = self_.label;
    return i;
  }

  testing::TempDir dir_;
  RegistryHost host_;
  RegistryHost peer_host_;
  MembershipView view_;
  MembershipView peer_view_;
  LocalNode self_{"box", std::nullopt, {}};
  std::map<std::string, std::string> sent_;
  bool home_up_ = true;
  std::vector<ApplyOutcome> peer_outcomes_;
};

TEST_F(AdvertiseTest, RoundsVersionOnlyWhatChanged) {
  LocalInstances wanted{{"home", {{"scout", local(Status::Active, "r1")}}}, {"work", {{"scout", local(Status::Active, "r1")}}}};
  auto r = round(wanted);
  EXPECT_EQ(r.changed, 4u);  // two labels, two instances
  EXPECT_EQ(r.records, 4u);
  EXPECT_EQ(r.peers_sent, 2u);
  EXPECT_FALSE(r.epoch_error);

  // Each peer gets its own subnets only, labels first; the tombstoned one nothing.
  EXPECT_EQ(sent_.count(GONE), 0u);
  EXPECT_EQ(sent_.count(ME), 0u);
  EXPECT_EQ(sent_.at(PEER_HOME),
            R"({"subnet":"home","node":")" + ME + R"(","label":"box","epoch":1})" "\n"
            R"({"subnet":"home","endpoint_id":"scout","instance":{"node":")" + ME +
                R"(","status":"Active","epoch":2,"resources":"r1","node_label":"box"}})" "\n");
  deliver(sent_.at(PEER_BOTH));
  EXPECT_EQ(peer_outcomes_, (std::vector<ApplyOutcome>(4, ApplyOutcome::Inserted)));
  EXPECT_EQ(peer_host_.snapshot("scout").size(), 2u);

  // Unchanged: no new epoch, sent again, stale at the peer.
  r = round(wanted);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_EQ(host_.next_epoch().value(), 5u);
  deliver(sent_.at(PEER_BOTH));
  EXPECT_EQ(peer_outcomes_, (std::vector<ApplyOutcome>(4, ApplyOutcome::Stale)));

  // One changed field: one new record.
  wanted["work"]["scout"] = local(Status::Dormant, "r1");
  r = round(wanted);
  EXPECT_EQ(r.changed, 1u);
  deliver(sent_.at(PEER_BOTH));
  EXPECT_EQ(peer_outcomes_, (std::vector<ApplyOutcome>{ApplyOutcome::Stale, ApplyOutcome::Stale,
                                                       ApplyOutcome::Stale, ApplyOutcome::Replaced}));

  // Gone: Offline once, then quiet.
  wanted.erase("work");
  r = round(wanted);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(host_.registries().at("work").get("scout")[0].status, Status::Offline);
  EXPECT_EQ(round(wanted).changed, 0u);

  // This node's own file lists its own endpoints.
  auto snaps = subnet_registry::load_snapshots(dir_.path() / "registry");
  EXPECT_EQ(snaps.at("home").get("scout")[0].node, ME);
}

TEST_F(AdvertiseTest, FailedSendsAreCounted) {
  home_up_ = false;
  auto r = round({{"home", {{"scout", local(Status::Active, "r")}}}});
  EXPECT_EQ(r.peers_sent, 1u);
  EXPECT_EQ(r.peers_failed, 1u);
}

TEST_F(AdvertiseTest, AnUnsavableCounterHoldsChangesBack) {
  fs::create_directories(dir_.path() / "epoch");  // a directory where the counter file belongs
  auto r = round({{"home", {{"scout", local(Status::Active, "r")}}}});
  EXPECT_TRUE(r.epoch_error);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_TRUE(host_.registries().empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(AdvertiseTest, EvictionAndRepair) {
  const std::string A = std::string(64, '1'), B = std::string(64, '2');
  view_.roster.members.push_back(member(A, "home"));
  view_.roster.members.push_back(member(B, "home"));
  auto inst = [](const std::string& node) { return subregtest::instance(node, Status::Active, 1); };
  std::vector<RegistryUpdate> fromA{{"home", "x", inst(A)}}, fromB{{"home", "x", inst(B)}};
  host_.apply_updates(A, fromA, view_);
  host_.apply_updates(B, fromB, view_);
  host_.record_own({}, std::vector<RegistryUpdate>{{"home", "x", inst(ME)}});
  const uint64_t heardA = host_.heard().at(A);

  EXPECT_TRUE(host_.evict_silent(heardA + 1000, 5000).empty());
  EXPECT_EQ(host_.evict_silent(heardA + 1'000'000, 5000), (std::vector<std::string>{A, B}));
  ASSERT_EQ(host_.registries().at("home").get("x").size(), 1u);  // only this node's own
  EXPECT_EQ(subnet_registry::load_snapshots(host_.registry_dir()).at("home").get("x").size(), 1u);

  host_.apply_updates(A, fromA, view_);
  testing::write_file(host_.registry_dir() / "repair-evict.meta", "[\"" + A + "\"]");
  EXPECT_EQ(host_.apply_repair_evictions(), 1u);
  EXPECT_EQ(host_.apply_repair_evictions(), 0u);
  testing::write_file(host_.registry_dir() / "repair-evict.meta", "garbage");
  EXPECT_EQ(host_.apply_repair_evictions(), 0u);
}

TEST_F(AdvertiseTest, WithALedgerAPeerGetsWhatItLacks) {
  FeedLedger ledger;
  const uint64_t t0 = 1'000'000;
  auto at = [&](uint64_t offset, const LocalInstances& wanted) {
    sent_.clear();
    return advertise(
        host_, wanted, self_, view_,
        [&](std::string_view peer, std::string_view lines) {
          sent_[std::string(peer)] = std::string(lines);
          return true;
        },
        ledger, RoundClock{t0 + offset, 30'000});
  };
  // The peer's word on what it holds of this node's records, as its label lines carry it.
  auto word = [&](uint64_t offset) {
    for (const char* subnet : {"home", "work"})
      host_.note_report(PEER_BOTH, subnet, records_digest(peer_host_.registries().at(subnet), ME).digest, t0 + offset);
  };
  const std::string both = PEER_BOTH;
  LocalInstances wanted{{"home", {{"scout", local(Status::Active, "r")}, {"alpha", local(Status::Active, "r")}}},
                        {"work", {{"scout", local(Status::Active, "r")}}}};

  // It never said what it holds: the whole, each label line with this node's own word.
  at(0, wanted);
  ASSERT_TRUE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 3u);
  const std::string none = records_digest({}, PEER_BOTH).digest;
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"holds\":\"" + none + "\""), 2u) << sent_.at(both);
  deliver(sent_.at(both));
  word(100);

  // In step: nothing, until half a period passed, then the label lines alone.
  at(1'000, wanted);
  EXPECT_FALSE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(PEER_HOME), "\"endpoint_id\""), 2u);  // it never says: the whole, always
  at(20'000, wanted);
  ASSERT_TRUE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"label\""), 2u);
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 0u);
  deliver(sent_.at(both));
  EXPECT_EQ(peer_outcomes_, (std::vector<ApplyOutcome>(2, ApplyOutcome::Stale)));

  // A change: that record alone; then nothing while the peer has not answered.
  wanted["home"]["scout"] = local(Status::Dormant, "r");
  at(21'000, wanted);
  ASSERT_TRUE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 1u);
  EXPECT_NE(sent_.at(both).find("Dormant"), std::string::npos);
  at(22'000, wanted);
  EXPECT_FALSE(sent_.count(both));

  // Its word after that feed says it did not take it: the whole of that subnet again.
  word(30'000);
  at(31'000, wanted);
  ASSERT_TRUE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"subnet\":\"home\",\"endpoint_id\""), 2u);
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"subnet\":\"work\",\"endpoint_id\""), 0u);
  deliver(sent_.at(both));
  word(32'000);
  at(33'000, wanted);
  EXPECT_FALSE(sent_.count(both));
  EXPECT_EQ(peer_host_.snapshot("scout").size(), 2u);
  EXPECT_EQ(peer_host_.registries().at("home").get("scout")[0].status, Status::Dormant);

  // A word grown old is no word: the whole again.
  at(33'000 + 4 * 30'000, wanted);
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 3u);
}

// Members in step hear this node every few periods, not every round; their word, given
// at the same spacing, keeps them counted in step meanwhile.
TEST_F(AdvertiseTest, AMemberInStepGetsLabelLinesOnlyAtTheHeartbeatSpacing) {
  FeedLedger ledger;
  const uint64_t t0 = 1'000'000;
  const uint64_t period = 30'000;
  const uint64_t beat = heartbeat_spacing(period, 300'000);
  ASSERT_EQ(beat, 90'000u);
  auto at = [&](uint64_t offset, const LocalInstances& wanted) {
    sent_.clear();
    return advertise(
        host_, wanted, self_, view_,
        [&](std::string_view peer, std::string_view lines) {
          sent_[std::string(peer)] = std::string(lines);
          return true;
        },
        ledger, RoundClock{t0 + offset, period, beat});
  };
  auto word = [&](uint64_t offset) {
    for (const char* subnet : {"home", "work"})
      host_.note_report(PEER_BOTH, subnet, records_digest(peer_host_.registries().at(subnet), ME).digest, t0 + offset);
  };
  const std::string both = PEER_BOTH;
  LocalInstances wanted{{"home", {{"scout", local(Status::Active, "r")}}}, {"work", {{"scout", local(Status::Active, "r")}}}};
  at(0, wanted);
  ASSERT_TRUE(sent_.count(both));
  deliver(sent_.at(both));
  word(100);

  // Rounds every period: nothing until the spacing passed, then the label lines alone.
  for (uint64_t t = period; t < beat; t += period) {
    at(t, wanted);
    EXPECT_FALSE(sent_.count(both)) << t;
    EXPECT_TRUE(sent_.count(PEER_HOME)) << t;  // it never says what it holds: every round
  }
  at(beat, wanted);
  ASSERT_TRUE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 0u);
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"label\""), 2u);

  // Its word is older than three periods by then, yet within the spacing and two
  // periods: still in step, so the next beat is label lines again, not the whole.
  word(beat + 100);
  at(2 * beat, wanted);
  ASSERT_TRUE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 0u);
  // A change goes at once, whatever the spacing.
  wanted["home"]["scout"] = local(Status::Dormant, "r");
  at(2 * beat + period, wanted);
  ASSERT_TRUE(sent_.count(both));
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 1u);
  // A word older than the spacing and two periods is no word: the whole.
  at(2 * beat + period + beat + 2 * period + 1, wanted);
  EXPECT_EQ(testing::count_of(sent_.at(both), "\"endpoint_id\""), 2u);
}

TEST(HeartbeatSpacing, AFewPeriodsWithinAThirdOfTheEvictionWindow) {
  EXPECT_EQ(heartbeat_spacing(30'000, 300'000), 90'000u);
  EXPECT_EQ(heartbeat_spacing(1'000, 300'000), 3'000u);
  EXPECT_EQ(heartbeat_spacing(120'000, 300'000), 100'000u);  // two may be lost, still heard
  EXPECT_EQ(heartbeat_spacing(30'000, 0), 15'000u);           // never under half a period
  EXPECT_EQ(heartbeat_spacing(1, 0), 1u);
}

class TriggerTest : public storetest::HomeFixture {};

TEST_F(TriggerTest, TakeTheTrigger) {
  EXPECT_FALSE(take_advertise_trigger());
  advertise_now();
  EXPECT_TRUE(take_advertise_trigger());
  EXPECT_FALSE(fs::exists(identity() / "advertise-now"));
  EXPECT_FALSE(take_advertise_trigger());
}

}  // namespace
}  // namespace qiv::registryhost
