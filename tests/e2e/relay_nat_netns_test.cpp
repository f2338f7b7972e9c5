// Two machines on different home networks, each behind a NAT of its own, and a relay
// server on the public side (nat_lab.h): the joiner finds the member by the subnet's
// name and the code alone through the relay, and every service then runs over the
// relayed connection: a message, a ring and its reply, a file, a relay restarted in the
// middle. Behind two NATs that map a socket the same way for every destination the
// nodes punch through and the connection moves to a direct path; behind a symmetric
// one it stays relayed, and a direct path the NAT stops carrying gives way to the relay
// again on both sides, with an open session carrying on and messages sent at that
// moment going on the same connection. With IPv6 beside the NATs the nodes punch
// through over it even behind the symmetric one. A node with "relay": "disabled"
// never contacts the relay. Skipped without root or nftables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>

#include "nat_lab.h"
#include "store/roster.h"

namespace qiv::testing::relay_nat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RelayAcrossNats : public ::testing::Test {
 protected:
  void make(std::array<NatKind, 2> kinds, RelayOn on = RelayOn::Ipv4) {
    lab_.emplace(kinds);
    if (!lab_->ok()) GTEST_SKIP() << lab_->why();
    ASSERT_TRUE(lab_->start_relay(on).starts_with(on == RelayOn::Ipv4 ? "qivrelay://10.240.0.1:443/"
                                                                        : "qivrelay://relay.lab:443/"))
        << lab_->relay_log();
    lab_->configure();
  }
  // Home 0 creates "lab", both daemons start, home 1 joins by code through the relay.
  void form() {
    ASSERT_EQ(h(0).qiv({"subnet", "create", "lab"}).exit_code, 0);
    ASSERT_TRUE(lab_->start_daemons()) << h(0).log() << h(1).log();
    for (int i = 0; i < 2; ++i) {
      // Each is connected to the relay, which sees it at its NAT's public address.
      EXPECT_TRUE(eventually([&] {
        return contains(status(h(i)), "RELAY: " + lab_->relay_url() + " connected, seen as " + lab_->nat_public(i) + ":");
      })) << status(h(i));
    }
    auto joined = join_by_code(h(1), h(0), "lab");
    ASSERT_EQ(joined.exit_code, 0) << joined.err << h(1).log() << h(0).log() << lab_->relay_log();
    EXPECT_EQ(joined.err, "SUBNET_JOINED:lab: joined subnet 'lab'\n");
    EXPECT_TRUE(contains(h(0).log(), "PAIR_MEET_ANSWERED:lab step=")) << h(0).log();
    ASSERT_TRUE(eventually([&] { return contains(status(h(0)), "PEER " + h(1).id + " conn "); }, 30s))
        << status(h(0)) << h(0).log();
    ASSERT_TRUE(eventually([&] { return contains(status(h(1)), "PEER " + h(0).id + " conn "); }, 30s))
        << status(h(1)) << h(1).log();
  }
  // bob listens on home 1, and home 0 resolves him.
  void listen_bob() {
    bob_ = h(1).bg({"ready", "bob"}, "bob");
    ASSERT_TRUE(eventually([&] { return contains(bob_->err(), "READY:"); })) << bob_->err();
    target_ = "bob@" + h(1).short_id();
    ASSERT_TRUE(eventually([&] { return contains(h(0).qiv({"endpoint", "list"}).out, h(1).short_id()); }, 30s))
        << h(0).qiv({"endpoint", "list"}).out << h(0).log();
  }
  RunResult send(const std::string& body) const {
    return h(0).qiv({"send", target_, "--from", "alice"}, body);
  }
  // Both sides come to see their connection on a direct path.
  void await_direct() const;
  // Once the connection went direct: a message and a file of `size` bytes named `name`
  // arrive, and the relay forwards fewer than 100 datagrams meanwhile.
  void carry_direct(const std::string& text, const std::string& name, uint64_t size) const;
  // Home 1 runs a harness session "w1" that echoes what it reads, open to home 0; its
  // target as home 0 names it.
  std::string start_echoer() {
    const fs::path src = h(1).home() / "echoer-src";
    fs::create_directories(src);
    // The harness binds its perch (so the registry advertises it) and echoes what it reads.
    write_file(src / "manifest.toml",
               "[adapter]\nname = \"echoer\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
               "[session.self]\ncommand = \"sh -c \\\"" + qiv_binary() +
                   " ready {id} >/dev/null 2>&1 & echo harness-up {id}; exec cat\\\"\"\n");
    EXPECT_EQ(h(1).qiv({"adapter", "add", src.string()}).exit_code, 0);
    EXPECT_EQ(h(1).qiv({"endpoint", "run", "--adapter", "echoer", "--id", "w1", "--start"}).exit_code, 0);
    EXPECT_EQ(h(1).qiv({"endpoint", "access", "allow", "w1", h(0).id}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return contains(h(0).qiv({"endpoint", "list"}).out, "w1"); }, 30s))
        << h(0).qiv({"endpoint", "list"}).out;
    return "w1@" + h(1).short_id();
  }
  // A `qiv rc` viewer on home 0 in a tmux server of its own, killed with it.
  struct Viewer {
    std::string server;
    ~Viewer() { (void)run({"tmux", "-L", server, "kill-server"}); }
    std::string screen() const { return run({"tmux", "-L", server, "capture-pane", "-p", "-J", "-t", ":0"}).out; }
    bool type(const std::string& line) const {
      return run({"tmux", "-L", server, "send-keys", "-t", ":0", line, "Enter"}).exit_code == 0;
    }
    // Echoed by the PTY on home 1 and copied by cat: twice on the screen.
    bool echoed(const std::string& line) const {
      auto s = screen();
      return s.find(line) != std::string::npos && s.find(line) != s.rfind(line);
    }
  };
  std::unique_ptr<Viewer> view(const std::string& target, const std::string& name) {
    auto v = std::make_unique<Viewer>();
    v->server = "qiv-rc-" + name + "-" + std::to_string(::getpid());
    std::string cmd;
    for (const auto& w : h(0).argv({"rc", target}, {})) cmd += "'" + w + "' ";
    EXPECT_EQ(run({"tmux", "-L", v->server, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", cmd + "; echo EXIT=$?; sleep 60"})
                  .exit_code,
              0);
    return v;
  }
  void TearDown() override {
    bob_.reset();
    lab_.reset();
  }
  const LabNode& h(int i) const { return lab_->home(i); }

  std::optional<NatLab> lab_;
  std::unique_ptr<Background> bob_;
  std::string target_;
};

TEST_F(RelayAcrossNats, JoinByCodeThroughTheRelayAndEveryServiceRunsOverIt) {
  make({NatKind::EndpointIndependent, NatKind::Symmetric});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  // Behind a symmetric NAT no direct path opens: the connection stays on the relay.
  EXPECT_EQ(path_to(h(0), h(1).id), "relayed") << status(h(0));
  EXPECT_EQ(path_to(h(1), h(0).id), "relayed") << status(h(1));

  listen_bob();
  if (HasFatalFailure()) return;
  auto sent = send("hello across two NATs");
  EXPECT_EQ(sent.exit_code, 0) << sent.err << h(0).log();
  EXPECT_EQ(sent.out, "SENT:" + target_ + "\n") << sent.err;
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), "hello across two NATs</EVENT>"); })) << bob_->text();

  const fs::path src = h(0).home() / "big.bin";
  write_random_file(src, uint64_t{64} << 20);
  auto push = h(0).qiv({"send", target_, "--file", src.string(), "--as", "big.bin"});
  ASSERT_EQ(push.exit_code, 0) << push.err << h(0).log();
  EXPECT_TRUE(contains(push.out, "XFER_SENT:" + target_ + " ")) << push.out;
  auto sum = [](const fs::path& p) { return run({"sha256sum", p.string()}).out.substr(0, 64); };
  EXPECT_EQ(sum(h(1).home() / "transfers" / "bob" / "big.bin"), sum(src));

  // The relay goes away and comes back under the same URL: both reconnect, and the
  // connection through it carries on.
  lab_->stop_relay();
  EXPECT_TRUE(eventually([&] { return contains(status(h(0)), "RELAY: " + lab_->relay_url() + " not connected: "); }))
      << status(h(0));
  ASSERT_EQ(lab_->start_relay(), lab_->relay_url());
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(eventually([&] { return contains(status(h(i)), "RELAY: " + lab_->relay_url() + " connected"); }))
        << status(h(i));
  auto again = send("after the relay came back");
  EXPECT_EQ(again.exit_code, 0) << again.err << h(0).log();
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), "after the relay came back</EVENT>"); })) << bob_->text();
  EXPECT_EQ(path_to(h(0), h(1).id), "relayed") << status(h(0));
}

