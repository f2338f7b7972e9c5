// Two machines: two daemons of the real binary in two network namespaces joined by a
// veth pair, members of one subnet (stores written as pairing leaves them). Messages,
// the roster, notifications and rest events cross between them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "proto/keys.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

int sh(const std::string& cmd) { return run({"sh", "-c", cmd}).exit_code; }

// Every process whose environment names this home root (the detached daemon and its
// brain child among them).
std::vector<pid_t> pids_of_home(const fs::path& home) {
  std::vector<pid_t> out;
  const std::string needle = "QIV_HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string env;
    try {
      env = read_file(e.path() / "environ");
    } catch (...) {
      continue;
    }
    size_t at = 0;
    while (at < env.size()) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, needle) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// One machine: a namespace, a home root, an address on the veth.
struct Machine {
  std::string ns;
  TempDir dir;
  std::string ip;
  uint16_t port = 0;
  std::string node;

  fs::path home() const { return dir.path(); }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> v{"ip",       "netns",        "exec", ns, "env", "-u", "ULK_SESSION_ID", "-u",
                               "QIV_AGENT_ID", "QIV_HOME=" + home().string(), "NO_COLOR=1", qiv_binary()};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  // Result lines only: the broker client's reader-thread diagnostics are left out.
  RunResult qiv(const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt) const {
    RunOptions o;
    o.stdin_data = std::move(in);
    o.timeout_ms = 60000;
    auto r = run(argv(args), o);
    std::string kept;
    for (size_t at = 0; at < r.err.size();) {
      size_t nl = r.err.find('\n', at);
      size_t end = nl == std::string::npos ? r.err.size() : nl + 1;
      if (r.err.compare(at, 16, "PUMP_IPC_READER:") != 0) kept += r.err.substr(at, end - at);
      at = end;
    }
    r.err = kept;
    return r;
  }
  std::string log() const {
    auto p = home() / "daemon.log";
    return fs::exists(p) ? read_file(p) : "";
  }
  void kill_all() const {
    for (pid_t p : pids_of_home(home())) ::kill(p, SIGKILL);
  }
};

// A background qiv inside a namespace, its output in files; killed when dropped.
struct Bg {
  pid_t pid = -1;
  fs::path out;
  Bg(const Machine& m, const std::vector<std::string>& args, const std::string& tag)
      : out(m.home() / (tag + ".out")) {
    auto argv = m.argv(args);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  std::string text() const { return fs::exists(out) ? read_file(out) : ""; }
  std::string err() const {
    fs::path e = out.string() + ".err";
    return fs::exists(e) ? read_file(e) : "";
  }
  void stop() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Bg() { stop(); }
};

std::string addr_json(const Machine& m) {
  return R"({"id":")" + m.node + R"(","addrs":[{"Ip":")" + m.ip + ":" + std::to_string(m.port) + R"("}]})";
}

class TwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string tag = std::to_string(::getpid() % 100000);
    a_.ns = "qivra" + tag;
    b_.ns = "qivrb" + tag;
    va_ = "qra" + tag;
    vb_ = "qrb" + tag;
    const int net = 10 + ::getpid() % 200;
    a_.ip = "10.233." + std::to_string(net) + ".1";
    b_.ip = "10.233." + std::to_string(net) + ".2";
    a_.port = b_.port = 47100;
    made_ = true;
    if (sh("ip netns add " + a_.ns) != 0 || sh("ip netns add " + b_.ns) != 0)
      GTEST_SKIP() << "cannot create network namespaces here";
    ASSERT_EQ(sh("ip link add " + va_ + " type veth peer name " + vb_), 0);
    ASSERT_EQ(sh("ip link set " + va_ + " netns " + a_.ns + " && ip link set " + vb_ + " netns " + b_.ns), 0);
    for (auto* m : {&a_, &b_}) {
      const std::string dev = m == &a_ ? va_ : vb_;
      ASSERT_EQ(sh("ip -n " + m->ns + " addr add " + m->ip + "/24 dev " + dev + " && ip -n " + m->ns + " link set " +
                   dev + " up multicast on && ip -n " + m->ns + " link set lo up"),
                0);
    }
    // The stores as pairing leaves them: one seed, each node in both rosters with the
    // address it listens on.
    for (auto* m : {&a_, &b_}) {
      auto key = qiv::nodeid::load_or_create_at(m->home() / "identity" / "node.key");
      ASSERT_TRUE(key);
      m->node = qiv::identity::pubkey_hex(qiv::identity::public_key(*key));
    }
    const std::string seed(40, '7');
    std::string roster = R"({"members":[)";
    for (auto* m : {&a_, &b_})
      roster += std::string(m == &b_ ? "," : "") + R"({"pubkey_hex":")" + m->node + R"(","subnet":"lab","label":")" +
                (m == &a_ ? "alpha" : "beta") + R"(","machine_id":"","address":)" + addr_json(*m) +
                R"(,"last_seen":"2026-01-01T00:00:00Z","lease_epoch":1})";
    roster += R"(],"tombstones":[]})";
    for (auto* m : {&a_, &b_}) {
      write_file(m->home() / "identity" / "subnet.json",
                 R"({"subnets":[{"name":"lab","seed_hex":")" + seed + R"(","epoch":1,"created":"2026-01-01T00:00:00Z"}]})");
      write_file(m->home() / "identity" / "roster.json", roster);
      write_file(m->home() / "daemon.json", R"({"bind_port":)" + std::to_string(m->port) + "}");
      ASSERT_EQ(m->qiv({"daemon", "start"}).exit_code, 0) << m->log();
    }
    for (auto* m : {&a_, &b_}) {
      auto st = m->qiv({"daemon", "status"});
      if (!contains(st.out, "NET: bound")) GTEST_SKIP() << "the daemon runs no network host in this build: " << st.out << st.err;
    }
  }
  void TearDown() override {
    for (auto* m : {&a_, &b_}) {
      if (!m->ns.empty() && made_) (void)m->qiv({"daemon", "stop"});
      m->kill_all();
    }
    if (made_) {
      (void)sh("ip netns del " + a_.ns + " 2>/dev/null");
      (void)sh("ip netns del " + b_.ns + " 2>/dev/null");
    }
  }
  // Waits for an endpoint of `on` to show in `at`'s listing.
  bool listed(const Machine& at, const std::string& id, const Machine& on, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] { return contains(at.qiv({"endpoint", "list"}).out, "  " + id + "  ") && listing_has(at, id, on); },
        limit);
  }
  static bool listing_has(const Machine& at, const std::string& id, const Machine& on) {
    auto out = at.qiv({"endpoint", "list"}).out;
    std::regex row("\n  " + id + " +[A-Za-z]+ +[^\n]*\\(" + on.node.substr(0, 8) + "…\\)");
    return std::regex_search(out, row);
  }

  Machine a_, b_;
  std::string va_, vb_;
  bool made_ = false;
};

