// Membership that holds on the wire, in a lab of network namespaces (lab.h):
//   - a reply by the `from` text of a message that crossed nodes reaches its sender;
//     a send to an endpoint that went offline on its node is queued, never said sent;
//   - a node that detached or left the subnet is shown offline and neither takes nor
//     sends its traffic (a send made right after the detach is not said to be one
//     that may still arrive); `attach` brings it back;
//   - three cloned machines (one machine id, one host name) stay whole when a fourth
//     joins;
//   - revoking a node that just joined, ten times over: it learns it is out at once
//     (and says so), its sends fail at once, and it never holds the rotated seed;
//   - two members revoking in one window move the seed one epoch, not two, so a node
//     that was down through it catches up once back;
//   - two members that rotated apart from the same seed end on one of their two seeds
//     once they meet again; a node down through two rotations catches up across both,
//     while one revoked while down stays out;
//   - a member that hears of a revoke late rotates again, past the seed it handed the
//     revoked node meanwhile; a node that took a tie's losing seed and went away
//     catches up; two members that rotated apart in a split their connection outlived
//     end on one seed;
//   - a revoke made while the only other member is silently gone is made out of touch;
//   - a revoked node that left and paired again through another member is a whole
//     member again on every node, while one revoked with it and not paired again stays
//     out everywhere, through a restart of every daemon;
//   - a revoked node pairs again past the rotation without leaving first;
//   - a node revoked while it was detached learns it once it attaches again;
//   - (pruning is in prune_netns_test.cpp).
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "lab.h"
#include "lab_roster.h"
#include "mesh_util.h"
#include "net/pair_bytes.h"
#include "net/pair_crypto.h"
#include "store/subnet.h"
#include "platform/json.h"
#include "testutil.h"

namespace qiv::testing::membership {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto kJoin = lab_bound(30s);
const auto kHeal = lab_bound(10s);

std::unique_ptr<Background> listen(const Lab& lab, int on, const std::string& id) {
  auto l = ready_listener(lab, on, id);
  if (!contains(l->err(), "READY:" + id)) ADD_FAILURE() << l->err();
  return l;
}

// The subnet's record in node n's subnet store; an empty object when it holds none.
Json subnet_record(const LabNode& n, const std::string& subnet) {
  auto doc = Json::parse(file_or_empty(n.home() / "identity" / "subnet.json"), nullptr, false);
  if (doc.is_object() && doc.contains("subnets"))
    for (const auto& s : doc["subnets"])
      if (s.value("name", "") == subnet) return s;
  return Json::object();
}

std::string seed_of(const LabNode& n, const std::string& subnet = "lab") {
  return subnet_record(n, subnet).value("seed_hex", "");
}

uint64_t epoch_of(const LabNode& n, const std::string& subnet = "lab") {
  return subnet_record(n, subnet).value("epoch", uint64_t{0});
}

fs::path rotation_file(const LabNode& n) { return n.home() / "identity" / "seed-rotation.json"; }

// Brings the node's scheduled rotation of the subnet due now, rather than at the close
// of its hour-long window; the rest of the schedule stays as the revoke wrote it.
bool due_now(const LabNode& n, const std::string& subnet = "lab") {
  auto doc = Json::parse(file_or_empty(rotation_file(n)), nullptr, false);
  if (!doc.is_object() || !doc.contains("due") || !doc["due"].contains(subnet)) return false;
  doc["due"][subnet] = "1";
  const fs::path tmp = rotation_file(n).string() + ".test";
  write_file(tmp, doc.dump());
  fs::rename(tmp, rotation_file(n));
  return true;
}

// Node n's roster holds a tombstone of node id `of`.
bool tombstoned_at(const LabNode& n, const std::string& of) {
  auto doc = Json::parse(file_or_empty(n.home() / "identity" / "roster.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains("tombstones")) return false;
  for (const auto& t : doc["tombstones"])
    if (t.value("pubkey_hex", "") == of) return true;
  return false;
}

// The node's own key is tombstoned in its roster: it knows it was revoked.
bool knows_revoked(const LabNode& n) { return tombstoned_at(n, n.id); }

TEST(Membership, ARepliesByTheFromTextAndAnOfflineEndpointIsQueued) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto alice = listen(lab, 0, "alice");
  auto bob = listen(lab, 1, "bob");
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 0, "bob", 1) && lists(lab, 1, "alice", 0); }))
      << lab[0].qiv({"endpoint", "list"}).out;
  const std::string to_bob = "bob@" + lab[1].short_id();
  auto ping = lab[0].qiv({"send", to_bob, "--from", "alice"}, "ping");
  EXPECT_EQ(ping.out, "SENT:" + to_bob + "\n") << ping.err;
  // Bob replies with what his message says it came from.
  std::smatch from;
  ASSERT_TRUE(within(lab_bound(10s), [&] {
    const std::string text = bob->text();
    return std::regex_search(text, from, std::regex("from=\"([^\"]+)\">ping<"));
  })) << bob->text();
  const std::string sender = from[1];
  EXPECT_EQ(sender, "alice@" + lab[0].short_id());
  auto pong = lab[1].qiv({"send", "--reply-to", sender, "--from", "bob"}, "pong");
  EXPECT_EQ(pong.out, "REPLIED:" + sender + "\n") << pong.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(alice->text(), ">pong<"); })) << alice->text();

  // Bob's listener goes away: his node holds the message for him and says so.
  bob->stop();
  auto later = lab[0].qiv({"send", to_bob, "--from", "alice"}, "later");
  EXPECT_EQ(later.out, "QUEUED:" + to_bob + "\n") << later.err;
  ASSERT_EQ(lab[1].qiv({"endpoint", "stop", "bob"}).exit_code, 0);
  auto stopped = lab[0].qiv({"send", to_bob, "--from", "alice"}, "stopped");
  EXPECT_EQ(stopped.out, "QUEUED:" + to_bob + "\n") << stopped.err;
}