// The host met the joiner only through the relay, so pairing recorded it there, at lease
// 0. Once joined, the joiner's own entry (a lease of its own, its own addresses) takes
// the host's place, and the host learns where the joiner is without either restarting.
TEST_F(RelayAcrossNats, AJoinersOwnEntryReplacesTheOnePairingWroteOnTheHost) {
  make({NatKind::Symmetric, NatKind::Symmetric});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  auto entry = [&](int at) -> std::optional<roster::RosterEntry> {
    auto r = roster::RosterStore::load_at(h(at).home() / "identity" / "roster.json");
    const auto* e = r.member("lab", h(1).id);
    if (!e) return std::nullopt;
    return *e;
  };
  auto renewed = [&] {
    auto e = entry(0);
    return e && e->lease_epoch > 0 && e->address && contains(e->address->dump(), "\"192.168.11.2:");
  };
  EXPECT_TRUE(eventually(renewed, 30s)) << read_file(h(0).home() / "identity" / "roster.json")
                                        << read_file(h(1).home() / "identity" / "roster.json") << h(1).log();
  // The host holds what the joiner says of itself. The joiner may renew its lease again
  // meanwhile, so the two are read until they agree rather than once each.
  std::optional<roster::RosterEntry> mine, theirs;
  auto agree = [&] {
    mine = entry(1), theirs = entry(0);
    return mine && theirs && theirs->lease_epoch == mine->lease_epoch && theirs->address == mine->address;
  };
  eventually(agree, 15s);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(theirs->lease_epoch, mine->lease_epoch);
  EXPECT_EQ(theirs->address, mine->address);
}

