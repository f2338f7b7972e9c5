// Two home networks behind NATs of their own, and a "public" network between them that
// holds a relay server: the networks most users' machines sit on, made of namespaces.
//
//   home0 (192.168.10.2) ── nat0 ── 10.240.0.2 ┐
//                                             pub (10.240.0.1, 10.240.1.1; runs qiv-relay)
//   home1 (192.168.11.2) ── nat1 ── 10.240.1.2 ┘
//
// Each NAT namespace forwards and masquerades what leaves on its public link (nftables):
// plain masquerade keeps a flow's source port where it can, one mapping for every
// destination (endpoint-independent); `masquerade random` picks a fresh port for every
// destination (symmetric). Inbound traffic passes only as the answer to a flow the home
// started; the rest is dropped at the NAT, as a home router's firewall drops it, so it
// leaves no state there (kept, it would take the port a punch needs). The public
// namespace routes between the two NATs' public addresses, and no namespace has a route
// to a home network but its own NAT: the homes cannot reach each other's private
// addresses. Every address lives only inside the lab's namespaces.
//
// add_ipv6() gives the lab IPv6 as well, routed and not translated (as IPv6 usually
// is): home i is fd00:168:i::2 behind its router fd00:168:i::1 (the NAT namespace, whose
// public side is fd00:240:i::2), and the public namespace routes between the two homes'
// prefixes. Each router's firewall lets in only answers to flows its home started, so
// the homes still reach each other only by punching; the IPv4 NATs stay as they are.
// add_ipv6(Ipv6Router::Translated) has each router translate its home's IPv6 address
// to its own public one, fd00:240:i::2, on the way out (NAT66, one mapping per socket,
// the port kept where it can be), and the public namespace routes no home prefix: a
// home's own IPv6 address is reachable from nowhere, what the other side can reach is
// the address the relay sees, as behind a router doing NPTv6.
//
// start_relay(RelayOn::BothFamilies) runs the relay on the IPv6 wildcard (both families)
// and names it relay.lab in its URL, which the homes resolve to 10.240.0.1 and
// fd00:240:0::1, IPv4 first (a hosts file and a gai.conf of each home's namespace).
//
// Names follow the switch lab's (lab.h), so its sweep removes what a crashed run left;
// the destructor stops the daemons and the relay and deletes every namespace.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "lab.h"

#ifndef QIV_RELAY_BINARY
#define QIV_RELAY_BINARY "qiv-relay"
#endif