TEST(Membership, DetachAndLeaveStopTrafficAndAttachRestoresIt) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  std::vector<std::unique_ptr<Background>> ls;
  for (int i = 0; i < 3; ++i) ls.push_back(listen(lab, i, "l" + std::to_string(i)));
  for (int on = 1; on < 3; ++on)
    ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 0, "l" + std::to_string(on), on) && lists(lab, on, "l0", 0); }));
  auto to = [&](int i) { return "l" + std::to_string(i) + "@" + lab[i].short_id(); };
  auto got = [&](int i, const std::string& body) { return contains(ls[i]->text(), ">" + body + "<"); };

  // Detached: shown offline, nothing goes to it, and it sends nothing into the subnet.
  auto d = lab[1].qiv({"subnet", "detach", "lab"});
  ASSERT_EQ(d.exit_code, 0) << d.err << d.out;
  // A send made at once may still go onto the connection A holds, which B serves no
  // more: B drops it (or took it just before, its answer lost with the connection), and
  // the dials after it find B running outside the subnet. No copy waits in B for later,
  // so not said to be one that may still arrive; nor, once it went to B, one that
  // nothing reached.
  auto at_once = lab[0].qiv({"send", to(1), "--from", "s"}, "just-detached");
  const bool may_have_taken = contains(at_once.err, "so it may have taken it before it left");
  if (at_once.exit_code != 0) {
    EXPECT_EQ(at_once.exit_code, 1);
    EXPECT_TRUE(contains(at_once.err, "SEND_FAIL:" + to(1) + ": node ")) << at_once.err;
    EXPECT_TRUE(contains(at_once.err, " is offline: ")) << at_once.err;
    EXPECT_FALSE(contains(at_once.err, "may still arrive")) << at_once.err;
  }
  EXPECT_TRUE(within(kHeal, [&] { return shown_online(lab, 0, 1) == false; }))
      << lab[0].qiv({"subnet", "status", "lab", "--nodes"}).out;
  EXPECT_TRUE(within(kHeal, [&] { return !lab.peers(0).connected(lab[1].id); })) << lab.describe();
  auto in = lab[0].qiv({"send", to(1), "--from", "s"}, "while-detached");
  EXPECT_NE(in.exit_code, 0) << in.out;
  EXPECT_TRUE(contains(in.err, "SEND_FAIL:" + to(1))) << in.err;
  auto out = lab[1].qiv({"send", to(0), "--from", "s"}, "from-detached");
  EXPECT_NE(out.exit_code, 0) << out.out;
  EXPECT_EQ(out.err, "SEND_FAIL:" + to(0) + ": subnet 'lab' is detached on this node: it neither sends nor takes its "
                     "traffic (`qiv subnet attach lab` serves it again)\n");

  // Attached again: back online, and messages flow both ways.
  ASSERT_EQ(lab[1].qiv({"subnet", "attach", "lab"}).exit_code, 0);
  EXPECT_TRUE(within(kJoin, [&] { return shown_online(lab, 0, 1) == true; }))
      << lab[0].qiv({"subnet", "status", "lab", "--nodes"}).out;
  auto back = lab[0].qiv({"send", to(1), "--from", "s"}, "attached-again");
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return got(1, "attached-again"); })) << ls[1]->text();
  auto back_out = lab[1].qiv({"send", to(0), "--from", "s"}, "from-attached");
  EXPECT_EQ(back_out.exit_code, 0) << back_out.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return got(0, "from-attached"); })) << ls[0]->text();
  EXPECT_FALSE(got(1, "while-detached"));
  if (at_once.exit_code != 0 && !may_have_taken) EXPECT_FALSE(got(1, "just-detached"));
  EXPECT_FALSE(got(0, "from-detached"));

  // Left: shown offline by the others, and nothing reaches it.
  auto left = lab[2].qiv({"subnet", "leave", "lab"});
  ASSERT_EQ(left.exit_code, 0) << left.err << left.out;
  EXPECT_TRUE(within(kHeal, [&] { return shown_online(lab, 0, 2) != true && shown_online(lab, 1, 2) != true; }))
      << lab[0].qiv({"subnet", "status", "lab", "--nodes"}).out;
  EXPECT_TRUE(within(kHeal, [&] { return lab.peers(2).lines.empty(); })) << lab.describe();
  auto gone = lab[0].qiv({"send", to(2), "--from", "s"}, "after-leave");
  EXPECT_NE(gone.exit_code, 0) << gone.out;
  EXPECT_TRUE(contains(gone.err, "SEND_FAIL:" + to(2))) << gone.err;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(got(2, "after-leave")) << ls[2]->text();
}

// A node that left and joined again, its daemon running throughout, lists the others'
// endpoints and reaches them at once: a subnet whose records went quiet meanwhile has
// nothing new to replicate, yet the node's registry snapshot of it is written again.
TEST(Membership, ANodeThatLeftAndJoinedAgainReachesTheOthersEndpoints) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto l0 = listen(lab, 0, "l0");
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 1, "l0", 0); })) << lab[1].qiv({"endpoint", "list"}).out;
  auto left = lab[1].qiv({"subnet", "leave", "lab"});
  ASSERT_EQ(left.exit_code, 0) << left.err << left.out;
  auto joined = lab.join(1, 0, "lab");
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_TRUE(within(kHeal, [&] { return lists(lab, 1, "l0", 0); })) << lab[1].qiv({"endpoint", "list"}).out;
  const std::string to_l0 = "l0@" + lab[0].short_id();
  auto sent = lab[1].qiv({"send", to_l0, "--from", "s"}, "after-rejoin");
  EXPECT_EQ(sent.out, "SENT:" + to_l0 + "\n") << sent.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l0->text(), ">after-rejoin<"); })) << l0->text();
}

// A registry snapshot damaged under a running daemon is written again at once, the
// damaged file kept beside it: the node lists the others' endpoints and reaches them,
// though nothing changed in the subnet since (before, until its next change).
TEST(Membership, ADamagedRegistrySnapshotIsWrittenAgainAtOnce) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto l0 = listen(lab, 0, "l0");
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 1, "l0", 0); })) << lab[1].qiv({"endpoint", "list"}).out;
  const auto dir = lab[1].home() / "identity" / "registry";
  {
    std::ofstream damaged(dir / "lab.json", std::ios::trunc);
    damaged << "{\"by_id\":{\"l0\":[";
  }
  EXPECT_TRUE(within(kHeal, [&] { return lists(lab, 1, "l0", 0); })) << lab[1].qiv({"endpoint", "list"}).out;
  const std::string to_l0 = "l0@" + lab[0].short_id();
  auto sent = lab[1].qiv({"send", to_l0, "--from", "s"}, "after-repair");
  EXPECT_EQ(sent.out, "SENT:" + to_l0 + "\n") << sent.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l0->text(), ">after-repair<"); })) << l0->text();
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    kept = kept || e.path().filename().string().starts_with("lab.json.corrupt-");
  EXPECT_TRUE(kept) << "the damaged file is not kept beside the new one";
}

TEST(Membership, ThreeClonesStayWholeThroughAFourthJoin) {
  LabOptions opt;
  opt.cloned = true;
  Lab lab(4, opt);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.create_subnet(0, "lab").exit_code, 0);
  ASSERT_TRUE(lab.start_all()) << lab[0].log();
  for (int j = 1; j < 3; ++j) ASSERT_EQ(lab.join(j, 0, "lab").exit_code, 0) << lab[j].log();
  auto all_online = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto rows = lab.node_rows(i, "lab");
      if (rows.size() != static_cast<size_t>(n)) return false;
      for (const auto& r : rows)
        if (!r.online || !r.name.starts_with("clone (")) return false;
    }
    return true;
  };
  ASSERT_TRUE(within(kJoin, [&] { return all_online(3); })) << lab[0].qiv({"subnet", "status", "lab", "--nodes"}).out;
  ASSERT_EQ(lab.join(3, 1, "lab").exit_code, 0) << lab[3].log();
  EXPECT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  EXPECT_TRUE(within(kJoin, [&] { return all_online(4); })) << lab[0].qiv({"subnet", "status", "lab", "--nodes"}).out
                                                           << lab[3].qiv({"subnet", "status", "lab", "--nodes"}).out;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(knows_revoked(lab[i])) << i;
}