// ring waits on home 0 for the reply bob sends back from home 1, both ways through the
// relay (a symmetric NAT keeps the connection relayed).
TEST_F(RelayAcrossNats, RingGetsItsReplyBackThroughTheRelay) {
  make({NatKind::EndpointIndependent, NatKind::Symmetric});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  auto alice = h(0).bg({"ready", "alice"}, "alice");
  ASSERT_TRUE(eventually([&] { return contains(alice->err(), "READY:"); })) << alice->err();
  listen_bob();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return contains(h(1).qiv({"endpoint", "list"}).out, h(0).short_id()); }, 30s))
      << h(1).qiv({"endpoint", "list"}).out;
  auto ring = std::async(std::launch::async, [&] {
    return h(0).qiv({"ring", target_, "--from", "alice", "--timeout", "60"}, "ping across the NATs");
  });
  const std::string sender = "alice@" + h(0).short_id();
  ASSERT_TRUE(eventually([&] { return contains(bob_->text(), "from=\"" + sender + "\">ping across the NATs</EVENT>"); }))
      << bob_->text() << h(0).log();
  auto reply = h(1).qiv({"send", "--reply-to", sender, "--from", "bob"}, "pong from behind the other NAT");
  EXPECT_EQ(reply.out, "REPLIED:" + sender + "\n") << reply.err;
  auto rang = ring.get();
  EXPECT_EQ(rang.exit_code, 0) << rang.err;
  EXPECT_EQ(rang.out, "pong from behind the other NAT\n") << rang.err << h(0).log();
  EXPECT_EQ(path_to(h(0), h(1).id), "relayed") << status(h(0));
}

