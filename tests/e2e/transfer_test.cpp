// File transfers between two machines: two daemons of the real binary in two network
// namespaces joined by a veth pair, members of one subnet (stores as pairing leaves
// them). A push into an endpoint's transfer directory on the other node, a push cut off
// by the receiving daemon's death and resumed, hostile paths, the access gate, a fetch,
// and transfers of a node that stops serving the subnet meanwhile. Skipped where
// namespaces cannot be made.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "daemon/local/brain.h"
#include "daemon/peer/serve/xfer.h"
#include "daemon/local/transport_names.h"
#include "mesh_util.h"
#include "private_mount.h"
#include "net/transfer_records.h"
#include "platform/base64.h"
#include "platform/io.h"
#include "proto/keys.h"
#include "sanitizer_build.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_of(const fs::path& p) {
  auto r = run({"sha256sum", p.string()});
  return r.out.substr(0, 64);
}

// Two nodes of one subnet, their stores as pairing leaves them, an endpoint "bob" on b.
class Transfers : public ::testing::Test {
 protected:
  struct Machine {
    Node node;
    std::string id;
    RunResult qiv(const std::vector<std::string>& args) const { return node.run(args); }
    fs::path home() const { return node.home; }
    std::string log() const { return node.log(); }
    void kill_all() const {
      for (pid_t p : pids_of_home(home())) ::kill(p, SIGKILL);
    }
    std::unique_ptr<Background> bg(const std::vector<std::string>& args, const std::string& tag) const {
      return std::make_unique<Background>(node.command(args), home() / (tag + ".out"));
    }
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    machines_ = std::make_unique<TwoMachines>(8);
    if (!machines_->ok()) GTEST_SKIP() << "cannot create network namespaces here";
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
      auto key = nodeid::load_or_create_at(homes_[i].path() / "identity" / "node.key");
      ASSERT_TRUE(key);
      ids[i] = identity::pubkey_hex(identity::public_key(*key));
    }
    std::string roster = R"({"members":[)";
    for (int i = 0; i < 2; ++i)
      roster += std::string(i ? "," : "") + R"({"pubkey_hex":")" + ids[i] +
                R"(","subnet":"lab","label":"","machine_id":"","address":)" +
                addr_json(ids[i], {machines_->address(i) + ":47200"}) +
                R"(,"last_seen":"2026-01-01T00:00:00Z","lease_epoch":1})";
    roster += R"(],"tombstones":[]})";
    Machine* ms[2] = {&a_, &b_};
    for (int i = 0; i < 2; ++i) {
      write_file(homes_[i].path() / "identity" / "subnet.json",
                 R"({"subnets":[{"name":"lab","seed_hex":")" + std::string(40, '5') +
                     R"(","epoch":1,"created":"2026-01-01T00:00:00Z"}]})");
      write_file(homes_[i].path() / "identity" / "roster.json", roster);
      ms[i]->node = machines_->node(i, homes_[i], R"({"bind_port":47200,"no_local_discovery":true})", {}, 280000);
      ms[i]->id = ids[i];
      ASSERT_EQ(ms[i]->qiv({"daemon", "start"}).exit_code, 0) << ms[i]->log();
    }
    bob_ = b_.bg({"ready", "bob"}, "bob");
    target_ = "bob@" + b_.id.substr(0, 8);
    ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"endpoint", "list"}).out, b_.id.substr(0, 8)); }, 30s))
        << a_.qiv({"endpoint", "list"}).out << a_.log() << b_.log();
  }
  void TearDown() override {
    bob_.reset();
    // The daemons go with the machines; any left (a restarted one) by their home.
    if (machines_ && machines_->ok())
      for (auto* m : {&a_, &b_})
        if (!m->home().empty()) {
          (void)m->qiv({"daemon", "stop"});
          m->kill_all();
        }
    machines_.reset();
  }
  fs::path landed(const std::string& rel) const { return b_.home() / "transfers" / "bob" / rel; }
  // A file of `total` random bytes in bob's transfer directory, for a fetch.
  void serve(const std::string& name, uint64_t total) const {
    fs::create_directories(landed(""));
    write_random_file(landed(name), total);
  }
  // A push of `total` random bytes written to `src`, into `as` on b, slowed to 64 mbit/s
  // (8 MiB a second) so that a test can step in while it goes; none where the link
  // cannot be slowed.
  std::unique_ptr<Background> slow_push(const fs::path& src, uint64_t total, const std::string& as) const {
    write_random_file(src, total);
    if (!machines_->limit_rate(0, "64mbit")) return nullptr;
    return a_.bg({"send", target_, "--file", src.string(), "--as", as}, "push");
  }
  // Waits until a temporary file below `dir` has a durable prefix recorded.
  static bool has_mark(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".have") return true;
    return false;
  }

  // The bulk streams b's broker still holds from a: those that brought more than a
  // message's few chunks. Read over b's broker socket, in b's namespace.
  std::expected<size_t, std::string> bulk_streams_on_b() const {
    std::expected<size_t, std::string> out = std::unexpected("not read");
    std::thread t([&] {
      Fd ns(::open(("/var/run/netns/" + machines_->ns(1)).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return void(out = std::unexpected("cannot enter b's namespace"));
      auto client = brain::BrainClient::connect_bounded(daemon::broker_socket_name(b_.home().string()), 1, 30s);
      if (!client) return void(out = std::unexpected("connect: " + client.error().message));
      auto streams = client->net_streams();
      if (!streams) return void(out = std::unexpected("streams: " + streams.error().message));
      out = static_cast<size_t>(std::ranges::count_if(*streams, [&](const msg::NetStreamInfo& s) {
        return s.remote_id_hex == a_.id && !s.initiated_locally && s.next_seq >= 8;
      }));
    });
    t.join();
    return out;
  }

  TempHome homes_[2];
  std::unique_ptr<TwoMachines> machines_;
  Machine a_, b_;
  std::string target_;
  std::unique_ptr<Background> bob_;
};

TEST_F(Transfers, A256MiBFileArrivesWholeWithProgress) {
  const fs::path src = a_.home() / "big.bin";
  // 64 MiB in the sanitizer builds: 256 there outlasts ctest's 300 s by itself.
  const uint64_t total = (kSanitizerBuild ? uint64_t{64} : uint64_t{256}) << 20;
  const std::string all = std::to_string(total);
  write_random_file(src, total);
  const auto started = std::chrono::steady_clock::now();
  auto r = a_.qiv({"send", target_, "--file", src.string(), "--as", "in/big.bin"});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("push_256mib_ms", static_cast<int>(ms.count()));
  ASSERT_EQ(r.exit_code, 0) << r.err << b_.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("XFER_SENT:" + target_ + " xfer-id=(xf-[0-9a-f]{24}) bytes=" + all +
                                          " path=in/big.bin wire=" + all + "\n")))
      << r.out;
  const std::string id = m[1];
  EXPECT_TRUE(contains(r.err, "XFER_PROGRESS:" + id + " 8388608/" + all + "\n")) << r.err;
  // The end falls on a step of the progress lines: said once, not again at the end.
  EXPECT_EQ(count_of(r.err, "XFER_PROGRESS:" + id + " " + all + "/" + all + "\n"), 1u) << r.err;
  EXPECT_EQ(sha256_of(landed("in/big.bin")), sha256_of(src));
  // Both sides' progress records end done; no temporary file is left.
  EXPECT_TRUE(contains(file_or_empty(a_.home() / "transfers" / (id + ".send.json")), "\"bytes_done\":" + all));
  auto recv = file_or_empty(b_.home() / "transfers" / (id + ".recv.json"));
  EXPECT_TRUE(contains(recv, "\"bytes_done\":" + all + ",\"bytes_total\":" + all + ",\"state\":\"done\"")) << recv;
  for (const auto& e : fs::directory_iterator(landed("in"))) EXPECT_EQ(e.path().filename(), "big.bin");

  // And it comes back by a fetch.
  const fs::path back = a_.home() / "back.bin";
  auto f = a_.qiv({"send", target_, "--fetch", "in/big.bin", "--as", back.string()});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(contains(f.out, "XFER_FETCHED:" + target_ + " xfer-id=xg-")) << f.out;
  EXPECT_EQ(sha256_of(back), sha256_of(src));
}


