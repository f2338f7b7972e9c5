// The pairing flow between daemons, shared by the loopback and the two-namespace tests:
// each node is a way to run qiv against its own home (inside its namespace or not).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netns.h"
#include "testutil.h"

namespace qiv::testing {

using Env = std::map<std::string, std::string>;

struct Node {
  std::function<RunResult(const std::vector<std::string>&, const Env&)> run_env;
  std::filesystem::path home;
  // The command line that runs qiv with these arguments as run_env does (for runs in
  // the background); empty where the node does not give one.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> command = {};
  RunResult run(const std::vector<std::string>& args) const { return run_env(args, {}); }
  std::string log() const {
    auto p = home / "daemon.log";
    return std::filesystem::exists(p) ? read_file(p) : "";
  }
};

inline bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The processes of a home whose command line (program first) `pick` keeps.
inline std::vector<pid_t> pids_of_home_running(const std::filesystem::path& home,
                                               const std::function<bool(const std::vector<std::string>&)>& pick) {
  std::vector<pid_t> out;
  for (pid_t pid : pids_of_home(home)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    if (pick(args)) out.push_back(pid);
  }
  return out;
}

// The daemon processes of a home (the daemon and its brain), not its listeners or other
// commands.
inline std::vector<pid_t> daemon_pids_of_home(const std::filesystem::path& home) {
  return pids_of_home_running(home, [](const std::vector<std::string>& args) {
    return args.size() >= 3 && args[1] == "daemon" && (args[2] == "run" || args[2] == "brain");
  });
}

// Processes stopped (SIGSTOP) while this lives, or until thaw(): a machine that froze.
struct FrozenPids {
  std::vector<pid_t> pids;
  explicit FrozenPids(std::vector<pid_t> p) : pids(std::move(p)) {
    for (pid_t q : pids) ::kill(q, SIGSTOP);
  }
  FrozenPids(const FrozenPids&) = delete;
  FrozenPids& operator=(const FrozenPids&) = delete;
  void thaw() {
    for (pid_t q : std::exchange(pids, {})) ::kill(q, SIGCONT);
  }
  ~FrozenPids() { thaw(); }
};

// "DAEMON: running — node <id>" of the node status view.
inline std::optional<std::string> node_of(const std::string& view) {
  std::smatch m;
  if (std::regex_search(view, m, std::regex("DAEMON: running — node ([0-9a-f]{64})"))) return m[1];
  return std::nullopt;
}

// The addresses of "NET: bound a b c".
inline std::vector<std::string> bound_addrs(const std::string& view) {
  std::smatch m;
  std::vector<std::string> out;
  if (!std::regex_search(view, m, std::regex("NET: bound ([^\n]*)"))) return out;
  std::string rest = m[1];
  for (size_t at = 0; at < rest.size();) {
    size_t sp = rest.find(' ', at);
    if (sp == std::string::npos) sp = rest.size();
    if (sp > at) out.push_back(rest.substr(at, sp - at));
    at = sp + 1;
  }
  return out;
}

inline std::string addr_json(const std::string& id, const std::vector<std::string>& addrs) {
  std::string out = R"({"id":")" + id + R"(","addrs":[)";
  for (size_t i = 0; i < addrs.size(); ++i) out += (i ? "," : "") + std::string(R"({"Ip":")") + addrs[i] + "\"}";
  return out + "]}";
}

// The code line of `subnet show-code`.
inline std::string current_code(const Node& n, const std::string& subnet) {
  auto r = n.run({"subnet", "show-code", subnet});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 6);
}

inline std::string file_or_empty(const std::filesystem::path& p) {
  return std::filesystem::exists(p) ? read_file(p) : "";
}

// Polls `check` for up to `limit`.
inline bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return check();
}

struct FlowOptions {
  // Dial the host's address given in QIV_JOIN_ADDR; otherwise the join searches the
  // local network.
  bool dial_direct = true;
  // The host's addresses a joiner may dial: keep those matching.
  std::string addr_prefix = "127.0.0.1:";
};