TEST_F(RelayAcrossNats, RcDrivesASessionOnTheOtherSideOfTheRelay) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  make({NatKind::Symmetric, NatKind::Symmetric});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  const std::string target = start_echoer();
  if (HasFailure()) return;
  auto v = view(target, "relay");
  ASSERT_TRUE(eventually([&] { return contains(v->screen(), "harness-up w1"); }, 30s)) << v->screen() << h(0).log();
  ASSERT_TRUE(v->type("typed-behind-a-nat"));
  EXPECT_TRUE(eventually([&] { return v->echoed("typed-behind-a-nat"); })) << v->screen();
  EXPECT_EQ(path_to(h(0), h(1).id), "relayed") << status(h(0));
}

// A terminal on home 0 driving a session home 1 holds, when home 1's daemon is killed
// outright (and, in the "started again" cases, started again at once, as a listener
// there does): no end comes from there, only the connection's loss or its replacement,
// on a direct path with the relay beside it or through the relay. The terminal says it
// lost the attach and fails, within the transport's idle limit.
class KilledHolder : public RelayAcrossNats {
 protected:
  void run_case(NatKind kind, bool restart) {
    if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
    make({kind, kind});
    if (IsSkipped()) return;
    form();
    if (HasFatalFailure()) return;
    const std::string target = start_echoer();
    if (HasFailure()) return;
    const std::string path = kind == NatKind::Symmetric ? "relayed" : "direct";
    ASSERT_TRUE(eventually([&] { return path_to(h(0), h(1).id) == path; }, 30s)) << status(h(0));
    auto v = view(target, "kill");
    ASSERT_TRUE(eventually([&] { return contains(v->screen(), "harness-up w1"); }, 30s)) << v->screen() << h(0).log();
    ASSERT_TRUE(v->type("typed-before-the-kill"));
    ASSERT_TRUE(eventually([&] { return v->echoed("typed-before-the-kill"); })) << v->screen();
    for (pid_t p : daemon_pids_of_home(h(1).home())) ::kill(p, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    if (restart) {
      ASSERT_EQ(h(1).qiv({"daemon", "start"}).exit_code, 0) << h(1).log();
    }
    EXPECT_TRUE(eventually([&] { return contains(v->screen(), "EXIT="); }, 60s)) << v->screen() << h(0).log();
    const auto took = std::chrono::steady_clock::now() - killed;
    const std::string shown = v->screen();
    EXPECT_TRUE(contains(shown, "[lost '" + target + "' — the attach was cut before the node holding it ended it"))
        << shown;
    EXPECT_TRUE(contains(shown, "EXIT=1")) << shown;
    EXPECT_LT(took, 45s) << shown << h(0).log();
  }
};

TEST_F(KilledHolder, OnADirectPath) { run_case(NatKind::EndpointIndependent, false); }
TEST_F(KilledHolder, OnADirectPathAndStartedAgain) { run_case(NatKind::EndpointIndependent, true); }
TEST_F(KilledHolder, ThroughTheRelay) { run_case(NatKind::Symmetric, false); }
TEST_F(KilledHolder, ThroughTheRelayAndStartedAgain) { run_case(NatKind::Symmetric, true); }

// The relay's count of forwarded datagrams in its latest status line.
uint64_t forwarded(const std::string& log) {
  static const std::regex line("RELAY_STATUS: [^\n]* forwarded=([0-9]+) ");
  uint64_t n = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
       it != std::sregex_iterator(); ++it)
    n = std::stoull((*it)[1]);
  return n;
}

void RelayAcrossNats::await_direct() const {
  EXPECT_TRUE(eventually([&] { return path_to(h(1), h(0).id) == "direct"; }, 30s)) << status(h(1)) << lab_->relay_log();
  EXPECT_TRUE(eventually([&] { return path_to(h(0), h(1).id) == "direct"; }, 30s)) << status(h(0));
}

