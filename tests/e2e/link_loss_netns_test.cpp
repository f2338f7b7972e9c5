// A short loss of the link, in a lab of network namespaces (lab.h, the default
// configuration, ports the system picks): one node's port on the switch goes down for
// 25 s, inside the transport's idle limit, while both nodes send to a listener on the
// other (each dials the other meanwhile, both at once). Once the link is back the
// connection they held answers again: both keep it, so every message the sends left on
// it ("... so it may still arrive ...") arrives, once; the same message sent again is
// the same one. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::link_loss {
namespace {

using namespace std::chrono_literals;

const auto kJoin = lab_bound(30s);

int count_of(const std::string& text, const std::string& mark) {
  int n = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
  return n;
}

// The connections `v` lists to `peer`.
std::set<std::string> conns_of(const PeerView& v, const std::string& peer) {
  auto it = v.conns.find(peer);
  return it == v.conns.end() ? std::set<std::string>{} : it->second;
}

TEST(LinkLoss, MessagesSentWhileTheLinkIsDownArriveOnceAndBothNodesKeepTheirConnection) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  std::unique_ptr<Background> listener[2] = {ready_listener(lab, 0, "ann"), ready_listener(lab, 1, "bob")};
  const std::string id[2] = {"ann", "bob"};
  for (int i : {0, 1}) {
    ASSERT_TRUE(contains(listener[i]->err(), "READY:" + id[i])) << listener[i]->err();
    ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 1 - i, id[i], i); })) << lab[1 - i].qiv({"endpoint", "list"}).out;
  }
  // Node i's message to the listener of the other node.
  auto send = [&](int i, const std::string& body) {
    return lab[i].qiv({"send", id[1 - i] + "@" + lab[1 - i].short_id(), "--from", "s" + std::to_string(i)}, body);
  };
  auto mark = [](const std::string& body) { return ">" + body + "</EVENT>"; };
  for (int i : {0, 1}) {
    const std::string body = "before " + std::to_string(i);
    ASSERT_EQ(send(i, body).exit_code, 0);
    ASSERT_TRUE(within(kJoin, [&] { return contains(listener[1 - i]->text(), mark(body)); })) << listener[1 - i]->text();
  }
  const auto before = lab.views();
  for (int i : {0, 1}) ASSERT_EQ(before[i].lines.count(lab[1 - i].id), 1u) << before[i].text;

  ASSERT_TRUE(lab.cut(1));
  const auto down_at = std::chrono::steady_clock::now();
  // Both nodes send at once, one message after the other until the link is back, so
  // that dials are under way on both sides as it comes back.
  std::vector<RunResult> during[2];
  auto body_of = [](int i, size_t k) { return "during " + std::to_string(i) + "-" + std::to_string(k); };
  {
    std::thread t[2];
    for (int i : {0, 1})
      t[i] = std::thread([&, i] {
        while (std::chrono::steady_clock::now() < down_at + 24s) during[i].push_back(send(i, body_of(i, during[i].size())));
      });
    std::this_thread::sleep_until(down_at + 25s);
    EXPECT_TRUE(lab.mend(1));
    for (auto& th : t) th.join();
  }
  // Each says it was sent, or that it may still arrive: then it does.
  for (int i : {0, 1}) {
    ASSERT_GE(during[i].size(), 2u);
    for (size_t k = 0; k < during[i].size(); ++k) {
      const auto& r = during[i][k];
      EXPECT_TRUE(r.exit_code == 0 || contains(r.err, "so it may still arrive")) << k << ": " << r.out << r.err;
      const std::string m = mark(body_of(i, k));
      EXPECT_TRUE(within(kJoin, [&] { return count_of(listener[1 - i]->text(), m) >= 1; }))
          << m << " (" << r.out << r.err << ")\n" << listener[1 - i]->text() << lab[0].log() << lab[1].log();
    }
  }
  // Sent again now the node answers: the same message, taken once.
  for (int i : {0, 1}) EXPECT_EQ(send(i, body_of(i, 0)).exit_code, 0);
  for (int i : {0, 1}) {
    const std::string body = "after " + std::to_string(i);
    EXPECT_EQ(send(i, body).exit_code, 0);
    EXPECT_TRUE(within(kJoin, [&] { return contains(listener[1 - i]->text(), mark(body)); })) << listener[1 - i]->text();
  }
  for (int i : {0, 1})
    for (size_t k = 0; k < during[i].size(); ++k)
      EXPECT_EQ(count_of(listener[1 - i]->text(), mark(body_of(i, k))), 1) << listener[1 - i]->text();

  // Past the last grace of any connection given up: each node holds the one connection
  // it held before the cut, so the two keep the same one.
  std::this_thread::sleep_for(12s);
  const auto after = lab.views();
  for (int i : {0, 1})
    EXPECT_EQ(conns_of(after[i], lab[1 - i].id), conns_of(before[i], lab[1 - i].id))
        << before[i].text << after[i].text << lab[i].log();
}

}  // namespace
}  // namespace qiv::testing::link_loss