TEST_F(TwoMachines, MessagesRosterNotificationsAndRestCrossTheMesh) {
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  const auto bound = std::chrono::steady_clock::now();
  ASSERT_TRUE(listed(a_, "bob", b_)) << a_.qiv({"endpoint", "list"}).out << a_.log() << b_.log();
  const auto shown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bound);
  RecordProperty("endpoint_list_after_bind_ms", static_cast<int>(shown_ms.count()));
  EXPECT_LE(shown_ms.count(), 2000) << "bob reached A's listing " << shown_ms.count() << " ms after its bind";

  auto sent = a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, "hello from A");
  EXPECT_EQ(sent.exit_code, 0) << sent.err << b_.log();
  EXPECT_EQ(sent.out, "SENT:bob@" + b_.node.substr(0, 8) + "\n");
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), "hello from A</EVENT>"); })) << bob.text();
  // alice is no endpoint of A's registry on B: B shows her with A's node.
  EXPECT_TRUE(contains(bob.text(), "from=\"alice@" + a_.node.substr(0, 8) + "\"")) << bob.text();

  // The label both machines carry (one host name) picks B while only B holds bob; once A
  // holds a bob too, it names two nodes and is refused with copy-paste candidates.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(a_.qiv({"send", std::string("bob@") + host, "--from", "alice"}, "by label").exit_code, 0);
  Bg abob(a_, {"ready", "bob"}, "abob");
  ASSERT_TRUE(listed(b_, "bob", a_)) << b_.qiv({"endpoint", "list"}).out;
  ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"endpoint", "list"}).out, a_.node.substr(0, 8)); }));
  auto amb = a_.qiv({"send", std::string("bob@") + host, "--from", "alice"}, "which one");
  EXPECT_EQ(amb.exit_code, 1);
  EXPECT_TRUE(contains(amb.err, std::string("AMBIGUOUS:bob@") + host + " — '@" + host +
                                    "' matches several nodes — pick one: bob@"))
      << amb.err;
  abob.stop();

  // Away: spooled on B, printed once when the listener is back.
  bob.stop();
  EXPECT_EQ(a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, "while away").exit_code, 0);
  Bg back(b_, {"ready", "bob"}, "back");
  EXPECT_TRUE(eventually([&] { return contains(back.text(), "while away</EVENT>"); })) << back.text() << back.err();
  std::this_thread::sleep_for(500ms);
  const std::string printed = back.text();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  back.stop();

  // A notification posted on A surfaces on B.
  auto posted = a_.qiv({"subnet", "notify", "deploy at noon", "--target", "lab", "--from", "alice"});
  EXPECT_EQ(posted.exit_code, 0) << posted.err;
  EXPECT_TRUE(eventually([&] { return contains(b_.qiv({"notif", "list"}).out, "deploy at noon"); })) << b_.log();

  // Suspending B's bob from A moves B's perch.
  auto sus = a_.qiv({"endpoint", "suspend", "bob@" + b_.node.substr(0, 8)});
  EXPECT_EQ(sus.exit_code, 0) << sus.err;
  // bob went dormant when A's bob became active: one agent of a name is active at a time.
  EXPECT_TRUE(std::regex_match(sus.err, std::regex("SUSPEND:bob@" + b_.node.substr(0, 8) +
                                                   " \\((Active|Dormant)->Suspended\\) at " + b_.node + "\n")))
      << sus.err;
  EXPECT_TRUE(contains(read_file(b_.home() / "ulkery" / "bob" / "info.json"), "\"rest_state\":\"suspended\""));
  auto wake = a_.qiv({"endpoint", "wake", "bob@" + b_.node.substr(0, 8)});
  EXPECT_EQ(wake.err, "WAKE:bob@" + b_.node.substr(0, 8) + " (Suspended->Active) at " + b_.node + "\n");
}