void RelayAcrossNats::carry_direct(const std::string& text, const std::string& name, uint64_t size) const {
  std::this_thread::sleep_for(2s);  // one status line of the relay's after the move (or a cut)
  const uint64_t before = forwarded(lab_->relay_log());
  auto sent = send(text);
  EXPECT_EQ(sent.exit_code, 0) << sent.err << h(0).log();
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), text + "</EVENT>"); })) << bob_->text();
  const fs::path src = h(0).home() / name;
  write_random_file(src, size);
  auto push = h(0).qiv({"send", target_, "--file", src.string(), "--as", name});
  ASSERT_EQ(push.exit_code, 0) << push.err << h(0).log();
  auto sum = [](const fs::path& p) { return run({"sha256sum", p.string()}).out.substr(0, 64); };
  EXPECT_EQ(sum(h(1).home() / "transfers" / "bob" / name), sum(src));
  std::this_thread::sleep_for(2s);
  // A few datagrams at most (another connection's keep-alive), not the transfer's.
  EXPECT_LT(forwarded(lab_->relay_log()) - before, 100u) << lab_->relay_log();
  EXPECT_EQ(path_to(h(0), h(1).id), "direct") << status(h(0));
}

TEST_F(RelayAcrossNats, BehindTwoEndpointIndependentNatsTheConnectionMovesToADirectPath) {
  make({NatKind::EndpointIndependent, NatKind::EndpointIndependent});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  // The punches meet: both sides see the connection on a direct path.
  await_direct();

  listen_bob();
  if (HasFatalFailure()) return;
  // The relay forwards nothing of what follows: a message and 16 MiB go the direct way.
  carry_direct("straight through both NATs", "direct.bin", uint64_t{16} << 20);
}

// Behind a symmetric NAT the IPv4 punches never meet, but the homes have IPv6 as well
// (routed, behind firewalls that let in only answers): the nodes offer their IPv6
// candidates over the relay, punch through both firewalls, and the connection that began
// relayed (over IPv4, to the relay's proxy) moves to the direct IPv6 path. It stays
// direct when the NAT stops carrying IPv4 UDP altogether, and the relay carries none of
// what follows.
TEST_F(RelayAcrossNats, BehindASymmetricNatTheNodesPunchThroughOverIpv6) {
  make({NatKind::EndpointIndependent, NatKind::Symmetric});
  if (IsSkipped()) return;
  ASSERT_TRUE(lab_->add_ipv6());
  form();
  if (HasFatalFailure()) return;
  await_direct();

  listen_bob();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(lab_->cut_udp(0) && lab_->cut_udp(1));
  carry_direct("over IPv6, around the NAT", "v6.bin", uint64_t{4} << 20);
  EXPECT_EQ(path_to(h(1), h(0).id), "direct") << status(h(1));
}

// Behind routers that translate their homes' IPv6 addresses (NAT66, or NPTv6) a home's
// own IPv6 address is reachable from nowhere, and both IPv4 NATs are symmetric: the
// nodes reach the relay over IPv4 (the family their resolver prefers) and learn the
// translated IPv6 addresses by probing it over IPv6 as well (its name has an address in
// each family), and punch through at them.
TEST_F(RelayAcrossNats, BehindIpv6TranslationTheNodesPunchThroughAtTheAddressesTheRelaySees) {
  make({NatKind::Symmetric, NatKind::Symmetric}, RelayOn::BothFamilies);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(lab_->add_ipv6(Ipv6Router::Translated));
  form();
  if (HasFatalFailure()) return;
  await_direct();

  listen_bob();
  if (HasFatalFailure()) return;
  carry_direct("at the translated address", "npt.bin", uint64_t{4} << 20);
}

// The number of the node's connection to `peer`, or empty when it lists none.
std::string conn_to(const LabNode& n, const std::string& peer) {
  std::smatch m;
  auto view = status(n);
  if (std::regex_search(view, m, std::regex("PEER " + peer + " conn ([0-9]+) "))) return m[1];
  return "";
}

