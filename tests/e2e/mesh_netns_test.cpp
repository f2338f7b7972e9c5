// Two machines: two network namespaces joined by a veth pair, one daemon in each, each
// command run inside its daemon's namespace (the daemon's sockets are per namespace).
// The joiner finds the host over multicast DNS on the veth link, or dials it by
// address; a third daemon holding another seed is refused by the seed-proof gate.
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

using namespace std::chrono_literals;

void two_machine_flow(int variant, bool discovery) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TempHome ha, hb, hc;
  TwoMachines m(variant);
  if (!m.ok()) GTEST_SKIP() << "network namespaces or veth pairs cannot be made here";
  const std::string disc = discovery ? "false" : "true";
  Node a = m.node(0, ha, R"({"bind_port":47101,"no_local_discovery":)" + disc + "}");
  Node b = m.node(1, hb, R"({"bind_port":47102,"no_local_discovery":)" + disc + "}");
  Node c = m.node(1, hc, R"({"bind_port":47103,"no_local_discovery":true})");
  FlowOptions opt;
  opt.dial_direct = !discovery;
  opt.addr_prefix = m.address(0) + ":";
  expect_pairing_flow(a, b, c, opt);
  if (discovery) {
    EXPECT_TRUE(contains(a.log(), "PAIR_MEET_UP:lab step=")) << a.log();
    EXPECT_TRUE(contains(a.log(), "PAIR_MEET_ANSWERED:lab step=")) << a.log();
    // Past the next code step, the host's meet moved to a fresh key and port at the same
    // addresses: said once, not again every step for as long as the daemon runs.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(30s - now % 30s + 3s);
    EXPECT_EQ(count_of(a.log(), "PAIR_MEET_UP:lab step="), 1u) << a.log();
  }
}

TEST(MeshTwoMachines, JoinByAddressAcrossTheVethPair) { two_machine_flow(1, false); }

TEST(MeshTwoMachines, JoinFindsTheHostOverMulticastDns) { two_machine_flow(2, true); }

}  // namespace
}  // namespace qiv::testing