// A node joins through the second member, so that member may hold the rotated seed
// before it hears of the tombstone, and is revoked at once; ten times, a new node each
// time.
TEST(Membership, ARevokedNodeIsOutAtOnceAndNeverGetsTheRotatedSeed) {
  constexpr int kRounds = 10;
  Lab lab(2 + kRounds);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.create_subnet(0, "lab").exit_code, 0);
  ASSERT_TRUE(lab.start_all()) << lab[0].log();
  ASSERT_EQ(lab.join(1, 0, "lab").exit_code, 0) << lab[1].log();
  auto b = listen(lab, 1, "b");
  const std::string to_b = "b@" + lab[1].short_id();
  std::map<int, std::string> seed_when_revoked;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int c = 2 + round;
    auto joined = lab.join(c, 1, "lab");
    ASSERT_EQ(joined.exit_code, 0) << joined.err << joined.out << lab[1].log();
    ASSERT_TRUE(within(kJoin, [&] { return lab.peers(c).connected(lab[0].id) && lab.peers(c).connected(lab[1].id); }))
        << lab.peers(c).text;
    ASSERT_TRUE(within(kJoin, [&] { return lists(lab, c, "b", 1); })) << lab[c].qiv({"endpoint", "list"}).out;
    const std::string old_seed = seed_of(lab[0]);
    auto r = lab[0].qiv({"subnet", "revoke", lab[c].id.substr(0, 16), "--force-rotate-seed"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    // Every member lets the revoked node go, and it is told it is out (about a second:
    // the next pump tick; the bound is generous for a loaded machine).
    EXPECT_TRUE(within(kHeal, [&] { return !lab.peers(0).connected(lab[c].id) && !lab.peers(1).connected(lab[c].id); }))
        << lab.describe();
    EXPECT_TRUE(within(kHeal, [&] { return knows_revoked(lab[c]); })) << lab[c].log();
    EXPECT_TRUE(contains(lab[c].qiv({"daemon", "status"}).out, "\n  lab: revoked (")) << lab[c].qiv({"daemon", "status"}).out;
    EXPECT_TRUE(contains(lab[c].qiv({"subnet", "status", "lab"}).out, "\nREVOKED:lab: a member revoked this node"))
        << lab[c].qiv({"subnet", "status", "lab"}).out;
    // Its views no longer offer the subnet's endpoints and nodes as if it could reach them.
    const std::string out_of_lab = "(this node was revoked from subnet 'lab' (a member tombstoned its key): it must "
                                   "pair again to reach the subnet; its ";
    const auto listed = lab[c].qiv({"endpoint", "list"}).out;
    EXPECT_TRUE(contains(listed, "SUBNET lab\n  " + out_of_lab + "endpoints are not listed)\n")) << listed;
    EXPECT_FALSE(contains(listed, "  b ")) << listed;
    const auto nodes = lab[c].qiv({"subnet", "status", "lab", "--nodes"}).out;
    EXPECT_TRUE(contains(nodes, "\nSUBNET lab\n  " + out_of_lab + "nodes are not listed)\n")) << nodes;
    EXPECT_FALSE(contains(nodes, "STATUS   ENDPOINTS")) << nodes;
    // Its next send is refused at once, saying why.
    const auto sent_at = Clock::now();
    auto s = lab[c].qiv({"send", to_b, "--from", "c"}, "from-revoked");
    const auto took = Clock::now() - sent_at;
    EXPECT_NE(s.exit_code, 0) << s.out;
    EXPECT_EQ(s.err, "SEND_FAIL:" + to_b + ": this node was revoked from subnet 'lab' (a member tombstoned its key): it "
                     "must pair again to reach the subnet\n");
    EXPECT_LT(took, lab_bound(2s));
    // The members share the new seed; the revoked never has it.
    const std::string new_seed = seed_of(lab[0]);
    EXPECT_NE(new_seed, old_seed);
    EXPECT_TRUE(within(kJoin, [&] { return seed_of(lab[1]) == new_seed; })) << lab[1].log();
    EXPECT_NE(seed_of(lab[c]), new_seed);
    EXPECT_NE(lab.code(c, "lab"), lab.code(0, "lab"));
    seed_when_revoked[c] = old_seed;
  }
  // Nor any seed rotated after it: each revoked node still holds the one it was revoked with.
  for (const auto& [c, seed] : seed_when_revoked) EXPECT_EQ(seed_of(lab[c]), seed) << "node " << c;
  EXPECT_FALSE(contains(b->text(), "from-revoked")) << b->text();
}

// n0 and n1 each revoke a node in one window while n2 is down. n0's rotation comes due
// first and reaches n1 before n1's own does: n1 takes it rather than making a second, so
// the subnet moves one epoch, and n2, back with the seed it went down with, is handed
// the new one and reaches the others both ways. Neither revoked node holds it.
TEST(Membership, TwoRevokesInOneWindowRotateOnceAndANodeThatWasDownCatchesUp) {
  Lab lab(5);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  const std::string old_seed = seed_of(lab[0]);
  ASSERT_EQ(lab.stop(2).exit_code, 0) << lab[2].log();
  for (auto [by, target] : {std::pair{0, 3}, std::pair{1, 4}}) {
    auto r = lab[by].qiv({"subnet", "revoke", lab[target].id.substr(0, 16)});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_TRUE(contains(r.err, "SEED_ROTATION_SCHEDULED:lab: at ")) << r.err;
  }
  ASSERT_TRUE(due_now(lab[0])) << file_or_empty(rotation_file(lab[0]));
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[0]) != old_seed && seed_of(lab[1]) == seed_of(lab[0]); }))
      << lab[0].log() << lab[1].log();
  const std::string new_seed = seed_of(lab[0]);
  ASSERT_TRUE(due_now(lab[1])) << file_or_empty(rotation_file(lab[1]));
  ASSERT_TRUE(within(kHeal, [&] { return !contains(file_or_empty(rotation_file(lab[1])), "\"lab\""); }))
      << file_or_empty(rotation_file(lab[1])) << lab[1].log();
  EXPECT_TRUE(within(kJoin, [&] { return contains(lab[1].log(), "SEED_ROTATION_TAKEN:lab: epoch 2"); })) << lab[1].log();
  for (int i : {0, 1}) {
    EXPECT_EQ(epoch_of(lab[i]), 2u) << i;
    EXPECT_EQ(seed_of(lab[i]), new_seed) << i;
  }

  ASSERT_EQ(lab.start(2).exit_code, 0) << lab[2].log();
  EXPECT_TRUE(within(kJoin, [&] { return seed_of(lab[2]) == new_seed; })) << lab[2].log();
  auto l0 = listen(lab, 0, "l0");
  auto l2 = listen(lab, 2, "l2");
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 2, "l0", 0) && lists(lab, 0, "l2", 2); }))
      << lab[2].qiv({"endpoint", "list"}).out << lab[2].log();
  const std::string to0 = "l0@" + lab[0].short_id(), to2 = "l2@" + lab[2].short_id();
  auto up = lab[2].qiv({"send", to0, "--from", "l2"}, "from-the-one-back");
  EXPECT_EQ(up.out, "SENT:" + to0 + "\n") << up.err;
  auto down = lab[0].qiv({"send", to2, "--from", "l0"}, "to-the-one-back");
  EXPECT_EQ(down.out, "SENT:" + to2 + "\n") << down.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l0->text(), ">from-the-one-back<"); })) << l0->text();
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l2->text(), ">to-the-one-back<"); })) << l2->text();
  for (int i : {3, 4}) EXPECT_NE(seed_of(lab[i]), new_seed) << i;
}

