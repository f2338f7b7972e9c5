// The mesh beyond two machines, in a lab of network namespaces on one switch (lab.h):
// every node on the default configuration, so each restart moves its ports, and joined
// as a person joins, with the code and local discovery.
//   - Three nodes through churn: each daemon restarted in turn and one killed -9; after
//     each, the mesh is whole again; a file transfer cut by the receiver's restart
//     resumes and lands whole; messages sent throughout arrive exactly once.
//   - Three nodes: a change on one reaches the others, and a node restarted after it is
//     current within 5 s.
//   - Three nodes idle: the feeds that keep coming write no registry file.
//   - Ten nodes: every pair connects, and a thousand commands that talk to other nodes
//     leave one connection per peer.
//   - Two cloned machines (one machine id, one host name) stay members and reach each
//     other.
//   - A home copied to another machine (one node key on two): both copies say so.
//   - A message sent the moment a daemon has started waits for its mesh and arrives.
//   - The lab itself leaves nothing behind when its process is killed.
// Skipped where namespaces cannot be made.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <stop_token>
#include <thread>

#include "lab.h"
#include "mesh_util.h"
#include "platform/io.h"
#include "sanitizer_build.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the mesh may take to be whole again after a restart, and after a join.
const auto kHeal = lab_bound(10s);
const auto kJoin = lab_bound(30s);

std::string digest(const fs::path& p) { return run({"sha256sum", p.string()}).out.substr(0, 64); }

// A receiving directory holds a temporary file with a durable prefix recorded.
bool holds_prefix(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".have") return true;
  return false;
}

// One listener per node, "<prefix><i>", each up and listed on every other node.
struct Listeners {
  std::vector<std::unique_ptr<Background>> procs;  // every listener started, in order
  std::vector<size_t> current;                     // node → its listener in procs
  std::string prefix;
  std::string id(int i) const { return prefix + std::to_string(i); }
  // A listener that ended (its daemon went away under it) is started again, as an agent
  // session would start it; what the old one printed still counts.
  void revive(const Lab& lab) {
    for (int i = 0; i < lab.size(); ++i)
      if (process_ended(procs[current[i]]->pid)) {
        current[i] = procs.size();
        procs.push_back(lab[i].bg({"ready", id(i)}, id(i) + "-" + std::to_string(procs.size())));
      }
  }
};

::testing::AssertionResult listen_everywhere(const Lab& lab, Listeners& ls, const std::string& prefix) {
  ls.prefix = prefix;
  for (int i = 0; i < lab.size(); ++i) {
    ls.current.push_back(ls.procs.size());
    ls.procs.push_back(lab[i].bg({"ready", ls.id(i)}, ls.id(i)));
  }
  for (int i = 0; i < lab.size(); ++i)
    if (!within(lab_bound(20s), [&] { return contains(ls.procs[i]->err(), "READY:" + ls.id(i)); }))
      return ::testing::AssertionFailure() << ls.id(i) << " never got ready: " << ls.procs[i]->err();
  for (int at = 0; at < lab.size(); ++at)
    for (int on = 0; on < lab.size(); ++on)
      if (at != on && !within(kJoin, [&] { return lists(lab, at, ls.id(on), on); }))
        return ::testing::AssertionFailure() << "node " << at << " never listed " << ls.id(on) << ":\n"
                                             << lab[at].qiv({"endpoint", "list"}).out;
  return ::testing::AssertionSuccess();
}

// How often each message body "m<sender>-<n>" was printed by the listeners.
std::map<std::string, int> delivered(const Listeners& ls) {
  std::map<std::string, int> seen;
  static const std::regex body(">(m[0-9]+-[0-9]+)</EVENT>");
  for (const auto& p : ls.procs) {
    const std::string text = p->text();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), body); it != std::sregex_iterator(); ++it)
      ++seen[(*it)[1]];
  }
  return seen;
}