// A push served to its end (committed, or refused by a full disk) leaves nothing behind
// in the receiver's broker: a stream kept for a reader that never comes back held its
// last bytes (and, refused early, the sender's chunks still coming) for a minute each,
// hundreds of MiB under pushes back to back.
TEST_F(Transfers, TheReceiverKeepsNoStreamOfThePushesItServed) {
  const fs::path src = a_.home() / "some.bin";
  write_random_file(src, uint64_t{4} << 20);
  // A full disk: bob's directory "full" is a 1 MiB tmpfs of b's own mount namespace.
  const fs::path full = landed("full");
  fs::create_directories(full);
  ASSERT_EQ(run({"nsenter", "-t", std::to_string(daemon_pids_of_home(b_.home()).at(0)), "-m", "mount", "-t", "tmpfs",
                 "-o", "size=1m", "qiv-full", full.string()})
                .exit_code,
            0);
  struct Case {
    std::string as;
    bool lands;
  };
  const Case cases[] = {{"in/1.bin", true}, {"in/2.bin", true}, {"full/1.bin", false}, {"in/3.bin", true},
                        {"full/2.bin", false}, {"in/4.bin", true}};
  for (const auto& c : cases) {
    auto r = a_.qiv({"send", target_, "--file", src.string(), "--as", c.as});
    if (c.lands) {
      ASSERT_EQ(r.exit_code, 0) << c.as << r.out << r.err << b_.log();
      EXPECT_EQ(sha256_of(landed(c.as)), sha256_of(src)) << c.as;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.as << r.out;
      EXPECT_TRUE(contains(r.out + r.err, "No space left on device")) << c.as << r.out << r.err;
    }
  }
  // The daemon that took them is the one that started, and keeps none of their streams.
  ASSERT_TRUE(eventually([&] { return bulk_streams_on_b() == size_t{0}; }, 10s))
      << (bulk_streams_on_b() ? std::to_string(*bulk_streams_on_b()) + " bulk streams kept" : bulk_streams_on_b().error());
}

