// Three machines on one bridge, default configuration (ports the system picks, local
// discovery on): B and C each pair only with A, and still connect to each other from
// what the roster tells them; B restarts on new ports, and the others find it again and
// learn its new address; then B and C both move, with local discovery off, and find
// each other through what A hands on. Each machine is a network namespace with a machine id and a
// host name of its own; the bridge lives in a namespace of its own. Skipped where
// namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>
#include <set>

#include "mesh_util.h"
#include "netns.h"
#include "store/roster.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// Namespaces "<tag>s" (the bridge) and "<tag>0".."<tag>{n-1}" (the machines, on
// 10.233.7.1 ...), named after this process so that parallel runs do not meet; removed
// with their machine ids (after their daemons are stopped) on every exit.
class BridgeLab {
 public:
  explicit BridgeLab(int n) : tag_(netns_name("h")) {
    const std::string sw = tag_ + "s";
    ok_ = netns_add(sw) && ip({"-n", sw, "link", "add", "name", "br0", "type", "bridge"}) &&
          ip({"-n", sw, "link", "set", "br0", "up"});
    made_.push_back(sw);
    for (int i = 0; ok_ && i < n; ++i) {
      const std::string ns = tag_ + std::to_string(i), dev = "m" + std::to_string(i), port = "p" + std::to_string(i);
      made_.push_back(ns);
      addrs_.push_back("10.233.7." + std::to_string(i + 1));
      ok_ = netns_add(ns) && ip({"-n", ns, "link", "add", dev, "type", "veth", "peer", "name", port, "netns", sw}) &&
            ip({"-n", sw, "link", "set", port, "master", "br0"}) && ip({"-n", sw, "link", "set", port, "up"}) &&
            ip({"-n", ns, "addr", "add", addrs_.back() + "/24", "dev", dev}) && ip({"-n", ns, "link", "set", dev, "up"}) &&
            ip({"-n", ns, "link", "set", "lo", "up"});
      // A machine of its own: its own machine id (ip netns exec mounts it over /etc).
      std::error_code ec;
      fs::create_directories(etc(ns), ec);
      write_file(etc(ns) / "machine-id", fmt::format("{:08x}{:024x}\n", ::getpid(), i + 1));
    }
  }
  ~BridgeLab() {
    for (const auto& n : nodes_) {
      (void)n.run({"daemon", "stop"});
      end_processes_of_home(n.home);
    }
    for (const auto& ns : made_) netns_remove(ns);
  }
  bool ok() const { return ok_; }
  const std::string& address(int i) const { return addrs_[i]; }
  std::string ns(int i) const { return tag_ + std::to_string(i); }