// The NAT of home 0 stops carrying UDP after the connection moved to a direct path: both
// sides give the path up for the relay within seconds (not at the 30 s idle limit, when
// a fresh dial would replace the connection), the same connection carries on, and so
// does a session opened before the cut.
TEST_F(RelayAcrossNats, ADirectPathThatDiesFallsBackToTheRelayOnBothSides) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  make({NatKind::EndpointIndependent, NatKind::EndpointIndependent});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  const std::string target = start_echoer();
  if (HasFailure()) return;
  ASSERT_TRUE(eventually([&] { return path_to(h(1), h(0).id) == "direct"; }, 30s)) << status(h(1)) << lab_->relay_log();
  ASSERT_TRUE(eventually([&] { return path_to(h(0), h(1).id) == "direct"; }, 30s)) << status(h(0));
  auto v = view(target, "cut");
  ASSERT_TRUE(eventually([&] { return contains(v->screen(), "harness-up w1"); }, 30s)) << v->screen() << h(0).log();
  ASSERT_TRUE(v->type("typed-before-the-cut"));
  ASSERT_TRUE(eventually([&] { return v->echoed("typed-before-the-cut"); })) << v->screen();
  const std::string conn0 = conn_to(h(0), h(1).id), conn1 = conn_to(h(1), h(0).id);
  ASSERT_FALSE(conn0.empty());
  ASSERT_FALSE(conn1.empty());

  ASSERT_TRUE(lab_->cut_udp(0));
  // Both sides read "relayed" well before the idle limit, on the connection they had.
  EXPECT_TRUE(eventually([&] { return path_to(h(0), h(1).id) == "relayed"; }, 20s)) << status(h(0)) << h(0).log();
  EXPECT_TRUE(eventually([&] { return path_to(h(1), h(0).id) == "relayed"; }, 20s)) << status(h(1)) << h(1).log();
  EXPECT_EQ(conn_to(h(0), h(1).id), conn0) << status(h(0)) << h(0).log() << h(1).log();
  EXPECT_EQ(conn_to(h(1), h(0).id), conn1) << status(h(1));
  // The session opened on the direct path goes on through the relay.
  ASSERT_TRUE(v->type("typed-after-the-cut"));
  EXPECT_TRUE(eventually([&] { return v->echoed("typed-after-the-cut"); }, 15s)) << v->screen();
  listen_bob();
  if (HasFatalFailure()) return;
  auto sent = send("after the cut");
  EXPECT_EQ(sent.exit_code, 0) << sent.err << h(0).log();
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), "after the cut</EVENT>"); }, 15s)) << bob_->text();
  EXPECT_EQ(path_to(h(0), h(1).id), "relayed") << status(h(0));
}

// Messages sent both ways the moment home 0's NAT stops carrying UDP (so one sender
// is the connection's dialer and the other the side that accepted it): each arrives,
// and on the connection both sides had. Neither daemon takes the silence while the path
// falls back to the relay for a dead connection and dials another.
TEST_F(RelayAcrossNats, MessagesSentRightAtTheCutGoOnTheConnectionTheNodesHad) {
  make({NatKind::EndpointIndependent, NatKind::EndpointIndependent});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  auto alice = h(0).bg({"ready", "alice"}, "alice");
  ASSERT_TRUE(eventually([&] { return contains(alice->err(), "READY:"); })) << alice->err();
  listen_bob();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return contains(h(1).qiv({"endpoint", "list"}).out, h(0).short_id()); }, 30s))
      << h(1).qiv({"endpoint", "list"}).out;
  ASSERT_TRUE(eventually([&] { return path_to(h(1), h(0).id) == "direct"; }, 30s)) << status(h(1)) << lab_->relay_log();
  ASSERT_TRUE(eventually([&] { return path_to(h(0), h(1).id) == "direct"; }, 30s)) << status(h(0));
  const std::string conn0 = conn_to(h(0), h(1).id), conn1 = conn_to(h(1), h(0).id);
  ASSERT_FALSE(conn0.empty());
  ASSERT_FALSE(conn1.empty());

  ASSERT_TRUE(lab_->cut_udp(0));
  auto back = std::async(std::launch::async, [&] {
    return h(1).qiv({"send", "alice@" + h(0).short_id(), "--from", "bob"}, "back at the cut");
  });
  auto sent = send("at the cut");
  auto answered = back.get();
  EXPECT_EQ(sent.exit_code, 0) << sent.err << h(0).log();
  EXPECT_EQ(answered.exit_code, 0) << answered.err << h(1).log();
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), "at the cut</EVENT>"); }, 15s)) << bob_->text();
  EXPECT_TRUE(eventually([&] { return contains(alice->text(), "back at the cut</EVENT>"); }, 15s)) << alice->text();
  EXPECT_TRUE(eventually([&] { return path_to(h(0), h(1).id) == "relayed"; }, 20s)) << status(h(0)) << h(0).log();
  EXPECT_TRUE(eventually([&] { return path_to(h(1), h(0).id) == "relayed"; }, 20s)) << status(h(1)) << h(1).log();
  EXPECT_EQ(conn_to(h(0), h(1).id), conn0) << status(h(0)) << h(0).log() << h(1).log();
  EXPECT_EQ(conn_to(h(1), h(0).id), conn1) << status(h(1)) << h(1).log() << h(0).log();
}