TEST_F(Transfers, APushResumesAfterTheReceiverDiesWithoutResendingCommittedBytes) {
  const fs::path src = a_.home() / "resume.bin";
  const uint64_t total = uint64_t{128} << 20;
  // About 16 s for the file: time to cut it off half way.
  auto bg = slow_push(src, total, "r.bin");
  ASSERT_TRUE(bg);
  Background& push = *bg;
  // Mid-transfer, once B holds a committed prefix: B's daemon dies and comes back.
  ASSERT_TRUE(eventually([&] { return has_mark(landed("")); }, 120s)) << push.err() << b_.log();
  b_.kill_all();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  ASSERT_EQ(push.wait(), 0) << push.err() << b_.log();
  machines_->clear_rate(0);
  std::smatch m;
  const std::string err = push.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("XFER_RESUMED:xf-[0-9a-f]+ at ([0-9]+) of 134217728\n"))) << err;
  const uint64_t resumed_at = std::stoull(m[1]);
  EXPECT_GE(resumed_at, uint64_t{8} << 20);
  EXPECT_EQ(resumed_at % (uint64_t{1} << 16), 0u);
  EXPECT_TRUE(contains(err, "XFER_RETRY:")) << err;
  const std::string out = push.text();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("XFER_SENT:[^ ]+ xfer-id=[^ ]+ bytes=134217728 path=r.bin wire=([0-9]+)\n")))
      << out;
  // What went on the wire: the first attempt's bytes, then only what lay past the
  // committed prefix.
  const uint64_t wire = std::stoull(m[1]);
  const uint64_t first_attempt = wire - (total - resumed_at);
  EXPECT_GE(first_attempt, resumed_at);
  EXPECT_LE(first_attempt, total);
  RecordProperty("resumed_at", static_cast<int>(resumed_at));
  EXPECT_EQ(sha256_of(landed("r.bin")), sha256_of(src));

  // The same file pushed again: B holds it committed, so nothing is sent.
  auto again = a_.qiv({"send", target_, "--file", src.string(), "--as", "r.bin"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "XFER_UNCHANGED:")) << again.err;
  EXPECT_TRUE(contains(again.out, " bytes=134217728 path=r.bin wire=0\n")) << again.out;
  EXPECT_EQ(sha256_of(landed("r.bin")), sha256_of(src));
  // One byte changed: the digests differ and the whole file goes again.
  {
    Fd fd(::open(src.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_write_all(fd.get(), "!", 1));
  }
  auto changed = a_.qiv({"send", target_, "--file", src.string(), "--as", "r.bin"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_FALSE(contains(changed.err, "XFER_UNCHANGED:")) << changed.err;
  EXPECT_TRUE(contains(changed.out, " wire=134217728\n")) << changed.out;
  EXPECT_EQ(sha256_of(landed("r.bin")), sha256_of(src));
}

// The sending node's own daemon dies mid-push: the push brings it back, as any command
// that finds no daemon does, and goes on from what B holds.
TEST_F(Transfers, APushWhoseOwnDaemonDiesStartsItAgainAndFinishes) {
  const fs::path src = a_.home() / "own.bin";
  const uint64_t total = uint64_t{64} << 20;
  auto bg = slow_push(src, total, "own.bin");
  ASSERT_TRUE(bg);
  Background& push = *bg;
  ASSERT_TRUE(eventually([&] { return contains(push.err(), "XFER_PROGRESS:"); }, 60s)) << push.err() << a_.log();
  for (pid_t p : daemon_pids_of_home(a_.home())) ::kill(p, SIGKILL);
  ASSERT_TRUE(eventually([&] { return contains(push.text(), "XFER_SENT:") || contains(push.err(), "XFER_FAIL:"); },
                         200s))
      << push.err();
  EXPECT_EQ(push.wait(), 0) << push.err() << a_.log();
  machines_->clear_rate(0);
  EXPECT_TRUE(contains(push.err(), "XFER_RETRY:")) << push.err();
  EXPECT_TRUE(contains(push.text(), "XFER_SENT:" + target_)) << push.text();
  EXPECT_EQ(sha256_of(landed("own.bin")), sha256_of(src));
}

// A file cut short while it is pushed cannot be sent whole: the push says so and ends,
// rather than taking up again, for ever, at the end of what the file still holds.
TEST_F(Transfers, APushWhoseFileShrinksWhileItGoesFailsAndSaysWhy) {
  const fs::path src = a_.home() / "shrinks.bin";
  const uint64_t total = uint64_t{64} << 20;
  // About 8 s for the file: time to cut it while the first MiBs go.
  auto bg = slow_push(src, total, "s.bin");
  ASSERT_TRUE(bg);
  Background& push = *bg;
  ASSERT_TRUE(eventually([&] { return contains(push.err(), "XFER_PROGRESS:"); }, 60s)) << push.err() << b_.log();
  fs::resize_file(src, total / 2);
  ASSERT_TRUE(eventually([&] { return contains(push.err(), "XFER_FAIL:"); }, 90s)) << push.err();
  EXPECT_EQ(push.wait(), 1);
  machines_->clear_rate(0);
  EXPECT_TRUE(contains(push.err(), "XFER_FAIL:" + target_ + ": read: the file got shorter")) << push.err();
  EXPECT_FALSE(contains(push.text(), "XFER_SENT:")) << push.text();
  EXPECT_FALSE(fs::exists(landed("s.bin")));
}

// A node that stops serving the subnet while a transfer of its goes cannot go on with
// it: the transfer ends at once saying why, rather than retrying for minutes against
// the seed-proof gate. A fetch while A detaches the subnet (what A fetched stays: after
// an attach, the fetch goes on from it); then a push while B revokes A.
TEST_F(Transfers, ATransferOfANodeThatStopsServingTheSubnetEndsAtOnceSayingWhy) {
  const uint64_t total = uint64_t{64} << 20;
  // Well inside the two minutes a transfer keeps trying after its last progress.
  auto ends = [](Background& bg) { return eventually([&] { return contains(bg.err(), "XFER_FAIL:"); }, 60s); };
  serve("f.bin", total);
  ASSERT_TRUE(machines_->limit_rate(1, "64mbit"));
  TempDir work;
  const fs::path dest = work.path() / "f.bin";
  auto fetch = a_.bg({"send", target_, "--fetch", "f.bin", "--as", dest.string()}, "fetch");
  ASSERT_TRUE(eventually([&] { return has_mark(work.path()); }, 60s)) << fetch->err() << b_.log();
  ASSERT_EQ(a_.qiv({"subnet", "detach", "lab"}).exit_code, 0) << a_.log();
  ASSERT_TRUE(ends(*fetch)) << fetch->err();
  EXPECT_EQ(fetch->wait(), 1);
  EXPECT_TRUE(contains(fetch->err(), "XFER_FAIL:" + target_ + ": subnet 'lab' is detached on this node")) << fetch->err();
  EXPECT_FALSE(fs::exists(dest));
  ASSERT_EQ(a_.qiv({"subnet", "attach", "lab"}).exit_code, 0) << a_.log();
  machines_->clear_rate(1);
  auto again = a_.qiv({"send", target_, "--fetch", "f.bin", "--as", dest.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "XFER_RESUMED:")) << again.err;
  EXPECT_EQ(sha256_of(dest), sha256_of(landed("f.bin")));

  const fs::path src = a_.home() / "out.bin";
  auto bg = slow_push(src, total, "out.bin");
  ASSERT_TRUE(bg);
  Background& push = *bg;
  ASSERT_TRUE(eventually([&] { return contains(push.err(), "XFER_PROGRESS:"); }, 60s)) << push.err() << a_.log();
  ASSERT_EQ(b_.qiv({"subnet", "revoke", a_.id.substr(0, 16)}).exit_code, 0) << b_.log();
  ASSERT_TRUE(ends(push)) << push.err();
  EXPECT_EQ(push.wait(), 1);
  machines_->clear_rate(0);
  EXPECT_TRUE(contains(push.err(), "XFER_FAIL:" + target_ + ": this node was revoked from subnet 'lab'")) << push.err();
  EXPECT_FALSE(fs::exists(landed("out.bin")));
}

// A served file cut short mid-fetch: the serving node ends the stream at once, so the
// fetch learns it is cut off (not after a minute of silence) and takes the file as it
// is now.
TEST_F(Transfers, AFetchWhoseFileShrinksWhileServedStartsOverOnTheFileAsItIsNow) {
  const uint64_t total = uint64_t{64} << 20;
  serve("shrinks.bin", total);
  ASSERT_TRUE(machines_->limit_rate(1, "64mbit"));
  const fs::path dest = a_.home() / "got.bin";
  auto bg = a_.bg({"send", target_, "--fetch", "shrinks.bin", "--as", dest.string()}, "fetch");
  Background& fetch = *bg;
  ASSERT_TRUE(eventually([&] { return contains(fetch.err(), "XFER_PROGRESS:"); }, 60s)) << fetch.err() << b_.log();
  fs::resize_file(landed("shrinks.bin"), total / 4);
  ASSERT_TRUE(eventually([&] { return contains(fetch.text(), "XFER_FETCHED:") || contains(fetch.err(), "XFER_FAIL:"); },
                         120s))
      << fetch.err();
  EXPECT_EQ(fetch.wait(), 0) << fetch.err();
  machines_->clear_rate(1);
  EXPECT_TRUE(contains(fetch.err(), "XFER_RETRY:")) << fetch.err();
  EXPECT_FALSE(contains(fetch.err(), "no answer from")) << fetch.err();
  EXPECT_TRUE(contains(fetch.text(), " bytes=" + std::to_string(total / 4) + " ")) << fetch.text();
  EXPECT_EQ(sha256_of(dest), sha256_of(landed("shrinks.bin")));
}

TEST_F(Transfers, AFetchResumesAfterTheServingDaemonDiesWithoutResendingWhatItHolds) {
  const uint64_t total = uint64_t{128} << 20;
  fs::create_directories(landed(""));
  write_random_file(landed("f.bin"), total);
  ASSERT_TRUE(machines_->limit_rate(1, "64mbit"));
  TempDir work;
  const fs::path dest = work.path() / "f.bin";
  auto bg = a_.bg({"send", target_, "--fetch", "f.bin", "--as", dest.string()}, "fetch");
  Background& fetch = *bg;
  // Once A holds a durable prefix, B's daemon dies and comes back.
  ASSERT_TRUE(eventually([&] { return has_mark(work.path()); }, 120s)) << fetch.err() << b_.log();
  b_.kill_all();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  ASSERT_EQ(fetch.wait(), 0) << fetch.err() << b_.log();
  const std::string err = fetch.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("XFER_RESUMED:xg-[0-9a-f]+ at ([0-9]+) of 134217728\n"))) << err;
  const uint64_t resumed_at = std::stoull(m[1]);
  EXPECT_GE(resumed_at, uint64_t{8} << 20);
  EXPECT_TRUE(contains(err, "XFER_RETRY:")) << err;
  const std::string out = fetch.text();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("XFER_FETCHED:[^ ]+ xfer-id=[^ ]+ bytes=134217728 file=[^ ]+ wire=([0-9]+)\n")))
      << out;
  // Received: the first attempt's bytes (at least the durable prefix), then only the rest.
  const uint64_t wire = std::stoull(m[1]);
  const uint64_t first_attempt = wire - (total - resumed_at);
  EXPECT_GE(first_attempt, resumed_at);
  EXPECT_LE(first_attempt, total);
  EXPECT_EQ(sha256_of(dest), sha256_of(landed("f.bin")));
  for (const auto& e : fs::directory_iterator(work.path())) EXPECT_EQ(e.path().filename(), "f.bin");
}

