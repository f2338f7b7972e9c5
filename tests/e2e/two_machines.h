// Two machines: two daemons of the real binary in two network namespaces joined by a
// veth pair, members of one subnet (stores written as pairing leaves them), as the test
// fixture `TwoMachines` every test of the pair starts from.
#pragma once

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

namespace qiv::testing::two_machines {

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

inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s) {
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

inline std::string addr_json(const Machine& m) {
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

  // A session `id` on B whose harness binds its perch (unless not `binds`) and then runs
  // `body` under sh (its id in $1), listed on A: its target from A; empty on a failure.
  std::string session_on_b(const std::string& id, const std::string& body, bool binds = true) {
    const fs::path src = b_.home() / ("adapter-" + id);
    fs::create_directories(src);
    write_file(src / "run.sh", (binds ? qiv_binary() + " ready \"$1\" >/dev/null 2>&1 &\n" : "") + body + "\n");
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

  // A session `id` on B, which A may drive, whose program (raw, no echo) prints "tick"
  // until `go` exists and then copies what it reads into `got`: its target from A; empty
  // on a failure.
  std::string waiting_reader_on_b(const std::string& id, const fs::path& go, const fs::path& got) {
    const std::string target = session_on_b(id, "stty raw -echo\necho harness-up $1\nwhile [ ! -e " + go.string() +
                                                    " ]; do echo tick; sleep 0.05; done\nexec cat > " + got.string());
    if (!target.empty()) EXPECT_EQ(b_.qiv({"endpoint", "access", "allow", id, a_.node}).exit_code, 0);
    return target;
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

// A command line of `args` for `sh -c`, each word quoted.
inline std::string shell_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& w : args) line += "'" + w + "' ";
  return line;
}

}  // namespace qiv::testing::two_machines
