// Two machines: two daemons of the real binary in two network namespaces joined by a
// veth pair, members of one subnet (stores written as pairing leaves them). Messages,
// the roster, notifications and rest events cross between them.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <atomic>
#include <cstring>
#include <thread>

#include "proto/keys.h"
#include "store/info.h"
#include "store/nodeid.h"
#include "store/notifs.h"
#include "mesh_util.h"
#include "paired_stores.h"
#include "paste_util.h"
#include "testutil.h"

namespace {

namespace qt = qiv::testing;
using qt::Background;
using qt::contains;
using qt::no_color;
using qt::pids_of_home;
using qt::qiv_binary;
using qt::read_file;
using qt::run;
using qt::RunOptions;
using qt::RunResult;
using qt::write_file;
using qt::write_paired_stores;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// One machine: a node of the namespace pair (its home, its runs inside the namespace)
// and the address it listens on.
struct Machine {
  qt::Node at;
  std::string ip;
  uint16_t port = 0;
  std::string node;

  fs::path home() const { return at.home; }
  std::vector<std::string> argv(const std::vector<std::string>& args) const { return at.command(args); }
  RunResult qiv(const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt) const {
    RunOptions o = no_color();
    o.stdin_data = std::move(in);
    o.timeout_ms = 60000;
    return run(argv(args), o);
  }
  std::string log() const { return at.log(); }
  void kill_all() const {
    for (pid_t p : pids_of_home(home())) ::kill(p, SIGKILL);
  }
};

// A background qiv inside a machine's namespace, its output in files; killed when dropped.
struct Bg : Background {
  Bg(const Machine& m, const std::vector<std::string>& args, const std::string& tag)
      : Background(m.argv(args), m.home() / (tag + ".out")) {}
};

std::string addr_json(const Machine& m) {
  return R"({"id":")" + m.node + R"(","addrs":[{"Ip":")" + m.ip + ":" + std::to_string(m.port) + R"("}]})";
}

class TwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    pair_.emplace(3);
    if (!pair_->ok()) GTEST_SKIP() << "cannot create network namespaces here";
    Machine* ms[2] = {&a_, &b_};
    for (int i = 0; i < 2; ++i) {
      ms[i]->ip = pair_->address(i);
      ms[i]->port = 47100;
      auto key = qiv::nodeid::load_or_create_at(homes_[i].path() / "identity" / "node.key");
      ASSERT_TRUE(key);
      ms[i]->node = qiv::identity::pubkey_hex(qiv::identity::public_key(*key));
    }
    // The stores as pairing leaves them: one seed, each node in both rosters with the
    // address it listens on.
    write_paired_stores("lab", {{homes_[0].path(), a_.node, addr_json(a_), "alpha"},
                                {homes_[1].path(), b_.node, addr_json(b_), "beta"}});
    for (int i = 0; i < 2; ++i) {
      Machine* m = ms[i];
      m->at = pair_->node(i, homes_[i],
                          R"({"bind_port":)" + std::to_string(m->port) +
                              (m == &b_ && quiet_b_ ? R"(,"peer_pump":false)" : "") + "}");
      ASSERT_EQ(m->qiv({"daemon", "start"}).exit_code, 0) << m->log();
    }
    for (auto* m : {&a_, &b_}) {
      auto st = m->qiv({"daemon", "status"});
      if (!contains(st.out, "NET: bound")) GTEST_SKIP() << "the daemon runs no network host in this build: " << st.out << st.err;
    }
  }
  void TearDown() override {
    // The daemons go with the pair; any left (a restarted one) by their home.
    if (pair_ && pair_->ok())
      for (auto* m : {&a_, &b_})
        if (!m->home().empty()) {
          (void)m->qiv({"daemon", "stop"});
          m->kill_all();
        }
    pair_.reset();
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

  // A session `id` on B whose harness binds its perch (so the registry advertises it)
  // and echoes what it reads, listed on A: its target from A; empty on a failure.
  std::string echoer_on_b(const std::string& id) { return session_on_b(id, "echo harness-up $1; exec cat"); }

  // A session `id` on B whose harness binds its perch and then runs `body` under sh (its
  // id in $1), listed on A: its target from A; empty on a failure.
  std::string session_on_b(const std::string& id, const std::string& body) {
    const fs::path src = b_.home() / ("adapter-" + id);
    fs::create_directories(src);
    write_file(src / "run.sh", qiv_binary() + " ready \"$1\" >/dev/null 2>&1 &\n" + body + "\n");
    write_file(src / "manifest.toml",
               "[adapter]\nname = \"h-" + id + "\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
               "[session.self]\ncommand = \"sh " + (src / "run.sh").string() + " {id}\"\n");
    auto added = b_.qiv({"adapter", "add", src.string()});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    auto started = b_.qiv({"endpoint", "run", "--adapter", "h-" + id, "--id", id, "--start"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    const bool seen = listed(a_, id, b_);
    EXPECT_TRUE(seen) << a_.qiv({"endpoint", "list"}).out << b_.log();
    if (added.exit_code != 0 || started.exit_code != 0 || !seen) return {};
    return id + "@" + b_.node.substr(0, 8);
  }

  // B's daemon again, its sessions' input queues holding `depth` pieces each.
  void restart_b_with_input_queue(int depth) {
    ASSERT_EQ(b_.qiv({"daemon", "stop"}).exit_code, 0) << b_.log();
    auto r = b_.at.run_env({"daemon", "start"}, {{"QIV_INPUT_QUEUE_DEPTH", std::to_string(depth)}});
    ASSERT_EQ(r.exit_code, 0) << r.err << b_.log();
  }

  // Windows of a tmux server of their own, 200 columns wide, each running one command
  // of A's and then showing its exit status ("EXIT=<n>"); the server goes when dropped.
  struct Windows {
    const Machine& on;
    std::string server;
    int opened = 0;
    Windows(const Machine& m, const std::string& tag) : on(m), server(tag + "-" + std::to_string(::getpid())) {}
    ~Windows() { (void)run({"tmux", "-L", server, "kill-server"}); }
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;
    bool open(const std::vector<std::string>& args) {
      std::string cmd;
      for (const auto& w : on.argv(args)) cmd += "'" + w + "' ";
      cmd += "; echo EXIT=$?; sleep 120";
      std::vector<std::string> argv{"tmux", "-L", server};
      if (opened++ == 0) argv.insert(argv.end(), {"-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30", cmd});
      else argv.insert(argv.end(), {"new-window", "-d", cmd});
      return run(argv).exit_code == 0;
    }
    std::string screen(int w) const {
      return run({"tmux", "-L", server, "capture-pane", "-p", "-J", "-t", ":" + std::to_string(w)}).out;
    }
    bool keys(int w, const std::vector<std::string>& keys) const {
      std::vector<std::string> argv{"tmux", "-L", server, "send-keys", "-t", ":" + std::to_string(w)};
      argv.insert(argv.end(), keys.begin(), keys.end());
      return run(argv).exit_code == 0;
    }
  };

  // echoer_on_b's `id` beside a plain listener "lst" of B's (kept in `listener`), both
  // listed on A: the echoer's target from A; empty on a failure.
  std::string hosted_beside_a_listener_on_b(const std::string& id, std::optional<Bg>& listener) {
    listener.emplace(b_, std::vector<std::string>{"ready", "lst"}, "lst");
    const std::string target = echoer_on_b(id);
    const bool seen = listed(a_, "lst", b_);
    EXPECT_TRUE(seen) << a_.qiv({"endpoint", "list"}).out;
    return seen ? target : std::string();
  }

  // echoer_on_b's `id`, which A may drive, watched in `windows`' window 0 and driven in
  // window 1, both showing it: its target from A; empty on a failure.
  std::string watched_and_driven(const std::string& id, Windows& windows) {
    const std::string target = echoer_on_b(id);
    if (target.empty()) return {};
    EXPECT_EQ(b_.qiv({"endpoint", "access", "allow", id, a_.node}).exit_code, 0);
    if (!windows.open({"rc", target, "--view"}) || !windows.open({"rc", target})) return {};
    for (int w : {0, 1})
      if (!eventually([&] { return contains(windows.screen(w), "harness-up " + id); })) {
        ADD_FAILURE() << windows.screen(w);
        return {};
      }
    return target;
  }

  // The homes outlive the pair, which stops their daemons first.
  qt::TempHome homes_[2];
  std::optional<qt::TwoMachines> pair_;
  Machine a_, b_;
  bool quiet_b_ = false;  // B gossips nothing: A never hears it
};

// B sends no gossip, so A cannot settle it from what it heard: it asks.
class TwoMachinesOneQuiet : public TwoMachines {
 protected:
  TwoMachinesOneQuiet() { quiet_b_ = true; }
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
  EXPECT_EQ(sent.err, "") << "a remote send prints its result line and nothing else";
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), "hello from A</EVENT>"); })) << bob.text();
  // Named without its node, bob is refused with the target that reaches it, and sent
  // there it arrives.
  auto bare = a_.qiv({"send", "bob", "--from", "alice"}, "by the named target");
  EXPECT_EQ(bare.exit_code, 1);
  std::smatch named;
  ASSERT_TRUE(std::regex_match(
      bare.err, named, std::regex("UNKNOWN_TARGET:bob: no such endpoint on this node; '(bob@[^']+)' is on node .+\n")))
      << bare.err;
  auto retried = a_.qiv({"send", named[1].str(), "--from", "alice"}, "by the named target");
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), "by the named target</EVENT>"); })) << bob.text();
  // A body that is not UTF-8 arrives as the text a listener on A's own node gets.
  auto odd = a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, "caf\xE9 \xFF\xFEok");
  EXPECT_EQ(odd.out, "SENT:bob@" + b_.node.substr(0, 8) + "\n") << odd.err;
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), ">caf\uFFFD \uFFFD\uFFFDok</EVENT>"); })) << bob.text();
  // A body too large for one request to the broker is refused at once, never retried.
  auto huge = a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, std::string(17 << 20, 'x'));
  EXPECT_EQ(huge.exit_code, 1) << huge.err;
  EXPECT_TRUE(contains(huge.err, "message too large to carry to another node (frame too large: ")) << huge.err;
  // alice is no endpoint of A's registry on B: B shows her with A's node.
  EXPECT_TRUE(contains(bob.text(), "from=\"alice@" + a_.node.substr(0, 8) + "\"")) << bob.text();
  // alice is no endpoint anywhere: a reply to her is refused with one line saying so.
  auto reply = b_.qiv({"send", "--reply-to", "alice@" + a_.node.substr(0, 8), "--from", "bob"}, "back to you");
  EXPECT_EQ(reply.exit_code, 1);
  EXPECT_TRUE(reply.err.starts_with("NO_REPLY:alice@" + a_.node.substr(0, 8) + ": ")) << reply.err;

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
  // A notification bob has not been shown waits on B while he is suspended; waking him
  // from A hands it to him, as a wake on B itself would.
  {
    auto db = qiv::notif::open_at(b_.home() / "identity" / "notifs.db");
    ASSERT_TRUE(db);
    qiv::notif::NotifRow row;
    row.notif_id = std::string(64, 'c') + ":1";
    row.subnet = "lab";
    row.kind = "notify";
    row.from_id = "carol";
    row.body = "standup moved";
    row.created_ms = qiv::notif::now_ms();
    ASSERT_TRUE(qiv::notif::merge_remote(*db, row));
  }
  auto wake = a_.qiv({"endpoint", "wake", "bob@" + b_.node.substr(0, 8)});
  EXPECT_EQ(wake.err, "WAKE:bob@" + b_.node.substr(0, 8) + " (Suspended->Active) at " + b_.node + "\n");
  EXPECT_TRUE(eventually([&] { return contains(b_.log(), "NOTIFS_RESURFACED:bob:"); })) << b_.log();
  Bg woken(b_, {"ready", "bob"}, "woken");
  EXPECT_TRUE(eventually([&] { return contains(woken.text(), "standup moved</EVENT>"); })) << woken.text();
  std::this_thread::sleep_for(500ms);
  const std::string shown = woken.text();
  size_t times = 0;
  for (size_t at = shown.find("standup moved"); at != std::string::npos; at = shown.find("standup moved", at + 1)) ++times;
  EXPECT_EQ(times, 1u) << shown;
  // Each remote operation of A drew the next number of its op counter, which holds the
  // last one drawn: a handful, no reserved ceiling.
  const std::string ops = read_file(a_.home() / "identity" / "cli-ops.json");
  EXPECT_TRUE(std::regex_match(ops, std::regex("[1-9][0-9]?"))) << ops;
}