// The command line of `qiv args` on a machine with `wrapper` run in front of the binary
// (a limit, a mount namespace), inside the machine's namespace as every call.
std::vector<std::string> wrapped(const Node& node, const std::vector<std::string>& wrapper,
                                 const std::vector<std::string>& args) {
  auto argv = node.command(args);
  auto exe = std::find(argv.begin(), argv.end(), qiv_binary());
  argv.insert(exe, wrapper.begin(), wrapper.end());
  return argv;
}

// The fetching command may write no more than a MiB of any file itself: the daemon
// writes the fetched bytes into the file the command opened. An older daemon (its
// broker answering the request as one before it does) leaves the writing to the
// command, which then fetches the file as before and is stopped by the same limit.
TEST_F(Transfers, AFetchIsWrittenByTheDaemonAndByTheCommandWhenTheDaemonIsOlder) {
  const uint64_t total = uint64_t{24} << 20;
  serve("g.bin", total);
  const std::vector<std::string> limited{"prlimit", "--fsize=1048576"};
  struct Case {
    std::string name;
    bool older;
    bool limit;
    bool fetched;
  };
  const Case cases[] = {
      {"this daemon, the command limited", false, true, true},
      {"an older daemon", true, false, true},
      {"an older daemon, the command limited", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.older) {
      ASSERT_EQ(a_.qiv({"daemon", "stop"}).exit_code, 0) << a_.log();
      ASSERT_EQ(a_.node.run_env({"daemon", "start"}, {{"QIV_BROKER_WITHOUT", "net-stream-recv-file"}}).exit_code, 0)
          << a_.log();
      ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"endpoint", "list"}).out, b_.id.substr(0, 8)); }, 30s));
    }
    TempDir work;
    const fs::path dest = work.path() / "g.bin";
    RunOptions o = no_color();
    o.timeout_ms = 280000;
    auto r = run(wrapped(a_.node, c.limit ? limited : std::vector<std::string>{},
                         {"send", target_, "--fetch", "g.bin", "--as", dest.string()}),
                 o);
    if (!c.fetched) {
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(dest));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err << a_.log();
    const std::string all = std::to_string(total);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("XFER_FETCHED:" + target_ + " xfer-id=(xg-[0-9a-f]{24}) bytes=" + all +
                                            " file=" + dest.string() + " wire=" + all + "\n")))
        << r.out;
    EXPECT_EQ(count_of(r.err, "XFER_PROGRESS:" + std::string(m[1]) + " " + all + "/" + all + "\n"), 1u) << r.err;
    EXPECT_EQ(sha256_of(dest), sha256_of(landed("g.bin")));
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(work.path())) EXPECT_EQ(e.path().filename(), "g.bin");
  }
}

