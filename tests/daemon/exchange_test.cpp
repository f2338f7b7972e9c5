// Sync and update streams served by a daemon, written to it the way a peer writes them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/peer/exchange.h"
#include "daemon/peer/services.h"
#include "daemon/peer/sync.h"
#include "daemon/release/staged_update.h"
#include "net/ndjson.h"
#include "net/sync_records.h"
#include "net/update_records.h"
#include "peer_node.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "store/branchstore.h"
#include "store/contextstore.h"
#include "store/gitrun.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv::peer {
namespace {

using namespace peertest;
using qiv::testing::write_file;

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = std::make_unique<Node>(true);
    a_ = std::make_unique<Node>(false);
    b_addr_ = b_->addr();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  void admit_a() { admit_a_at(*b_); }
  void admit_a_at(Node& n) {
    subnet::SubnetStore subnets;
    subnets.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "2026-01-01T00:00:00Z", false});
    ASSERT_TRUE(subnets.save_at(n.home() / "identity" / "subnet.json"));
    roster::RosterStore roster;
    roster.record_member("home", a_->node(), "alpha", "m-a", std::nullopt, "2026-01-01T00:00:00Z", 1);
    ASSERT_TRUE(roster.save_at(n.home() / "identity" / "roster.json"));
  }
  // The node's project branch "p-site" after a commit of `notes`.
  static void hold_site(Node& n, const std::string& notes) {
    auto store = contextstore::open_tracked(n.home() / "tracked");
    ASSERT_TRUE(store);
    auto file = contextstore::project_context_file(*store, "site", "w1");
    ASSERT_TRUE(file);
    write_file(*file, notes);
    ASSERT_TRUE(contextstore::commit_project(*store, "site", notes));
  }
  // The commit `ref` names in the node's context store, empty when none.
  static std::string tip(Node& n, const std::string& ref) {
    auto store = contextstore::open_tracked(n.home() / "tracked");
    if (!store) return {};
    auto out = gitrun::git({"-C", branchstore::repo_text(store->branches()), "rev-parse", "--verify", "-q", ref});
    return out ? gitrun::stdout_trimmed(*out) : std::string();
  }
  void stage_single(const std::string& artifact) {
    const fs::path dir = b_->home() / "releases";
    fs::create_directories(dir);
    Json rel = Json::object();
    rel["metadata_json"] =
        R"({"version":7,"channel":"stable","expires_at_ms":1,"key_id":"k","artifact_sha256":"00","brain_ipc_version":1,"broker_resource_abi":1})";
    rel["signature_hex"] = "ab";
    write_file(staged_update::release_path(dir), json_compact_lossy(rel));
    write_file(staged_update::single_artifact_path(dir), artifact);
  }
  template <class R>
  std::vector<R> records(const std::string& lines) {
    ndjson::RecvBuffer buf;
    std::vector<R> out;
    for (auto& r : ndjson::read_record<R>(buf, lines)) out.push_back(std::move(r));
    return out;
  }
  std::unique_ptr<Node> b_, a_;
  Json b_addr_;
};

std::string upd(const wire::UpdRecord& r) { return wire::to_line(r); }
std::string syn(const wire::SyncRecord& r) { return wire::to_line(r); }

TEST_F(Exchange, AStrangerLearnsNothingOfTheStagedUpdate) {
  stage_single("bin");
  EXPECT_EQ(exchange(*a_, b_addr_, upd(wire::UpdStatusQuery{"s1"})), "{\"kind\":\"status\",\"upd_id\":\"s1\"}\n");
  EXPECT_EQ(exchange(*a_, b_addr_, upd(wire::UpdQuery{"q1", 0, "stable"})),
            "{\"kind\":\"up_to_date\",\"upd_id\":\"q1\"}\n");
}