// Both nodes start again behind symmetric NATs, where the relay is the only path and
// each knows the other by its id and relay alone: the pumps connect them again through
// the relay by themselves, before anything is sent, and a notification replicates.
TEST_F(RelayAcrossNats, BothNodesStartedAgainConnectThroughTheRelayBeforeAnythingIsSent) {
  make({NatKind::Symmetric, NatKind::Symmetric});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(h(i).qiv({"daemon", "stop"}).exit_code, 0) << h(i).log();
  ASSERT_TRUE(lab_->start_daemons()) << h(0).log() << h(1).log();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(eventually([&] { return path_to(h(i), h(1 - i).id) == "relayed"; }, 30s))
        << status(h(i)) << h(i).log() << lab_->relay_log();
  auto issued = h(0).qiv({"subnet", "notify", "--target", "lab", "restarted behind the NATs"});
  ASSERT_EQ(issued.exit_code, 0) << issued.err;
  EXPECT_TRUE(eventually([&] { return contains(h(1).qiv({"notif", "list"}).out, "restarted behind the NATs"); }, 30s))
      << h(1).qiv({"notif", "list"}).out << h(1).log();
}

// A node killed outright again and again, a message sent from it right after each kill
// starting its daemon anew, with the relay beside the direct path: each new daemon
// reaches the peer over both, and the peer sees one key from two addresses time and
// again, yet one daemon runs at a time: never two daemons with one key.
TEST_F(RelayAcrossNats, ANodeKilledAndStartedAgainAndAgainIsNotTakenForACopiedHome) {
  make({NatKind::EndpointIndependent, NatKind::EndpointIndependent});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  listen_bob();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 6; ++i) {
    for (pid_t p : daemon_pids_of_home(h(0).home())) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(300ms);
    auto sent = send("after kill " + std::to_string(i));
    EXPECT_EQ(sent.exit_code, 0) << sent.err << h(0).log();
    std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), "after kill 5</EVENT>"); }, 30s)) << bob_->text();
  std::this_thread::sleep_for(5s);  // the duels' probes and closes have settled
  EXPECT_FALSE(contains(h(1).log(), "PEER_KEY_TWICE")) << h(1).log() << "\n=== h0 ===\n" << h(0).log();
  EXPECT_FALSE(contains(status(h(1)), "IDENTITY:")) << status(h(1));
  EXPECT_FALSE(contains(h(0).log(), "NODE_KEY_ELSEWHERE")) << h(0).log();
}

// The relay killed -9 and down for well over the idle limit: the relayed connection is
// gone on both sides, and each side's redial waits have grown (1 s doubling). Once the
// relay is back, both connect within seconds, with nothing sent, and not at their next
// redial (12 s after the relay was back in a run without that, and up to a minute).
TEST_F(RelayAcrossNats, AfterARelayOutageLongerThanTheIdleLimitTheNodesConnectOnceItIsBack) {
  make({NatKind::Symmetric, NatKind::Symmetric});
  if (IsSkipped()) return;
  form();
  if (HasFatalFailure()) return;
  auto peer_line = [&](int i) { return contains(status(h(i)), "PEER " + h(1 - i).id + " conn "); };
  lab_->stop_relay();
  ASSERT_TRUE(eventually([&] { return !peer_line(0) && !peer_line(1); }, 90s)) << status(h(0)) << status(h(1));
  // Each redial through the dead relay runs out after 10 s and the wait doubles: by now
  // the next is due half a minute on.
  std::this_thread::sleep_for(95s);
  ASSERT_EQ(lab_->start_relay(), lab_->relay_url()) << lab_->relay_log();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(eventually([&] { return contains(status(h(i)), "RELAY: " + lab_->relay_url() + " connected"); }))
        << status(h(i));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(eventually([&] { return peer_line(i); }, 6s)) << status(h(i)) << h(i).log() << lab_->relay_log();
  EXPECT_EQ(path_to(h(0), h(1).id), "relayed") << status(h(0));
}

