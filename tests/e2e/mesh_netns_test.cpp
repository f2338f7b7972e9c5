// Two machines: two network namespaces joined by a veth pair, one daemon in each, each
// command run inside its daemon's namespace (the daemon's sockets are per namespace).
// The joiner finds the host over multicast DNS on the veth link, or dials it by
// address; a third daemon holding another seed is refused by the seed-proof gate.
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).exit_code == 0;
}

// Two namespaces "a" and "b" on 10.231.N.1 and .2, named after this process so that
// parallel runs do not meet; removed (after their daemons are stopped) on every exit.
class TwoMachines {
 public:
  explicit TwoMachines(int variant) {
    const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(variant);
    ns_ = {"qm" + tag + "a", "qm" + tag + "b"};
    const std::string va = "qv" + tag + "a", vb = "qv" + tag + "b";
    const std::string net = "10.231." + std::to_string(variant + 10) + ".";
    addr_ = {net + "1", net + "2"};
    ok_ = ip({"netns", "add", ns_[0]}) && ip({"netns", "add", ns_[1]}) &&
          ip({"link", "add", va, "type", "veth", "peer", "name", vb}) && ip({"link", "set", va, "netns", ns_[0]}) &&
          ip({"link", "set", vb, "netns", ns_[1]}) && ip({"-n", ns_[0], "addr", "add", addr_[0] + "/24", "dev", va}) &&
          ip({"-n", ns_[1], "addr", "add", addr_[1] + "/24", "dev", vb}) && ip({"-n", ns_[0], "link", "set", va, "up"}) &&
          ip({"-n", ns_[1], "link", "set", vb, "up"}) && ip({"-n", ns_[0], "link", "set", "lo", "up"}) &&
          ip({"-n", ns_[1], "link", "set", "lo", "up"});
  }
  ~TwoMachines() {
    for (const auto& n : nodes_) {
      (void)n.run({"daemon", "stop"});
      // A daemon that did not stop (its pid from its own log) goes with its namespace.
      const std::string log = n.log();
      const std::regex pid_line("DAEMON_DETACHED: pid ([0-9]+)");
      for (auto it = std::sregex_iterator(log.begin(), log.end(), pid_line); it != std::sregex_iterator(); ++it)
        ::kill(std::stoi((*it)[1]), SIGKILL);
    }
    for (const auto& n : ns_) ip({"netns", "del", n});
  }
  bool ok() const { return ok_; }
  const std::string& address(int i) const { return addr_[i]; }

  // A node in namespace i with its own home and daemon.json.
  Node node(int i, const TempHome& home, const std::string& daemon_json) {
    write_file(home.path() / "daemon.json", daemon_json);
    Node n{[ns = ns_[i], h = home.path().string()](const std::vector<std::string>& args, const Env& env) {
             std::vector<std::string> argv{"ip", "netns", "exec", ns, "env", "QIV_HOME=" + h, "NO_COLOR=1",
                                           "QIV_NTP_SERVER=off"};
             for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
             argv.push_back(qiv_binary());
             argv.insert(argv.end(), args.begin(), args.end());
             return run(argv, no_color());
           },
           home.path()};
    nodes_.push_back(n);
    return n;
  }

 private:
  std::vector<std::string> ns_;
  std::vector<std::string> addr_;
  std::vector<Node> nodes_;
  bool ok_ = false;
};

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
  }
}

TEST(MeshTwoMachines, JoinByAddressAcrossTheVethPair) { two_machine_flow(1, false); }

TEST(MeshTwoMachines, JoinFindsTheHostOverMulticastDns) { two_machine_flow(2, true); }

}  // namespace
}  // namespace qiv::testing