// The activity stamp a machine's registry holds for an endpoint of `on`, 0 while none.
uint64_t registry_activity(const Machine& at, const std::string& id, const Machine& on) {
  const fs::path file = at.home() / "identity" / "registry" / "lab.json";
  const std::string text = fs::exists(file) ? read_file(file) : "";
  std::smatch m;
  const std::regex instance("\"" + id + "\":\\[[^\\]]*\"node\":\"" + on.node + "\"[^}]*\"last_active_ms\":([0-9]+)");
  return std::regex_search(text, m, instance) ? std::stoull(m[1]) : 0;
}

uint64_t own_activity(const Machine& m, const std::string& id) {
  auto rec = qiv::info::read_info(m.home() / "ulkery" / id);
  return rec && rec->last_active_ms ? *rec->last_active_ms : 0;
}

std::set<std::string> seen_by(const Machine& m, const std::string& notif_id) {
  auto db = qiv::notif::open_at(m.home() / "identity" / "notifs.db");
  if (!db) return {"(no store)"};
  auto row = qiv::notif::get(*db, notif_id);
  if (!row || !*row) return {"(no row)"};
  return (*row)->seen;
}

// A new notification is shown to one endpoint of the subnet, the most recently active,
// wherever it lives: the node that posted it shows it to no one of its own when that
// endpoint is on the other node, whose intake shows it there and runs the notif role of
// the endpoint's shells. Bound again later, an endpoint of the poster is the one shown the
// next, and the other node shows that one to no one.
TEST_F(TwoMachines, ANewNotificationIsShownToTheMostRecentlyActiveEndpointOfTheSubnet) {
  const fs::path work = b_.home() / "work";
  fs::create_directories(work / "ghost");
  const fs::path got = work / "notified";
  write_file(work / "notif.sh", "printf '%s\\n' \"$*\" >> " + got.string() + "\n");
  write_file(work / "ghost" / "manifest.toml",
             "[adapter]\nname = \"ghost\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n"
             "[shell]\nspawn = \"/bin/true {link_token}\"\n\n[session.notif]\ncommand = \"/bin/sh " +
                 (work / "notif.sh").string() + " {notif_id} {notif_body}\"\n");
  ASSERT_EQ(b_.qiv({"adapter", "add", (work / "ghost").string()}).exit_code, 0);

  auto alice = std::make_unique<Bg>(a_, std::vector<std::string>{"ready", "alice"}, "alice");
  ASSERT_TRUE(eventually([&] { return contains(alice->err(), "READY:"); })) << alice->err();
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  ASSERT_EQ(b_.qiv({"shell", "spawn", "ghost", "--owner", "bob"}).exit_code, 0);
  // Bound later, bob is the more recently active, and A's registry knows it.
  ASSERT_GT(own_activity(b_, "bob"), own_activity(a_, "alice"));
  ASSERT_TRUE(eventually([&] { return registry_activity(a_, "bob", b_) == own_activity(b_, "bob"); }))
      << a_.log() << b_.log();

  auto post = [&](const std::string& body) {
    auto r = a_.qiv({"subnet", "notify", body, "--target", "lab", "--from", "carol"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    return std::regex_match(r.err, m, std::regex("NOTIFIED:lab:(\\S+)\n")) ? std::string(m[1]) : std::string();
  };
  const std::string first = post("deploy at noon");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), "deploy at noon</EVENT>"); })) << bob.text() << b_.log();
  EXPECT_TRUE(eventually([&] { return contains(qt::file_or_empty(got), first + " deploy at noon\n"); })) << b_.log();
  // A chose bob before its command returned and showed its own alice nothing.
  EXPECT_FALSE(seen_by(a_, first).contains("alice"));
  EXPECT_EQ(seen_by(b_, first), (std::set<std::string>{"bob"}));
  EXPECT_FALSE(contains(alice->text(), "deploy at noon")) << alice->text();

  // alice bound again: now she is the most recently active, on both machines' view.
  alice.reset();
  Bg again(a_, {"ready", "alice"}, "alice-again");
  ASSERT_TRUE(eventually([&] { return contains(again.err(), "READY:"); })) << again.err();
  ASSERT_GT(own_activity(a_, "alice"), own_activity(b_, "bob"));
  ASSERT_TRUE(eventually([&] { return registry_activity(b_, "alice", a_) == own_activity(a_, "alice"); }))
      << a_.log() << b_.log();
  const std::string second = post("standup moved");
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(seen_by(a_, second).contains("bob"));
  EXPECT_TRUE(seen_by(a_, second).contains("alice"));
  EXPECT_TRUE(eventually([&] { return contains(again.text(), "standup moved</EVENT>"); })) << again.text();
  ASSERT_TRUE(eventually([&] { return contains(b_.qiv({"notif", "list"}).out, "standup moved"); })) << b_.log();
  // The row came with A's seen set: alice alone, B added no one.
  EXPECT_EQ(seen_by(b_, second), (std::set<std::string>{"alice"}));
  EXPECT_FALSE(contains(bob.text(), "standup moved")) << bob.text();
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