TEST_F(Exchange, AMemberIsOfferedTheStagedReleaseAndFetchesItInChunks) {
  admit_a();
  const std::string artifact(65'537, 'x');
  stage_single(artifact);
  // A fetch for another id gets nothing (a stream that begins with a fetch is a file
  // transfer's, not this service's).
  auto back = records<wire::UpdRecord>(exchange(
      *a_, b_addr_, upd(wire::UpdQuery{"q1", 6, "stable"}) + upd(wire::UpdFetch{"zz"}) + upd(wire::UpdFetch{"q1"})));
  ASSERT_EQ(back.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<wire::UpdOffer>(back[0]));
  EXPECT_EQ(std::get<wire::UpdOffer>(back[0]).signature_hex, "ab");
  ASSERT_TRUE(std::holds_alternative<wire::UpdChunk>(back[1]));
  EXPECT_EQ(std::get<wire::UpdChunk>(back[1]).offset, 0u);
  EXPECT_EQ(base64::decode(std::get<wire::UpdChunk>(back[1]).data_b64)->size(), 65'536u);
  EXPECT_EQ(std::get<wire::UpdChunk>(back[2]).offset, 65'536u);
  EXPECT_EQ(std::get<wire::UpdDone>(back[3]).total, 65'537u);
  // Its own version, or another channel: up to date.
  EXPECT_EQ(exchange(*a_, b_addr_, upd(wire::UpdQuery{"q2", 7, "stable"})),
            "{\"kind\":\"up_to_date\",\"upd_id\":\"q2\"}\n");
  EXPECT_EQ(exchange(*a_, b_addr_, upd(wire::UpdQuery{"q3", 6, "Stable"})),
            "{\"kind\":\"up_to_date\",\"upd_id\":\"q3\"}\n");
  auto status = records<wire::UpdRecord>(exchange(*a_, b_addr_, upd(wire::UpdStatusQuery{"s"})));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(std::get<wire::UpdStatus>(status[0]).channel, "stable");
  EXPECT_EQ(std::get<wire::UpdStatus>(status[0]).staged_version, 7u);
}

TEST_F(Exchange, AFetchArtifactWithNothingStagedSaysSo) {
  admit_a();
  stage_single("bin");
  // The offer is made; then the staged files go before the fetch arrives.
  auto c = a_->client();
  auto dialed = c.net_dial(b_addr_, std::nullopt);
  ASSERT_TRUE(dialed);
  auto opened = c.net_stream_open(dialed->conn_id, std::nullopt);
  ASSERT_TRUE(c.subscribe_stream(opened->stream_id, 0));
  ASSERT_TRUE(c.net_stream_send(opened->stream_id, upd(wire::UpdQuery{"q", 1, "stable"}), std::nullopt, false));
  std::string back;
  while (back.find('\n') == std::string::npos) {
    auto ev = c.read_event(20s);
    ASSERT_TRUE(ev);
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == opened->stream_id) back += ev->data;
  }
  fs::remove_all(b_->home() / "releases");
  ASSERT_TRUE(c.net_stream_send(opened->stream_id, upd(wire::UpdFetchArtifact{"q", "x86_64 win"}), std::nullopt, true));
  for (;;) {
    auto ev = c.read_event(20s);
    ASSERT_TRUE(ev);
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == opened->stream_id) back += ev->data;
    if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == opened->stream_id) break;
  }
  auto recs = records<wire::UpdRecord>(back);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(std::get<wire::UpdErr>(recs[1]).message,
            "artifact for platform x86_64 win unreadable: no complete staged update");
}

// A pull round dials every member; each goes on the connection the host already keeps
// to it, round after round, on both nodes.
TEST_F(Exchange, PullRoundsGoOnTheOneConnectionKeptToEachMember) {
  subnet::SubnetStore subnets;
  subnets.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "2026-01-01T00:00:00Z", false});
  ASSERT_TRUE(subnets.save_at(a_->home() / "identity" / "subnet.json"));
  roster::RosterStore roster;
  roster.record_member("home", b_->node(), "beta", "m-b", b_addr_, "2026-01-01T00:00:00Z", 1);
  ASSERT_TRUE(roster.save_at(a_->home() / "identity" / "roster.json"));
  const Context ctx{a_->home()};
  auto pulls = Pulls::start(ctx, make_registry_host(ctx, a_->node()));
  auto conns = [](Node& n) {
    auto st = n.client().net_status();
    EXPECT_TRUE(st);
    return st && st->conns ? *st->conns : std::vector<msg::NetConnInfo>{};
  };
  pulls->update_round();
  auto first = conns(*a_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].remote_id_hex, b_->node());
  const auto at_b = conns(*b_);
  ASSERT_EQ(at_b.size(), 1u);
  // The endpoint's counts come with the status, and move with the rounds' datagrams.
  auto counts = [](Node& n) {
    auto st = n.client().net_status();
    return st ? st->endpoint : std::nullopt;
  };
  const auto b0 = counts(*b_);
  ASSERT_TRUE(b0);
  EXPECT_GT(b0->datagrams_received, 0u);
  for (int i = 0; i < 5; ++i) pulls->update_round();
  const auto b1 = counts(*b_);
  ASSERT_TRUE(b1);
  EXPECT_GT(b1->datagrams_received, b0->datagrams_received);
  EXPECT_GT(b1->datagrams_sent, b0->datagrams_sent);
  EXPECT_LE(b1->control_datagrams, b1->datagrams_sent);
  EXPECT_GE(b1->send_calls, 1u);
  auto later = conns(*a_);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].conn_id, first[0].conn_id);
  auto later_b = conns(*b_);
  ASSERT_EQ(later_b.size(), 1u);
  EXPECT_EQ(later_b[0].conn_id, at_b[0].conn_id);
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A round over several members runs on one broker client: one reader thread spawned,
// not one per member, and each member's branch lands under its own name; a member whose
// dial fails in the middle of the round fails alone. An update round the same.
TEST_F(Exchange, ARoundOverSeveralMembersTakesOneBrokerClientAndKeepsEachOnesBranch) {
  Node c(true);
  admit_a();
  admit_a_at(c);
  hold_site(*b_, "from beta");
  hold_site(c, "from gamma");
  hold_site(*a_, "mine");
  // A member nobody runs, said to be at beta's sockets: its dial fails at the handshake;
  // or said to be at beta's address whole: the dial reaches beta, which is not that member.
  qiv::testing::TempDir nobody;
  const std::string x = node_of(nobody.path());
  Json x_addr = b_addr_;
  x_addr["id"] = x;
  for (const auto& [with_x, x_at] : std::vector<std::pair<bool, Json>>{{false, {}}, {true, x_addr}, {true, b_addr_}}) {
    subnet::SubnetStore subnets;
    subnets.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "2026-01-01T00:00:00Z", false});
    ASSERT_TRUE(subnets.save_at(a_->home() / "identity" / "subnet.json"));
    roster::RosterStore roster;
    roster.record_member("home", b_->node(), "beta", "m-b", b_addr_, "2026-01-01T00:00:00Z", 1);
    roster.record_member("home", c.node(), "gamma", "m-c", c.addr(), "2026-01-01T00:00:00Z", 1);
    if (with_x) roster.record_member("home", x, "chi", "m-x", x_at, "2026-01-01T00:00:00Z", 1);
    ASSERT_TRUE(roster.save_at(a_->home() / "identity" / "roster.json"));
    // Fresh each time: the second run pulls it all again.
    for (const auto& node : {b_->node(), c.node()}) {
      auto store = contextstore::open_tracked(a_->home() / "tracked");
      (void)gitrun::git({"-C", branchstore::repo_text(store->branches()), "update-ref", "-d", sync::peer_ref(node, "p-site")});
    }
    const Context ctx{a_->home()};
    auto pulls = Pulls::start(ctx, make_registry_host(ctx, a_->node()));
    ::testing::internal::CaptureStderr();
    pulls->sync_round();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Nothing is staged anywhere: every member that answers is up to date.
    ::testing::internal::CaptureStderr();
    pulls->update_round();
    const std::string updates = ::testing::internal::GetCapturedStderr();
    pulls.reset();
    EXPECT_EQ(count(updates, "PUMP_IPC_READER: spawned"), 1u) << updates;
    EXPECT_EQ(count(updates, "UPDATE_PULL_FAIL:"), with_x ? 1u : 0u) << updates;
    if (with_x) EXPECT_EQ(count(updates, "UPDATE_PULL_FAIL:" + x + ": dial: "), 1u) << updates;
    EXPECT_EQ(count(log, "PUMP_IPC_READER: spawned"), 1u) << log;
    EXPECT_EQ(count(log, "SYNC_PULLED:" + b_->node() + ":p-site"), 1u) << log;
    EXPECT_EQ(count(log, "SYNC_PULLED:" + c.node() + ":p-site"), 1u) << log;
    EXPECT_EQ(count(log, "SYNC_PULL_FAIL:"), with_x ? 1u : 0u) << log;
    if (with_x) EXPECT_EQ(count(log, "SYNC_PULL_FAIL:" + x + ": dial: "), 1u) << log;
    const std::string from_b = tip(*b_, "refs/heads/p-site"), from_c = tip(c, "refs/heads/p-site");
    ASSERT_FALSE(from_b.empty());
    ASSERT_FALSE(from_c.empty());
    EXPECT_NE(from_b, from_c);
    EXPECT_EQ(tip(*a_, sync::peer_ref(b_->node(), "p-site")), from_b);
    EXPECT_EQ(tip(*a_, sync::peer_ref(c.node(), "p-site")), from_c);
    EXPECT_EQ(tip(*a_, sync::peer_ref(x, "p-site")), "");
    EXPECT_NE(tip(*a_, "refs/heads/p-site"), from_b);
  }
}