// The tie between two seeds of one epoch, as every node judges it: the seed whose
// SHA-256 is the smaller.
std::string tie_winner(const std::string& a_hex, const std::string& b_hex) {
  auto a = subnet::decode_seed_hex(a_hex), b = subnet::decode_seed_hex(b_hex);
  if (!a || !b) return "";
  const auto ha = paircrypto::sha256(pairbytes::view(*a)), hb = paircrypto::sha256(pairbytes::view(*b));
  return std::ranges::lexicographical_compare(ha, hb) ? a_hex : b_hex;
}

// Messages cross both ways between nodes a and b.
void talk(const Lab& lab, int a, int b, const std::string& what) {
  auto la = listen(lab, a, "l" + std::to_string(a));
  auto lb = listen(lab, b, "l" + std::to_string(b));
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, a, "l" + std::to_string(b), b) && lists(lab, b, "l" + std::to_string(a), a); }))
      << lab[a].qiv({"endpoint", "list"}).out << lab[a].log();
  const std::string to_a = "l" + std::to_string(a) + "@" + lab[a].short_id();
  const std::string to_b = "l" + std::to_string(b) + "@" + lab[b].short_id();
  auto there = lab[a].qiv({"send", to_b, "--from", "x"}, what + "-there");
  EXPECT_EQ(there.out, "SENT:" + to_b + "\n") << there.err;
  auto back = lab[b].qiv({"send", to_a, "--from", "x"}, what + "-back");
  EXPECT_EQ(back.out, "SENT:" + to_a + "\n") << back.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(lb->text(), ">" + what + "-there<"); })) << lb->text();
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(la->text(), ">" + what + "-back<"); })) << la->text();
}

// n0 revokes n2 and n1 revokes n3, each scheduling a rotation of its own window.
void revoke_in_two_windows(const Lab& lab) {
  for (auto [by, target] : {std::pair{0, 2}, std::pair{1, 3}}) {
    auto r = lab[by].qiv({"subnet", "revoke", lab[target].id.substr(0, 16)});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
}

// n0 and n1 end on the seed that won the tie between a and b, and the two revoked
// nodes, n2 and n3, hold neither.
void expect_one_seed(const Lab& lab, const std::string& a, const std::string& b) {
  const std::string winner = tie_winner(a, b);
  EXPECT_TRUE(within(kJoin, [&] { return seed_of(lab[0]) == winner && seed_of(lab[1]) == winner; }))
      << "n0 " << seed_of(lab[0]) << " n1 " << seed_of(lab[1]) << " winner " << winner << "\n"
      << lab[0].log() << lab[1].log();
  for (int i : {2, 3}) {
    EXPECT_NE(seed_of(lab[i]), a) << i;
    EXPECT_NE(seed_of(lab[i]), b) << i;
  }
}

// n0 revokes n2 and n1 revokes n3, one window each. n1 is down when n0's window closes,
// and back but cut off from the switch when its own does: each rotates the seed it holds
// to one of its own at epoch 2. Once n1 is back on the switch the two meet, and both end
// on the seed that wins the tie; messages cross both ways; neither revoked node holds
// either seed.
TEST(Membership, TwoMembersThatRotatedApartEndOnOneSeedOnceTheyMeet) {
  Lab lab(4);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_NO_FATAL_FAILURE(revoke_in_two_windows(lab));
  ASSERT_TRUE(within(kHeal, [&] {
    return tombstoned_at(lab[0], lab[3].id) && tombstoned_at(lab[1], lab[2].id) && knows_revoked(lab[2]) &&
           knows_revoked(lab[3]);
  })) << lab[0].log() << lab[1].log();
  ASSERT_EQ(lab.stop(1).exit_code, 0) << lab[1].log();
  ASSERT_TRUE(due_now(lab[0])) << file_or_empty(rotation_file(lab[0]));
  ASSERT_TRUE(within(kHeal, [&] { return epoch_of(lab[0]) == 2; })) << lab[0].log();
  ASSERT_TRUE(lab.cut(1));
  ASSERT_TRUE(due_now(lab[1])) << file_or_empty(rotation_file(lab[1]));
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  ASSERT_TRUE(within(kHeal, [&] { return epoch_of(lab[1]) == 2; })) << lab[1].log();
  const std::string a = seed_of(lab[0]), b = seed_of(lab[1]);
  ASSERT_NE(a, b);
  ASSERT_TRUE(lab.mend(1));

  expect_one_seed(lab, a, b);
  for (int i : {0, 1}) EXPECT_EQ(epoch_of(lab[i]), 2u) << i;
  EXPECT_TRUE(within(kJoin, [&] { return lab.peers(0).connected(lab[1].id) && lab.peers(1).connected(lab[0].id); }))
      << lab.describe();
  talk(lab, 0, 1, "tied");
}

// n2 is down through two rotations (n0 revokes n3, later n4, each rotating at once); n3
// is down too when it is revoked. Back, n2 is handed both seeds since its own, in order,
// and reaches the others both ways; n3, back, learns it is out, and holds the seed it
// went down with, refused at every member.
TEST(Membership, ANodeDownThroughTwoRotationsCatchesUpAndARevokedOneStaysOut) {
  Lab lab(5);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  const std::string first = seed_of(lab[0]);
  for (int i : {2, 3}) ASSERT_EQ(lab.stop(i).exit_code, 0) << lab[i].log();
  std::vector<std::string> seeds;
  for (int target : {3, 4}) {
    auto r = lab[0].qiv({"subnet", "revoke", lab[target].id.substr(0, 16), "--force-rotate-seed"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    seeds.push_back(seed_of(lab[0]));
    ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[1]) == seeds.back(); })) << lab[1].log();
  }
  ASSERT_EQ(epoch_of(lab[0]), 3u);

  ASSERT_EQ(lab.start(2).exit_code, 0) << lab[2].log();
  EXPECT_TRUE(within(kJoin, [&] { return seed_of(lab[2]) == seeds[1]; })) << lab[2].log();
  EXPECT_EQ(epoch_of(lab[2]), 3u);
  EXPECT_EQ(subnet_record(lab[2], "lab").value("prev_seed_hex", ""), seeds[0]);
  talk(lab, 2, 0, "caught-up");

  ASSERT_EQ(lab.start(3).exit_code, 0) << lab[3].log();
  EXPECT_TRUE(within(kHeal, [&] { return knows_revoked(lab[3]); })) << lab[3].log();
  std::this_thread::sleep_for(lab_bound(2s));
  EXPECT_EQ(seed_of(lab[3]), first);
  EXPECT_FALSE(lab.peers(0).connected(lab[3].id) || lab.peers(1).connected(lab[3].id) ||
               lab.peers(2).connected(lab[3].id))
      << lab.describe();
  EXPECT_NE(seed_of(lab[4]), seeds[1]);
}