// The node's own address changes under its relay connection (a new lease, another
// network): the connection made from the old address would hear nothing more until its
// silence ran out, showing where the relay saw the node before all along. It is made
// again from the new address at once, and the status shows where the relay sees it now.
TEST_F(RelayAcrossNats, ARelayConnectionIsMadeAgainAtOnceWhenTheNodesAddressChanges) {
  make({NatKind::EndpointIndependent, NatKind::EndpointIndependent});
  if (IsSkipped()) return;
  ASSERT_EQ(h(0).qiv({"subnet", "create", "lab"}).exit_code, 0);
  ASSERT_TRUE(lab_->start_daemons()) << h(0).log() << h(1).log();
  const std::string seen = "RELAY: " + lab_->relay_url() + " connected, seen as " + lab_->nat_public(0) + ":";
  std::string before;
  ASSERT_TRUE(eventually([&] {
    const std::string view = status(h(0));
    const size_t at = view.find(seen);
    if (at == std::string::npos) return false;
    before = view.substr(at, view.find('\n', at) - at);
    return true;
  })) << status(h(0));
  ASSERT_TRUE(ip({"-n", h(0).ns, "addr", "del", "192.168.10.2/24", "dev", "eth0"}) &&
              ip({"-n", h(0).ns, "addr", "add", "192.168.10.3/24", "dev", "eth0"}) &&
              ip({"-n", h(0).ns, "route", "replace", "default", "via", "192.168.10.1"}));
  // Well within the keepalive's 10 s and the silence limit's 30 s.
  std::string view;
  EXPECT_TRUE(within(lab_bound(5s), [&] {
    view = status(h(0));
    return contains(view, seen) && !contains(view, before + "\n");
  })) << before << "\n" << view << h(0).log();
}

TEST_F(RelayAcrossNats, ANodeWithRelaysDisabledNeverContactsTheRelay) {
  make({NatKind::EndpointIndependent, NatKind::EndpointIndependent});
  if (IsSkipped()) return;
  write_file(h(0).home() / "daemon.json",
             R"({"relay_url":")" + lab_->relay_url() + R"(","relay":"disabled","no_local_discovery":true})");
  ASSERT_EQ(h(0).qiv({"subnet", "create", "lab"}).exit_code, 0);
  ASSERT_TRUE(lab_->start_daemons()) << h(0).log() << h(1).log();
  // Home 1 has the relay; home 0 shows none, and the relay only ever hears of home 1.
  EXPECT_TRUE(eventually([&] { return contains(status(h(1)), "RELAY: " + lab_->relay_url() + " connected"); }));
  auto view = status(h(0));
  EXPECT_TRUE(contains(view, "NET: bound ")) << view;
  EXPECT_FALSE(contains(view, "RELAY:")) << view;
  // The relay heard from home 1 only (its status line each second shows it is up).
  EXPECT_TRUE(eventually([&] { return contains(lab_->relay_log(), "RELAY_CLIENT:" + h(1).id + " from "); }))
      << lab_->relay_log();
  EXPECT_TRUE(eventually([&] { return contains(lab_->relay_log(), "RELAY_STATUS: "); })) << lab_->relay_log();
  EXPECT_FALSE(contains(lab_->relay_log(), " from " + lab_->nat_public(0) + ":")) << lab_->relay_log();
  EXPECT_FALSE(contains(lab_->relay_log(), h(0).id)) << lab_->relay_log();
}

}  // namespace
}  // namespace qiv::testing::relay_nat