// a creates "lab"; b joins it, first with a wrong code, then with the right one; c holds
// another "lab" seed and a roster naming a, and is refused by a's gate.
inline void expect_pairing_flow(const Node& a, const Node& b, const Node& c, const FlowOptions& opt) {
  ASSERT_EQ(a.run({"subnet", "create", "lab"}).exit_code, 0);
  ASSERT_EQ(a.run({"daemon", "start"}).exit_code, 0) << a.log();
  ASSERT_EQ(b.run({"daemon", "start"}).exit_code, 0) << b.log();
  auto sa = a.run({"daemon", "status"});
  auto a_id = node_of(sa.out);
  ASSERT_TRUE(a_id) << sa.out << sa.err;
  std::vector<std::string> a_addrs;
  for (const auto& x : bound_addrs(sa.out))
    if (x.starts_with(opt.addr_prefix)) a_addrs.push_back(x);
  ASSERT_FALSE(a_addrs.empty()) << sa.out;
  auto b_id = node_of(b.run({"daemon", "status"}).out);
  ASSERT_TRUE(b_id);
  Env join_env;
  if (opt.dial_direct) join_env["QIV_JOIN_ADDR"] = addr_json(*a_id, a_addrs);

  const auto a_roster = a.home / "identity" / "roster.json";
  const auto b_subnets = b.home / "identity" / "subnet.json";
  const auto b_roster = b.home / "identity" / "roster.json";
  const std::string a_roster_before = file_or_empty(a_roster);
  const std::string b_subnets_before = file_or_empty(b_subnets);
  const std::string b_roster_before = file_or_empty(b_roster);

  // A wrong code: both attempts fail, on both sides, and no store changes.
  std::string code = current_code(a, "lab");
  std::string wrong = code;
  wrong[0] = static_cast<char>('0' + (code[0] - '0' + 5) % 10);
  auto bad = b.run_env({"subnet", "join", "lab", "--code", wrong}, join_env);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "JOIN_FAILED:lab:wrong-code: pairing confirmation failed (wrong code?)\n") << b.log();
  EXPECT_TRUE(eventually([&] { return contains(a.log(), "PAIRING_ATTEMPT_FAIL: "); })) << a.log();
  EXPECT_FALSE(contains(a.log() + b.log(), wrong));
  EXPECT_EQ(file_or_empty(a_roster), a_roster_before);
  EXPECT_EQ(file_or_empty(b_subnets), b_subnets_before);
  EXPECT_EQ(file_or_empty(b_roster), b_roster_before);

  // The right code; the host backs off after failures, so wait as it says.
  RunResult good;
  for (int i = 0; i < 6; ++i) {
    good = b.run_env({"subnet", "join", "lab", "--code", current_code(a, "lab")}, join_env);
    std::smatch m;
    if (!std::regex_search(good.err, m, std::regex("retry in ([0-9]+)s"))) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(m[1]) + 1));
  }
  ASSERT_EQ(good.exit_code, 0) << good.err << b.log() << a.log();
  EXPECT_EQ(good.err, "SUBNET_JOINED:lab: joined subnet 'lab'\n");
  EXPECT_TRUE(contains(read_file(b_subnets), "\"lab\""));
  EXPECT_TRUE(eventually([&] { return contains(a.log(), "PAIRED: joiner " + *b_id + " recorded in subnet 'lab'"); })) << a.log();
  EXPECT_TRUE(contains(read_file(b_roster), *a_id));
  EXPECT_TRUE(contains(read_file(b_roster), *b_id));
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(a_roster), *b_id); }));

  // Each in the other's connection view.
  EXPECT_TRUE(eventually([&] { return contains(b.run({"daemon", "status"}).out, "PEER " + *a_id + " conn "); }))
      << b.run({"daemon", "status"}).out << b.log();
  EXPECT_TRUE(eventually([&] { return contains(a.run({"daemon", "status"}).out, "PEER " + *b_id + " conn "); }))
      << a.run({"daemon", "status"}).out;
  auto view = b.run({"daemon", "status"}).out;
  EXPECT_TRUE(contains(view, "  lab: attached, 1 peer connected\n")) << view;
  EXPECT_TRUE(contains(view, "subnets lab\n")) << view;
  auto nodes = b.run({"subnet", "status", "--nodes"});
  EXPECT_EQ(nodes.exit_code, 0);
  EXPECT_FALSE(contains(nodes.out, "retrying in background")) << nodes.out;
  EXPECT_TRUE(contains(nodes.out, "connection: " + *a_id)) << nodes.out;

  // Another seed under the same name: the gate refuses it.
  ASSERT_EQ(c.run({"subnet", "create", "lab"}).exit_code, 0);
  write_file(c.home / "identity" / "roster.json",
             R"({"members":[{"pubkey_hex":")" + *a_id + R"(","subnet":"lab","label":"","machine_id":"","address":)" +
                 addr_json(*a_id, a_addrs) + R"(,"last_seen":"1","lease_epoch":0}],"tombstones":[]})");
  ASSERT_EQ(c.run({"daemon", "start"}).exit_code, 0);
  auto c_id = node_of(c.run({"daemon", "status"}).out);
  ASSERT_TRUE(c_id);
  EXPECT_TRUE(eventually([&] {
    return contains(c.log(), "PEER_DIAL_FAIL:" + *a_id + ": seed-proof failed: peer is not a subnet member");
  })) << c.log();
  EXPECT_FALSE(contains(a.run({"daemon", "status"}).out, *c_id));
  EXPECT_FALSE(contains(file_or_empty(a_roster), *c_id));
}