TEST_F(TwoMachines, ABurstSurvivesTheReceiverKilledAndRestartedExactlyOnce) {
  { Bg once(b_, {"ready", "bob"}, "first");
    ASSERT_TRUE(eventually([&] { return contains(once.err(), "READY:"); }));
    ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  }
  const std::string target = "bob@" + b_.node.substr(0, 8);
  constexpr int kCount = 200;
  std::vector<int> codes(kCount, -1);
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) codes[i] = a_.qiv({"send", target, "--from", "alice"}, "m-" + std::to_string(i)).exit_code;
  });
  // Mid-burst: B's daemon dies without a word and comes back.
  ASSERT_TRUE(eventually([&] { return fs::exists(b_.home() / "ulkery" / "bob" / "spool.db"); }));
  std::this_thread::sleep_for(1500ms);
  b_.kill_all();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  sender.join();
  int failed = 0;
  for (int c : codes) failed += c != 0;
  EXPECT_EQ(failed, 0);

  Bg drain(b_, {"ready", "bob"}, "drain");
  std::map<int, int> seen;
  ASSERT_TRUE(eventually([&] {
    seen.clear();
    std::smatch m;
    std::string text = drain.text();
    std::regex re(">m-([0-9]+)</EVENT>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      ++seen[std::stoi((*it)[1])];
    return static_cast<int>(seen.size()) == kCount;
  })) << seen.size() << " distinct of " << kCount;
  int lost = 0, duplicated = 0;
  for (int i = 0; i < kCount; ++i) {
    if (!seen.contains(i)) ++lost;
    else if (seen[i] > 1) duplicated += seen[i] - 1;
  }
  RecordProperty("lost", lost);
  RecordProperty("duplicated", duplicated);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
}

// The endpoint's whitelist on B decides what a message from A gets: open by default,
// refused once restricted to other nodes, taken again when A's node is allowed, refused
// when A is revoked from the list (locked down, never opened), taken after `open`.
TEST_F(TwoMachines, AccessRulesOnBDecideWhatAMessageFromAGets) {
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log() << b_.log();
  const std::string target = "bob@" + b_.node.substr(0, 8);
  auto send = [&](const std::string& body) { return a_.qiv({"send", target, "--from", "alice"}, body); };
  auto got = [&](const std::string& body) { return contains(bob.text(), body + "</EVENT>"); };

  auto open = send("open by default");
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_TRUE(eventually([&] { return got("open by default"); })) << bob.text();

  const std::string stranger(64, 'e');
  auto allow = b_.qiv({"endpoint", "access", "allow", "bob", stranger});
  EXPECT_EQ(allow.exit_code, 0) << allow.err;
  auto refused = send("not for A");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(contains(refused.err, "did not take the message (its access gate refused it")) << refused.err;

  EXPECT_EQ(b_.qiv({"endpoint", "access", "allow", "bob", a_.node}).exit_code, 0);
  auto allowed = send("A allowed");
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_TRUE(eventually([&] { return got("A allowed"); })) << bob.text();

  EXPECT_EQ(b_.qiv({"endpoint", "access", "revoke", "bob", a_.node}).exit_code, 0);
  EXPECT_EQ(b_.qiv({"endpoint", "access", "revoke", "bob", stranger}).exit_code, 0);
  auto listing = b_.qiv({"endpoint", "access", "list", "bob"});
  EXPECT_TRUE(contains(listing.out + listing.err, "bob  locked down (no node allowed)")) << listing.out << listing.err;
  auto locked = send("locked down");
  EXPECT_NE(locked.exit_code, 0);

  EXPECT_EQ(b_.qiv({"endpoint", "access", "open", "bob"}).exit_code, 0);
  auto reopened = send("open again");
  EXPECT_EQ(reopened.exit_code, 0) << reopened.err;
  EXPECT_TRUE(eventually([&] { return got("open again"); })) << bob.text();
  // What was refused never reached bob.
  EXPECT_FALSE(got("not for A"));
  EXPECT_FALSE(got("locked down"));
}

}  // namespace