// n1 rotates the seed (revoking n3) while n0 is down and n2 still a member, so n2
// holds the new seed. n0, still down, revokes n2; back, it takes n1's seed. Its window
// must still rotate: the rotation n0 took came before its revoke, and n2 holds it. So
// n0 rotates again, n1 takes it, and n2 holds neither.
TEST(Membership, ARevokerThatWasBehindStillRotatesWhenItsWindowCloses) {
  Lab lab(4);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_EQ(lab.stop(0).exit_code, 0) << lab[0].log();
  auto r = lab[1].qiv({"subnet", "revoke", lab[3].id.substr(0, 16), "--force-rotate-seed"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string taken = seed_of(lab[1]);
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[2]) == taken; })) << lab[2].log();
  auto late = lab[0].qiv({"subnet", "revoke", lab[2].id.substr(0, 16)});
  ASSERT_EQ(late.exit_code, 0) << late.err << late.out;
  ASSERT_TRUE(contains(late.err, "SEED_ROTATION_SCHEDULED:lab: at ")) << late.err;
  ASSERT_EQ(lab.start(0).exit_code, 0) << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[0]) == taken && tombstoned_at(lab[1], lab[2].id); }))
      << lab[0].log() << lab[1].log();
  ASSERT_TRUE(due_now(lab[0])) << file_or_empty(rotation_file(lab[0]));
  EXPECT_TRUE(within(kHeal, [&] { return epoch_of(lab[0]) == 3; })) << lab[0].log();
  // The daemon logs the rotation once its store holds it.
  EXPECT_TRUE(within(kJoin, [&] { return contains(lab[0].log(), "SEED_ROTATED:lab: epoch 3"); })) << lab[0].log();
  EXPECT_TRUE(within(kJoin, [&] { return seed_of(lab[1]) == seed_of(lab[0]); })) << lab[1].log();
  EXPECT_NE(seed_of(lab[2]), seed_of(lab[0]));
  talk(lab, 0, 1, "rotated-again");
}

// n1 and n2 are down while n0 revokes n2 (in touch through n3, so its window notes the
// epoch). Then n0 and n3 are off the switch and n1 and n2 come back: n1, which has not
// heard of the revoke, rotates the seed (revoking n3) and hands n2 the new one. Back
// together, n0 takes that rotation for its window; n1, hearing of the revoke late,
// rotates again, so the subnet ends on a seed n2 never held, and n2 learns it is out.
TEST(Membership, AMemberThatHearsOfARevokeLateRotatesAgainPastTheSeedTheRevokedNodeGot) {
  Lab lab(4);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  for (int i : {1, 2}) ASSERT_EQ(lab.stop(i).exit_code, 0) << lab[i].log();
  auto r = lab[0].qiv({"subnet", "revoke", lab[2].id.substr(0, 16)});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_TRUE(contains(file_or_empty(rotation_file(lab[0])), "from_epoch")) << file_or_empty(rotation_file(lab[0]));
  ASSERT_TRUE(lab.cut(0) && lab.cut(3));
  for (int i : {1, 2}) ASSERT_EQ(lab.start(i).exit_code, 0) << lab[i].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.peers(1).connected(lab[2].id); })) << lab.describe();
  auto f = lab[1].qiv({"subnet", "revoke", lab[3].id.substr(0, 16), "--force-rotate-seed"});
  ASSERT_EQ(f.exit_code, 0) << f.err << f.out;
  const std::string ridden = seed_of(lab[1]);
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[2]) == ridden; })) << lab[2].log() << lab[1].log();
  ASSERT_TRUE(lab.mend(0) && lab.mend(3));
  // Started again, n1 dials every member at once rather than at its back-off's next step.
  ASSERT_EQ(lab.stop(1).exit_code, 0) << lab[1].log();
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[0]) == ridden && tombstoned_at(lab[1], lab[2].id); }))
      << lab[0].log() << lab[1].log();

  // Every window closes: n0's takes n1's rotation; n1's, opened by the revoke it heard
  // of, rotates.
  ASSERT_TRUE(due_now(lab[0])) << file_or_empty(rotation_file(lab[0]));
  ASSERT_TRUE(within(kHeal, [&] { return contains(lab[0].log(), "SEED_ROTATION_TAKEN:lab: epoch 2"); })) << lab[0].log();
  EXPECT_TRUE(within(kJoin, [&] { return contains(lab[1].log(), "SEED_ROTATION_HEARD:lab: epoch 2"); })) << lab[1].log();
  EXPECT_TRUE(due_now(lab[1])) << file_or_empty(rotation_file(lab[1]));
  EXPECT_TRUE(within(kJoin, [&] { return epoch_of(lab[1]) == 3 && seed_of(lab[0]) == seed_of(lab[1]); }))
      << "n0 " << epoch_of(lab[0]) << " n1 " << epoch_of(lab[1]) << "\n" << lab[0].log() << lab[1].log();
  EXPECT_NE(seed_of(lab[2]), seed_of(lab[0]));
  EXPECT_NE(seed_of(lab[3]), seed_of(lab[0]));
  EXPECT_TRUE(within(kHeal, [&] { return knows_revoked(lab[2]); })) << lab[2].log();
  talk(lab, 0, 1, "rotated-past");
}

// Nodes on one side drop every datagram the nodes on the other send, both ways;
// whether every rule was made. Lab::pass_udp lifts a node's.
bool split(const Lab& lab, const std::vector<int>& one, const std::vector<int>& other) {
  bool ok = true;
  for (int a : one)
    for (int b : other) ok = lab.drop_udp_from(a, b) && lab.drop_udp_from(b, a) && ok;
  return ok;
}

