// The pumps hand a member that connects (for the first time, or again after its
// connection ended) this node's registry records at once, on its new connection,
// whatever the pump periods: a node that restarted is current without waiting for them,
// and a catch-up that could not go out is tried again on that connection, not a period later.
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/net/net_host.h"
#include "daemon/peer/services.h"
#include "net_host_fixture.h"
#include "peer_node.h"
#include "store/notifs.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv::peer {
namespace {

using namespace std::chrono_literals;
using nethost::eventually;

// What the streams `at` got since the last look carried, with their connections.
std::vector<std::pair<uint64_t, std::string>> new_streams(nethost::NetHost& at) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& s : at.list_unread_inbound()) {
    if (!s.finished) continue;
    nethost::Subscriber sub;
    EXPECT_TRUE(at.subscribe_stream(s.stream_id, sub.conn, 0));
    std::string text;
    while (auto env = sub.next())
      if (env->kind == "net-stream-data")
        text += nethost::chunk_bytes(nethost::payload<msg::NetStreamData>(env, "net-stream-data"));
      else
        break;
    out.emplace_back(s.conn_id, std::move(text));
  }
  return out;
}

// Two hosts, A and B, and B's home: it serves "home" with A as a member at no known
// address, and has one endpoint; its periodic rounds are an hour apart.
class FeedCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a && b);
    qiv::testing::write_file(home.path() / "daemon.json",
                             R"({"registry_pump_period_ms":3600000,"notif_pump_period_ms":3600000})");
    subnet::SubnetStore subnets;
    subnets.subnets.push_back(
        subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "2026-01-01T00:00:00Z", false});
    ASSERT_TRUE(subnets.save_at(home.path() / "identity" / "subnet.json"));
    roster::RosterStore roster;
    roster.record_member("home", a->node_id(), "alpha", "m-a", std::nullopt, "2026-01-01T00:00:00Z", 1);
    roster.record_member("home", b->node_id(), "beta", "m-b", std::nullopt, "2026-01-01T00:00:00Z", 1);
    ASSERT_TRUE(roster.save_at(home.path() / "identity" / "roster.json"));
    peertest::make_perch(home.path(), "scout");
  }

  std::shared_ptr<nethost::NetHost> a = nethost::start_host(nethost::token_gate("seed-1"));
  std::shared_ptr<nethost::NetHost> b = nethost::start_host(nethost::token_gate("seed-1"));
  qiv::testing::TempDir home;
  const Context ctx{home.path()};
};

// The feed A got on the one connection the two keep, and that connection: A's dial, or
// B's own when B dialled as A came in. A feed that went on the loser of two dials is sent
// again on the one kept. Nothing when none came within the wait.
std::optional<std::pair<uint64_t, std::string>> feed_on_kept(nethost::NetHost& a) {
  std::string kept_feed;
  uint64_t kept = 0;
  const bool came = eventually([&] {
    auto conns = a.connections();
    if (conns.size() != 1) return false;
    kept = conns.front().conn_id;
    for (auto& [conn, text] : new_streams(a))
      if (conn == kept) kept_feed = std::move(text);
    return !kept_feed.empty();
  });
  if (!came) return std::nullopt;
  return std::pair{kept, std::move(kept_feed)};
}

TEST_F(FeedCatchUp, AMemberThatConnectsGetsTheRegistryRecordsOnItsNewConnection) {
  auto pumps = Pumps::start(ctx, b, make_registry_host(ctx, b->node_id()));
  // A cannot be reached yet: the round's feed goes nowhere.
  EXPECT_EQ(pumps->advertise_round(), 0u);

  for (int visit = 0; visit < 2; ++visit) {
    SCOPED_TRACE(visit);
    auto d = a->dial_addr(b->own_endpoint_addr());
    ASSERT_TRUE(d) << d.error().message;
    auto kept = feed_on_kept(*a);
    ASSERT_TRUE(kept) << "A dialled " << d->conn_id;
    EXPECT_NE(kept->second.find("\"scout\""), std::string::npos) << kept->second;
    // The connection ends (the member went away); its next one is caught up again.
    ASSERT_TRUE(a->close_conn(kept->first, "away"));
    ASSERT_TRUE(eventually([&] { return a->connections().empty() && b->connections().empty(); }));
  }
}

// B's network host as the pumps use it, whose next `failing` stream opens fail (a
// member's connection that breaks under the feed and whose new dial is not answered):
// the real host does the rest. Counts the pumps' looks at the connections held.
class FailingOpens final : public broker::NetHostOps {
 public:
  explicit FailingOpens(std::shared_ptr<nethost::NetHost> host) : host_(std::move(host)) {}
  std::atomic<int> failing{0};
  std::atomic<int> looks{0};

