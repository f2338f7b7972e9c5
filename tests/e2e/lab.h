// A lab of N machines on one switch, for the tests and benches of the mesh beyond two
// nodes. The switch is a network namespace of the lab's own holding a bridge; each node
// is a namespace with a veth to that bridge, an address in 10.77.0.0/16 that exists only
// inside the lab, a multicast route so local discovery works on the link, and (unless
// the lab is one of cloned machines) a machine id and host name of its own. Each node
// has its own home under the lab's directory with the default daemon configuration (no
// bind_port: the system picks the ports), and every qiv call runs inside the node's
// namespace under its host name, as on a machine of its own.
//
// Names carry this process's id and a count of its labs, so the labs of tests running in
// parallel never meet. Everything the lab made goes on every exit path: the destructor
// stops the daemons and deletes the namespaces; a reaper started with the lab, which
// waits on nothing but the end of a pipe, does the same when this process dies without
// running its destructor (a crash, kill -9, a ctest time-out); and each lab first sweeps
// what labs of processes no longer alive left behind.
//
// Nothing here asserts: helpers answer values, and the tests and benches judge them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh_util.h"
#include "netns.h"
#include "sanitizer_build.h"
#include "testutil.h"

namespace qiv::testing {

namespace lab_detail {

// Has namespace `ns` forward and masquerade what leaves on `wan` (`masquerade random`
// for a symmetric NAT), letting in from that side only answers to flows started behind
// it, as a home router's firewall does: nothing unasked-for leaves state there.
inline bool masquerade_out(const std::string& ns, const std::string& wan, bool symmetric) {
  auto nft = [&](const std::string& cmd) { return run({"ip", "netns", "exec", ns, "nft", cmd}).exit_code == 0; };
  return run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).exit_code == 0 &&
         nft("add table ip nat") && nft("add chain ip nat post { type nat hook postrouting priority 100 ; }") &&
         nft("add rule ip nat post oifname \"" + wan + "\" " + (symmetric ? "masquerade random" : "masquerade")) &&
         nft("add table ip filter") && nft("add chain ip filter input { type filter hook input priority 0 ; }") &&
         nft("add rule ip filter input iifname \"" + wan + "\" ct state new drop");
}

inline int next_lab_number() {
  static std::atomic<int> n{0};
  return n++;
}

}  // namespace lab_detail

// A bound for a wait on the mesh; the sanitizer builds run the daemons several times
// slower, and get four times as long.
inline std::chrono::milliseconds lab_bound(std::chrono::milliseconds plain) {
  return kSanitizerBuild ? plain * 4 : plain;
}

// Runs f(0) … f(n - 1) on up to `threads` threads at once.
inline void each_parallel(int n, const std::function<void(int)>& f, int threads = 16) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < std::min(n, threads); ++t)
    ts.emplace_back([&] {
      for (int i = next++; i < n; i = next++) f(i);
    });
  for (auto& t : ts) t.join();
}

// What `qiv daemon status` says of a node and its connections.
struct PeerView {
  bool answered = false;               // "DAEMON: running — node …"
  std::string node;                    // this node's id
  std::vector<std::string> bound;      // the addresses of "NET: bound"
  std::map<std::string, int> lines;    // peer id → its PEER lines (connections held)
  std::map<std::string, std::set<std::string>> conns;  // peer id → the numbers of those connections
  std::string text;                    // the whole view
  bool connected(const std::string& peer) const { return lines.contains(peer); }
};

inline PeerView parse_peer_view(const std::string& status) {
  PeerView v;
  v.text = status;
  if (auto id = node_of(status)) {
    v.answered = true;
    v.node = *id;
  }
  v.bound = bound_addrs(status);
  static const std::regex peer("^PEER ([0-9a-f]{64}) conn ([0-9]+) ");
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, peer)) continue;
    ++v.lines[m[1]];
    v.conns[m[1]].insert(m[2]);
  }
  return v;
}

// One row of `qiv subnet status <name> --nodes`: the node's display name (its label, the
// host name it runs under) and whether the view calls it online.
struct NodeRowView {
  std::string name;
  bool online = false;
};