// A body near the largest a node carries (15 MiB) crosses whole and once, and its sender
// is not told the node is offline while it is carried: bob prints it as EVENT-PART lines
// that join to exactly the body sent, each part once.
TEST_F(TwoMachines, AFifteenMebibyteMessageArrivesWholeAndOnce) {
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  // Letters, digits and spaces, which the envelope prints as they are; markers at both ends.
  std::string body = "BEGIN-";
  uint32_t x = 2463534242u;
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  while (body.size() < (15u << 20) - 4) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    body += kAlphabet[x % (sizeof kAlphabet - 1)];
  }
  body += "-END";
  const std::string target = "bob@" + b_.node.substr(0, 8);
  auto sent = a_.qiv({"send", target, "--from", "alice"}, body);
  EXPECT_EQ(sent.exit_code, 0) << sent.err << a_.log() << b_.log();
  EXPECT_EQ(sent.out, "SENT:" + target + "\n");
  EXPECT_EQ(sent.err, "") << "a large send prints its result line and nothing else";

  // The parts in the order printed: "<EVENT-PART seq=\"k/n\" id=\"…\"…>piece</EVENT-PART>".
  struct Part {
    int seq = 0, of = 0;
    std::string id, piece;
  };
  auto parts_of = [](const std::string& text) {
    std::vector<Part> parts;
    const std::regex head("^<EVENT-PART seq=\"([0-9]+)/([0-9]+)\" id=\"([0-9a-f]+)\"[^>]*>");
    constexpr std::string_view kClose = "</EVENT-PART>";
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      std::smatch m;
      if (!std::regex_search(line, m, head) || !line.ends_with(kClose)) continue;
      const size_t open = static_cast<size_t>(m.length(0));
      parts.push_back({std::stoi(m[1]), std::stoi(m[2]), m[3], line.substr(open, line.size() - open - kClose.size())});
    }
    return parts;
  };
  std::vector<Part> parts;
  ASSERT_TRUE(eventually(
      [&] {
        // Done once the last line printed is the last part.
        const std::string text = bob.text();
        const size_t last = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        if (text.empty() || text.back() != '\n') return false;
        auto tail = parts_of(text.substr(last == std::string::npos ? 0 : last + 1));
        return !tail.empty() && tail.back().seq == tail.back().of;
      },
      60s))
      << bob.text().size() << " bytes printed of about " << body.size() << "\n" << b_.log();
  // Nothing comes a second time once it was printed.
  std::this_thread::sleep_for(1s);
  parts = parts_of(bob.text());
  ASSERT_FALSE(parts.empty());
  const int of = parts.front().of;
  EXPECT_GT(of, 1000) << "a body this long is cut into parts";
  ASSERT_EQ(static_cast<int>(parts.size()), of) << "each part once";
  std::string joined;
  for (int k = 0; k < of; ++k) {
    EXPECT_EQ(parts[k].seq, k + 1);
    EXPECT_EQ(parts[k].of, of);
    EXPECT_EQ(parts[k].id, parts.front().id);
    joined += parts[k].piece;
  }
  EXPECT_TRUE(joined == body) << "joined " << joined.size() << " bytes, sent " << body.size();
  EXPECT_TRUE(contains(bob.text(), "from=\"alice@" + a_.node.substr(0, 8) + "\"")) << bob.text().substr(0, 300);
}