// n0 revokes n2 and n1 revokes n3, one window each. n0 and n1 are apart for a while
// (each drops what the other sends), longer than a dial's bound and shorter than the
// connections' idle limit, so the connection each holds to the other outlives it; both
// windows close meanwhile: two seeds of epoch 2, and each rotation's round failed to
// reach the other side. Once the path is back, both end on the seed that wins the tie,
// and messages cross.
TEST(Membership, TwoMembersThatRotatedApartInASplitTheirConnectionOutlivedEndOnOneSeed) {
  Lab lab(4);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_NO_FATAL_FAILURE(revoke_in_two_windows(lab));
  ASSERT_TRUE(within(kHeal, [&] { return tombstoned_at(lab[0], lab[3].id) && tombstoned_at(lab[1], lab[2].id); }))
      << lab[0].log() << lab[1].log();
  ASSERT_TRUE(split(lab, {0}, {1}));
  const auto split_at = Clock::now();
  ASSERT_TRUE(due_now(lab[0]) && due_now(lab[1]));
  ASSERT_TRUE(within(kHeal, [&] { return epoch_of(lab[0]) == 2 && epoch_of(lab[1]) == 2; }))
      << lab[0].log() << lab[1].log();
  const std::string a = seed_of(lab[0]), b = seed_of(lab[1]);
  ASSERT_NE(a, b);
  // Past the bound of the dials each rotation's round made (10 s), well inside the idle
  // limit (30 s).
  std::this_thread::sleep_until(std::max(Clock::now() + 11s, split_at + 13s));
  for (int i : {0, 1}) lab.pass_udp(i);
  EXPECT_LT(Clock::now() - split_at, 30s) << "the split outlasted the idle limit: the test shows nothing";
  expect_one_seed(lab, a, b);
  talk(lab, 0, 1, "split");
}

// n0 revokes n2 and n1 revokes n3, one window each, while n4 is down. Apart (each drops
// what the other sends), their windows close: two seeds of epoch 2. n4 comes back on
// the side whose seed loses the tie, takes it, and goes down again. Together, n0 and n1
// end on the winner, whose side rotates once more (revoking n3 again). n4, back with
// the losing seed, proves it, is handed epoch 3, and messages cross.
TEST(Membership, ANodeThatTookATiesLosingSeedAndWentAwayCatchesUp) {
  Lab lab(5);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_NO_FATAL_FAILURE(revoke_in_two_windows(lab));
  ASSERT_TRUE(within(kHeal, [&] {
    return tombstoned_at(lab[0], lab[3].id) && tombstoned_at(lab[1], lab[2].id) && tombstoned_at(lab[4], lab[2].id) &&
           tombstoned_at(lab[4], lab[3].id);
  })) << lab[0].log() << lab[1].log();
  for (int i : {4, 1}) ASSERT_EQ(lab.stop(i).exit_code, 0) << lab[i].log();
  ASSERT_TRUE(split(lab, {0}, {1, 4}));
  ASSERT_TRUE(due_now(lab[0])) << file_or_empty(rotation_file(lab[0]));
  ASSERT_TRUE(within(kHeal, [&] { return epoch_of(lab[0]) == 2; })) << lab[0].log();
  ASSERT_TRUE(due_now(lab[1])) << file_or_empty(rotation_file(lab[1]));
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  ASSERT_TRUE(within(kHeal, [&] { return epoch_of(lab[1]) == 2; })) << lab[1].log();
  const std::string a = seed_of(lab[0]), b = seed_of(lab[1]);
  ASSERT_NE(a, b);
  const std::string winner = tie_winner(a, b), loser = winner == a ? b : a;
  const int w = winner == a ? 0 : 1, l = 1 - w;

  // Only n4's side of the split moves: n0 and n1 stay apart throughout. Lifting theirs,
  // even for the few commands it takes to make it again, lets a dial under way meet the
  // other side and resolve the tie before n4 takes the loser; one of the two dropping
  // what the other sends keeps them apart while the other's rules change.
  lab.pass_udp(4);
  if (w == 1) {
    lab.pass_udp(0);  // n1 still drops what n0 sends
    ASSERT_TRUE(lab.drop_udp_from(0, 1));
  }
  ASSERT_TRUE(split(lab, {4}, {w}));
  ASSERT_EQ(lab.start(4).exit_code, 0) << lab[4].log();
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[4]) == loser; }))
      << "n4 " << seed_of(lab[4]) << " loser " << loser << " winner " << winner << " n" << l << " "
      << seed_of(lab[l]) << "\n" << lab[4].log() << lab[l].log() << lab[w].log();
  ASSERT_EQ(lab.stop(4).exit_code, 0) << lab[4].log();
  for (int i : {0, 1, 4}) lab.pass_udp(i);
  // Started again, n1 dials every member at once rather than at its back-off's next step.
  ASSERT_EQ(lab.stop(1).exit_code, 0) << lab[1].log();
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  ASSERT_NO_FATAL_FAILURE(expect_one_seed(lab, a, b));
  ASSERT_EQ(seed_of(lab[l]), winner);

  auto r = lab[w].qiv({"subnet", "revoke", lab[3].id.substr(0, 16), "--force-rotate-seed"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_EQ(epoch_of(lab[w]), 3u);
  const std::string third = seed_of(lab[w]);
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[l]) == third; })) << lab[l].log();
  ASSERT_EQ(lab.start(4).exit_code, 0) << lab[4].log();
  EXPECT_TRUE(within(kJoin, [&] { return seed_of(lab[4]) == third; }))
      << "n4 " << seed_of(lab[4]) << " loser " << loser << "\n" << lab[4].log();
  talk(lab, 4, w, "caught-up");
  for (int i : {2, 3}) EXPECT_NE(seed_of(lab[i]), third) << i;
}

// n1, n0's only other live member, leaves the switch without a word; its connection
// stays listed at n0 until the idle limit. A revoke n0 makes once n1 has been silent for
// longer than the keep-alive is made out of touch: its window notes no epoch, so it
// rotates when due whatever n0 takes meanwhile.
TEST(Membership, ARevokeWhileTheOnlyOtherMemberIsSilentlyGoneIsMadeOutOfTouch) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_TRUE(lab.cut(1) && lab.cut(2));
  const auto cut_at = Clock::now();
  std::this_thread::sleep_for(19s);
  ASSERT_TRUE(lab.peers(0).connected(lab[1].id)) << "the connection is gone already: the test shows nothing\n"
                                                 << lab.describe();
  auto r = lab[0].qiv({"subnet", "revoke", lab[2].id.substr(0, 16)});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.err, "SEED_ROTATION_SCHEDULED:lab: at ")) << r.err;
  EXPECT_LT(Clock::now() - cut_at, 30s) << "the revoke came after the idle limit: the test shows nothing";
  const std::string sched = file_or_empty(rotation_file(lab[0]));
  EXPECT_TRUE(contains(sched, "\"lab\"")) << sched;
  EXPECT_FALSE(contains(sched, "from_epoch")) << sched;
}