namespace qiv::testing {

enum class NatKind { EndpointIndependent, Symmetric };
enum class Ipv6Router { Routed, Translated };
enum class RelayOn { Ipv4, BothFamilies };

inline bool have_nft() { return run({"sh", "-c", "command -v nft"}).exit_code == 0; }

// The joiner joins `subnet` with the host's current code and nothing else (no address),
// waiting out a back-off the host asks for; the last run. No new try starts after
// 150 s, so a join that keeps failing ends the test with its output well before the
// test's own time limit would kill it with none.
inline RunResult join_by_code(const LabNode& joiner, const LabNode& host, const std::string& subnet) {
  RunResult r;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  for (int attempt = 0; attempt < 6 && std::chrono::steady_clock::now() < give_up; ++attempt) {
    auto code = host.qiv({"subnet", "show-code", subnet}).out.substr(0, 6);
    r = joiner.qiv({"subnet", "join", subnet, "--code", code});
    if (r.exit_code == 0) return r;
    std::smatch m;
    if (std::regex_search(r.err, m, std::regex("retry in ([0-9]+)s")))
      std::this_thread::sleep_for(std::chrono::seconds(std::stoi(m[1]) + 1));
  }
  return r;
}

inline std::string status(const LabNode& n) { return n.qiv({"daemon", "status"}).out; }

// The path of the node's connection to `peer` ("direct", "relayed"), or empty when it
// lists none.
inline std::string path_to(const LabNode& n, const std::string& peer) {
  std::smatch m;
  auto view = status(n);
  if (std::regex_search(view, m, std::regex("PEER " + peer + " conn [0-9]+ path ([a-z]+) "))) return m[1];
  return "";
}

class NatLab {
 public:
  explicit NatLab(std::array<NatKind, 2> kinds, std::string daemon_extra = {}) : extra_(std::move(daemon_extra)) {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (!have_nft()) {
      why_ = "nft (nftables) is not installed: the NAT namespaces cannot masquerade";
      return;
    }
    netns_sweep_stale();
    tag_ = netns_name(std::to_string(lab_detail::next_lab_number()));
    pub_ = tag_ + "-pub";
    made_.push_back(pub_);
    if (!netns_add(pub_) || !ip({"-n", pub_, "link", "set", "lo", "up"}) || !sysctl(pub_, "1")) {
      why_ = "the public namespace could not be made";
      return;
    }
    std::mt19937_64 rng(std::random_device{}());
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i);
      const std::string nat = tag_ + "-nat" + n, home = tag_ + "-h" + n;
      const std::string wan_ip = "10.240." + n + ".2", pub_ip = "10.240." + n + ".1";
      const std::string lan_ip = "192.168.1" + n + ".1", home_ip = "192.168.1" + n + ".2";
      made_.push_back(nat);
      made_.push_back(home);
      nat_public_[i] = wan_ip;
      std::error_code ec;
      std::filesystem::create_directories("/etc/netns/" + home, ec);
      char mid[33];
      std::snprintf(mid, sizeof mid, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng()));
      write_file("/etc/netns/" + home + "/machine-id", std::string(mid) + "\n");
      const bool ok =
          netns_add(nat) && netns_add(home) &&
          ip({"-n", pub_, "link", "add", "w" + n, "type", "veth", "peer", "name", "wan", "netns", nat}) &&
          ip({"-n", pub_, "addr", "add", pub_ip + "/24", "dev", "w" + n}) && ip({"-n", pub_, "link", "set", "w" + n, "up"}) &&
          ip({"-n", nat, "addr", "add", wan_ip + "/24", "dev", "wan"}) && ip({"-n", nat, "link", "set", "wan", "up"}) &&
          ip({"-n", nat, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", home}) &&
          ip({"-n", nat, "addr", "add", lan_ip + "/24", "dev", "lan"}) && ip({"-n", nat, "link", "set", "lan", "up"}) &&
          ip({"-n", nat, "link", "set", "lo", "up"}) && ip({"-n", nat, "route", "add", "default", "via", pub_ip}) &&
          lab_detail::masquerade_out(nat, "wan", kinds[i] == NatKind::Symmetric) &&
          ip({"-n", home, "addr", "add", home_ip + "/24", "dev", "eth0"}) && ip({"-n", home, "link", "set", "eth0", "up"}) &&
          ip({"-n", home, "link", "set", "lo", "up"}) && ip({"-n", home, "route", "add", "default", "via", lan_ip});
      if (!ok) {
        why_ = "home " + n + " or its NAT namespace could not be made";
        return;
      }
      LabNode nd;
      nd.index = i;
      nd.ns = home;
      nd.host = "home" + n;
      nd.ip = home_ip;
      nd.node.home = root_.path() / ("h" + n);
      std::filesystem::create_directories(nd.node.home, ec);
      nd.node.run_env = [nd](const std::vector<std::string>& args, const Env& env) {
        RunOptions o = no_color();
        o.timeout_ms = nd.timeout_ms;
        return run(nd.argv(args, env), o);
      };
      nd.node.command = [nd](const std::vector<std::string>& args) { return nd.argv(args, {}); };
      homes_[i] = std::move(nd);
    }
    ok_ = true;
  }

  ~NatLab() {
    for (auto& h : homes_)
      if (!h.ns.empty() && std::filesystem::exists(h.home() / "daemon.log")) (void)h.qiv({"daemon", "stop"});
    relay_.reset();
    for (const auto& ns : made_) netns_remove(ns);
  }
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const LabNode& home(int i) const { return homes_[i]; }
  LabNode& home(int i) { return homes_[i]; }
  const std::string& nat_public(int i) const { return nat_public_[i]; }
  const std::string& relay_url() const { return url_; }
  const std::string& public_ns() const { return pub_; }

