// Two machines exchanging state over the mesh: context branches as git bundles, and a
// signed self-update that one node fetched from the release service and the other pulls
// from it. Each daemon lives in its own network namespace; the release service is a
// small HTTP server bound to the loopback of the first namespace only, so the second
// node cannot reach it. Releases are signed with a key made for the test and given to
// both nodes through release-keys.json. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "daemon/release/release.h"
#include "daemon/release/self_update.h"
#include "mesh_util.h"
#include "platform/program_pair.h"
#include "platform/json.h"
#include "proto/identity.h"
#include "sanitizer_build.h"
#include "store/contextstore.h"
#include "store/gitrun.h"
#include "store/info.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// A GET-only HTTP/1.0 server on 127.0.0.1 inside a network namespace (this process's
// own when none is named), serving a table of paths; it remembers every path asked for.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::string& netns = {}) {
    std::thread([&] {
      int ns = netns.empty() ? -1 : ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (netns.empty() || (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
          port_ = ntohs(a.sin_port);
      }
      if (ns >= 0) ::close(ns);
    }).join();  // the socket stays in the namespace it was made in
    if (port_) thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, std::string body) {
    std::lock_guard l(mu_);
    files_[path] = std::move(body);
  }
  std::vector<std::string> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string path;
      if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string head, body;
      {
        std::lock_guard l(mu_);
        asked_.push_back(path);
        auto it = files_.find(path);
        if (it == files_.end()) head = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        else {
          body = it->second;
          head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        }
      }
      std::string all = head + body;
      for (size_t at = 0; at < all.size();) {
        ssize_t n = ::send(c, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
};

// A signing key made for this run; only its public half is written anywhere.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  ~TestKey() { sodium_memzero(sk, sizeof sk); }
  std::string public_hex() const { return release::hex_encode(std::string_view(reinterpret_cast<const char*>(pk), 32)); }
  std::string sign_hex(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return release::hex_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }
  std::string keys_file() const { return R"({"keys":{"test-2026":")" + public_hex() + R"("}})"; }
};

// The update-set.json of one release carrying each artifact under its key.
std::string signed_set_of(const TestKey& key, uint64_t version, const std::map<std::string, std::string>& artifacts,
                          bool spoil = false, const std::string& channel = "stable", int64_t expires_in_ms = 3'600'000) {
  Json arts = Json::object();
  for (const auto& [name, bytes] : artifacts) {
    Json art = Json::object();
    art["artifact_sha256"] = release::sha256_hex(bytes);
    art["brain_ipc_version"] = 1;
    art["broker_resource_abi"] = 1;
    art["asset_name"] = "qiv-" + name;
    arts[name] = art;
  }
  Json meta = Json::object();
  meta["version"] = version;
  meta["channel"] = channel;
  meta["expires_at_ms"] = uint64_t(int64_t(self_update::now_ms()) + expires_in_ms);
  meta["key_id"] = "test-2026";
  meta["artifacts"] = arts;
  meta["product_version"] = "0." + std::to_string(version) + ".0";
  const std::string text = json_compact_lossy(meta);
  std::string sig = key.sign_hex(text);
  if (spoil) sig[10] = sig[10] == '0' ? '1' : '0';
  Json rel = Json::object();
  rel["metadata_json"] = text;
  rel["signature_hex"] = sig;
  return json_compact_lossy(rel);
}

// The update-set.json of one release of `artifact` for this platform.
std::string signed_set(const TestKey& key, uint64_t version, const std::string& artifact, bool spoil = false,
                       const std::string& channel = "stable", int64_t expires_in_ms = 3'600'000) {
  return signed_set_of(key, version, {{self_update::platform_name(), artifact}}, spoil, channel, expires_in_ms);
}

std::string git_out(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", repo.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto r = gitrun::run_git(all, std::nullopt, std::nullopt, gitrun::kDefaultLimit);
  if (!r || !r->success()) return {};
  return gitrun::stdout_trimmed(*r);
}