// B's daemon killed and started again: the connection A held to it is stale, so a remote
// suspend and wake go on a fresh dial after the held try fails, and each moves B's perch
// once. B restarts without its peer pump, so A's only connection is the old one.
TEST_F(TwoMachines, RestOpsAfterTheReceiverRestartedGoOnAFreshDial) {
  {
    Bg once(b_, {"ready", "bob"}, "first");
    ASSERT_TRUE(eventually([&] { return contains(once.err(), "READY:"); }));
    ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  }
  const std::string target = "bob@" + b_.node.substr(0, 8);
  ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"daemon", "status"}).out, "PEER " + b_.node + " conn "); }));
  b_.kill_all();
  write_file(b_.home() / "daemon.json", R"({"bind_port":)" + std::to_string(b_.port) + R"(,"peer_pump":false})");
  ASSERT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  auto sus = a_.qiv({"endpoint", "suspend", target});
  EXPECT_EQ(sus.exit_code, 0) << sus.err << a_.log() << b_.log();
  EXPECT_TRUE(std::regex_match(sus.err, std::regex("SUSPEND:" + target + " \\((Active|Dormant)->Suspended\\) at " +
                                                   b_.node + "\n")))
      << sus.err;
  EXPECT_TRUE(contains(read_file(b_.home() / "ulkery" / "bob" / "info.json"), "\"rest_state\":\"suspended\""));
  auto wake = a_.qiv({"endpoint", "wake", target});
  EXPECT_EQ(wake.err, "WAKE:" + target + " (Suspended->Active) at " + b_.node + "\n") << a_.log() << b_.log();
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