// The command is killed mid-fetch and run again: the daemon stops writing with it, and
// the next run continues from the durable prefix the first one recorded.
TEST_F(Transfers, AFetchWhoseCommandWasKilledContinuesInTheNextRunFromWhatItHolds) {
  const uint64_t total = uint64_t{96} << 20;
  serve("k.bin", total);
  ASSERT_TRUE(machines_->limit_rate(1, "64mbit"));
  TempDir work;
  const fs::path dest = work.path() / "k.bin";
  const std::vector<std::string> args{"send", target_, "--fetch", "k.bin", "--as", dest.string()};
  {
    Background first(wrapped(a_.node, {"prlimit", "--fsize=1048576"}, args), a_.home() / "first.out");
    ASSERT_TRUE(eventually([&] { return has_mark(work.path()); }, 120s)) << first.err() << a_.log();
    first.stop();
  }
  machines_->clear_rate(1);
  RunOptions o = no_color();
  o.timeout_ms = 280000;
  auto r = run(wrapped(a_.node, {"prlimit", "--fsize=1048576"}, args), o);
  ASSERT_EQ(r.exit_code, 0) << r.err << a_.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("XFER_RESUMED:xg-[0-9a-f]+ at ([0-9]+) of 100663296\n"))) << r.err;
  const uint64_t resumed_at = std::stoull(m[1]);
  EXPECT_GE(resumed_at, uint64_t{32} << 20);
  EXPECT_TRUE(std::regex_search(r.out, m, std::regex(" bytes=100663296 file=[^ ]+ wire=([0-9]+)\n"))) << r.out;
  EXPECT_EQ(std::stoull(m[1]), total - resumed_at);
  EXPECT_EQ(sha256_of(dest), sha256_of(landed("k.bin")));
  for (const auto& e : fs::directory_iterator(work.path())) EXPECT_EQ(e.path().filename(), "k.bin");
}