// n0 revokes n2 and n3; n3 leaves and pairs again through n1 while n0 is down. Every
// member lifts its tombstone of n3 (n1 signed the re-admission, and hands it to n0 when
// n0 connects again), so n3
// reaches each of them and each reaches n3; n2 stays out on every node, n3 included, and
// so it all stays when every daemon starts again.
TEST(Membership, ARevokedNodeThatPairsAgainIsAWholeMemberAndTheOtherRevokedStaysOut) {
  Lab lab(4);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  const std::string revoked = lab[2].id, back = lab[3].id;
  auto r = lab[0].qiv({"subnet", "revoke", revoked.substr(0, 16), back.substr(0, 16), "--force-rotate-seed"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_TRUE(within(kHeal, [&] { return knows_revoked(lab[2]) && knows_revoked(lab[3]); })) << lab[3].log();
  ASSERT_TRUE(within(kHeal, [&] { return !lab.peers(1).connected(back) && !lab.peers(1).connected(revoked); }))
      << lab.describe();
  auto left = lab[3].qiv({"subnet", "leave", "lab"});
  ASSERT_EQ(left.exit_code, 0) << left.err << left.out;
  // The revoker is away while n3 pairs again: it hears of it only once it is back, on
  // its first connection to a member that knows.
  ASSERT_EQ(lab.stop(0).exit_code, 0) << lab[0].log();
  const size_t mark = lab[3].log().size();
  auto joined = join_subnet(lab[1].node, lab[3].node, "lab", "10.77.");
  ASSERT_EQ(joined.exit_code, 0) << joined.err << lab[1].log();
  ASSERT_TRUE(contains(lab[1].log(), "PAIRED: joiner " + back + " recorded in subnet 'lab'")) << lab[1].log();
  // The join answered once it reached its host, without waiting out a dial of the member
  // that is away (a whole dial bound, which it once did for every such member).
  EXPECT_FALSE(contains(lab[3].log().substr(mark), "PEER_DIAL_FAIL:" + lab[0].id)) << lab[3].log().substr(mark);
  ASSERT_EQ(lab.start(0).exit_code, 0) << lab[0].log();

  const int live[] = {0, 1, 3};
  auto to = [&](int i) { return "l" + std::to_string(i) + "@" + lab[i].short_id(); };
  // Everything that must hold: n3 and each other live member reach each other with a
  // message, n3 sends each a file; n2 is held by none and tombstoned on each; n3 on none.
  auto whole_again = [&](const std::string& round) {
    SCOPED_TRACE(round);
    std::map<int, std::unique_ptr<Background>> ls;
    for (int i : live) ls[i] = listen(lab, i, "l" + std::to_string(i));
    for (int i : {0, 1}) {
      EXPECT_TRUE(within(kJoin, [&] { return lab.peers(3).connected(lab[i].id) && lab.peers(i).connected(back); }))
          << lab.describe() << lab[3].log();
      EXPECT_TRUE(within(kJoin, [&] { return shown_online(lab, 3, i) == true && shown_online(lab, i, 3) == true; }))
          << lab[3].qiv({"subnet", "status", "lab", "--nodes"}).out;
      ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 3, "l" + std::to_string(i), i) && lists(lab, i, "l3", 3); }))
          << lab[3].qiv({"endpoint", "list"}).out;
      const std::string there = round + "-to-" + std::to_string(i), here = round + "-from-" + std::to_string(i);
      auto out = lab[3].qiv({"send", to(i), "--from", "l3"}, there);
      EXPECT_EQ(out.out, "SENT:" + to(i) + "\n") << out.err;
      auto in = lab[i].qiv({"send", to(3), "--from", "l" + std::to_string(i)}, here);
      EXPECT_EQ(in.out, "SENT:" + to(3) + "\n") << in.err;
      EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(ls[i]->text(), ">" + there + "<"); })) << ls[i]->text();
      EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(ls[3]->text(), ">" + here + "<"); })) << ls[3]->text();
      const auto file = lab[3].home() / (there + ".txt");
      write_file(file, "file " + there);
      auto sent = lab[3].qiv({"send", to(i), "--file", file.string(), "--as", there + ".txt"});
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
      EXPECT_TRUE(contains(sent.out, "XFER_SENT:" + to(i) + " ")) << sent.out;
      EXPECT_EQ(file_or_empty(lab[i].home() / "transfers" / ("l" + std::to_string(i)) / (there + ".txt")),
                "file " + there);
    }
    for (int i : live) {
      EXPECT_FALSE(tombstoned_at(lab[i], back)) << i;
      EXPECT_TRUE(tombstoned_at(lab[i], revoked)) << i;
      EXPECT_FALSE(lab.peers(i).connected(revoked)) << i << lab.describe();
    }
    // n2 knows itself out: it neither sees the listeners that came since nor reaches one.
    EXPECT_TRUE(knows_revoked(lab[2]));
    auto from_revoked = lab[2].qiv({"send", to(0), "--from", "l2"}, round + "-from-revoked");
    EXPECT_NE(from_revoked.exit_code, 0) << from_revoked.out;
    auto to_revoked = lab[1].qiv({"send", "l2@" + lab[2].short_id(), "--from", "l1"}, round + "-to-revoked");
    EXPECT_NE(to_revoked.exit_code, 0) << to_revoked.out;
    std::this_thread::sleep_for(lab_bound(1s));
    EXPECT_FALSE(contains(ls[0]->text(), round + "-from-revoked")) << ls[0]->text();
  };
  whole_again("rejoined");
  // Every daemon starts again (n2 too, with the seed it was revoked with), and all of it
  // holds again: the gates' exchanges carry no admission, and no old tombstone of n3
  // comes back from them.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(lab.stop(i).exit_code, 0) << lab[i].log();
  ASSERT_TRUE(lab.start_all()) << lab[0].log();
  whole_again("restarted");
}

// n0 revokes n2 and rotates the seed at once. n2 does as its status and its refused
// sends tell it: it pairs again with a code, holding the seed it was revoked with (no
// leave first). It takes the subnet's current seed and is a member again both ways.
TEST(Membership, ARevokedNodePairsAgainPastTheRotationWithoutLeavingFirst) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  auto r = lab[0].qiv({"subnet", "revoke", lab[2].id.substr(0, 16), "--force-rotate-seed"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_TRUE(within(kHeal, [&] { return knows_revoked(lab[2]); })) << lab[2].log();
  ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[1]) == seed_of(lab[0]); })) << lab[1].log();
  ASSERT_NE(seed_of(lab[2]), seed_of(lab[0]));

  auto joined = lab.join(2, 1, "lab");
  ASSERT_EQ(joined.exit_code, 0) << joined.err << joined.out << lab[1].log();
  EXPECT_EQ(seed_of(lab[2]), seed_of(lab[0]));
  EXPECT_EQ(epoch_of(lab[2]), epoch_of(lab[0]));
  auto l0 = listen(lab, 0, "l0");
  auto l2 = listen(lab, 2, "l2");
  for (int i : {0, 1})
    EXPECT_TRUE(within(kJoin, [&] { return lab.peers(2).connected(lab[i].id) && lab.peers(i).connected(lab[2].id); }))
        << lab.describe() << lab[2].log();
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 2, "l0", 0) && lists(lab, 0, "l2", 2); }))
      << lab[2].qiv({"endpoint", "list"}).out;
  auto there = lab[2].qiv({"send", "l0@" + lab[0].short_id(), "--from", "l2"}, "back-in");
  EXPECT_EQ(there.exit_code, 0) << there.err;
  auto here = lab[0].qiv({"send", "l2@" + lab[2].short_id(), "--from", "l0"}, "welcome-back");
  EXPECT_EQ(here.exit_code, 0) << here.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l0->text(), ">back-in<"); })) << l0->text();
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l2->text(), ">welcome-back<"); })) << l2->text();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tombstoned_at(lab[i], lab[2].id)) << i;
}