// Each member's turn lets go of the streams it read as it ends: the host drops them
// once they ended, not a linger later, so a round over many members holds one
// member's streams at a time; the next turn still starts clean (each branch lands).
TEST_F(Exchange, EachTurnOfARoundReleasesItsOwnStreams) {
  Node c(true);
  admit_a();
  admit_a_at(c);
  hold_site(*b_, "from beta");
  hold_site(c, "from gamma");
  hold_site(*a_, "mine");
  subnet::SubnetStore subnets;
  subnets.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "2026-01-01T00:00:00Z", false});
  ASSERT_TRUE(subnets.save_at(a_->home() / "identity" / "subnet.json"));
  roster::RosterStore roster;
  roster.record_member("home", b_->node(), "beta", "m-b", b_addr_, "2026-01-01T00:00:00Z", 1);
  roster.record_member("home", c.node(), "gamma", "m-c", c.addr(), "2026-01-01T00:00:00Z", 1);
  ASSERT_TRUE(roster.save_at(a_->home() / "identity" / "roster.json"));
  const Context ctx{a_->home()};
  auto pulls = Pulls::start(ctx, make_registry_host(ctx, a_->node()));
  ::testing::internal::CaptureStderr();
  pulls->sync_round();
  pulls->update_round();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "SYNC_PULLED:"), 2u) << log;
  EXPECT_EQ(count(log, "_FAIL:"), 0u) << log;
  auto held = [&] {
    std::string out;
    auto listed = a_->client().net_streams();
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& st : *listed)
        if (st.initiated_locally) out += fmt::format("{}@{} ", st.stream_id, st.remote_id_hex.substr(0, 8));
    return out;
  };
  // Four streams were opened, two to each member; none is left once each has ended.
  std::string left = held();
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = held();
  }
  EXPECT_EQ(left, "");
  pulls.reset();
}