// A shell hosted on B, owned by alice, commanded, driven and relinked from A with
// `ref@node`: refused until B lets A act for alice, then each answer as B words it.
TEST_F(TwoMachines, AShellOnBIsCommandedDrivenAndRelinkedFromA) {
  const fs::path work = b_.home() / "work";
  fs::create_directories(work);
  const fs::path frames = work / "frames";
  const fs::path script = work / "pad.sh";
  write_file(script, "\"" + qiv_binary() + "\" api bind-shell --link \"$1\" > " + (work / "bind").string() +
                         " 2>&1\nwhile IFS= read -r l; do printf '%s\\n' \"$l\" >> " + frames.string() + "; done\n");
  auto add = [&](const std::string& name, const std::string& rest) {
    fs::path dir = work / name;
    fs::create_directories(dir);
    write_file(dir / "manifest.toml", "[adapter]\nname = \"" + name +
                                          "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n" + rest);
    auto r = b_.qiv({"adapter", "add", dir.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  add("pad", "[shell]\nspawn = \"/bin/sh " + script.string() +
                 " {link_token}\"\ncommand_receipt = \"stdin\"\n\n"
                 "[shell.capabilities.move]\nargs = [\"direction\", \"steps\"]\n\n"
                 "[shell.capabilities.launch]\nrequire_approval = \"remembered\"\nclass_key = \"rockets\"\n\n"
                 "[shell.drive]\ntypes = [\"stick\"]\n");
  add("ghost", "[shell]\nspawn = \"/bin/true {link_token}\"\n\n[shell.drive]\ntypes = [\"stick\"]\n");
  add("sleeper", "[shell]\nspawn = \"/bin/true {link_token}\"\ncommand_receipt = \"relay\"\npersistent = true\n\n"
                 "[shell.capabilities.move]\nargs = [\"direction\"]\n");
  // alice: an endpoint of B (her perch), the owner of both instances.
  auto rec = qiv::info::InfoJson::make("alice", "2026-06-14T10:00:00Z", 999999, "s-alice", "live_agent");
  rec.status = "offline";
  fs::create_directories(b_.home() / "ulkery" / "alice");
  ASSERT_TRUE(qiv::info::write_info(b_.home() / "ulkery" / "alice", rec));
  ASSERT_EQ(b_.qiv({"shell", "spawn", "pad", "--owner", "alice", "--alias", "Pad"}).exit_code, 0);
  ASSERT_EQ(b_.qiv({"shell", "spawn", "ghost", "--owner", "alice", "--alias", "Gh"}).exit_code, 0);
  ASSERT_EQ(b_.qiv({"shell", "spawn", "sleeper", "--owner", "alice", "--alias", "Sl"}).exit_code, 0);
  const fs::path pad = b_.home() / "ulkery" / "alice" / "shells" / "pad-0";
  ASSERT_TRUE(eventually([&] { return contains(read_file(pad / "info.json"), "\"online\""); }))
      << (fs::exists(work / "bind") ? read_file(work / "bind") : "") << b_.log();
  ASSERT_TRUE(listed(a_, "alice", b_)) << a_.qiv({"endpoint", "list"}).out;

  const std::string at = "@" + b_.node.substr(0, 8);
  auto on_a = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--owner", "alice"});
    return a_.qiv(args);
  };
  // No entry for alice and no grant on B: the stream ends without a reply, nothing lands.
  auto refused = on_a({"shell", "cmd", "Pad" + at, "move", "north"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "SHELL_REMOTE_REFUSED:Pad: " + b_.node + " closed the stream without a reply (access gate)\n");
  EXPECT_TRUE(eventually([&] { return contains(b_.log(), "SHELL_LINK_REFUSED:alice: node " + a_.node); })) << b_.log();
  EXPECT_FALSE(fs::exists(frames));

  auto granted = b_.qiv({"grant", "add", "shell-link", "alice", "--qualifier", a_.node});
  ASSERT_EQ(granted.exit_code, 0) << granted.err;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"shell", "cmd", "Pad" + at, "move", "north", "3"}, 0,
       "SHELL_REMOTE:Pad at " + b_.node + ": spooled op=move at pad-0; 1 frame(s) via stdin\n"},
      {{"shell", "cmd", "Pad" + at, "dance"}, 1,
       "SHELL_REMOTE_FAIL:Pad at " + b_.node + ": unknown op 'dance' — the shell's vocabulary is [launch, move]\n"},
      {{"shell", "cmd", "Pad" + at, "launch"}, 1,
       "SHELL_REMOTE_FAIL:Pad at " + b_.node +
           ": op needs approval on the shell's node (shell-act:launch); approve there, then re-drive\n"},
      {{"shell", "drive", "Pad" + at, "--type", "stick", "x=0.7,y=-0.2"}, 0,
       "SHELL_REMOTE:Pad at " + b_.node + ": drove pad-0 type=stick (live slot, latest-wins)\n"},
      {{"shell", "drive", "Pad" + at, "--type", "wheel", "x"}, 1,
       "SHELL_REMOTE_FAIL:Pad at " + b_.node + ": unknown drive-type 'wheel' — the shell's drive vocabulary is [stick]\n"},
      {{"shell", "relink", "Pad" + at}, 0, "SHELL_REMOTE:Pad at " + b_.node + ": already online\n"},
      {{"shell", "drive", "Gh" + at, "--type", "stick", "go"}, 0,
       "SHELL_REMOTE:Gh at " + b_.node + ": dropped ghost-0 type=stick (shell offline — drive never spools or wakes)\n"},
      {{"shell", "relink", "Nope" + at}, 1, "NO_SHELL:Nope: no such instance for alice at " + b_.node + "\n"},
  };
  for (const auto& c : cases) {
    auto r = on_a(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << b_.log();
  }
  // Everything after the first "@" names the node: "x@y" is no node name.
  auto two_at = on_a({"shell", "relink", "Pad@x@y"});
  EXPECT_EQ(two_at.exit_code, 1);
  EXPECT_TRUE(two_at.err.starts_with("SHELL_REMOTE_FAIL:Pad: bad address: ")) << two_at.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(frames) && contains(read_file(frames), "\n"); }));
  EXPECT_TRUE(std::regex_match(
      read_file(frames), std::regex("[0-9a-f]{64} <EVENT type=\"shell_command\" from=\"alice\" op=\"move\">"
                                    "\\{&quot;direction&quot;:&quot;north&quot;,&quot;steps&quot;:&quot;3&quot;\\}"
                                    "</EVENT>\n")))
      << read_file(frames);
  const std::string token = read_file(pad / "link.token");
  EXPECT_EQ(b_.qiv({"api", "drive-poll", "pad-0", "--link", token}).out,
            "<EVENT type=\"drive\" from=\"alice\" drive-type=\"stick\">x=0.7,y=-0.2</EVENT>\n");
  EXPECT_FALSE(fs::exists(b_.home() / "identity" / "trust" / "grants.json") &&
               contains(read_file(b_.home() / "identity" / "trust" / "grants.json"), "shell-act:launch"));

  // A relink across the net relaunches the offline instance under a new token.
  const fs::path ghost = b_.home() / "ulkery" / "alice" / "shells" / "ghost-0";
  const std::string old_token = read_file(ghost / "link.token");
  auto relinked = on_a({"shell", "relink", "Gh" + at});
  EXPECT_EQ(relinked.exit_code, 0) << relinked.err;
  EXPECT_TRUE(std::regex_match(relinked.err, std::regex("SHELL_REMOTE:Gh at " + b_.node +
                                                        ": relinked ghost-0 pid=[0-9]+ \\(online at bind\\)\n")))
      << relinked.err;
  EXPECT_NE(read_file(ghost / "link.token"), old_token);
  // A command for a persistent shell that is not online is spooled and wakes its program.
  const fs::path sleeper = b_.home() / "ulkery" / "alice" / "shells" / "sleeper-0";
  const std::string sleeper_token = read_file(sleeper / "link.token");
  auto woke = on_a({"shell", "cmd", "Sl" + at, "move", "north"});
  EXPECT_EQ(woke.exit_code, 0) << woke.err;
  EXPECT_TRUE(std::regex_match(woke.err, std::regex("SHELL_REMOTE:Sl at " + b_.node +
                                                    ": spooled op=move at sleeper-0; woke binary pid=[0-9]+\n")))
      << woke.err;
  EXPECT_NE(read_file(sleeper / "link.token"), sleeper_token);

  // Another owner named from A reaches nobody; a restriction that leaves A out wins over
  // the grant; listing A lets it in again.
  // send and tunnel never go remote: the whole text is looked up on A.
  EXPECT_EQ(on_a({"shell", "send", "Pad" + at, "hello"}).err, "NO_SHELL:Pad" + at + ": no such instance for alice\n");

  auto carol = a_.qiv({"shell", "cmd", "--owner", "carol", "Pad" + at, "move"});
  EXPECT_EQ(carol.err, "NO_ENDPOINT:carol" + at + ": no routable remote instance in any visible subnet\n");
  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "alice", std::string(64, 'e')}).exit_code, 0);
  EXPECT_EQ(on_a({"shell", "relink", "Pad" + at}).err,
            "SHELL_REMOTE_REFUSED:Pad: " + b_.node + " closed the stream without a reply (access gate)\n");
  EXPECT_TRUE(eventually([&] {
    return contains(b_.log(), "SHELL_LINK_REFUSED:alice: node " + a_.node + " may not act on its shells (allow it: "
                              "`qiv endpoint access allow alice " + a_.node + "`)\n");
  })) << b_.log();
  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "alice", a_.node}).exit_code, 0);
  EXPECT_EQ(on_a({"shell", "relink", "Pad" + at}).err, "SHELL_REMOTE:Pad at " + b_.node + ": already online\n");
  // Once A holds an alice too, the label both machines carry names two nodes.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  fs::create_directories(a_.home() / "ulkery" / "alice");
  ASSERT_TRUE(qiv::info::write_info(a_.home() / "ulkery" / "alice", rec));
  ASSERT_TRUE(listed(b_, "alice", a_)) << b_.qiv({"endpoint", "list"}).out;
  ASSERT_TRUE(eventually([&] { return listing_has(a_, "alice", a_); })) << a_.qiv({"endpoint", "list"}).out;
  auto amb = on_a({"shell", "cmd", std::string("Pad@") + host, "move"});
  EXPECT_EQ(amb.exit_code, 1);
  EXPECT_TRUE(amb.err.starts_with(std::string("AMBIGUOUS:alice@") + host + " — '@" + host +
                                  "' matches several nodes — pick one: alice@"))
      << amb.err;

  for (const std::string ref : {"Pad", "Gh", "Sl"}) EXPECT_EQ(b_.qiv({"shell", "teardown", ref, "--owner", "alice"}).exit_code, 0);
}