// A destination that cannot be written: a full disk mid-transfer (a small file system
// in the command's own mount namespace; the daemon writes through the descriptor it was
// handed) and a directory that is not there. Each fails with the system's reason and
// nothing is retried.
TEST_F(Transfers, AFetchIntoAFullDiskOrAMissingDirectoryFailsWithTheSystemsReason) {
  const uint64_t total = uint64_t{8} << 20;
  serve("h.bin", total);
  TempDir work;
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    fs::path dest;
    std::string why;
  };
  const std::string small_disk = "mount -t tmpfs -o size=2m qiv-full \"$0\" && exec \"$@\"";
  const Case cases[] = {
      {"a full disk", {"unshare", "-m", "sh", "-c", small_disk, work.path().string()}, work.path() / "h.bin",
       ": write " + (work.path() / "h.bin").string() + "\\.xg-[0-9a-f]{24}\\.part: No space left on device \\(os error 28\\)\n"},
      {"a missing directory", {}, work.path() / "none" / "h.bin",
       ": open " + (work.path() / "none" / "h.bin").string() + "\\.xg-[0-9a-f]{24}\\.part: No such file or directory \\(os error 2\\)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = no_color();
    o.timeout_ms = 120000;
    auto r = run(wrapped(a_.node, c.wrapper, {"send", target_, "--fetch", "h.bin", "--as", c.dest.string()}), o);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("XFER_FAIL:" + target_ + c.why))) << r.err;
    EXPECT_FALSE(contains(r.err, "XFER_RETRY:")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The mount went with the command's namespace: nothing landed here.
  EXPECT_TRUE(fs::is_empty(work.path()));
}

// The receiver's disk fills mid-push (bob's transfer directory a small tmpfs in a mount
// namespace of the test's own, B's daemon started in it): the push fails with the
// system's reason, and B keeps no temporary file of the whole announced size, only the
// durable prefix its record names. With room made, the same push continues from there at
// once, on the connection the refused push left (its rest was dropped as it came, not
// held against the connection's credit).
TEST_F(Transfers, APushThatFillsTheReceiversDiskFailsAndKeepsOnlyWhatItCanResumeFrom) {
  const uint64_t total = uint64_t{48} << 20;
  const fs::path src = a_.home() / "big.bin";
  write_random_file(src, total);
  ASSERT_EQ(b_.qiv({"daemon", "stop"}).exit_code, 0) << b_.log();
  const fs::path dir = landed("");
  PrivateMount disk(dir, "40m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
  ASSERT_EQ(run(wrapped(b_.node, disk.enter({}), {"daemon", "start"})).exit_code, 0) << b_.log();
  RunOptions o = no_color();
  o.timeout_ms = 120000;
  auto r = run(a_.node.command({"send", target_, "--file", src.string(), "--as", "big.bin"}), o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("XFER_FAIL:" + target_ +
                                                  ": write big.bin: No space left on device \\(os error 28\\)\n")))
      << r.err;
  // One temporary file, as long as the durable prefix its record names.
  auto listing = run(disk.enter({"find", dir.string(), "-maxdepth", "1", "-name", "*.part", "-printf", "%s\n"})).out;
  auto marks = run(disk.enter({"sh", "-c", "cat \"$0\"/*.part.have", dir.string()})).out;
  ASSERT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
  const uint64_t kept = std::stoull(listing);
  EXPECT_EQ(marks, std::to_string(kept)) << listing;
  EXPECT_GE(kept, xfer::kDurableBytes);
  EXPECT_LT(kept, total);

  ASSERT_EQ(run(disk.enter({"mount", "-o", "remount,size=96m", dir.string()})).exit_code, 0);
  auto again = run(a_.node.command({"send", target_, "--file", src.string(), "--as", "big.bin"}), o);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err << b_.log();
  EXPECT_TRUE(contains(again.err, " at " + std::to_string(kept) + " of " + std::to_string(total) + "\n")) << again.err;
  EXPECT_EQ(run(disk.enter({"sha256sum", (dir / "big.bin").string()})).out.substr(0, 64), sha256_of(src));
  ASSERT_EQ(b_.qiv({"daemon", "stop"}).exit_code, 0) << b_.log();
}