TEST_F(Exchange, SyncDeniesWhatThePeerMayNotSeeAndBundlesTheRest) {
  admit_a();
  auto store = contextstore::open_tracked(b_->home() / "tracked");
  ASSERT_TRUE(store);
  auto file = contextstore::project_context_file(*store, "site", "w1");
  ASSERT_TRUE(file);
  write_file(*file, "notes");
  ASSERT_TRUE(contextstore::commit_project(*store, "site", "notes"));
  auto back = records<wire::SyncRecord>(
      exchange(*a_, b_addr_, syn(wire::SyncRequest{"s1:x", {"x-foo", "p-site", "a-w1", "p-none"}, {}})));
  ASSERT_GE(back.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<wire::SyncDeny>(back[0]));
  EXPECT_EQ(std::get<wire::SyncDeny>(back[0]).refs, (std::vector<std::string>{"x-foo", "a-w1"}));
  EXPECT_EQ(std::get<wire::SyncDeny>(back[0]).message, "refused: not synced/visible to this origin");
  ASSERT_TRUE(std::holds_alternative<wire::SyncDone>(back.back()));
  const auto& done = std::get<wire::SyncDone>(back.back());
  EXPECT_EQ(done.refs, std::vector<std::string>{"p-site"});
  uint64_t total = 0;
  for (size_t i = 1; i + 1 < back.size(); ++i) {
    const auto& ch = std::get<wire::SyncChunk>(back[i]);
    EXPECT_EQ(ch.offset, total);
    total += base64::decode(ch.data_b64)->size();
  }
  EXPECT_EQ(done.total, total);
  // Nothing of the scratch bundle is left behind.
  EXPECT_TRUE(fs::is_empty(peer_state_dir(Context{b_->home()})));
  // Up to date: the peer holds the tip.
  auto tip = records<wire::SyncRecord>(exchange(*a_, b_addr_, syn(wire::SyncRequest{"s2", {}, {}})));
  ASSERT_EQ(tip.size(), 1u);
  EXPECT_EQ(std::get<wire::SyncDone>(tip[0]), (wire::SyncDone{"s2", 0, {}}));
}

TEST_F(Exchange, SyncRefusesEverythingToAStranger) {
  auto back = records<wire::SyncRecord>(exchange(*a_, b_addr_, syn(wire::SyncRequest{"s", {"p-site", "a-w1"}, {}})));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(std::get<wire::SyncDeny>(back[0]).refs, (std::vector<std::string>{"p-site", "a-w1"}));
  EXPECT_EQ(std::get<wire::SyncDone>(back[1]), (wire::SyncDone{"s", 0, {}}));
}

}  // namespace
}  // namespace qiv::peer