  // Machine i's node with its own home and daemon.json, every run under its own host name.
  Node node(int i, const TempHome& home, const std::string& daemon_json) {
    write_file(home.path() / "daemon.json", daemon_json);
    auto command = [ns = tag_ + std::to_string(i), host = "machine-" + std::to_string(i), h = home.path().string()](
                       const std::vector<std::string>& args, const Env& env) {
      std::vector<std::string> argv{"ip",  "netns", "exec", ns, "unshare", "--uts", "sh", "-c",
                                    "hostname \"$0\" && exec \"$@\"", host, "env", "-u", "ULK_SESSION_ID", "-u",
                                    "QIV_AGENT_ID", "QIV_HOME=" + h, "NO_COLOR=1", "QIV_NTP_SERVER=off"};
      for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
      argv.push_back(qiv_binary());
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    Node n{[command](const std::vector<std::string>& args, const Env& env) {
             RunOptions o = no_color();
             o.timeout_ms = 90000;
             return run(command(args, env), o);
           },
           home.path(), [command](const std::vector<std::string>& args) { return command(args, {}); }};
    nodes_.push_back(n);
    return n;
  }

 private:
  static fs::path etc(const std::string& ns) { return fs::path("/etc/netns") / ns; }
  std::string tag_;
  std::vector<std::string> made_;
  std::vector<std::string> addrs_;
  std::vector<Node> nodes_;
  bool ok_ = false;
};

// The connection ids `view` (a node's `daemon status`) lists for `peer`.
std::set<std::string> conns_to(const std::string& view, const std::string& peer) {
  std::set<std::string> out;
  std::regex line("PEER " + peer + " conn ([0-9]+)");
  for (auto it = std::sregex_iterator(view.begin(), view.end(), line); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

TEST(MeshHeal, MembersPairedWithOneHostMeetAndFindARestartedNodeOnItsNewPorts) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TempHome ha, hb, hc;
  BridgeLab lab(3);
  if (!lab.ok()) GTEST_SKIP() << "network namespaces or a bridge cannot be made here";
  Node a = lab.node(0, ha, "{}"), b = lab.node(1, hb, "{}"), c = lab.node(2, hc, "{}");
  const std::string on_a = lab.address(0) + ":";

  ASSERT_EQ(a.run({"subnet", "create", "lab"}).exit_code, 0);
  for (const Node* n : {&a, &b, &c}) ASSERT_EQ(n->run({"daemon", "start"}).exit_code, 0) << n->log();
  const auto a_id = node_of(a.run({"daemon", "status"}).out).value_or("");
  const auto b_id = node_of(b.run({"daemon", "status"}).out).value_or("");
  const auto c_id = node_of(c.run({"daemon", "status"}).out).value_or("");
  ASSERT_FALSE(a_id.empty() || b_id.empty() || c_id.empty());
  auto joined = join_subnet(a, b, "lab", on_a);
  ASSERT_EQ(joined.exit_code, 0) << joined.err << b.log() << a.log();
  joined = join_subnet(a, c, "lab", on_a);
  ASSERT_EQ(joined.exit_code, 0) << joined.err << c.log() << a.log();

  // B and C never paired with each other: what A's roster says of each brings them together.
  auto connected = [](const Node& n, const std::string& peer) {
    return !conns_to(n.run({"daemon", "status"}).out, peer).empty();
  };
  EXPECT_TRUE(eventually([&] { return connected(b, c_id) && connected(c, b_id); }, std::chrono::seconds(30)))
      << b.run({"daemon", "status"}).out << c.run({"daemon", "status"}).out << b.log() << c.log();
  EXPECT_TRUE(eventually([&] { return connected(a, b_id) && connected(a, c_id); }, std::chrono::seconds(30)))
      << a.run({"daemon", "status"}).out << a.log();

  // The address of machine i that `n` is bound on.
  auto bound_at = [&](const Node& n, int i) {
    return bound_on(bound_addrs(n.run({"daemon", "status"}).out), lab.address(i));
  };
  // Another program takes the port of `n` (on machine i) while it is stopped, so it
  // restarts on ports the system picks anew (it would take its last one back).
  auto hold_port_of = [&](int i, const std::string& at, const TempHome& h) {
    return hold_udp_port(lab.ns(i), addr_port(at), h.path() / "held-port");
  };

  // B restarts; the system gives it new ports.
  const auto before_a = conns_to(a.run({"daemon", "status"}).out, b_id);
  const auto before_c = conns_to(c.run({"daemon", "status"}).out, b_id);
  const auto old_addrs = bound_addrs(b.run({"daemon", "status"}).out);
  const std::string b_was = bound_at(b, 1);
  ASSERT_FALSE(b_was.empty());
  ASSERT_EQ(b.run({"daemon", "stop"}).exit_code, 0);
  auto b_held = hold_port_of(1, b_was, hb);
  ASSERT_TRUE(b_held);
  ASSERT_EQ(b.run({"daemon", "start"}).exit_code, 0) << b.log();
  // Held until B's network is up: the daemon answers before it binds.
  std::string b_at;
  ASSERT_TRUE(eventually([&] { return !(b_at = bound_at(b, 1)).empty(); }, std::chrono::seconds(10))) << b.log();
  b_held.reset();
  ASSERT_NE(b_at, b_was);

  // A and C hold a new connection to B, and their rosters name where B is now.
  auto reconnected = [&](const Node& n, const std::set<std::string>& before) {
    for (const auto& id : conns_to(n.run({"daemon", "status"}).out, b_id))
      if (!before.contains(id)) return true;
    return false;
  };
  auto knows_b_at = [&](const Node& n) {
    auto r = roster::RosterStore::load_at(n.home / "identity" / "roster.json");
    const auto* e = r.member("lab", b_id);
    return e && e->address && contains(e->address->dump(), "\"" + b_at + "\"");
  };
  EXPECT_TRUE(eventually([&] { return reconnected(a, before_a) && reconnected(c, before_c); }, std::chrono::seconds(10)))
      << "B was at " << fmt::format("{}", fmt::join(old_addrs, " ")) << ", now " << b_at << "\n"
      << a.run({"daemon", "status"}).out << c.run({"daemon", "status"}).out << a.log() << c.log() << b.log();
  EXPECT_TRUE(eventually([&] { return knows_b_at(a) && knows_b_at(c); }, std::chrono::seconds(10)))
      << file_or_empty(a.home / "identity" / "roster.json") << file_or_empty(c.home / "identity" / "roster.json");
  // B's own entry there carries a lease of B's own, above the one it was paired with.
  const auto on_c = roster::RosterStore::load_at(c.home / "identity" / "roster.json");
  ASSERT_TRUE(on_c.member("lab", b_id));
  EXPECT_GT(on_c.member("lab", b_id)->lease_epoch, 0u);

  // Both B and C move while the other is away, and neither may look on the link: each
  // holds only the other's old address, and what A passes on brings them together.
  const std::string b_was2 = bound_at(b, 1), c_was = bound_at(c, 2);
  ASSERT_FALSE(b_was2.empty() || c_was.empty());
  ASSERT_EQ(b.run({"daemon", "stop"}).exit_code, 0);
  ASSERT_EQ(c.run({"daemon", "stop"}).exit_code, 0);
  auto b_held2 = hold_port_of(1, b_was2, hb);
  auto c_held = hold_port_of(2, c_was, hc);
  ASSERT_TRUE(b_held2 && c_held);
  for (const TempHome* h : {&hb, &hc}) write_file(h->path() / "daemon.json", R"({"no_local_discovery":true})");
  ASSERT_EQ(b.run({"daemon", "start"}).exit_code, 0) << b.log();
  EXPECT_TRUE(eventually([&] { return connected(b, a_id); }, std::chrono::seconds(10))) << b.log();
  ASSERT_EQ(c.run({"daemon", "start"}).exit_code, 0) << c.log();
  // Both restarted: whatever connection they list is a new one.
  EXPECT_TRUE(eventually([&] { return connected(b, c_id) && connected(c, b_id); }, std::chrono::seconds(10)))
      << b.run({"daemon", "status"}).out << c.run({"daemon", "status"}).out << b.log() << c.log();
}

}  // namespace
}  // namespace qiv::testing