// A requester of before raw chunks, driven from here through A's broker as a client:
// it never asks for raw data, so it sends and receives base64 chunk records, and B's
// daemon must serve both directions in that form. Then raw chunks sent through ordinary
// sends, the way a sender goes on when its broker cannot read the file itself.
TEST_F(Transfers, APeerSpeakingOnlyChunkRecordsPushesAndFetchesThroughTheRealDaemon) {
  const fs::path src = a_.home() / "old.bin";
  const uint64_t total = 5 * (uint64_t{1} << 16) + 1234;  // five full chunks and a short one
  write_random_file(src, total);
  const std::string bytes = read_file(src);
  ASSERT_EQ(bytes.size(), total);
  const std::string push_id = "xf-" + std::string(22, '0') + "01", fetch_id = "xg-" + std::string(22, '0') + "02",
                    raw_id = "xf-" + std::string(22, '0') + "03";
  std::string fetched(total, '\0');
  uint64_t fetched_bytes = 0;
  bool saw_resume_on_fetch = false;
  // The client runs in A's namespace: the broker's socket is an abstract one there.
  auto in_a = [&]() -> std::string {
    Fd ns(::open(("/var/run/netns/" + machines_->ns(0)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return "cannot enter a's namespace";
    const auto stamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto client = brain::BrainClient::connect_bounded(daemon::broker_socket_name(a_.home().string()), stamp, 30s);
    if (!client) return "connect: " + client.error().message;
    auto dialed = client->net_dial(Json::parse(addr_json(b_.id, {machines_->address(1) + ":47200"})), std::nullopt);
    if (!dialed) return "dial: " + dialed.error().message;
    auto open = [&](bool raw) -> std::expected<uint64_t, std::string> {
      auto opened = client->net_stream_open(dialed->conn_id, std::nullopt);
      if (!opened) return std::unexpected("open: " + opened.error().message);
      if (auto r = client->subscribe_stream(opened->stream_id, 0, raw); !r) return std::unexpected(r.error().message);
      return opened->stream_id;
    };
    // The next records B sends on `stream`, as an old reader reads them.
    ndjson::RecvBuffer buf;
    auto records = [&](uint64_t stream) -> std::expected<std::vector<wire::XferRecord>, std::string> {
      for (;;) {
        auto ev = client->read_event(30s);
        if (!ev) return std::unexpected("read: " + ev.error().message);
        if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream) return std::unexpected("stream ended");
        if (auto* x = ev->as<msg::ErrorEvent>()) return std::unexpected("broker: " + x->message);
        auto* d = ev->as<msg::NetStreamData>();
        if (!d || d->stream_id != stream) continue;
        auto got = wire::read_xfer_records(buf, ev->data);
        if (!got.empty()) return got;
      }
    };
    auto send = [&](uint64_t stream, const std::string& text, bool finish) -> bool {
      return client->net_stream_send(stream, text, std::nullopt, finish).has_value();
    };
    auto until_done = [&](uint64_t stream, const std::string& id) -> std::string {
      for (;;) {
        auto recs = records(stream);
        if (!recs) return recs.error();
        for (auto& r : *recs) {
          if (auto* e = std::get_if<wire::XferErr>(&r)) return "err: " + e->message;
          if (auto* d = std::get_if<wire::XferDone>(&r); d && d->xfer_id == id)
            return d->total == total ? "" : "done with " + std::to_string(d->total);
        }
      }
    };

    // Push, chunk records of at most 65,536 bytes.
    auto push = open(false);
    if (!push) return push.error();
    buf = {};
    if (!send(*push, wire::to_line(wire::XferPush{"old/pushed.bin", total, push_id, "bob"}), false)) return "send push";
    auto answer = records(*push);
    if (!answer) return "push answer: " + answer.error();
    auto* resume = std::get_if<wire::XferResume>(&answer->front());
    if (!resume || resume->offset != 0) return "push: no resume from 0";
    for (uint64_t at = 0; at < total; at += uint64_t{1} << 16) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << 16, total - at));
      if (!send(*push, wire::chunk_line(push_id, at, std::string_view(bytes).substr(at, n)), false)) return "send chunk";
    }
    if (!send(*push, wire::to_line(wire::XferDone{push_id, total}), false)) return "send done";
    if (auto why = until_done(*push, push_id); !why.empty()) return "push: " + why;
    (void)send(*push, "", true);

    // Fetch, asking without raw: chunk records come back, from 0.
    auto fetch = open(false);
    if (!fetch) return fetch.error();
    buf = {};
    if (!send(*fetch, wire::to_line(wire::XferFetch{"old/pushed.bin", fetch_id, "bob"}), true)) return "send fetch";
    for (bool done = false; !done;) {
      auto recs = records(*fetch);
      if (!recs) return "fetch: " + recs.error();
      for (auto& r : *recs) {
        if (std::holds_alternative<wire::XferResume>(r)) saw_resume_on_fetch = true;
        if (auto* e = std::get_if<wire::XferErr>(&r)) return "fetch err: " + e->message;
        if (auto* c = std::get_if<wire::XferChunk>(&r)) {
          auto piece = base64::decode(c->data_b64);
          if (!piece || c->offset > total || piece->size() > total - c->offset) return "fetch: bad chunk";
          fetched.replace(c->offset, piece->size(), *piece);
          fetched_bytes += piece->size();
        }
        if (auto* d = std::get_if<wire::XferDone>(&r); d && d->xfer_id == fetch_id) done = true;
      }
    }

    // Raw chunks through ordinary sends (the sender's way on when its broker answers the
    // file hand-over with "unknown command kind").
    auto raw = open(true);
    if (!raw) return raw.error();
    buf = {};
    wire::XferReader reader;
    std::vector<wire::XferRecord> got;
    auto next = [&]() -> std::string {
      while (got.empty()) {
        auto ev = client->read_event(30s);
        if (!ev) return "read: " + ev.error().message;
        if (auto* x = ev->as<msg::ErrorEvent>()) return "broker: " + x->message;
        auto* d = ev->as<msg::NetStreamData>();
        if (!d || d->stream_id != *raw) continue;
        (void)reader.feed(ev->data, [&](wire::XferRecord&& r) { got.push_back(std::move(r)); return true; },
                          [](const wire::XferRaw&, uint64_t, std::string_view) { return true; });
      }
      return "";
    };
    if (!send(*raw, wire::to_line(wire::XferPush{"old/raw.bin", total, raw_id, "bob"}), false)) return "send raw push";
    if (auto why = next(); !why.empty()) return "raw push answer: " + why;
    auto* r = std::get_if<wire::XferResume>(&got.front());
    if (!r || !r->raw) return "raw push: the node did not offer raw chunks";
    got.clear();
    Fd file(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    xfer::FileSender sender{*client, *raw, file.get(), raw_id};
    sender.broker_reads = false;
    if (auto s = xfer::send_range(sender, 0, total, nullptr, std::nullopt); !s) return "raw send: " + s.error().message;
    if (!send(*raw, wire::to_line(wire::XferDone{raw_id, total}), false)) return "send raw done";
    for (;;) {
      if (auto why = next(); !why.empty()) return "raw push: " + why;
      for (auto& rec : got) {
        if (auto* e = std::get_if<wire::XferErr>(&rec)) return "raw push err: " + e->message;
        if (auto* d = std::get_if<wire::XferDone>(&rec); d && d->xfer_id == raw_id) return "";
      }
      got.clear();
    }
  };
  std::string failure;
  std::thread t([&] { failure = in_a(); });
  t.join();
  ASSERT_EQ(failure, "") << b_.log();
  EXPECT_EQ(read_file(landed("old/pushed.bin")), bytes);
  EXPECT_FALSE(saw_resume_on_fetch);  // an old requester gets no record it does not know
  EXPECT_EQ(fetched_bytes, total);
  EXPECT_TRUE(fetched == bytes);
  EXPECT_EQ(read_file(landed("old/raw.bin")), bytes);
  for (const auto& e : fs::directory_iterator(landed("old")))
    EXPECT_TRUE(e.path().filename() == "pushed.bin" || e.path().filename() == "raw.bin") << e.path();
}