// Each message printed more often than `expected` says, with the listeners that printed
// it and any failure its sender saw first (failure texts begin with the body).
std::string printed_too_often(const std::map<std::string, int>& seen, const std::map<std::string, int>& expected,
                              const Listeners& ls, const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& [body, times] : seen) {
    auto want = expected.find(body);
    if (times <= (want == expected.end() ? 1 : want->second)) continue;
    out += " " + body + " (printed by";
    for (size_t k = 0; k < ls.procs.size(); ++k)
      if (contains(ls.procs[k]->text(), ">" + body + "</EVENT>")) out += " listener #" + std::to_string(k);
    out += ")";
    for (const auto& f : failures)
      if (f.starts_with(body + " ")) out += " (failed first: " + f + ")";
  }
  return out;
}

std::map<std::string, int> once(const std::vector<std::string>& bodies) {
  std::map<std::string, int> out;
  for (const auto& b : bodies) out[b] = 1;
  return out;
}

// Sends one message, trying again after a failure (a node restarting is allowed to say
// so) until asked to stop; whether it was taken, and every failure's text in `failures`.
// A send must answer within seconds: one still silent after 15 s is ended and counts as
// a failure.
bool send_until_taken(const LabNode& from, const std::string& target, const std::string& body,
                      std::vector<std::string>& failures, const std::stop_token& stop) {
  RunOptions o = no_color();
  o.stdin_data = body;
  o.timeout_ms = static_cast<int>(lab_bound(15s).count());
  while (!stop.stop_requested()) {
    auto r = run(from.argv({"send", target, "--from", "s" + std::to_string(from.index)}, {}), o);
    if (r.exit_code == 0) return true;
    failures.push_back(body + " to " + target + ": " + r.err);
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

// Three nodes on the default configuration, each restarted in turn and one killed -9:
// after each step every node lists every other on a new connection within kHeal, the
// stop has freed its ports, and a transfer cut by its receiver's restart resumes whole;
// `per_sender` messages from each node to the others' listeners go out during the churn.
void three_node_churn(int per_sender) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  Listeners ls;
  ASSERT_TRUE(listen_everywhere(lab, ls, "e"));

  // A transfer from node 0 into e2's directory on node 2, slowed so that it is cut in
  // the middle by node 2's restart: some 8 s in all, the first durable part (32 MiB)
  // recorded half way.
  const fs::path src = lab[0].home() / "cut.bin";
  const uint64_t size = uint64_t{64} << 20;
  write_random_file(src, size);
  ASSERT_TRUE(lab.limit_rate(0, "64mbit"));
  auto push = lab[0].bg({"send", ls.id(2) + "@" + lab[2].short_id(), "--file", src.string(), "--as", "cut.bin"}, "push");

  // 300 messages, from every node to the listeners of the two others, spread over the
  // churn below: a fifth of each sender's share goes out as each of its five steps
  // begins (the transfer's start, three restarts, a kill), a few a second.
  const int kPerSender = per_sender;
  std::atomic<int> step{0};
  std::mutex mu;
  std::vector<std::string> failures, taken, untaken;
  // Stopped and joined on every way out of the test, a failed assertion's too.
  std::vector<std::jthread> senders;
  for (int s = 0; s < lab.size(); ++s)
    senders.emplace_back([&, s](std::stop_token stop) {
      std::vector<std::string> mine, ok, not_ok;
      // Once stopped, the rest are counted as not taken without a try.
      for (int k = 0; k < kPerSender; ++k) {
        const int to = (s + 1 + k % 2) % lab.size();
        const std::string body = "m" + std::to_string(s) + "-" + std::to_string(k);
        while (step < k * 5 / kPerSender && !stop.stop_requested()) std::this_thread::sleep_for(20ms);
        (send_until_taken(lab[s], ls.id(to) + "@" + lab[to].short_id(), body, mine, stop) ? ok : not_ok)
            .push_back(body);
        if (!stop.stop_requested()) std::this_thread::sleep_for(150ms);
      }
      std::lock_guard l(mu);
      failures.insert(failures.end(), mine.begin(), mine.end());
      taken.insert(taken.end(), ok.begin(), ok.end());
      untaken.insert(untaken.end(), not_ok.begin(), not_ok.end());
    });

  // `qiv daemon stop` then start, as a person restarts a node. The stop returns once the
  // old daemon has ended and let go of its ports; the start binds them again (or new
  // ones). The node's own sends may start a daemon in between, on the same ports: the
  // ports are checked only when no daemon runs after they were read.
  auto restart = [&](int r) {
    auto before = lab.views();
    const auto old_bound = lab.peers(r).bound;
    const auto old_pids = lab.daemon_pids(r);
    auto stop = lab.stop(r);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    const auto open = lab.udp_ports(r);
    std::string running, held;
    for (pid_t p : old_pids)
      if (!process_ended(p)) running += " " + std::to_string(p);
    EXPECT_EQ(running, "") << "node " << r << ": `daemon stop` returned while these still ran";
    if (lab.daemon_pids(r).empty())
      for (const auto& a : old_bound)
        if (open.contains(addr_port(a))) held += " " + a;
    EXPECT_EQ(held, "") << "node " << r << ": `daemon stop` returned while these were still bound";
    auto start = lab.start(r);
    ASSERT_EQ(start.exit_code, 0) << start.err << lab[r].log();
    EXPECT_TRUE(within(kHeal, [&] { return lab.healed({r}, before); }))
        << "after node " << r << "'s restart:\n" << lab.describe();
    ls.revive(lab);
  };

  // Node 2, the transfer's receiver, once it holds a durable part of the file.
  ASSERT_TRUE(within(lab_bound(60s), [&] { return holds_prefix(lab[2].home() / "transfers" / ls.id(2)); }))
      << push->err() << lab[2].log();
  step = 1;
  restart(2);
  const bool pushed = within(lab_bound(30s), [&] { return process_ended(push->pid); });
  lab.clear_rate(0);
  EXPECT_TRUE(pushed) << "the transfer did not end: " << push->err();
  if (pushed) {
    EXPECT_EQ(push->wait(), 0) << push->err() << lab[2].log();
    EXPECT_TRUE(contains(push->err(), "XFER_RESUMED:")) << push->err();
    EXPECT_TRUE(contains(push->text(), " bytes=" + std::to_string(size) + " path=cut.bin ")) << push->text();
    EXPECT_EQ(digest(lab[2].home() / "transfers" / ls.id(2) / "cut.bin"), digest(src));
  }
  push->stop();

  step = 2;
  restart(1);
  step = 3;
  restart(0);
  // Node 1 again, killed without a word and started.
  {
    step = 4;
    auto before = lab.views();
    lab.kill9(1);
    auto start = lab.start(1);
    ASSERT_EQ(start.exit_code, 0) << start.err << lab[1].log();
    EXPECT_TRUE(within(kHeal, [&] { return lab.healed({1}, before); })) << "after node 1 was killed:\n" << lab.describe();
    ls.revive(lab);
  }

  // The messages went out during the churn; the last fifth follows the kill, a few a
  // second, each send slower on a busy machine. What is not taken well after that never
  // will be.
  within(lab_bound(60s), [&] {
    std::lock_guard l(mu);
    return taken.size() + untaken.size() == static_cast<size_t>(kPerSender * lab.size());
  });
  for (auto& t : senders) t.request_stop();
  for (auto& t : senders) t.join();
  EXPECT_TRUE(untaken.empty()) << untaken.size() << " sends never taken; the first and last failures:\n"
                               << (failures.empty() ? "" : failures.front()) << "\n"
                               << (failures.size() > 1 ? failures.back() : "");
  ::testing::Test::RecordProperty("send_failures_before_taken", static_cast<int>(failures.size()));
  // Every message a send said was taken arrives, once.
  within(lab_bound(20s), [&] {
    auto seen = delivered(ls);
    for (const auto& b : taken)
      if (!seen.contains(b)) return false;
    return true;
  });
  auto seen = delivered(ls);
  int lost = 0, duplicated = 0;
  for (const auto& b : taken) {
    auto it = seen.find(b);
    if (it == seen.end()) ++lost;
    else duplicated += it->second - 1;
  }
  EXPECT_EQ(lost, 0) << "of " << taken.size() << " taken";
  EXPECT_EQ(duplicated, 0) << printed_too_often(seen, once(taken), ls, failures);
}

// And 300 messages sent across during the churn arrive exactly once: a send either is
// taken (and arrives once) or says the node is offline (and never arrives).
TEST(MeshLab, ThreeNodesHealAfterEveryRestartAndLoseNothingOnTheWay) { three_node_churn(100); }

TEST(MeshLab, TenNodesConnectEveryPairAndKeepOneConnectionPerPeer) {
  Lab lab(10);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  EXPECT_TRUE(within(kJoin, [&] { return lab.whole(); })) << "pairs never connected:\n" << lab.describe();
  // Where pairs are missing, the commands below still show what they do to connections.
  Listeners ls;
  EXPECT_TRUE(listen_everywhere(lab, ls, "r"));

  // A thousand commands that talk to other nodes, every node issuing its share at once:
  // half of them messages, the rest release and membership views.
  const int per_node = kSanitizerBuild ? 20 : 100;
  std::mutex mu;
  std::vector<std::string> failures;
  std::map<std::string, int> sent;
  each_parallel(lab.size(), [&](int s) {
    for (int k = 0; k < per_node; ++k) {
      RunResult r;
      std::string what;
      if (k % 2 == 0) {
        const int to = (s + 1 + (k / 2) % (lab.size() - 1)) % lab.size();
        what = "m" + std::to_string(s) + "-" + std::to_string(k);
        r = lab[s].qiv({"send", ls.id(to) + "@" + lab[to].short_id(), "--from", "s" + std::to_string(s)}, what);
      } else if (k % 4 == 1) {
        what = "update status";
        r = lab[s].qiv({"update", "status"});
      } else {
        what = "subnet status --nodes";
        r = lab[s].qiv({"subnet", "status", "--nodes"});
      }
      std::lock_guard l(mu);
      if (r.exit_code != 0) failures.push_back("node " + std::to_string(s) + " " + what + ": " + r.err);
      else if (k % 2 == 0) ++sent[what];
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " commands failed; the first: " << failures.front();

  std::vector<PeerView> vs;
  EXPECT_TRUE(within(kHeal, [&] { return lab.one_each(vs = lab.views()); }))
      << "connections per peer after " << per_node * lab.size() << " commands:\n" << lab.describe(vs);

  within(lab_bound(30s), [&] { return delivered(ls).size() == sent.size(); });
  auto seen = delivered(ls);
  int lost = 0, duplicated = 0;
  for (const auto& [body, n] : sent) {
    auto it = seen.find(body);
    if (it == seen.end()) ++lost;
    else duplicated += it->second - n;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0) << printed_too_often(seen, sent, ls, failures);
}

// A change on one node reaches every other member, and a member that was down while it
// happened is current within 5 s of its start: the others send it what it lacks on its
// new connections, without waiting for a period.
TEST(MeshLab, AChangeReachesEveryMemberAndARestartedOneIsCurrentAtOnce) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  std::vector<std::unique_ptr<Background>> listeners;
  auto listen = [&](int on, const std::string& id) {
    listeners.push_back(ready_listener(lab, on, id));
    return contains(listeners.back()->err(), "READY:" + id);
  };

  ASSERT_TRUE(listen(0, "u0")) << listeners.back()->err();
  for (int at : {1, 2})
    EXPECT_TRUE(within(kHeal, [&] { return lists(lab, at, "u0", 0); })) << at << lab[at].qiv({"endpoint", "list"}).out;

  // Node 2 is away while node 0 gains another endpoint.
  ASSERT_EQ(lab.stop(2).exit_code, 0);
  ASSERT_TRUE(listen(0, "u1")) << listeners.back()->err();
  EXPECT_TRUE(within(kHeal, [&] { return lists(lab, 1, "u1", 0); })) << lab[1].qiv({"endpoint", "list"}).out;
  ASSERT_FALSE(lists(lab, 2, "u1", 0));
  auto start = lab.start(2);
  ASSERT_EQ(start.exit_code, 0) << start.err << lab[2].log();
  EXPECT_TRUE(within(lab_bound(5s), [&] { return lists(lab, 2, "u1", 0) && lists(lab, 2, "u0", 0); }))
      << lab[2].qiv({"endpoint", "list"}).out << lab.describe();

  // The restarted node's own change travels too.
  ASSERT_TRUE(listen(2, "u2")) << listeners.back()->err();
  for (int at : {0, 1})
    EXPECT_TRUE(within(kHeal, [&] { return lists(lab, at, "u2", 2); })) << at << lab[at].qiv({"endpoint", "list"}).out;
}

// A perch whose liveness rests on its process (its record carries no status text) is
// advertised offline once that process ends, though no file changes: the other member
// lists it so.
TEST(MeshLab, APerchIsAdvertisedOfflineOnceItsProcessEnds) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  const fs::path dir = lab[0].home() / "ulkery" / "held";
  fs::create_directories(dir);
  write_file(dir / "info.json", R"({"id":"held","started":"1","pid":)" + std::to_string(child) +
                                    R"(,"session_id":"","state":"live_agent"})");
  auto row = [&] {
    const std::string out = lab[1].qiv({"endpoint", "list"}).out;
    std::smatch m;
    static const std::regex re("\n  held +([^\n]*)");
    return std::regex_search(out, m, re) ? m[1].str() : std::string();
  };
  ASSERT_TRUE(within(kHeal, [&] { return contains(row(), lab[0].short_id()) && !contains(row(), "Offline"); }))
      << row() << "\n" << lab[1].qiv({"endpoint", "list"}).out;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reap.pid = 0;
  EXPECT_TRUE(within(kHeal, [&] { return contains(row(), "Offline"); })) << row();
}

// Once every member holds every other's records, the feeds that keep coming (one round a
// second here) write no registry file on any node, yet keep each member heard.
TEST(MeshLab, AnIdleMeshWritesNoRegistryFileYetHearsEveryMember) {
  LabOptions opt;
  opt.daemon_json = R"({"registry_pump_period_ms":1000})" "\n";
  Lab lab(3, opt);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  auto listener = lab[0].bg({"ready", "w0"}, "w0");
  ASSERT_TRUE(within(lab_bound(20s), [&] { return contains(listener->err(), "READY:w0"); })) << listener->err();
  for (int at : {1, 2}) ASSERT_TRUE(within(kJoin, [&] { return lists(lab, at, "w0", 0); }));

  // A replaced file has a new inode: each write goes through a rename.
  auto inode = [](const fs::path& p) -> uint64_t {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto files = [&](int i) { return lab[i].home() / "identity" / "registry"; };
  // Settled: no registry file replaced over two rounds in a row.
  std::vector<uint64_t> held(3);
  ASSERT_TRUE(within(kJoin, [&] {
    std::vector<uint64_t> now(3);
    for (int i = 0; i < 3; ++i) now[i] = inode(files(i) / "lab.json");
    const bool same = now == held;
    held = now;
    if (!same) std::this_thread::sleep_for(2s);
    return same && now[0] != 0;
  }));
  std::vector<uint64_t> heard(3);
  for (int i = 0; i < 3; ++i) heard[i] = inode(files(i) / "heard.meta");
  std::this_thread::sleep_for(5s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(inode(files(i) / "lab.json"), held[i]) << "node " << i << " rewrote its registry file while idle";
    // The heard table moves on: the feeds did come.
    EXPECT_TRUE(within(kHeal, [&] { return inode(files(i) / "heard.meta") != heard[i]; })) << "node " << i;
  }
}

// A daemon serves its local sockets before its network host is up: a message sent the
// moment `daemon start` returns waits for the mesh to come up and is taken, with no
// word of the node being offline or of an endpoint that is not there.
TEST(MeshLab, AMessageSentRightBehindDaemonStartWaitsForTheMeshAndArrives) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  Listeners ls;
  ASSERT_TRUE(listen_everywhere(lab, ls, "w"));
  ASSERT_EQ(lab.stop(0).exit_code, 0);
  for (int round = 0; round < 3; ++round) {
    const std::string body = "m0-" + std::to_string(round);
    const std::string target = ls.id(1) + "@" + lab[1].short_id();
    RunOptions o = no_color();
    o.stdin_data = body;
    o.timeout_ms = 60000;
    // One shell runs both, so nothing comes between the start and the send.
    auto quoted = [](const std::vector<std::string>& argv) {
      std::string out;
      for (const auto& a : argv) out += "'" + a + "' ";
      return out;
    };
    auto r = run({"sh", "-c",
                  quoted(lab[0].argv({"daemon", "start"}, {})) + "</dev/null && " +
                      quoted(lab[0].argv({"send", target, "--from", "s0"}, {}))},
                 o);
    EXPECT_EQ(r.exit_code, 0) << r.err << lab[0].log();
    EXPECT_TRUE(contains(r.out, "SENT:" + target)) << r.out << r.err;
    EXPECT_TRUE(within(lab_bound(10s), [&] { return delivered(ls).contains(body); })) << ls.procs[1]->text();
    ASSERT_EQ(lab.stop(0).exit_code, 0);
  }
  EXPECT_EQ(printed_too_often(delivered(ls), {}, ls, {}), "");
}

// Machines cloned from one image share a machine id and a host name; only their node
// keys tell them apart, and that is enough.
TEST(MeshLab, ClonedMachinesStayMembersAndReachEachOther) {
  LabOptions opt;
  opt.cloned = true;
  Lab lab(2, opt);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_NE(lab[0].id, lab[1].id);
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  Listeners ls;
  ASSERT_TRUE(listen_everywhere(lab, ls, "c"));
  auto both_ways = [&](const std::string& round) {
    for (int s = 0; s < 2; ++s) {
      const std::string body = "m" + std::to_string(s) + "-" + round;
      auto r = lab[s].qiv({"send", ls.id(1 - s) + "@" + lab[1 - s].short_id(), "--from", "s"}, body);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(within(lab_bound(10s), [&] { return delivered(ls).contains(body); })) << ls.procs[1 - s]->text();
    }
  };
  both_ways("0");

  auto before = lab.views();
  ASSERT_EQ(lab.stop(1).exit_code, 0);
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  EXPECT_TRUE(within(kHeal, [&] { return lab.healed({1}, before); })) << lab.describe();
  // The restarted node is current again: it lists the other's endpoint.
  EXPECT_TRUE(within(kHeal, [&] { return lists(lab, 1, ls.id(0), 0); })) << lab[1].qiv({"endpoint", "list"}).out;
  // Both still members on both, each shown online under the shared host name.
  for (int i = 0; i < 2; ++i) {
    auto rows = lab.node_rows(i, "lab");
    ASSERT_EQ(rows.size(), 2u) << lab[i].qiv({"subnet", "status", "lab", "--nodes"}).out;
    for (const auto& row : rows) {
      EXPECT_TRUE(row.online) << row.name;
      EXPECT_TRUE(row.name.starts_with("clone (")) << row.name;
    }
  }
  both_ways("1");
}

// A home copied whole to another machine takes its node key along: the peer keeps one
// connection per key, so the two daemons take each other's place there, and the peer's
// traffic for the node goes to whichever holds it. A copy the peer turns away says so in
// its status and once in its log, naming where the peer saw the other, and so does the
// peer, naming both; after a plain restart nobody says anything.
TEST(MeshLab, ACopiedHomeIsToldOnBothCopiesAndTheirPeerWithTheAddressesOfEach) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.create_subnet(0, "lab").exit_code, 0);
  ASSERT_EQ(lab.start(0).exit_code, 0) << lab[0].log();
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  auto joined = lab.join(1, 0, "lab");
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  auto paired = [&] { return lab.peers(0).connected(lab[1].id) && lab.peers(1).connected(lab[0].id); };
  ASSERT_TRUE(within(kJoin, paired)) << lab.describe();
  ASSERT_EQ(lab.stop(1).exit_code, 0);
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  ASSERT_TRUE(within(kHeal, paired)) << lab.describe();
  const std::string said = "IDENTITY: key also in use at ";
  for (int i : {0, 1}) EXPECT_FALSE(contains(lab.peers(i).text, "IDENTITY:")) << lab.peers(i).text;

  ASSERT_EQ(lab.stop(1).exit_code, 0);
  ASSERT_EQ(run({"cp", "-a", lab[1].home().string() + "/.", lab[2].home().string()}).exit_code, 0);
  std::atomic<bool> up{true};
  each_parallel(2, [&](int k) { up = lab.start(1 + k).exit_code == 0 && up; });
  ASSERT_TRUE(up) << lab[1].log() << lab[2].log();
  // Whichever copy the peer turns away says so (in a fight, both are), naming the other.
  auto told_copy = [&](int copy, int other) { return contains(lab.peers(copy).text, said + lab[other].ip + ":"); };
  EXPECT_TRUE(within(lab_bound(30s), [&] { return told_copy(1, 2) || told_copy(2, 1); }))
      << lab.peers(1).text << lab.peers(2).text << lab[0].log();
  for (auto [copy, other] : {std::pair{1, 2}, std::pair{2, 1}}) {
    if (!told_copy(copy, other)) continue;
    const std::string log = lab[copy].log();
    size_t lines = 0;
    const std::string line =
        "NODE_KEY_ELSEWHERE: peer " + lab[0].id + " keeps a connection with this node's key from " + lab[other].ip;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
  }
  // The peer names both.
  auto told = [&] {
    const std::string view = lab.peers(0).text, head = "IDENTITY: peer " + lab[1].short_id() + "… proves its key from both ";
    const size_t at = view.find(head);
    if (at == std::string::npos) return false;
    const std::string line = view.substr(at, view.find('\n', at) - at);
    return contains(line, lab[1].ip + ":") && contains(line, lab[2].ip + ":");
  };
  EXPECT_TRUE(within(lab_bound(30s), told)) << lab.peers(0).text << lab[0].log();
  EXPECT_FALSE(contains(lab.peers(0).text, said)) << lab.peers(0).text;
  const std::string log = lab[0].log();
  const std::string line = "PEER_KEY_TWICE: node " + lab[1].id + " proves its key from both ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// A lab whose process is killed -9 mid-test (no destructor runs) leaves no namespace,
// no /etc/netns entry and no daemon behind.
TEST(MeshLab, ALabKilledWithItsProcessLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string names;
    {
      Lab lab(2);
      if (lab.ok() && lab.start_all()) {
        names = lab.switch_ns() + " " + lab[0].home().parent_path().string();
        for (int i = 0; i < lab.size(); ++i) names += " " + lab[i].ns;
      }
      names += "\n";
      (void)!::write(p[1], names.data(), names.size());
      if (lab.ok()) ::pause();
    }
    ::_exit(1);
  }
  ::close(p[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
    if (got.ends_with("\n")) break;
  }
  ::close(p[0]);
  std::istringstream in(got);
  std::string sw, root;
  std::vector<std::string> ns;
  in >> sw >> root;
  for (std::string n; in >> n;) ns.push_back(n);
  ASSERT_EQ(ns.size(), 2u) << "the child's lab did not come up: " << got;
  ASSERT_FALSE(pids_of_home(root).empty()) << "no daemon ran in the child's lab";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto names_left = [&] {
    std::vector<std::string> left;
    auto listed = netns_list();
    for (const auto& n : ns)
      if (std::find(listed.begin(), listed.end(), n) != listed.end() || fs::exists("/etc/netns/" + n)) left.push_back(n);
    if (std::find(listed.begin(), listed.end(), sw) != listed.end()) left.push_back(sw);
    return left;
  };
  EXPECT_TRUE(within(20s, [&] { return names_left().empty() && pids_of_home(root).empty() && !fs::exists(root); }))
      << "left: " << names_left().size() << " namespaces, " << pids_of_home(root).size() << " processes";
}

}  // namespace
}  // namespace qiv::testing