// n2 detaches; n1 revokes it while it is away; n2 attaches again. The members refuse it
// at their gates, and the first refusal tells it, so it knows itself out at once: its
// roster and status say so, and its send fails at once saying why, not "may still
// arrive". The seed rotated at once (n2 proves the replaced one: it is handed its
// tombstone), not yet (it proves the current one, as a node that paired again would: it
// is handed n1's signed revocation, which it checks), or twice (n0 revoked n3 too: n2
// verifies no member, and is handed the signed revocation).
TEST(Membership, ANodeRevokedWhileDetachedLearnsItOnceAttached) {
  enum class Rotated { Once, NotYet, Twice };
  for (Rotated rotated : {Rotated::Once, Rotated::NotYet, Rotated::Twice}) {
    const bool twice = rotated == Rotated::Twice;
    SCOPED_TRACE(rotated == Rotated::Once ? "rotated once" : twice ? "rotated twice" : "not rotated yet");
    Lab lab(twice ? 4 : 3);
    if (!lab.ok()) GTEST_SKIP() << lab.why();
    ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
    ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
    auto l0 = listen(lab, 0, "l0");
    ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 2, "l0", 0); })) << lab[2].qiv({"endpoint", "list"}).out;
    const std::string to_l0 = "l0@" + lab[0].short_id();

    auto d = lab[2].qiv({"subnet", "detach", "lab"});
    ASSERT_EQ(d.exit_code, 0) << d.err << d.out;
    ASSERT_TRUE(within(kHeal, [&] { return !lab.peers(0).connected(lab[2].id) && !lab.peers(1).connected(lab[2].id); }))
        << lab.describe();
    std::vector<std::string> revoke{"subnet", "revoke", lab[2].id.substr(0, 16)};
    if (rotated != Rotated::NotYet) revoke.push_back("--force-rotate-seed");
    auto r = lab[1].qiv(revoke);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_TRUE(within(kHeal, [&] { return tombstoned_at(lab[0], lab[2].id); })) << lab[0].log();
    if (twice) {
      // n0 rotates from the seed n1 rotated to (two members rotating from the same one
      // would each make a seed of the same epoch).
      ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[0]) == seed_of(lab[1]); })) << lab[0].log();
      auto again = lab[0].qiv({"subnet", "revoke", lab[3].id.substr(0, 16), "--force-rotate-seed"});
      ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
      ASSERT_TRUE(within(kJoin, [&] { return seed_of(lab[1]) == seed_of(lab[0]); })) << lab[1].log();
    }
    ASSERT_FALSE(knows_revoked(lab[2]));

    auto a = lab[2].qiv({"subnet", "attach", "lab"});
    ASSERT_EQ(a.exit_code, 0) << a.err << a.out;
    EXPECT_TRUE(within(kHeal, [&] { return knows_revoked(lab[2]); })) << lab[2].log();
    for (const std::vector<std::string>& view : {std::vector<std::string>{"subnet", "status", "lab"}, {"subnet"}})
      EXPECT_TRUE(contains(lab[2].qiv(view).out, "\nREVOKED:lab: a member revoked this node")) << lab[2].qiv(view).out;
    EXPECT_TRUE(contains(lab[2].qiv({"daemon", "status"}).out, "\n  lab: revoked ("))
        << lab[2].qiv({"daemon", "status"}).out;
    const auto sent_at = Clock::now();
    auto s = lab[2].qiv({"send", to_l0, "--from", "c"}, "from-revoked");
    const auto took = Clock::now() - sent_at;
    EXPECT_EQ(s.exit_code, 1) << s.out;
    EXPECT_EQ(s.err, "SEND_FAIL:" + to_l0 +
                         ": this node was revoked from subnet 'lab' (a member tombstoned its key): it must pair again "
                         "to reach the subnet\n");
    EXPECT_LT(took, lab_bound(2s));
    // It holds no rotated seed; the members keep it out.
    if (rotated != Rotated::NotYet) EXPECT_NE(seed_of(lab[2]), seed_of(lab[0]));
    EXPECT_FALSE(lab.peers(0).connected(lab[2].id) || lab.peers(1).connected(lab[2].id)) << lab.describe();
    std::this_thread::sleep_for(lab_bound(1s));
    EXPECT_FALSE(contains(l0->text(), "from-revoked")) << l0->text();
  }
}

// The same in two subnets: n2 shares "lab" with n0 and n1, and "side" with n0 alone, so
// its connection to n0 stays while it is detached from "lab", and no gate turns it away.
// n1 revokes it there (n1 holds "lab" only: the tombstone is of "lab" alone) and, in one
// case, stops. n2 learns that it is out of "lab" from n0, over the connection it kept,
// while still detached; attached again, it says so, and stays in "side".
TEST(Membership, ANodeInTwoSubnetsRevokedFromOneWhileDetachedLearnsItOverTheConnectionItKeeps) {
  for (bool revoker_stays : {true, false}) {
    SCOPED_TRACE(revoker_stays ? "the revoker stays" : "the revoker stops");
    Lab lab(3);
    if (!lab.ok()) GTEST_SKIP() << lab.why();
    ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
    ASSERT_EQ(lab.create_subnet(0, "side").exit_code, 0);
    ASSERT_EQ(lab.join(2, 0, "side").exit_code, 0) << lab[2].log();
    ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();

    auto d = lab[2].qiv({"subnet", "detach", "lab"});
    ASSERT_EQ(d.exit_code, 0) << d.err << d.out;
    ASSERT_TRUE(within(kHeal, [&] { return !lab.peers(1).connected(lab[2].id); })) << lab.describe();
    auto r = lab[1].qiv({"subnet", "revoke", lab[2].id.substr(0, 16)});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_TRUE(within(kHeal, [&] { return tombstoned_at(lab[0], lab[2].id); })) << lab[0].log();
    if (!revoker_stays) ASSERT_EQ(lab.stop(1).exit_code, 0) << lab[1].log();
    EXPECT_TRUE(within(kHeal, [&] { return knows_revoked(lab[2]); })) << lab[2].log() << lab[0].log();

    auto a = lab[2].qiv({"subnet", "attach", "lab"});
    ASSERT_EQ(a.exit_code, 0) << a.err << a.out;
    EXPECT_TRUE(contains(lab[2].qiv({"subnet", "status", "lab"}).out, "\nREVOKED:lab: a member revoked this node"))
        << lab[2].qiv({"subnet", "status", "lab"}).out;
    // Still a member of "side", and connected to n0 through it.
    EXPECT_FALSE(contains(lab[2].qiv({"subnet", "status", "side"}).out, "REVOKED:")) << lab[2].qiv({"subnet", "status", "side"}).out;
    EXPECT_TRUE(within(kHeal, [&] { return lab.peers(0).connected(lab[2].id); })) << lab.describe();
  }
}
}  // namespace
}  // namespace qiv::testing::membership