TEST_F(Transfers, HostilePathsAreRefusedAndNothingLandsOutside) {
  const fs::path src = a_.home() / "small.txt";
  write_file(src, "seven b");
  TempDir outside;
  fs::create_directories(landed(""));
  fs::create_symlink(outside.path(), landed("out"));
  fs::create_symlink(outside.path() / "f", landed("lnk"));
  const std::string evil = "/tmp/qiv-xfer-evil-" + std::to_string(::getpid());
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"../x", "refused path ../x: must be root-relative"},
      {evil, "refused path " + evil + ": must be root-relative"},
      {"a/../../b", "refused path a/../../b: must be root-relative"},
      {"..\\..\\y", "refused path ..\\..\\y: must be root-relative"},
      {"C:\\x", "refused path C:\\x: must be root-relative"},
      {"./.", "refused empty path"},
      {"out/f", "open out/f: Too many levels of symbolic links"},
      {"lnk", "open lnk: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto r = a_.qiv({"send", target_, "--file", src.string(), "--as", c.path});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_TRUE(contains(r.err, "XFER_FAIL:" + target_ + ": " + c.error + "\n")) << c.path << ": " << r.err;
  }
  auto f = a_.qiv({"send", target_, "--fetch", "../identity/node.key", "--as", (a_.home() / "stolen").string()});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_TRUE(contains(f.err, "refused path ../identity/node.key: must be root-relative")) << f.err;
  EXPECT_FALSE(fs::exists(a_.home() / "stolen"));
  auto g = a_.qiv({"send", target_, "--fetch", "out/anything", "--as", (a_.home() / "stolen").string()});
  EXPECT_EQ(g.exit_code, 1);
  EXPECT_TRUE(contains(g.err, "open out/anything: Too many levels of symbolic links")) << g.err;

  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(evil));
  EXPECT_FALSE(fs::exists(b_.home() / "transfers" / "x"));
  EXPECT_FALSE(fs::exists(b_.home() / "transfers" / "b"));
  EXPECT_FALSE(fs::exists(b_.home() / "b"));
  EXPECT_FALSE(fs::exists(b_.home() / "x"));

  // An ordinary path next to them still lands, inside bob's directory only.
  auto ok = a_.qiv({"send", target_, "--file", src.string(), "--as", "./docs/./s.txt"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(read_file(landed("docs/s.txt")), "seven b");

  // bob's access list names another node: the push is turned away unanswered.
  fs::create_directories(b_.home() / "identity" / "trust");
  write_file(b_.home() / "identity" / "trust" / "access.json",
             R"({"entries":[{"endpoint":"bob","nodes":[")" + std::string(64, 'a') + R"("]}]})");
  auto refused = a_.qiv({"send", target_, "--file", src.string(), "--as", "second.txt"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(contains(refused.err, "XFER_REFUSED:" + target_ + ": ")) << refused.err;
  EXPECT_FALSE(fs::exists(landed("second.txt")));
}

}  // namespace
}  // namespace qiv::testing