contextstore::ContextStore context_of(const Node& n) {
  auto s = contextstore::open_tracked(n.home / "tracked");
  EXPECT_TRUE(s) << s.error().message;
  return *s;
}

// An agent on the node with a perch, synced to `sync` subnets (none: synced nowhere).
void make_agent(const Node& n, const std::string& id) {
  fs::create_directories(n.home / "ulkery" / id);
  ASSERT_TRUE(info::write_info(n.home / "ulkery" / id, info::InfoJson::make(id, "0", 1, "s", "live_agent")));
}

std::string commit_context(const contextstore::ContextStore& store, const std::string& agent, const std::string& text) {
  auto file = contextstore::live_context_file(store, agent);
  EXPECT_TRUE(file);
  write_file(*file, text);
  auto c = contextstore::commit_agent(store, agent, "context: " + text);
  EXPECT_TRUE(c && *c);
  return c && *c ? **c : "";
}

// The rest of the line after the first `key` in the text.
std::string line_value(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

// A syncs w1 to lab and says so in its registry records, and w2 nowhere: B asks for w1
// alone, so no round logs a refusal of w2 (A would refuse it: exchange_test).
TEST(ExchangeTwoMachines, AContextChangeTravelsAsABundleAndABranchNotSyncedIsNeverAskedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TempHome ha, hb;
  TwoMachines m(5);
  if (!m.ok()) GTEST_SKIP() << "network namespaces or veth pairs cannot be made here";
  // Pulls only when asked for, so that the test says when.
  const std::string cfg = R"(,"no_local_discovery":true,"sync_pull_period_ms":3600000})";
  Node a = m.node(0, ha, R"({"bind_port":47111)" + cfg);
  Node b = m.node(1, hb, R"({"bind_port":47112)" + cfg);
  auto [a_id, b_id] = pair_nodes(a, b, "lab", m.address(0) + ":");
  ASSERT_FALSE(a_id.empty());

  // w1 syncs to lab; w2 is shown there but syncs nowhere.
  make_agent(a, "w1");
  make_agent(a, "w2");
  write_file(a.home / "identity" / "visibility.json",
             R"({"default_hide":{},"overrides":{},"sync_subnets":{"w1":["lab"],"w2":[]}})");
  auto store_a = context_of(a);
  const std::string first = commit_context(store_a, "w1", "first notes");
  ASSERT_FALSE(first.empty());
  // B learns of A's agents from A's registry feed.
  ASSERT_TRUE(eventually([&] {
    auto reg = file_or_empty(b.home / "identity" / "registry" / "lab.json");
    return contains(reg, "\"w1\"") && contains(reg, "\"w2\"");
  }, std::chrono::seconds(60))) << b.log();
  const auto reg = Json::parse(file_or_empty(b.home / "identity" / "registry" / "lab.json"), nullptr, false);
  ASSERT_TRUE(reg.is_object() && reg.contains("by_id")) << reg.dump();
  EXPECT_EQ(reg["by_id"]["w1"][0].value("synced", false), true) << reg.dump();
  EXPECT_EQ(reg["by_id"]["w2"][0].value("synced", true), false) << reg.dump();

  write_file(b.home / "identity" / "sync-pull-now", "");
  ASSERT_TRUE(eventually([&] { return contains(b.log(), "SYNC_PULLED:" + a_id + ":a-w1"); })) << b.log() << a.log();
  EXPECT_FALSE(contains(b.log(), "SYNC_DENIED:")) << b.log();
  const fs::path b_repo = hb.path() / "tracked" / ".seed.git";
  EXPECT_EQ(git_out(b_repo, {"rev-parse", "refs/peers/" + a_id + "/a-w1"}), first);
  EXPECT_EQ(git_out(b_repo, {"show", "refs/peers/" + a_id + "/a-w1:live-context.md"}), "first notes");
  EXPECT_EQ(git_out(b_repo, {"rev-parse", "--verify", "--quiet", "refs/peers/" + a_id + "/a-w2"}), "");

  // A second change travels on top of what B holds.
  const std::string second = commit_context(store_a, "w1", "second notes");
  write_file(b.home / "identity" / "sync-pull-now", "");
  ASSERT_TRUE(eventually([&] { return git_out(b_repo, {"rev-parse", "refs/peers/" + a_id + "/a-w1"}) == second; }))
      << b.log();
  EXPECT_EQ(git_out(b_repo, {"show", "refs/peers/" + a_id + "/a-w1:live-context.md"}), "second notes");
  EXPECT_FALSE(contains(b.log(), "SYNC_DENIED:")) << b.log();
  // B's own branches are untouched: nothing of A's lands under refs/heads.
  EXPECT_EQ(git_out(b_repo, {"rev-parse", "--verify", "--quiet", "refs/heads/a-w1"}), "");
}

TEST(ExchangeTwoMachines, ASignedReleaseStagedOnOneNodeIsPulledVerifiedAndAppliedOnTheOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TempHome ha, hb;
  TempDir bin;
  TwoMachines m(6);
  if (!m.ok()) GTEST_SKIP() << "network namespaces or veth pairs cannot be made here";
  ReleaseServer server(m.ns(0));
  ASSERT_NE(server.port(), 0) << "no server in the namespace";

  // B runs a copy of the program pair, which the update replaces with one whole program.
  // Without debug information, as a release ships: the dynamic program is the artifact
  // each pull moves.
  const fs::path b_exe = bin.path() / "qiv";
  const fs::path b_companion = copy_program_pair(bin.path());
  const std::string before = read_file(b_exe);
  const std::string program = read_file(b_companion);
  // A pull moves that whole program in 64 KiB chunk records. A sanitizer build's program
  // is near three times the size and its code several times slower (one pull of the
  // unstripped one took 80 s at load 20), so a pull there gets more time.
  // The same holds for `qiv update fetch` and `qiv update apply`, which move it whole (a
  // fetch of the unstripped one outlasted 60 s under AddressSanitizer at load 30).
  const auto pull_limit = std::chrono::seconds(kSanitizerBuild ? 200 : 20);
  const int run_limit_ms = kSanitizerBuild ? 200000 : 60000;

  const std::string cfg = R"(,"no_local_discovery":true,"update_check_period_ms":3600000})";
  Node a = m.node(0, ha, R"({"bind_port":47121)" + cfg, {}, run_limit_ms);
  Node b = m.node(1, hb, R"({"bind_port":47122)" + cfg, b_exe.string(), run_limit_ms);
  auto [a_id, b_id] = pair_nodes(a, b, "lab", m.address(0) + ":");
  ASSERT_FALSE(a_id.empty());
  TestKey key;
  write_file(a.home / "identity" / "release-keys.json", key.keys_file());
  write_file(b.home / "identity" / "release-keys.json", key.keys_file());
  ASSERT_TRUE(fs::exists(a.home / "identity" / "release-keys.json"));

  const uint64_t next = self_update::built_release() + 1;
  const std::string platform = self_update::platform_name();
  const std::string base = "/" + std::string(self_update::self_release_repo()) + "/releases/latest/download/";
  const std::string artifact = program + "\n# release " + std::to_string(next) + "\n";
  Env origin{{"QIV_RELEASE_ORIGIN", server.origin()}};

  // A release whose signature does not verify is refused before its program is fetched.
  server.put(base + "update-set.json", signed_set(key, next, artifact, /*spoil=*/true));
  server.put(base + "qiv-" + platform, artifact);
  auto bad = a.run_env({"update", "fetch"}, origin);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "UPDATE_REJECTED: signature did not verify — nothing staged\n") << file_or_empty(a.home / "identity" / "release-keys.json");
  EXPECT_FALSE(fs::exists(a.home / "releases" / "release.json"));
  EXPECT_EQ(server.asked(), std::vector<std::string>{base + "update-set.json"});

  // The good one is staged on A.
  server.put(base + "update-set.json", signed_set(key, next, artifact));
  auto good = a.run_env({"update", "fetch"}, origin);
  ASSERT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.err, "UPDATE_STAGED: release " + std::to_string(next) + " for " + platform +
                          " — run `qiv update apply`\n");

  // B pulls it from A: the release service is not even reachable from B's namespace.
  write_file(b.home / "identity" / "update-check-now", "");
  ASSERT_TRUE(eventually([&] { return contains(b.log(), "UPDATE_STAGED:" + a_id + ": release " + std::to_string(next)); },
                         pull_limit))
      << b.log() << a.log();
  EXPECT_EQ(read_file(b.home / "releases" / "release.json"), read_file(a.home / "releases" / "release.json"));
  EXPECT_EQ(server.asked().size(), 3u);
  // Staging asks B's people for consent; nothing is applied until they answer.
  ASSERT_TRUE(eventually([&] { return contains(b.log(), "UPDATE_CONSENT_NOTIF:" + b_id + ":"); })) << b.log();
  const std::string consent_id = line_value(b.log(), "UPDATE_CONSENT_NOTIF:");
  auto listed = b.run({"notif", "list"});
  EXPECT_TRUE(contains(listed.out, consent_id + "  lab  " + b_id + "  update-staged release=" + std::to_string(next) +
                                       " version=0." + std::to_string(next) + ".0 node=" + b_id +
                                       " apply: `qiv update apply` on that node — or dismiss to decline"))
      << listed.out;
  EXPECT_EQ(release::sha256_hex(read_file(b_exe)), release::sha256_hex(before));
  // Either node tells the other what it holds.
  auto status = b.run({"update", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(contains(status.out, "UPDATE_STATUS:" + b_id + " channel=stable staged=" + std::to_string(next) +
                                       " applied=- last=staged " + std::to_string(next) + " from " + a_id + "\n"))
      << status.out;
  EXPECT_TRUE(contains(status.out, "UPDATE_STATUS:" + a_id + " channel=stable staged=" + std::to_string(next) +
                                       " applied=- last="))
      << status.out;
  auto one = a.run({"update", "status", b_id.substr(0, 12)});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("UPDATE_STATUS:" + b_id + " channel=stable staged=" + std::to_string(next) + " ")) << one.out;
  EXPECT_EQ(a.run({"update", "status", "ffffffffff"}).exit_code, 1);

  auto applied = b.run({"update", "apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  // Applying answers the consent notification.
  EXPECT_TRUE(contains(applied.err, "NOTIF_DISMISSED:" + consent_id + "\n")) << applied.err;
  EXPECT_FALSE(contains(b.run({"notif", "list"}).out, consent_id));
  EXPECT_TRUE(contains(applied.err, "DAEMON_BRAIN_RESTARTED: ")) << applied.err;
  EXPECT_TRUE(contains(applied.err, "UPDATE_APPLIED: release " + std::to_string(next) + " installed at " + b_exe.string() + "\n"))
      << applied.err;
  EXPECT_TRUE(contains(applied.err, "Updated qiv-core to v0." + std::to_string(next) + ".0.\nChangelog: https://github.com/"))
      << applied.err;
  EXPECT_EQ(release::sha256_hex(read_file(b_exe)), release::sha256_hex(artifact));
  EXPECT_FALSE(fs::exists(b_companion));  // no half of the old pair is left beside it
  EXPECT_TRUE(contains(read_file(b.home / "releases" / "last-outcome.json"), "\"applied\""));
  // The new program runs.
  EXPECT_EQ(b.run({"daemon", "status"}).exit_code, 0);
  // The same release again is a rollback.
  EXPECT_EQ(b.run({"update", "apply"}).err,
            "UPDATE_REJECTED: rollback rejected: candidate " + std::to_string(next) + " not greater than current " +
                std::to_string(next) + " — nothing applied\n");

  // A newer release with a spoiled signature, staged on A by hand: B refuses the offer and
  // applies nothing.
  const std::string worse = artifact + "# worse\n";
  write_file(a.home / "releases" / "release.json", signed_set(key, next + 1, worse, /*spoil=*/true));
  write_file(a.home / "releases" / "artifacts" / (platform + ".bin"), worse);
  const std::string staged_before = read_file(b.home / "releases" / "release.json");
  write_file(b.home / "identity" / "update-check-now", "");
  ASSERT_TRUE(eventually([&] { return contains(b.log(), "UPDATE_OFFER_REJECTED:" + a_id + ": signature did not verify"); }))
      << b.log();
  EXPECT_EQ(read_file(b.home / "releases" / "release.json"), staged_before);
  EXPECT_EQ(release::sha256_hex(read_file(b_exe)), release::sha256_hex(artifact));
  EXPECT_TRUE(contains(read_file(b.home / "releases" / "last-outcome.json"), "signature did not verify"));
  EXPECT_FALSE(contains(b.log(), "UPDATE_APPLIED:"));

  // With full_auto_update B applies what it stages at once, checked again as an apply is,
  // restarts its brain on the new program and says so in a notification.
  const std::string newer = artifact + "# newer\n";
  server.put(base + "update-set.json", signed_set(key, next + 1, newer));
  server.put(base + "qiv-" + platform, newer);
  ASSERT_EQ(a.run_env({"update", "fetch"}, origin).exit_code, 0);
  write_file(b.home / "daemon.json", R"({"bind_port":47122,"full_auto_update":true)" + cfg);
  write_file(b.home / "identity" / "update-check-now", "");
  ASSERT_TRUE(eventually([&] { return contains(b.log(), "UPDATE_APPLIED_NOTIF:"); }, pull_limit)) << b.log();
  const std::string log = b.log();
  EXPECT_TRUE(contains(log, "UPDATE_APPLIED: release " + std::to_string(next + 1) + " installed at " + b_exe.string() + "\n"))
      << log;
  EXPECT_TRUE(contains(log, "Updated qiv-core to v0." + std::to_string(next + 1) + ".0.")) << log;
  EXPECT_TRUE(contains(log, "DAEMON_BRAIN_RESTARTED: ")) << log;
  EXPECT_EQ(release::sha256_hex(read_file(b_exe)), release::sha256_hex(newer));
  EXPECT_TRUE(contains(read_file(b.home / "releases" / "applied.json"), "\"version\":" + std::to_string(next + 1)));
  EXPECT_TRUE(contains(b.run({"notif", "list"}).out, "update-applied release=" + std::to_string(next + 1)));
  EXPECT_EQ(b.run({"daemon", "status"}).exit_code, 0);

  // A release of the pair travels whole: B pulls the front on a stream of its own and
  // installs both programs of that build again.
  const std::string front_key = self_update::front_key(platform);
  const std::string whole = program + "# pair\n", front = before + "# pair\n";
  server.put(base + "update-set.json", signed_set_of(key, next + 2, {{platform, whole}, {front_key, front}}));
  server.put(base + "qiv-" + platform, whole);
  server.put(base + "qiv-" + front_key, front);
  ASSERT_EQ(a.run_env({"update", "fetch"}, origin).exit_code, 0);
  write_file(b.home / "identity" / "update-check-now", "");
  // Two programs move, so twice the time of one.
  ASSERT_TRUE(eventually([&] { return contains(b.log(), "UPDATE_APPLIED: release " + std::to_string(next + 2)); },
                         pull_limit * 2))
      << b.log();
  EXPECT_EQ(release::sha256_hex(read_file(b_exe)), release::sha256_hex(front));
  ASSERT_TRUE(fs::exists(b_companion));
  EXPECT_EQ(release::sha256_hex(read_file(b_companion)), release::sha256_hex(whole));
  EXPECT_EQ(b.run({"daemon", "status"}).exit_code, 0);
}


TEST(UpdateFetch, ChecksChannelExpiryAndDigestBeforeAnythingIsStaged) {
  TempHome home;
  TempDir bin;
  ReleaseServer server;
  ASSERT_NE(server.port(), 0);
  TestKey key;
  fs::create_directories(home.path() / "identity");
  write_file(home.path() / "identity" / "release-keys.json", key.keys_file());
  // The program, without its debug information, is the artifact each fetch moves (see
  // above for why a sanitizer build's runs get more time).
  const fs::path exe = bin.path() / "qiv";
  const fs::path companion = copy_program_pair(bin.path());
  auto qiv = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "QIV_HOME=" + home.path().string(), "QIV_RELEASE_ORIGIN=" + server.origin(),
                                  exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = no_color();
    o.timeout_ms = kSanitizerBuild ? 200000 : 60000;
    return run(argv, o);
  };
  const uint64_t next = self_update::built_release() + 1;
  const std::string platform = self_update::platform_name();
  const std::string base = "/" + std::string(self_update::self_release_repo()) + "/releases/download/v9/";
  const std::string artifact = read_file(companion) + "\n# beta\n";
  server.put(base + "qiv-" + platform, artifact);
  const fs::path staged = home.path() / "releases" / "release.json";

  EXPECT_EQ(qiv({"update", "apply"}).err,
            "NO_STAGED_UPDATE: nothing complete is staged — `qiv update fetch`, or wait for a peer's offer\n");
  server.put(base + "update-set.json", signed_set(key, next, artifact, false, "beta"));
  auto pinned = qiv({"update", "fetch", "--tag", "v9"});
  EXPECT_EQ(pinned.exit_code, 1);
  EXPECT_EQ(pinned.err, "UPDATE_REJECTED: channel \"beta\" does not match pinned \"stable\" — nothing staged\n");
  server.put(base + "update-set.json", signed_set(key, next, artifact, false, "beta", -1000));
  auto expired = qiv({"update", "fetch", "--tag", "v9", "--channel", "beta"});
  EXPECT_EQ(expired.exit_code, 1);
  EXPECT_TRUE(expired.err.starts_with("UPDATE_REJECTED: release metadata expired (")) << expired.err;
  server.put(base + "update-set.json", signed_set(key, next, artifact + "other", false, "beta"));
  auto mismatch = qiv({"update", "fetch", "--tag", "v9", "--channel", "beta"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_TRUE(mismatch.err.starts_with("UPDATE_REJECTED: artifact digest mismatch: signed ")) << mismatch.err;
  EXPECT_FALSE(fs::exists(staged));
  server.put(base + "update-set.json", signed_set(key, next, artifact, false, "beta"));
  auto good = qiv({"update", "fetch", "--tag", "v9", "--channel", "beta"});
  ASSERT_EQ(good.exit_code, 0) << good.err;
  ASSERT_TRUE(fs::exists(staged));
  // Applied under the channel the fetch accepted.
  auto applied = qiv({"update", "apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(release::sha256_hex(read_file(exe)), release::sha256_hex(artifact));
  EXPECT_FALSE(fs::exists(companion));
  EXPECT_TRUE(contains(read_file(home.path() / "releases" / "applied.json"), "\"version\":" + std::to_string(next)));
}

// A release of this build's pair: the whole program under the platform's key and the
// static front beside it. Applied, it leaves both programs of one build, and what the
// front hands to its companion (HTTPS, the QR encoder) still works. A release whose only
// program is a static one is refused before anything is staged.
TEST(UpdateApply, AReleaseOfThePairInstallsBothProgramsAndHttpAndTheQrStillWork) {
  TempHome home;
  TempDir bin, work;
  ReleaseServer server;
  ASSERT_NE(server.port(), 0);
  TestKey key;
  fs::create_directories(home.path() / "identity");
  write_file(home.path() / "identity" / "release-keys.json", key.keys_file());
  const fs::path exe = bin.path() / "qiv";
  const fs::path companion = copy_program_pair(bin.path());
  auto qiv = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "QIV_HOME=" + home.path().string(), "QIV_RELEASE_ORIGIN=" + server.origin(),
                                  exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = no_color();
    o.timeout_ms = kSanitizerBuild ? 200000 : 60000;
    return run(argv, o);
  };
  const uint64_t next = self_update::built_release() + 1;
  const std::string platform = self_update::platform_name();
  const std::string front_key = self_update::front_key(platform);
  const std::string base = "/" + std::string(self_update::self_release_repo()) + "/releases/download/v9/";
  const std::string tail = "\n# release " + std::to_string(next) + "\n";
  const std::string whole = read_file(companion) + tail, front = read_file(exe) + tail;
  const fs::path staged = home.path() / "releases" / "release.json";

  if (program_pair::image_is_static(front)) {
    server.put(base + "update-set.json", signed_set(key, next, front));
    server.put(base + "qiv-" + platform, front);
    auto alone = qiv({"update", "fetch", "--tag", "v9"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_EQ(alone.err, "UPDATE_REJECTED: the release's program for " + platform +
                             " is linked statically and the release carries no companion for it: installed alone it "
                             "could not load the HTTP library or the QR encoder — nothing staged\n");
    EXPECT_FALSE(fs::exists(staged));
  }

  server.put(base + "update-set.json", signed_set_of(key, next, {{platform, whole}, {front_key, front}}));
  server.put(base + "qiv-" + platform, whole);
  server.put(base + "qiv-" + front_key, front);
  auto fetched = qiv({"update", "fetch", "--tag", "v9"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  auto applied = qiv({"update", "apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_TRUE(contains(applied.err, "UPDATE_APPLIED: release " + std::to_string(next) + " installed at " + exe.string()))
      << applied.err;
  EXPECT_EQ(release::sha256_hex(read_file(exe)), release::sha256_hex(front));
  ASSERT_TRUE(fs::exists(companion));
  EXPECT_EQ(release::sha256_hex(read_file(companion)), release::sha256_hex(whole));
  EXPECT_TRUE(fs::status(companion).permissions() == (fs::status(exe).permissions()));
  EXPECT_FALSE(fs::exists(exe.string() + ".update"));
  EXPECT_FALSE(fs::exists(companion.string() + ".update"));
  EXPECT_EQ(program_pair::file_stamp(exe.string()), program_pair::file_stamp(companion.string()));

  // HTTP: an adapter release is fetched, unpacked and registered.
  fs::create_directories(work.path() / "pack");
  write_file(work.path() / "pack" / "manifest.toml",
             "[adapter]\nname = \"relpair\"\nversion = \"1.0\"\nmin_qiv_core_version = \"0.1\"\n"
             "host_binaries = [\"claude\"]\n");
  ASSERT_EQ(run({"tar", "-cf", (work.path() / "a.tar").string(), "-C", (work.path() / "pack").string(), "."}).exit_code, 0);
  server.put("/Owner/repo/releases/download/v1.0/adapter.qiv", read_file(work.path() / "a.tar"));
  auto add = qiv({"adapter", "add", "--release", "Owner/repo", "--tag", "v1.0"});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_TRUE(contains(add.err, "ADAPTER_ADD:relpair:")) << add.err;

  // The QR encoder: the pairing material carries its block.
  auto made = qiv({"subnet", "create", "lab"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(contains(made.out, "\u2588")) << made.out;
  auto shown = qiv({"subnet", "show-code"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "\u2588")) << shown.out;
  EXPECT_GT(std::count(shown.out.begin(), shown.out.end(), '\n'), 10) << shown.out;
}

// A TLS release service on loopback: `openssl s_server -WWW` serving the files under a
// directory, with a certificate for 127.0.0.1 signed by a CA made for this run (and a
// second CA that vouches for nothing here).
class TlsReleaseServer {
 public:
  TlsReleaseServer() {
    auto ssl = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv{"openssl"};
      argv.insert(argv.end(), args.begin(), args.end());
      RunOptions o;
      o.cwd = dir_.path().string();
      auto r = run(argv, o);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return r.exit_code == 0;
    };
    write_file(dir_.path() / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto ca = [&](const std::string& name) {
      std::vector<std::string> a{"req", "-x509"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), {"-keyout", name + ".key", "-out", name + ".pem", "-days", "1", "-subj", "/CN=" + name,
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"});
      return ssl(a);
    };
    std::vector<std::string> csr{"req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1"});
    const bool made = ca("test-ca") && ca("other-ca") && ssl(csr) &&
          ssl({"x509", "-req", "-in", "srv.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key", "-CAcreateserial",
               "-out", "srv.pem", "-days", "1", "-extfile", "ext.cnf"});
    if (!made) return;
    fs::create_directories(www());
    // A free port: bound, read back, let go, then taken by the server. Another process
    // can take it in between; the server then exits, and the next try picks another.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) ok_ = serving();
  }
  ~TlsReleaseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path ca(const std::string& name) const { return dir_.path() / (name + ".pem"); }
  void put(const std::string& path, const std::string& body) {
    fs::create_directories((www() / path.substr(1)).parent_path());
    write_file(www() / path.substr(1), body);
  }

 private:
  fs::path www() const { return dir_.path() / "www"; }
  // Starts the server on a port that was free a moment ago; true once it answers, false
  // (with no server left) when it exited first.
  bool serving() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    ::close(fd);
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const std::string cert = (dir_.path() / "srv.pem").string(), key = (dir_.path() / "srv.key").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(www().c_str()) != 0) ::_exit(127);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    bool exited = false;
    const bool up = eventually([&] {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return exited = true;
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool answers = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(c);
      return answers;
    });
    if (up && !exited) return true;
    if (!exited) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return false;
  }
  TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(UpdateFetch, OverHttpsOnlyAServerTheGivenCaVouchesForIsTrusted) {
  if (::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command here";
  TlsReleaseServer server;
  ASSERT_TRUE(server.ok());
  TempHome home;
  TestKey key;
  fs::create_directories(home.path() / "identity");
  write_file(home.path() / "identity" / "release-keys.json", key.keys_file());
  const uint64_t next = self_update::built_release() + 1;
  const std::string platform = self_update::platform_name();
  const std::string base = "/" + std::string(self_update::self_release_repo()) + "/releases/download/v9/";
  const std::string artifact = "#!/bin/sh\necho release\n";
  server.put(base + "update-set.json", signed_set(key, next, artifact));
  server.put(base + "qiv-" + platform, artifact);
  const fs::path staged = home.path() / "releases" / "release.json";
  auto fetch = [&](std::optional<fs::path> ca) {
    RunOptions o = no_color();
    o.env["QIV_HOME"] = home.path().string();
    o.env["QIV_RELEASE_ORIGIN"] = server.origin();
    if (ca) o.env["QIV_RELEASE_CA_FILE"] = ca->string();
    else o.unset.push_back("QIV_RELEASE_CA_FILE");
    return run({qiv_binary(), "update", "fetch", "--tag", "v9"}, o);
  };
  const std::string set_url = server.origin() + base + "update-set.json";
  // A CA that did not sign the server's certificate, and the system's store, refuse it.
  for (const auto& ca : {std::optional<fs::path>(server.ca("other-ca")), std::optional<fs::path>()}) {
    auto refused = fetch(ca);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.starts_with("UPDATE_FETCH_FAIL: " + set_url + ": ")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "certificate")) << refused.err;
    EXPECT_FALSE(fs::exists(staged));
  }
  auto good = fetch(server.ca("test-ca"));
  ASSERT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.err, "UPDATE_STAGED: release " + std::to_string(next) + " for " + platform +
                          " — run `qiv update apply`\n");
  EXPECT_TRUE(fs::exists(staged));
}

}  // namespace
}  // namespace qiv::testing