TEST_F(TwoMachinesOneQuiet, ANodeGossipCannotSettleIsProbed) {
  // Nothing heard of B and no instance of it: only a probe over the connection A's pump
  // holds to it can tell, and B answers.
  ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"daemon", "status"}).out, "PEER " + b_.node + " conn "); }));
  auto view = a_.qiv({"subnet", "status", "--nodes"});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  EXPECT_TRUE(std::regex_search(view.out, std::regex("\n  beta +online +\\[0/0\\]\n"))) << view.out;
  // Gone without a word: the connection is still listed, but the probe over it finds
  // nobody within its ceiling.
  b_.kill_all();
  auto gone = a_.qiv({"subnet", "status", "--nodes"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_TRUE(std::regex_search(gone.out, std::regex("\n  beta +offline +\\[0/0\\]\n"))) << gone.out;
}

}  // namespace

namespace {

// A terminal on one machine attached to a harness that the other machine's broker holds:
// watching is open to a paired node, driving needs the endpoint's whitelist to name it.
TEST_F(TwoMachines, RcAttachesToASessionTheOtherNodeHolds) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  // The harness binds its perch (so the registry advertises it) and echoes what it reads.
  const std::string target = echoer_on_b("w1");
  ASSERT_FALSE(target.empty());

  const std::string server = "qiv-rc-remote-" + std::to_string(::getpid());
  auto window = [&](const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& w : a_.argv(args)) cmd += "'" + w + "' ";
    return cmd + "; echo EXIT=$?; sleep 60";
  };
  auto screen = [&](int w) {
    return run({"tmux", "-L", server, "capture-pane", "-p", "-J", "-t", ":" + std::to_string(w)}).out;
  };
  struct Kill {
    std::string server;
    ~Kill() { (void)run({"tmux", "-L", server, "kill-server"}); }
  } kill{server};
  ASSERT_EQ(run({"tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30",
                 window({"rc", target, "--view"})})
                .exit_code,
            0);
  ASSERT_TRUE(eventually([&] { return contains(screen(0), "harness-up w1"); })) << screen(0) << a_.log() << b_.log();

  // Driving from A before B's whitelist names A: refused, nothing forwarded.
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", window({"rc", target})}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(1), "[attach to '" + target + "' refused"); })) << screen(1);
  EXPECT_TRUE(eventually([&] { return contains(screen(1), "EXIT=1"); })) << screen(1);
  // The refusal names the step that lets A drive (the pane joins the banner's lines).
  EXPECT_TRUE(contains(screen(1), "`qiv endpoint access allow w1 <this node's id>` run there")) << screen(1);

  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "w1", a_.node}).exit_code, 0);
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", window({"rc", target})}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(2), "harness-up w1"); })) << screen(2);
  ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":2", "typed-on-A", "Enter"}).exit_code, 0);
  // Echoed by the PTY on B and copied by cat, seen by the driver and the watcher alike.
  ASSERT_TRUE(eventually([&] {
    auto s = screen(2);
    return s.find("typed-on-A") != s.rfind("typed-on-A");
  })) << screen(2);
  EXPECT_TRUE(eventually([&] { return contains(screen(0), "typed-on-A"); })) << screen(0);
  ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":2", "C-b", "d"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return contains(screen(2), "[detached — '" + target + "' still running]"); }))
      << screen(2);
  // Keys right before the detach keys, with nothing waiting: they reach the session.
  auto piped = a_.qiv({"rc", target}, std::string("piped-on-A\n\x02" "d"));
  EXPECT_EQ(piped.exit_code, 0) << piped.out << piped.err;
  EXPECT_TRUE(contains(piped.out, "[detached — '" + target + "' still running]")) << piped.out;
  EXPECT_TRUE(eventually([&] {
    auto s = screen(0);
    return s.find("piped-on-A") != s.rfind("piped-on-A");
  })) << screen(0);

  // A driver on A killed outright: B lets go of the session, its perch names no driver,
  // and the next plain attach from A drives.
  const fs::path info = b_.home() / "ulkery" / "w1" / "info.json";
  auto file_or_empty = [](const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); };
  std::string line;
  for (const auto& w : a_.argv({"rc", target})) line += "'" + w + "' ";
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", "-t", ":3", "echo RCPID=$$; exec " + line}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(3), "harness-up w1"); })) << screen(3);
  ASSERT_TRUE(eventually([&] { return contains(file_or_empty(info), "\"driven_by\""); })) << file_or_empty(info);
  std::smatch m;
  const std::string shown = screen(3);
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("RCPID=([0-9]+)"))) << shown;
  ASSERT_EQ(::kill(std::stoi(m[1]), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !contains(file_or_empty(info), "\"driven_by\""); })) << file_or_empty(info);
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", "-t", ":4", window({"rc", target})}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(4), "harness-up w1"); })) << screen(4);
  ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":4", "after-the-kill", "Enter"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] {
    auto s = screen(4);
    return s.find("after-the-kill") != s.rfind("after-the-kill");
  })) << screen(4);
}