  std::string node_id() override { return host_->node_id(); }
  Json own_addr() override { return host_->own_addr(); }
  uint64_t conn_count() override { return host_->conn_count(); }
  std::vector<msg::NetConnInfo> connections() override {
    ++looks;
    return host_->connections();
  }
  std::expected<void, std::string> check_addr(const Json& addr) override { return host_->check_addr(addr); }
  IoResult<Dialed> dial(const Json& addr) override { return host_->dial(addr); }
  void record_applied_dial(uint64_t op, uint64_t conn) override { host_->record_applied_dial(op, conn); }
  std::optional<uint64_t> applied_dial(uint64_t op) override { return host_->applied_dial(op); }
  std::optional<std::string> conn(uint64_t id) override { return host_->conn(id); }
  Json conn_info(uint64_t id) override { return host_->conn_info(id); }
  Dialed dial_loopback() override { return host_->dial_loopback(); }
  broker::PairJoinOutcome pair_join(const std::string& subnet, const std::string& code,
                                    const std::optional<Json>& responder) override {
    return host_->pair_join(subnet, code, responder);
  }
  IoResult<uint64_t> open_stream(uint64_t conn) override {
    int left = failing.load();
    while (left > 0 && !failing.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return io_fail(IoKind::TimedOut, "the peer did not answer");
    return host_->open_stream(conn);
  }
  void record_applied_open(uint64_t op, uint64_t stream) override { host_->record_applied_open(op, stream); }
  std::optional<uint64_t> applied_open(uint64_t op) override { return host_->applied_open(op); }
  IoResult<> send(uint64_t stream, const std::string& bytes, bool finish) override {
    return host_->send(stream, bytes, finish);
  }
  std::vector<msg::NetStreamInfo> list_streams() override { return host_->list_streams(); }
  IoResult<> subscribe_stream(uint64_t stream, const broker::Conn& c, uint64_t from) override {
    return host_->subscribe_stream(stream, c, from);
  }
  void subscribe_presence(const broker::Conn& c, uint64_t from) override { host_->subscribe_presence(c, from); }
  uint64_t watch_presence(std::function<void()> fn) override { return host_->watch_presence(std::move(fn)); }
  void unwatch_presence(uint64_t id) override { host_->unwatch_presence(id); }
  void unsubscribe_stream(uint64_t stream, const broker::Conn& c) override { host_->unsubscribe_stream(stream, c); }
  void drop_presence_subscriber(const broker::Conn& c) override { host_->drop_presence_subscriber(c); }

 private:
  std::shared_ptr<nethost::NetHost> host_;
};

// A catch-up that could not go out is tried again on the same connection while the
// member stays connected: the member is current once the feed can go, not a period later.
TEST_F(FeedCatchUp, ACatchUpThatCouldNotGoOutIsTriedAgainBeforeThePeriod) {
  auto net = std::make_shared<FailingOpens>(b);
  auto pumps = Pumps::start(ctx, net, make_registry_host(ctx, b->node_id()));
  // The thread's first round has looked (in the round, then in its catch-up) and found
  // nobody: what follows is the catch-up of A's connection alone.
  ASSERT_TRUE(eventually([&] { return net->looks.load() >= 2; }));
  // Both of its tries fail.
  net->failing = 2;
  auto d = a->dial_addr(b->own_endpoint_addr());
  ASSERT_TRUE(d) << d.error().message;
  auto kept = feed_on_kept(*a);
  ASSERT_TRUE(kept) << "stream opens still to fail: " << net->failing.load();
  EXPECT_NE(kept->second.find("\"scout\""), std::string::npos) << kept->second;
  EXPECT_EQ(net->failing.load(), 0);
}

// A notification round that came due as A connected sends its rows on the new
// connection before the catch-up looks: the catch-up still owes A this node's registry
// records there. The thread rests (peer_pump off) and the test runs the two rounds in
// that order.
TEST_F(FeedCatchUp, ARoundThatReachedANewConnectionFirstLeavesItsCatchUpOwed) {
  qiv::testing::write_file(home.path() / "daemon.json", R"({"peer_pump":false})");
  const notif::NotifRow row{
      .notif_id = b->node_id() + ":1", .subnet = "home", .kind = "note", .body = "deploy at noon", .created_ms = 1};
  {
    auto db = notif::open_at(ctx.notifs_db());
    ASSERT_TRUE(db);
    ASSERT_TRUE(notif::merge_remote(*db, row));
  }
  auto pumps = Pumps::start(ctx, b, make_registry_host(ctx, b->node_id()));
  // B holds its own records; A cannot be reached yet.
  EXPECT_EQ(pumps->advertise_round(), 0u);
  auto d = a->dial_addr(b->own_endpoint_addr());
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_TRUE(eventually([&] { return b->connections().size() == 1; }));
  EXPECT_EQ(pumps->notif_round(), 1u);
  EXPECT_EQ(pumps->catch_up_round(), 1u);
  std::string got;
  EXPECT_TRUE(eventually([&] {
    for (auto& [conn, text] : new_streams(*a)) got += text;
    return got.find("\"scout\"") != std::string::npos && got.find("deploy at noon") != std::string::npos;
  })) << got;
  // Caught up once: the next look finds nothing owed.
  EXPECT_EQ(pumps->catch_up_round(), 0u);
}

}  // namespace
}  // namespace qiv::peer
