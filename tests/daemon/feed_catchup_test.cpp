// The pumps hand a member that connects (for the first time, or again after its
// connection ended) this node's registry records at once, on its new connection,
// whatever the pump periods: a node that restarted is current without waiting for them.
#include <gtest/gtest.h>

#include "daemon/net/net_host.h"
#include "daemon/peer/services.h"
#include "net_host_fixture.h"
#include "peer_node.h"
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

TEST(FeedCatchUp, AMemberThatConnectsGetsTheRegistryRecordsOnItsNewConnection) {
  auto a = nethost::start_host(nethost::token_gate("seed-1"));
  auto b = nethost::start_host(nethost::token_gate("seed-1"));
  ASSERT_TRUE(a && b);
  // B serves "home" with A as a member at no known address, and has one endpoint; its
  // periodic rounds are an hour apart.
  qiv::testing::TempDir home;
  qiv::testing::write_file(home.path() / "daemon.json",
                           R"({"registry_pump_period_ms":3600000,"notif_pump_period_ms":3600000})");
  subnet::SubnetStore subnets;
  subnets.subnets.push_back(subnet::SubnetRecord{"home", std::string(40, 'a'), 0, {}, {}, "2026-01-01T00:00:00Z", false});
  ASSERT_TRUE(subnets.save_at(home.path() / "identity" / "subnet.json"));
  roster::RosterStore roster;
  roster.record_member("home", a->node_id(), "alpha", "m-a", std::nullopt, "2026-01-01T00:00:00Z", 1);
  roster.record_member("home", b->node_id(), "beta", "m-b", std::nullopt, "2026-01-01T00:00:00Z", 1);
  ASSERT_TRUE(roster.save_at(home.path() / "identity" / "roster.json"));
  peertest::make_perch(home.path(), "scout");
  const Context ctx{home.path()};
  auto pumps = Pumps::start(ctx, b, make_registry_host(ctx, b->node_id()));
  // A cannot be reached yet: the round's feed goes nowhere.
  EXPECT_EQ(pumps->advertise_round(), 0u);

  for (int visit = 0; visit < 2; ++visit) {
    SCOPED_TRACE(visit);
    auto d = a->dial_addr(b->own_endpoint_addr());
    ASSERT_TRUE(d) << d.error().message;
    // The feed comes on the one connection the two keep: A's dial, or B's own when B's
    // round was already dialling A as A came in. A feed that went on the loser of the two
    // dials is sent again on the one kept.
    std::string kept_feed;
    uint64_t kept = 0;
    ASSERT_TRUE(eventually([&] {
      auto conns = a->connections();
      if (conns.size() != 1) return false;
      kept = conns.front().conn_id;
      for (auto& [conn, text] : new_streams(*a))
        if (conn == kept) kept_feed = std::move(text);
      return !kept_feed.empty();
    })) << "A dialled " << d->conn_id;
    EXPECT_NE(kept_feed.find("\"scout\""), std::string::npos) << kept_feed;
    // The connection ends (the member went away); its next one is caught up again.
    ASSERT_TRUE(a->close_conn(kept, "away"));
    ASSERT_TRUE(eventually([&] { return a->connections().empty() && b->connections().empty(); }));
  }
}

}  // namespace
}  // namespace qiv::peer