// The picker's Subnet tab lists another node's endpoint; watching it from there watches
// the session that node holds, not a session of this node that has the same id.
TEST_F(TwoMachines, ThePickerAttachesToTheNodeItsSubnetRowNames) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  auto add_echoer = [](Machine& m, const std::string& says, bool binds) {
    const fs::path src = m.home() / "echoer-src";
    fs::create_directories(src);
    const std::string bind = binds ? qiv_binary() + " ready {id} >/dev/null 2>&1 & " : "";
    write_file(src / "manifest.toml",
               "[adapter]\nname = \"echoer\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
               "[session.self]\ncommand = \"sh -c \\\"" + bind + "echo " + says + " {id}; exec cat\\\"\"\n");
    ASSERT_EQ(m.qiv({"adapter", "add", src.string()}).exit_code, 0);
    auto started = m.qiv({"endpoint", "run", "--adapter", "echoer", "--id", "w3", "--start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  };
  // B's w3 binds its perch, so the registry advertises it; A's w3 is only a session here.
  add_echoer(b_, "harness-up-on-beta", true);
  add_echoer(a_, "harness-up-on-alpha", false);
  ASSERT_TRUE(listed(a_, "w3", b_)) << a_.qiv({"endpoint", "list"}).out << b_.log();

  Windows pane(a_, "qiv-picker-remote");
  ASSERT_TRUE(pane.open({}));  // the bare qiv: the picker
  auto screen = [&] { return pane.screen(0); };
  ASSERT_TRUE(eventually([&] { return contains(screen(), "Available endpoints:"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Right", "Right"}));  // the Subnet tab: B's w3 alone
  ASSERT_TRUE(eventually([&] { return contains(screen(), "sub:lab"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Enter"}));
  ASSERT_TRUE(eventually([&] { return contains(screen(), "View now (read-only)"); })) << screen();
  ASSERT_TRUE(contains(screen(), b_.node.substr(0, 8) + "\u2026")) << screen();
  ASSERT_TRUE(pane.keys(0, {"Down", "Enter"}));
  EXPECT_TRUE(eventually([&] { return contains(screen(), "harness-up-on-beta w3"); })) << screen() << a_.log();
  EXPECT_FALSE(contains(screen(), "harness-up-on-alpha")) << screen();
}

// A terminal on A watching a session B holds learns that the session ended when B's
// daemon stops: B ends its sessions and lets the exit record arrive before it closes
// its side of the network, so the viewer does not see its connection drop first.
TEST_F(TwoMachines, ARemoteViewerLearnsItsSessionEndedWhenTheHostStops) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string target = echoer_on_b("w2");
  ASSERT_FALSE(target.empty());
  Windows windows(a_, "qiv-rc-remote-stop");
  ASSERT_TRUE(windows.open({"rc", target, "--view"}));
  auto screen = [&] { return windows.screen(0); };
  ASSERT_TRUE(eventually([&] { return contains(screen(), "harness-up w2"); })) << screen() << a_.log() << b_.log();

  ASSERT_EQ(b_.qiv({"daemon", "stop"}).exit_code, 0) << b_.log();
  ASSERT_TRUE(eventually([&] { return contains(screen(), "EXIT="); })) << screen();
  EXPECT_TRUE(contains(screen(), "[session '" + target + "' ended")) << screen() << a_.log() << b_.log();
  EXPECT_TRUE(contains(screen(), "EXIT=0")) << screen();
}

// Terminals on A attached to a session B holds, when B's daemon is killed outright: no
// exit record comes, only the connection's loss. Neither says the session still runs:
// each says it lost it and exits with a failure, a viewer and a driver alike.
TEST_F(TwoMachines, ARemoteAttachWhoseNodeIsKilledSaysItLostTheSessionAndFails) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Windows windows(a_, "qiv-rc-remote-kill");
  const std::string target = watched_and_driven("w3", windows);
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(windows.keys(1, {"before-the-kill", "Enter"}));
  ASSERT_TRUE(eventually([&] { return contains(windows.screen(0), "before-the-kill"); })) << windows.screen(0);

  for (pid_t p : qt::daemon_pids_of_home(b_.home())) ::kill(p, SIGKILL);
  const std::string lost = "[lost '" + target + "' — the attach was cut before the node holding it ended it";
  for (int w : {0, 1}) {
    // The connection's loss is known once B has been silent for the transport's idle limit.
    EXPECT_TRUE(eventually([&] { return contains(windows.screen(w), "EXIT="); }, 60s)) << windows.screen(w);
    const std::string shown = windows.screen(w);
    EXPECT_TRUE(contains(shown, lost)) << shown;
    EXPECT_TRUE(contains(shown, "EXIT=1")) << shown;
    EXPECT_FALSE(contains(shown, "still running")) << shown;
  }
}

}  // namespace

namespace {

// The detach keys typed on A behind a paste into a session on B whose program reads
// nothing: the keys A's terminal still had on their way are the terminal's, not the
// program's. Once it reads, the program gets at most what its PTY had taken, in order.
TEST_F(TwoMachines, TheDetachKeysBehindAWaitingPasteDropTheKeysStillOnTheirWayToTheOtherNode) {
  restart_b_with_input_queue(4);
  const fs::path go = b_.home() / "go";
  const fs::path got = b_.home() / "got.bin";
  const std::string target = session_on_b(
      "p1", "stty raw -echo\necho harness-up $1\nwhile [ ! -e " + go.string() +
                " ]; do echo tick; sleep 0.05; done\nexec cat > " + got.string());
  ASSERT_FALSE(target.empty());
  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "p1", a_.node}).exit_code, 0);

  const fs::path fifo = a_.home() / "keys";
  const fs::path out = a_.home() / "rc.out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::string line;
  for (const auto& w : a_.argv({"rc", target})) line += "'" + w + "' ";
  RunResult r;
  std::thread terminal([&] { r = run({"sh", "-c", "exec " + line + "< " + fifo.string() + " > " + out.string()}); });
  qiv::Fd keys(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // waits for the reader
  ASSERT_TRUE(keys);
  EXPECT_TRUE(eventually([&] { return contains(qt::file_or_empty(out), "tick"); }, 20s)) << qt::file_or_empty(out);

  const std::string paste = qt::lines_of(size_t{6} << 20);
  std::atomic<bool> typed{false};
  std::thread typist([&] {
    (void)qiv::fd_write_all(keys.get(), paste.data(), paste.size());
    (void)qiv::fd_write_all(keys.get(), "\x02" "d", 2);
    typed = true;
  });
  const std::string banner = "[detached — '" + target + "' still running]";
  EXPECT_TRUE(eventually([&] { return typed.load(); }, 20s)) << "the detach keys were never read";
  EXPECT_TRUE(eventually([&] { return contains(qt::file_or_empty(out), banner); }, 5s)) << qt::file_or_empty(out);
  // B lets go of the session before its program reads any of the keys.
  EXPECT_TRUE(eventually([&] { return !contains(b_.qiv({"endpoint", "list"}).out, " driven by "); }, 10s))
      << b_.qiv({"endpoint", "list"}).out;
  EXPECT_FALSE(fs::exists(got)) << "the program read before it was let";
  write_file(go, "");  // also what lets a failing run's paste through
  typist.join();
  keys.reset();
  terminal.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string arrived;
  int same = 0;  // polls in a row that found it unchanged
  EXPECT_TRUE(eventually([&] {
    std::string now = qt::file_or_empty(got);
    same = !now.empty() && now == arrived ? same + 1 : 0;
    arrived = std::move(now);
    return same >= 5;
  }, 30s));
  const size_t holds = qt::pty_holds();
  ASSERT_GT(holds, 0u);
  EXPECT_LE(arrived.size(), holds) << "more than the PTY holds reached the program after the detach";
  EXPECT_TRUE(paste.starts_with(arrived)) << arrived.size() << " bytes arrived changed";
}

}  // namespace

namespace {

// A node that goes silent under an attach (its daemon frozen): the terminals on A are
// told within seconds that it does not answer, long before the transport's idle limit,
// and nothing ends on that guess: once the node answers again they say so and go on.
TEST_F(TwoMachines, ARemoteAttachWhoseNodeGoesSilentSaysSoAndGoesOnWhenItAnswers) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Windows windows(a_, "qiv-rc-remote-silent");
  const std::string target = watched_and_driven("w4", windows);
  ASSERT_FALSE(target.empty());

  struct Frozen {
    std::vector<pid_t> pids;
    explicit Frozen(std::vector<pid_t> p) : pids(std::move(p)) {
      for (pid_t q : pids) ::kill(q, SIGSTOP);
    }
    void thaw() {
      for (pid_t q : std::exchange(pids, {})) ::kill(q, SIGCONT);
    }
    ~Frozen() { thaw(); }
  } frozen(qt::daemon_pids_of_home(b_.home()));
  ASSERT_FALSE(frozen.pids.empty());
  const auto frozen_at = std::chrono::steady_clock::now();
  for (int w : {0, 1})
    EXPECT_TRUE(eventually([&] { return std::regex_search(windows.screen(w), std::regex(R"(\[no answer from [^\]]+ for [0-9]+s — still waiting\])")); }, 15s))
        << windows.screen(w);
  // Told well inside the idle limit, the attach still on.
  EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 20s);
  for (int w : {0, 1}) EXPECT_FALSE(contains(windows.screen(w), "EXIT=")) << windows.screen(w);

  frozen.thaw();
  for (int w : {0, 1})
    EXPECT_TRUE(eventually([&] { return contains(windows.screen(w), "answers again]"); }, 15s)) << windows.screen(w);
  ASSERT_TRUE(windows.keys(1, {"after-the-silence", "Enter"}));
  EXPECT_TRUE(eventually([&] { return contains(windows.screen(0), "after-the-silence"); })) << windows.screen(0);
  for (int w : {0, 1}) EXPECT_FALSE(contains(windows.screen(w), "EXIT=")) << windows.screen(w);
}

}  // namespace

namespace {

// The picker on A lists B's endpoints: "Attach now" on the one whose session B's broker
// hosts, none on a plain listener of B's, which has no session to join.
TEST_F(TwoMachines, ThePickerOffersAttachOnlyWhereTheOtherNodeHostsASession) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  std::optional<Bg> listener;
  const std::string target = hosted_beside_a_listener_on_b("w6", listener);
  ASSERT_FALSE(target.empty());
  // Both records say which they are once B advertised them with the session known.
  const fs::path snapshot = a_.home() / "identity" / "registry" / "lab.json";
  ASSERT_TRUE(eventually([&] {
    const std::string s = qt::file_or_empty(snapshot);
    return std::regex_search(s, std::regex(R"("lst":\[\{[^\]]*"hosted_session":false)")) &&
           std::regex_search(s, std::regex(R"("w6":\[\{[^\]]*"hosted_session":true)"));
  })) << qt::file_or_empty(snapshot);

  Windows pane(a_, "qiv-picker-hosted");
  ASSERT_TRUE(pane.open({}));  // the bare qiv: the picker
  auto screen = [&] { return pane.screen(0); };
  ASSERT_TRUE(eventually([&] { return contains(screen(), "Available endpoints:"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Right", "Right"}));  // the Subnet tab: B's lst, then w6
  ASSERT_TRUE(eventually([&] { return contains(screen(), "sub:lab"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Enter"}));
  ASSERT_TRUE(eventually([&] { return contains(screen(), "Fork"); })) << screen();
  EXPECT_TRUE(contains(screen(), "lst")) << screen();
  EXPECT_FALSE(contains(screen(), "Attach now")) << screen();
  ASSERT_TRUE(pane.keys(0, {"Escape"}));
  ASSERT_TRUE(eventually([&] { return !contains(screen(), "Fork"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Down", "Enter"}));
  EXPECT_TRUE(eventually([&] { return contains(screen(), "Attach now"); })) << screen();
  EXPECT_TRUE(contains(screen(), "w6")) << screen();
}

// A refused attach to B's session names the one cause B gives, and fails.
TEST_F(TwoMachines, ARemoteAttachsRefusalNamesItsOneCause) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  std::optional<Bg> listener;
  const std::string target = hosted_beside_a_listener_on_b("w7", listener);
  ASSERT_FALSE(target.empty());
  const std::string at = "@" + b_.node.substr(0, 8);
  struct Case {
    std::string target, why;
  };
  auto refused = [&](const Case& c) {
    // Its input stays open (a terminal's end would be a detach): the attach waits for
    // the node's answer.
    std::string line;
    for (const auto& w : a_.argv({"rc", c.target})) line += "'" + w + "' ";
    auto r = run({"sh", "-c", "sleep 5 | " + line}, no_color());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "[attach to '" + c.target + "' refused — " + c.why)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "a controller that does not yield")) << "every cause named: " << r.out;
  };
  refused({target, "driving a session of another node needs `qiv endpoint access allow w7 <this node's id>` run there; --view needs none]"});
  refused({"lst" + at, "the node holding it has no live session for 'lst'"});

  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "w7", a_.node}).exit_code, 0);
  Windows windows(a_, "qiv-rc-remote-refused");
  ASSERT_TRUE(windows.open({"rc", target}));
  ASSERT_TRUE(eventually([&] { return contains(windows.screen(0), "harness-up w7"); })) << windows.screen(0);
  refused({target, "it is driven by " + a_.node.substr(0, 8)});
}

}  // namespace