// A command run in the background in its own process group, its output in files;
// killed with its group when dropped.
struct Background {
  pid_t pid = -1;
  std::filesystem::path out;
  Background(const std::vector<std::string>& argv_in, std::filesystem::path out_file) : out(std::move(out_file)) {
    auto argv = argv_in;
    // Emptied before the fork: a caller looking at once must not read what an earlier
    // command of the same files left there.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid = ::fork();
    if (pid != 0) {
      ::close(o);
      ::close(e);
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  std::string text() const { return file_or_empty(out); }
  std::string err() const { return file_or_empty(out.string() + ".err"); }
  int wait() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Background() { stop(); }
};

inline bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).exit_code == 0;
}

// The local ports of the UDP sockets in a /proc/net/udp (or udp6) text.
inline std::set<uint16_t> parse_udp_ports(const std::string& table) {
  std::set<uint16_t> out;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the column heads
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local;
    if (!(f >> slot >> local)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    out.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return out;
}

// The port of an address of "NET: bound" ("10.0.0.1:4433", "[::1]:4433").
inline uint16_t addr_port(const std::string& addr) {
  return static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

// The first of the addresses of "NET: bound" on `ip` ("10.0.0.1" finds "10.0.0.1:4433");
// empty when none is.
inline std::string bound_on(const std::vector<std::string>& bound, const std::string& ip) {
  for (const auto& a : bound)
    if (a.starts_with(ip + ":")) return a;
  return {};
}

// Another program (socat) holding IPv4 UDP `port` of namespace `ns` while the answer
// lives, so that a daemon started there meanwhile cannot have that port; null when the
// port was not held within ten seconds. It waits for the port's last owner (a daemon on
// its way out) to let go first, so the socket listed afterwards is socat's. Its output
// goes to `out`.
inline std::unique_ptr<Background> hold_udp_port(const std::string& ns, uint16_t port, const std::filesystem::path& out) {
  auto listed = [&] { return parse_udp_ports(run({"ip", "netns", "exec", ns, "cat", "/proc/net/udp"}).out).contains(port); };
  if (!eventually([&] { return !listed(); }, std::chrono::seconds(10))) return nullptr;
  auto held = std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", ns, "socat", "-u", "UDP4-RECV:" + std::to_string(port), "/dev/null"},
      out);
  if (!eventually(listed, std::chrono::seconds(10))) return nullptr;
  return held;
}

// A process of its own session that blocks reading a pipe whose only writer is this
// process (close-on-exec, so no child holds it): when this process ends, however it
// ends (a test killed at its time-out among them), the read returns and the reaper ends
// what still runs in each namespace, deletes them with their /etc/netns files, and
// removes `root` (when given) unless it holds ".kept". Destroyed normally, it does the
// same and finds nothing left once its owner cleaned up first.
class NamespaceReaper {
 public:
  explicit NamespaceReaper(const std::vector<std::string>& namespaces, const std::string& root = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    static const char* kScript =
        "cat >/dev/null\n"
        "root=$0\n"
        "for ns in \"$@\"; do\n"
        "  [ -n \"$ns\" ] || continue\n"
        "  for round in 1 2 3 4 5 6 7 8 9 10; do\n"
        "    pids=$(ip netns pids \"$ns\" 2>/dev/null); [ -z \"$pids\" ] && break\n"
        "    kill -9 $pids 2>/dev/null; sleep 0.1\n"
        "  done\n"
        "  ip netns del \"$ns\" 2>/dev/null; rm -rf \"/etc/netns/$ns\"\n"
        "done\n"
        "[ -n \"$root\" ] && [ ! -e \"$root/.kept\" ] && rm -rf \"$root\"\n"
        "exit 0\n";
    std::vector<std::string> args{root};
    args.insert(args.end(), namespaces.begin(), namespaces.end());
    pid_ = spawn_own_session_sh(kScript, args, p[0]);
    ::close(p[0]);
    if (pid_ > 0) pipe_ = p[1];
    else ::close(p[1]);
  }
  ~NamespaceReaper() {
    if (pid_ <= 0) return;
    ::close(pipe_);
    ::waitpid(pid_, nullptr, 0);
  }
  NamespaceReaper(const NamespaceReaper&) = delete;
  NamespaceReaper& operator=(const NamespaceReaper&) = delete;

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// Two namespaces "a" and "b" on 10.231.N.1 and .2, named after this process so that
// parallel runs do not meet; removed (after their daemons are stopped) on every exit, by
// netns.h's reaper when this process dies without its destructor.
class TwoMachines {
 public:
  explicit TwoMachines(int variant) {
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(variant);
    ns_ = {netns_name("m" + std::to_string(variant) + "a"), netns_name("m" + std::to_string(variant) + "b")};
    // At most 2 + 7 + 1 + 2 + 1 characters: within an interface name's 15.
    const std::string va = "qv" + tag + "a", vb = "qv" + tag + "b";
    veth_ = {va, vb};
    const std::string net = "10.231." + std::to_string(variant + 10) + ".";
    addr_ = {net + "1", net + "2"};
    ok_ = netns_add(ns_[0]) && netns_add(ns_[1]) &&
          ip({"link", "add", va, "type", "veth", "peer", "name", vb}) && ip({"link", "set", va, "netns", ns_[0]}) &&
          ip({"link", "set", vb, "netns", ns_[1]}) && ip({"-n", ns_[0], "addr", "add", addr_[0] + "/24", "dev", va}) &&
          ip({"-n", ns_[1], "addr", "add", addr_[1] + "/24", "dev", vb}) && ip({"-n", ns_[0], "link", "set", va, "up"}) &&
          ip({"-n", ns_[1], "link", "set", vb, "up"}) && ip({"-n", ns_[0], "link", "set", "lo", "up"}) &&
          ip({"-n", ns_[1], "link", "set", "lo", "up"});
  }
  ~TwoMachines() {
    for (const auto& n : nodes_) {
      (void)n.run({"daemon", "stop"});
      // Whatever still runs for the home (a daemon that did not stop) goes before its namespace.
      end_processes_of_home(n.home);
    }
    for (const auto& n : ns_) netns_remove(n);
  }
  bool ok() const { return ok_; }
  const std::string& address(int i) const { return addr_[i]; }
  // Limits what namespace i sends over the pair to `rate` (tc's form, "80mbit"), so a
  // transfer lasts long enough to be cut off in the middle.
  bool limit_rate(int i, const std::string& rate) const {
    return run({"ip", "netns", "exec", ns_[i], "tc", "qdisc", "add", "dev", veth_[i], "root", "tbf", "rate", rate,
                "burst", "256kb", "latency", "200ms"})
               .exit_code == 0;
  }
  void clear_rate(int i) const { (void)run({"ip", "netns", "exec", ns_[i], "tc", "qdisc", "del", "dev", veth_[i], "root"}); }
  // Takes namespace i's end of the pair down (its cable out) or up again.
  bool set_link(int i, bool up) const { return ip({"-n", ns_[i], "link", "set", veth_[i], up ? "up" : "down"}); }

  const std::string& ns(int i) const { return ns_[i]; }

  // A node in namespace i with its own home and daemon.json, running `binary` (the
  // built qiv when empty). Its runs may take up to `timeout_ms`.
  Node node(int i, const TempHome& home, const std::string& daemon_json, const std::string& binary = {},
            int timeout_ms = 60000) {
    write_file(home.path() / "daemon.json", daemon_json);
    auto command = [ns = ns_[i], h = home.path().string(), exe = binary.empty() ? qiv_binary() : binary](
                       const std::vector<std::string>& args, const Env& env) {
      std::vector<std::string> argv{"ip",  "netns", "exec",           ns,  "env", "-u", "ULK_SESSION_ID", "-u",
                                    "QIV_AGENT_ID", "QIV_HOME=" + h, "NO_COLOR=1", "QIV_NTP_SERVER=off"};
      for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
      argv.push_back(exe);
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    Node n{[command, timeout_ms](const std::vector<std::string>& args, const Env& env) {
             RunOptions o = no_color();
             o.timeout_ms = timeout_ms;
             return run(command(args, env), o);
           },
           home.path(), [command](const std::vector<std::string>& args) { return command(args, {}); }};
    nodes_.push_back(n);
    return n;
  }

 private:
  std::vector<std::string> ns_;
  std::vector<std::string> veth_;
  std::vector<std::string> addr_;
  std::vector<Node> nodes_;
  bool ok_ = false;
};


// With both daemons running, b joins `subnet` of a by dialling a's addresses that start
// with addr_prefix, waiting out a's back-off when it asks for that; the last join's run.
inline RunResult join_subnet(const Node& a, const Node& b, const std::string& subnet, const std::string& addr_prefix) {
  auto sa = a.run({"daemon", "status"});
  auto a_id = node_of(sa.out).value_or("");
  std::vector<std::string> a_addrs;
  for (const auto& x : bound_addrs(sa.out))
    if (x.starts_with(addr_prefix)) a_addrs.push_back(x);
  EXPECT_FALSE(a_addrs.empty()) << sa.out;
  Env join_env{{"QIV_JOIN_ADDR", addr_json(a_id, a_addrs)}};
  RunResult good;
  for (int i = 0; i < 6; ++i) {
    good = b.run_env({"subnet", "join", subnet, "--code", current_code(a, subnet)}, join_env);
    std::smatch m;
    if (!std::regex_search(good.err, m, std::regex("retry in ([0-9]+)s"))) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(m[1]) + 1));
  }
  return good;
}

// a creates `subnet`, both daemons start, b joins it by dialling a's addresses that
// start with addr_prefix; a's and b's node ids.
inline std::pair<std::string, std::string> pair_nodes(const Node& a, const Node& b, const std::string& subnet,
                                                      const std::string& addr_prefix) {
  EXPECT_EQ(a.run({"subnet", "create", subnet}).exit_code, 0);
  EXPECT_EQ(a.run({"daemon", "start"}).exit_code, 0) << a.log();
  EXPECT_EQ(b.run({"daemon", "start"}).exit_code, 0) << b.log();
  auto a_id = node_of(a.run({"daemon", "status"}).out).value_or("");
  auto b_id = node_of(b.run({"daemon", "status"}).out).value_or("");
  RunResult good = join_subnet(a, b, subnet, addr_prefix);
  EXPECT_EQ(good.exit_code, 0) << good.err << b.log() << a.log();
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(a.home / "identity" / "roster.json"), b_id); }));
  EXPECT_TRUE(eventually([&] { return contains(b.run({"daemon", "status"}).out, "PEER " + a_id + " conn "); }));
  return {a_id, b_id};
}

// pair_nodes over loopback for "lab", and each side sees the other connected.
inline std::pair<std::string, std::string> pair_two(const Node& a, const Node& b) {
  auto ids = pair_nodes(a, b, "lab", "127.0.0.1:");
  EXPECT_TRUE(eventually([&] { return contains(a.run({"daemon", "status"}).out, "PEER " + ids.second + " conn "); }))
      << a.run({"daemon", "status"}).out << a.log();
  return ids;
}

// Registers a harness adapter `name` in `home` whose session runs `body` under sh; its
// source goes under `dir` (`dir`/`name`), its manifest ends with `tables`. Returns the
// `adapter add` run.
inline RunResult add_sh_adapter(const TempHome& home, const std::filesystem::path& dir, const std::string& name,
                                const std::string& body, const std::string& tables = "") {
  const std::filesystem::path src = dir / name;
  std::filesystem::create_directories(src);
  write_file(src / "manifest.toml", "[adapter]\nname = \"" + name +
                                        "\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
                                        "[session.self]\ncommand = \"sh -c \\\"" + body + "\\\"\"\n" + tables);
  return home.run_qiv({"adapter", "add", src.string()}, no_color());
}

}  // namespace qiv::testing