  // Starts qiv-relay in the public namespace (its key kept under the lab, so a restart
  // keeps the URL) and waits for the URL on its first line; empty when it did not come.
  std::string start_relay(RelayOn on = RelayOn::Ipv4) {
    relay_.reset();
    std::error_code ec;
    std::filesystem::create_directories(root_.path() / "relay", ec);
    std::vector<std::string> argv{"ip", "netns", "exec", pub_, "env", "QIV_RELAY_HOME=" + (root_.path() / "relay").string(),
                                  QIV_RELAY_BINARY, "--status-every", "1"};
    if (on == RelayOn::BothFamilies) {
      for (const auto& h : homes_) {
        write_file("/etc/netns/" + h.ns + "/hosts",
                   "127.0.0.1 localhost\n::1 localhost\n10.240.0.1 relay.lab\nfd00:240:0::1 relay.lab\n");
        // IPv4 first, as many resolvers put it: the relay's TCP runs over IPv4 and only
        // the address probes use IPv6.
        write_file("/etc/netns/" + h.ns + "/gai.conf", "precedence ::ffff:0:0/96 100\n");
      }
      argv.insert(argv.end(), {"--listen", "[::]:443", "--public", "relay.lab"});
    } else {
      argv.insert(argv.end(), {"--listen", "10.240.0.1:443"});
    }
    relay_ = std::make_unique<Background>(argv, root_.path() / "relay.out");
    std::string line;
    eventually([&] {
      auto t = relay_->text();
      auto nl = t.find('\n');
      if (nl == std::string::npos) return false;
      line = t.substr(0, nl);
      return true;
    });
    url_ = line;
    return url_;
  }
  void stop_relay() { relay_.reset(); }
  // The IPv6 networks above; whether they were made.
  bool add_ipv6(Ipv6Router router = Ipv6Router::Routed) {
    auto v6on = [&](const std::string& ns) {
      return run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"}).exit_code == 0;
    };
    if (!v6on(pub_)) return false;
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i), nat = tag_ + "-nat" + n, home = homes_[i].ns;
      const std::string wan = "fd00:240:" + n + "::", lan = "fd00:168:" + n + "::";
      const bool translated = router == Ipv6Router::Translated;
      const bool ok =
          ip({"-n", pub_, "addr", "add", wan + "1/64", "dev", "w" + n, "nodad"}) &&
          ip({"-n", nat, "addr", "add", wan + "2/64", "dev", "wan", "nodad"}) &&
          ip({"-n", nat, "addr", "add", lan + "1/64", "dev", "lan", "nodad"}) &&
          ip({"-n", home, "addr", "add", lan + "2/64", "dev", "eth0", "nodad"}) && v6on(nat) &&
          (translated ? nft(nat, "add table ip6 nat") &&
                            nft(nat, "add chain ip6 nat post { type nat hook postrouting priority 100 ; }") &&
                            nft(nat, "add rule ip6 nat post oifname \"wan\" masquerade") &&
                            // What comes unasked to the router's own address leaves no state
                            // behind either (it would take the port a punch needs).
                            nft(nat, "add table ip6 filter") &&
                            nft(nat, "add chain ip6 filter input { type filter hook input priority 0 ; }") &&
                            nft(nat, "add rule ip6 filter input iifname \"wan\" ct state new drop")
                      : ip({"-n", pub_, "-6", "route", "add", lan + "/64", "via", wan + "2"})) &&
          ip({"-n", nat, "-6", "route", "add", "default", "via", wan + "1"}) &&
          ip({"-n", home, "-6", "route", "add", "default", "via", lan + "1"}) &&
          nft(nat, "add table ip6 filter") &&
          nft(nat, "add chain ip6 filter forward { type filter hook forward priority 0 ; }") &&
          nft(nat, "add rule ip6 filter forward iifname \"wan\" ct state new drop");
      if (!ok) return false;
    }
    return true;
  }
  // NAT i forwards no more UDP either way, as a NAT that forgot a path's mapping and
  // drops what arrives for it: the relay's TCP still passes, a direct path does not
  // (over IPv4: the IPv6 networks of add_ipv6 carry on).
  bool cut_udp(int i) {
    const std::string nat = tag_ + "-nat" + std::to_string(i);
    return nft(nat, "add chain ip filter forward { type filter hook forward priority 0 ; }") &&
           nft(nat, "add rule ip filter forward meta l4proto udp drop");
  }
  std::string relay_log() const { return relay_ ? relay_->err() : ""; }

  // Writes each home's daemon.json: the relay's URL, discovery off (nothing to discover
  // across the NATs), and the lab's extra keys.
  void configure() {
    for (auto& h : homes_)
      write_file(h.home() / "daemon.json",
                 R"({"relay_url":")" + url_ + R"(","no_local_discovery":true)" + (extra_.empty() ? "" : "," + extra_) + "}");
  }

  // Starts both daemons and learns their ids; whether both answered.
  bool start_daemons() {
    for (auto& h : homes_) {
      if (h.qiv({"daemon", "start"}).exit_code != 0) return false;
      auto id = node_of(h.qiv({"daemon", "status"}).out);
      if (!id) return false;
      h.id = *id;
    }
    return true;
  }

 private:
  static bool sysctl(const std::string& ns, const std::string& forward) {
    return run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=" + forward}).exit_code == 0;
  }
  static bool nft(const std::string& ns, const std::string& cmd) {
    return run({"ip", "netns", "exec", ns, "nft", cmd}).exit_code == 0;
  }

  std::string extra_;
  TempDir root_;
  std::string tag_, pub_, url_, why_;
  std::vector<std::string> made_;
  std::array<LabNode, 2> homes_;
  std::array<std::string, 2> nat_public_;
  std::unique_ptr<Background> relay_;
  bool ok_ = false;
};

}  // namespace qiv::testing