inline std::vector<NodeRowView> parse_node_rows(const std::string& view) {
  std::vector<NodeRowView> out;
  static const std::regex row("^  (.+?) +(online|offline) +\\[[0-9]+/[0-9]+\\]$");
  std::istringstream in(view);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) out.push_back({m[1], m[2] == "online"});
  }
  return out;
}

struct LabOptions {
  // Every node shares one machine id and one host name, as cloned machines do.
  bool cloned = false;
  // Every node's daemon.json; the default configuration unless a test asks otherwise.
  std::string daemon_json = "{}\n";
  // A qiv run inside a node is killed after this.
  int run_timeout_ms = 60000;
};

// One machine of the lab.
struct LabNode {
  int index = 0;
  std::string ns;    // its network namespace
  std::string host;  // the host name its commands and daemon run under
  std::string ip;    // its address on the switch
  std::string id;    // its node id, known once its daemon has answered
  Node node;         // runs qiv inside the namespace, as mesh_util's helpers expect

  const std::filesystem::path& home() const { return node.home; }
  std::string log() const { return node.log(); }
  // The first eight hex digits of its id: how a target names the node ("bob@1a2b3c4d").
  std::string short_id() const { return id.substr(0, 8); }
  RunResult qiv(const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt,
                const Env& env = {}) const {
    RunOptions o = no_color();
    o.stdin_data = std::move(in);
    o.timeout_ms = timeout_ms;
    return run(argv(args, env), o);
  }
  // qiv in the background inside the node, its output in <home>/<tag>.out and .out.err.
  std::unique_ptr<Background> bg(const std::vector<std::string>& args, const std::string& tag) const {
    return std::make_unique<Background>(argv(args, {}), home() / (tag + ".out"));
  }
  std::vector<std::string> argv(const std::vector<std::string>& args, const Env& env) const {
    std::vector<std::string> a{"ip",  "netns", "exec",           ns,  "env", "-u", "ULK_SESSION_ID", "-u",
                               "QIV_AGENT_ID", "QIV_HOME=" + home().string(), "NO_COLOR=1", "QIV_NTP_SERVER=off"};
    for (const auto& [k, v] : env) a.push_back(k + "=" + v);
    // A UTS namespace of its own per call, named as the machine: the daemon a call starts
    // keeps it.
    a.insert(a.end(), {"unshare", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", host, qiv_binary()});
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  int timeout_ms = 60000;
};

class Lab {
 public:
  explicit Lab(int n, LabOptions opt = {}) : opt_(std::move(opt)) {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    netns_sweep_stale();
    const std::string tag = netns_name(std::to_string(lab_detail::next_lab_number()));
    sw_ = tag + "-sw";
    for (int i = 0; i < n; ++i) {
      LabNode nd;
      nd.index = i;
      nd.ns = tag + "-n" + std::to_string(i);
      nd.host = opt_.cloned ? "clone" : "node" + std::to_string(i);
      nd.ip = "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      nd.timeout_ms = opt_.run_timeout_ms;
      nd.node.home = root_.path() / ("n" + std::to_string(i));
      nodes_.push_back(std::move(nd));
    }
    {
      std::vector<std::string> namespaces;
      for (const auto& nd : nodes_) namespaces.push_back(nd.ns);
      namespaces.push_back(sw_);
      reaper_ = std::make_unique<NamespaceReaper>(namespaces, root_.str());
    }
    if (!netns_add(sw_) || !ip({"-n", sw_, "link", "add", "br0", "type", "bridge"}) ||
        // Multicast goes to every port: no snooping to wait for before discovery works.
        !ip({"-n", sw_, "link", "set", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
        !ip({"-n", sw_, "link", "set", "br0", "up"})) {
      why_ = "the switch namespace and its bridge could not be made";
      return;
    }
    // One machine id for every clone; its own for every other node.
    std::mt19937_64 rng(std::random_device{}());
    const std::string clone_id = fmt_hex(rng(), rng());
    for (auto& nd : nodes_) {
      const std::string port = "p" + std::to_string(nd.index);
      std::error_code ec;
      std::filesystem::create_directories("/etc/netns/" + nd.ns, ec);
      write_file("/etc/netns/" + nd.ns + "/machine-id", (opt_.cloned ? clone_id : fmt_hex(rng(), rng())) + "\n");
      const bool made =
          netns_add(nd.ns) &&
          ip({"-n", sw_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", nd.ns}) &&
          ip({"-n", sw_, "link", "set", port, "master", "br0", "up"}) &&
          ip({"-n", nd.ns, "addr", "add", nd.ip + "/16", "dev", "eth0"}) &&
          ip({"-n", nd.ns, "link", "set", "eth0", "up", "multicast", "on"}) &&
          ip({"-n", nd.ns, "link", "set", "lo", "up"}) &&
          ip({"-n", nd.ns, "route", "add", "224.0.0.0/4", "dev", "eth0"});
      if (!made) {
        why_ = "node " + std::to_string(nd.index) + "'s namespace could not be made (the kernel's limits?)";
        return;
      }
      std::filesystem::create_directories(nd.home(), ec);
      write_file(nd.home() / "daemon.json", opt_.daemon_json);
      nd.node.run_env = [nd](const std::vector<std::string>& args, const Env& env) {
        RunOptions o = no_color();
        o.timeout_ms = nd.timeout_ms;
        return run(nd.argv(args, env), o);
      };
      nd.node.command = [nd](const std::vector<std::string>& args) { return nd.argv(args, {}); };
    }
    ok_ = true;
  }

  ~Lab() {
    // Daemons first, all at once, so their namespaces go empty; whatever is left (a
    // daemon that did not stop, a listener) goes with its namespace.
    each_parallel(size(), [&](int i) {
      if (std::filesystem::exists(nodes_[i].home() / "daemon.log")) (void)nodes_[i].qiv({"daemon", "stop"});
    });
    each_parallel(size(), [&](int i) { netns_remove(nodes_[i].ns); });
    for (const auto& ns : nats_) netns_remove(ns);
    if (!sw_.empty()) netns_remove(sw_);
    // The reaper finds nothing left to do and ends; a home kept for a failed test stays.
    if (keep_failed_dir()) write_file(root_.path() / ".kept", "");
    reaper_.reset();
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  // Why the lab could not be made.
  const std::string& why() const { return why_; }
  int size() const { return static_cast<int>(nodes_.size()); }
  LabNode& operator[](int i) { return nodes_[i]; }
  const LabNode& operator[](int i) const { return nodes_[i]; }
  const std::string& switch_ns() const { return sw_; }

  // `qiv daemon start`; the node's id is learned from its first answer.
  RunResult start(int i) {
    auto r = nodes_[i].qiv({"daemon", "start"});
    if (r.exit_code == 0 && nodes_[i].id.empty()) nodes_[i].id = peers(i).node;
    return r;
  }
  // Starts every node's daemon; whether all started and answered with their ids.
  bool start_all() {
    std::atomic<bool> all{true};
    each_parallel(size(), [&](int i) {
      if (start(i).exit_code != 0) all = false;
    });
    for (const auto& nd : nodes_) all = all && !nd.id.empty();
    return all;
  }
  RunResult stop(int i) const { return nodes_[i].qiv({"daemon", "stop"}); }

  // The node's daemon processes (the daemon and its brain), found by its home.
  std::vector<pid_t> daemon_pids(int i) const { return daemon_pids_of_home(nodes_[i].home()); }
  // Kills the node's daemon processes without a word, as a crash or a power cut would,
  // and waits until they are gone.
  void kill9(int i) const {
    for (int round = 0; round < 50; ++round) {
      auto pids = daemon_pids(i);
      if (pids.empty()) return;
      for (pid_t p : pids) ::kill(p, SIGKILL);
      within(std::chrono::seconds(2), [&] {
        for (pid_t p : pids)
          if (!process_ended(p)) return false;
        return true;
      });
    }
  }
  // Holds UDP `port` of node i's namespace for another program while the answer lives
  // (see hold_udp_port); null when it could not be held.
  std::unique_ptr<Background> hold_port(int i, uint16_t port) const {
    return hold_udp_port(nodes_[i].ns, port, root_.path() / ("held-" + std::to_string(i) + "-" + std::to_string(port)));
  }
  // The local ports of every UDP socket open in the node's namespace.
  std::set<uint16_t> udp_ports(int i) const {
    std::set<uint16_t> out;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"})
      for (uint16_t p : parse_udp_ports(run({"ip", "netns", "exec", nodes_[i].ns, "cat", table}).out)) out.insert(p);
    return out;
  }

  RunResult create_subnet(int host, const std::string& subnet) const {
    return nodes_[host].qiv({"subnet", "create", subnet});
  }
  // The host's current six-digit code for the subnet; empty when it shows none.
  std::string code(int host, const std::string& subnet) const {
    auto r = nodes_[host].qiv({"subnet", "show-code", subnet});
    if (r.exit_code != 0 || r.out.size() < 6 || r.out.substr(0, 6).find_first_not_of("0123456789") != std::string::npos)
      return "";
    return r.out.substr(0, 6);
  }
  // The joiner joins `subnet` with the host's current code, finding a member to pair
  // with over local discovery as a person would. A member that backs off after failures
  // is waited for as it says; a code that turned over meanwhile is fetched again.
  RunResult join(int joiner, int host, const std::string& subnet) const {
    RunResult r;
    for (int attempt = 0; attempt < 6; ++attempt) {
      r = nodes_[joiner].qiv({"subnet", "join", subnet, "--code", code(host, subnet)});
      if (r.exit_code == 0) return r;
      std::smatch m;
      if (std::regex_search(r.err, m, std::regex("retry in ([0-9]+)s")))
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(m[1]) + 1));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return r;
  }
  // Node `host` creates `subnet`, every daemon starts, and every other node joins it in
  // turn (joins at once measured no faster); the first failure, or an empty text.
  std::string form(const std::string& subnet, int host = 0) {
    if (auto c = create_subnet(host, subnet); c.exit_code != 0) return "subnet create: " + c.err;
    if (!start_all()) return "a daemon did not start";
    for (int j = 0; j < size(); ++j) {
      if (j == host) continue;
      auto r = join(j, host, subnet);
      if (r.exit_code != 0) return "node " + std::to_string(j) + " did not join: " + r.err;
    }
    return "";
  }

  PeerView peers(int i) const { return parse_peer_view(nodes_[i].qiv({"daemon", "status"}).out); }
  std::vector<NodeRowView> node_rows(int i, const std::string& subnet) const {
    return parse_node_rows(nodes_[i].qiv({"subnet", "status", subnet, "--nodes"}).out);
  }
  // Every node's view at once.
  std::vector<PeerView> views() const {
    std::vector<PeerView> out(nodes_.size());
    each_parallel(size(), [&](int i) { out[i] = peers(i); });
    return out;
  }
  // The ordered pairs (i, j) where node i does not list node j connected.
  std::vector<std::pair<int, int>> missing(const std::vector<PeerView>& vs) const {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < size(); ++i)
      for (int j = 0; j < size(); ++j)
        if (i != j && !vs[i].connected(nodes_[j].id)) out.emplace_back(i, j);
    return out;
  }
  std::vector<std::pair<int, int>> missing() const { return missing(views()); }
  // Every node lists every other connected.
  bool whole() const { return missing().empty(); }
  // After the nodes in `back` were restarted (their views before it in `before`): every
  // node lists every other connected, and every node that was not restarted holds to each
  // one that was a connection it did not hold before (one to the old process would be
  // dead, however long it is still listed).
  bool healed(const std::vector<int>& back, const std::vector<PeerView>& before) const {
    auto vs = views();
    if (!missing(vs).empty()) return false;
    for (int i = 0; i < size(); ++i) {
      if (std::find(back.begin(), back.end(), i) != back.end()) continue;
      for (int r : back) {
        const std::string& id = nodes_[r].id;
        const auto old = before[i].conns.contains(id) ? before[i].conns.at(id) : std::set<std::string>{};
        bool fresh = false;
        for (const auto& c : vs[i].conns[id]) fresh = fresh || !old.contains(c);
        if (!fresh) return false;
      }
    }
    return true;
  }
  // Every node holds exactly one connection to every other, and none to anyone else.
  bool one_each(const std::vector<PeerView>& vs) const {
    for (int i = 0; i < size(); ++i) {
      if (vs[i].lines.size() != nodes_.size() - 1) return false;
      for (int j = 0; j < size(); ++j)
        if (i != j && (!vs[i].lines.contains(nodes_[j].id) || vs[i].lines.at(nodes_[j].id) != 1)) return false;
    }
    return true;
  }

  // Each node's connections by peer, for a failure's message: "n0: n1×3 n2×1 (n3 missing)".
  std::string describe(const std::vector<PeerView>& vs) const {
    std::map<std::string, int> index;
    for (const auto& nd : nodes_) index[nd.id] = nd.index;
    std::string out;
    for (int i = 0; i < size(); ++i) {
      out += "n" + std::to_string(i) + (vs[i].answered ? ":" : " (no answer):");
      for (const auto& [peer, n] : vs[i].lines)
        out += " " + (index.contains(peer) ? "n" + std::to_string(index[peer]) : peer.substr(0, 8)) + "x" +
               std::to_string(n);
      std::string gone;
      for (int j = 0; j < size(); ++j)
        if (j != i && !vs[i].connected(nodes_[j].id)) gone += (gone.empty() ? "" : " ") + ("n" + std::to_string(j));
      if (!gone.empty()) out += " (missing " + gone + ")";
      out += "\n";
    }
    return out;
  }
  std::string describe() const { return describe(views()); }

  // Moves node i behind a NAT of its own, as a laptop carried from the office to a home
  // network: its switch port goes down (its address there with it), and it reaches the
  // switch only through a namespace that masquerades what it sends (one mapping for
  // every destination) and lets in only answers. The others then see it from the NAT's
  // public address, 10.77.250.{i + 1}, and cannot dial it. Whether all of it was made.
  bool move_behind_nat(int i) {
    const std::string nat = sw_.substr(0, sw_.size() - 3) + "-nat" + std::to_string(i);
    const std::string net = "192.168." + std::to_string(100 + i) + ".";
    const std::string& ns = nodes_[i].ns;
    nats_.push_back(nat);
    return netns_add(nat) && ip({"-n", nat, "link", "set", "lo", "up"}) &&
           ip({"-n", sw_, "link", "add", "q" + std::to_string(i), "type", "veth", "peer", "name", "wan", "netns", nat}) &&
           ip({"-n", sw_, "link", "set", "q" + std::to_string(i), "master", "br0", "up"}) &&
           ip({"-n", nat, "addr", "add", "10.77.250." + std::to_string(i + 1) + "/16", "dev", "wan"}) &&
           ip({"-n", nat, "link", "set", "wan", "up"}) &&
           ip({"-n", nat, "link", "add", "lan", "type", "veth", "peer", "name", "eth1", "netns", ns}) &&
           ip({"-n", nat, "addr", "add", net + "1/24", "dev", "lan"}) && ip({"-n", nat, "link", "set", "lan", "up"}) &&
           lab_detail::masquerade_out(nat, "wan", false) && ip({"-n", ns, "link", "set", "eth0", "down"}) &&
           ip({"-n", ns, "addr", "flush", "dev", "eth0"}) && ip({"-n", ns, "addr", "add", net + "2/24", "dev", "eth1"}) &&
           ip({"-n", ns, "link", "set", "eth1", "up"}) && ip({"-n", ns, "route", "add", "default", "via", net + "1"});
  }

  // Node `at` drops every datagram node `from` sends it: the path between the two dies
  // one way (what `from` sends goes nowhere; what `at` sends still arrives). pass_udp
  // takes them in again.
  bool drop_udp_from(int at, int from) const {
    auto nft = [&](const std::string& cmd) { return run({"ip", "netns", "exec", nodes_[at].ns, "nft", cmd}).exit_code == 0; };
    return nft("add table ip cut") && nft("add chain ip cut in { type filter hook input priority 0 ; }") &&
           nft("add rule ip cut in ip saddr " + nodes_[from].ip + " meta l4proto udp drop");
  }
  void pass_udp(int at) const { (void)run({"ip", "netns", "exec", nodes_[at].ns, "nft", "delete table ip cut"}); }

  // Limits what node i sends onto the switch to `rate` (tc's form, "32mbit"), so a
  // transfer lasts long enough to be cut off in the middle.
  bool limit_rate(int i, const std::string& rate) const {
    return run({"ip", "netns", "exec", nodes_[i].ns, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", rate,
                "burst", "256kb", "latency", "200ms"})
               .exit_code == 0;
  }
  void clear_rate(int i) const { (void)run({"ip", "netns", "exec", nodes_[i].ns, "tc", "qdisc", "del", "dev", "eth0", "root"}); }

  // Takes node i off the switch (its port down: nothing reaches it or leaves it), or puts
  // it back; whether ip did it.
  bool cut(int i) const { return ip({"-n", sw_, "link", "set", "p" + std::to_string(i), "down"}); }
  bool mend(int i) const { return ip({"-n", sw_, "link", "set", "p" + std::to_string(i), "up"}); }

 private:
  static std::string fmt_hex(uint64_t a, uint64_t b) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return buf;
  }

  LabOptions opt_;
  TempDir root_;
  std::string sw_;
  std::vector<LabNode> nodes_;
  std::vector<std::string> nats_;  // the NAT namespaces move_behind_nat made
  bool ok_ = false;
  std::string why_;
  std::unique_ptr<NamespaceReaper> reaper_;
};

// Node `at` lists endpoint `id` of node `on` in its endpoint view.
inline bool lists(const Lab& lab, int at, const std::string& id, int on) {
  std::regex row("\n  " + id + " +[A-Za-z]+ +[^\n]*\\(" + lab[on].short_id() + "…\\)");
  return std::regex_search(lab[at].qiv({"endpoint", "list"}).out, row);
}

// A listener `qiv ready {id}` on node `on`, waited for until it says "READY:{id}" on its
// standard error (at most the bound: the caller checks).
inline std::unique_ptr<Background> ready_listener(const Lab& lab, int on, const std::string& id) {
  auto l = lab[on].bg({"ready", id}, id);
  (void)within(lab_bound(std::chrono::seconds(20)), [&] { return contains(l->err(), "READY:" + id); });
  return l;
}

// Whether node `at` shows node `of` online in the subnet's node rows (by its host name).
inline std::optional<bool> shown_online(const Lab& lab, int at, int of, const std::string& subnet = "lab") {
  for (const auto& row : lab.node_rows(at, subnet))
    if (row.name == lab[of].host) return row.online;
  return std::nullopt;
}

// A session `id` on node `on` whose harness binds its perch and echoes what it reads;
// whether it started.
inline bool echoer(const Lab& lab, int on, const std::string& id) {
  const std::filesystem::path src = lab[on].home() / ("adapter-" + id);
  std::filesystem::create_directories(src);
  write_file(src / "run.sh", qiv_binary() + " ready \"$1\" >/dev/null 2>&1 &\necho harness-up $1; exec cat\n");
  write_file(src / "manifest.toml",
             "[adapter]\nname = \"h-" + id + "\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
             "[session.self]\ncommand = \"sh " + (src / "run.sh").string() + " {id}\"\n");
  return lab[on].qiv({"adapter", "add", src.string()}).exit_code == 0 &&
         lab[on].qiv({"endpoint", "run", "--adapter", "h-" + id, "--id", id, "--start"}).exit_code == 0;
}

}  // namespace qiv::testing
