// `qiv adapter` through the real binary: a local source, a repository cloned from a git
// repository on this machine, and release archives served by a loopback HTTP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "daemon/release/release.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program's adapter commands as child processes and compares exit codes, exact
// output and the files left under the adapters directory. Each test gets its own home and work
// directory, and the commands within a test share that home, so a later command sees what an
// earlier one registered. Sources are plain directories, a local git repository, or tar archives
// handed out by a server thread inside the test process; environment variables point the program
// at these origins. The release update tests add a fresh signing key and archives with a chosen
// version.
std::string manifest(std::string_view name, std::string_view extra = "") {
  return std::string("[adapter]\nname = \"") + std::string(name) +
         "\"\nversion = \"1.0\"\nmin_qiv_core_version = \"0.1\"\nhost_binaries = [\"claude\"]\n"
         "[strings]\nbase = \"parent\"\n" + std::string(extra);
}

// Makes missing parent directories first, so a test can name a nested file under a directory that
// is still empty.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

// A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
// carries on. Pass at least two arguments, because the message names the first two.
void must(const std::vector<std::string>& argv) {
  auto r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// A one-request-per-connection HTTP/1.1 server on 127.0.0.1: each path maps to a body
// (200), or, for a body "redirect:<path>", to a 302 towards that path; any other path
// answers 404. It keeps the User-Agent of the last request.
class LoopbackHttp {
 public:
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns. The file map is not changed after this, which is why the thread reads it
  // without the lock.
  explicit LoopbackHttp(std::map<std::string, std::string> files) : files_(std::move(files)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname below reads back which, and
    // parallel runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "loopback listener";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: raise the flag, wait for the thread to leave its loop, then close the
  // socket. Closing first would let the thread poll a descriptor that is gone or reused.
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, as the server thread may be writing the string for another
  // request.
  std::string user_agent() {
    std::lock_guard lock(mu_);
    return user_agent_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the stop flag; with no limit, an idle server would
      // never let the destructor join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // One recv may return only part of the header, so reading goes on to the blank line that
      // ends it. A request body is not waited for, which is enough for GET.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Skips the four characters of "GET " and stops at the next space: in "GET /a HTTP/1.1" that
      // space is at 6, so 6 - 4 = 2 characters, "/a", are taken.
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      if (auto ua = req.find("User-Agent: "); ua != std::string::npos) {
        std::lock_guard lock(mu_);
        // The prefix "User-Agent: " is 12 characters long. The line end is found as a position in
        // the whole request, so both the header's start and those 12 are subtracted to get a
        // length.
        user_agent_ = req.substr(ua + 12, req.find("\r\n", ua) - ua - 12);
      }
      auto it = files_.find(path);
      std::string body = it == files_.end() ? "not here" : it->second;
      std::string status = it == files_.end() ? "404 Not Found" : "200 OK";
      std::string extra;
      if (body.starts_with("redirect:")) {
        status = "302 Found";
        // Drops the 9 characters of "redirect:", so "redirect:/assets/custom" gives the Location
        // "/assets/custom", which the client resolves against this same server. The body is then
        // emptied and Content-Length becomes 0.
        extra = "Location: " + body.substr(9) + "\r\n";
        body.clear();
      }
      std::string resp = "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      for (size_t off = 0; off < resp.size();) {
        // send may accept only part of a large archive, hence the loop. MSG_NOSIGNAL turns a
        // client that hung up into an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::map<std::string, std::string> files_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the mutex and string declared below are already built.
  std::thread thread_;
  std::mutex mu_;
  std::string user_agent_;
};

struct AdapterE2E : ::testing::Test {
  TempHome home;
  TempDir work;
  // Initialised from home, so it has to stay declared after it.
  fs::path adapters = home.path() / "adapters";

  RunResult qiv(const std::vector<std::string>& args, RunOptions opts = no_color()) {
    return home.run_qiv(args, std::move(opts));
  }
  // Sends the program to a test origin in place of the public one, for that single run.
  RunOptions with_origin(const std::string& origin) {
    RunOptions o = no_color();
    o.env["QIV_RELEASE_ORIGIN"] = origin;
    return o;
  }
  // A tar archive of a directory holding the manifest and a strings file, packed from
  // inside it so that its root is the adapter root.
  std::string archive(std::string_view name) {
    fs::path src = work.path() / ("pack-" + std::string(name));
    put(src / "manifest.toml", manifest(name));
    put(src / "strings" / "x.md", "x");
    fs::path out = work.path() / (std::string(name) + ".tar");
    // Packing "." from inside the directory gives entries such as "./manifest.toml", with no
    // enclosing directory name to strip.
    must({"tar", "-cf", out.string(), "-C", src.string(), "."});
    return read_file(out);
  }
};

TEST_F(AdapterE2E, LocalSourceProfilesStringsAndPointers) {
  // This manifest has no [update] table, which is what makes the adapter a Copy with no install
  // step; those with the gh_release avenue are reported as Pointer.
  put(work.path() / "src" / "manifest.toml", manifest("claude-qiv"));
  auto add = qiv({"adapter", "add", (work.path() / "src").string()});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.err,
            "ADAPTER_ADD:claude-qiv:Harness:Copy (registered)\n"
            "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");

  RunOptions piped = no_color();
  piped.stdin_data = "[strings]\nbase = \"piped\"\n";
  auto made = qiv({"adapter", "create-profile", "claude-qiv", "work"}, piped);
  EXPECT_EQ(made.exit_code, 0);
  EXPECT_EQ(made.err, "ADAPTER_PROFILE_CREATED:claude-qiv:work (local)\n");
  auto got = qiv({"adapter", "get-string", "claude-qiv:work", "base"});
  EXPECT_EQ(got.exit_code, 0);
  // The manifest sets base to "parent", so "piped" shows that the profile's own value wins.
  EXPECT_EQ(got.out, "piped\n");
  auto unset = qiv({"adapter", "get-string", "claude-qiv", "nope"});
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, "ADAPTER_STRING_UNSET:claude-qiv: no value at 'nope'\n");

  auto use = qiv({"adapter", "use", "claude-qiv:work"});
  EXPECT_EQ(use.exit_code, 0);
  EXPECT_EQ(use.out, "claude-qiv:work is now the active profile for: claude.\n");
  // The key is the host binary from the manifest's host_binaries, not the adapter's name.
  EXPECT_EQ(read_file(adapters / "active-profiles.toml"), "claude = \"claude-qiv:work\"\n");

  auto list = qiv({"adapter", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "claude-qiv: Harness Copy active (from " + (work.path() / "src").string() +
                          ")\n  claude-qiv:work (local)\n");
  auto removed = qiv({"adapter", "remove", "claude-qiv"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.err,
            "ADAPTER_REMOVE:claude-qiv (soft-deregistered; live instances unaffected)\n"
            "ACTIVE_PROFILE_PRUNED:claude-qiv (claude)\n");
  // The removed adapter was claude's active profile, so its entry goes too and no pointer to a
  // missing adapter remains.
  EXPECT_EQ(read_file(adapters / "active-profiles.toml"), "");

  auto proof = qiv({"adapter", "digest-proof", "claude-qiv"});
  EXPECT_EQ(proof.exit_code, 1);
  EXPECT_TRUE(proof.err.starts_with("DIGEST_PROOF_FAIL:claude-qiv: ")) << proof.err;
}

TEST_F(AdapterE2E, RelativePathIsRegisteredAbsolute) {
  put(work.path() / "rel" / "manifest.toml", manifest("rel", "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n"));
  RunOptions in_work = no_color();
  // Only the add runs in this directory. The get-string below does not, so a path stored as plain
  // "rel" would be looked up from the wrong place.
  in_work.cwd = work.str();
  auto add = qiv({"adapter", "add", "rel"}, in_work);
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.err,
            "ADAPTER_ADD:rel:Harness:Pointer (registered)\n"
            "ADAPTER_INSTALL_DEFERRED: GhReleaseManaged (rides the update engine)\n");
  // Read in place from anywhere else.
  auto got = qiv({"adapter", "get-string", "rel", "base"});
  EXPECT_EQ(got.out, "parent\n") << got.err;
}

TEST_F(AdapterE2E, GithubSourceIsAShallowCloneUnderTheStagingDirectory) {
  fs::path repo = work.path() / "origin" / "Owner" / "repo.git";
  put(repo / "manifest.toml", manifest("cloned", "[update]\navenue = \"gh_release\"\nrepo = \"Owner/repo\"\n"));
  must({"git", "-C", repo.string(), "init", "-q"});
  must({"git", "-C", repo.string(), "add", "."});
  // The identity is given on the command line, so the commit works on a machine with no git user
  // configured.
  must({"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
  const std::string origin = "file://" + (work.path() / "origin").string();

  auto add = qiv({"adapter", "add", "--github", "Owner/repo"}, with_origin(origin));
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.err,
            "ADAPTER_ADD:cloned:Harness:Pointer (registered)\n"
            "ADAPTER_INSTALL_DEFERRED: GhReleaseManaged (rides the update engine)\n");
  fs::path root = adapters / "_github" / "Owner-repo";
  EXPECT_TRUE(fs::is_regular_file(root / "manifest.toml"));
  EXPECT_EQ(run({"git", "-C", root.string(), "rev-list", "--count", "HEAD"}).out, "1\n");
  EXPECT_NE(qiv({"adapter", "list"}).out.find("cloned: Harness Pointer active (from " + root.string() + ")"),
            std::string::npos);

  auto missing = qiv({"adapter", "add", "--github", "Owner/none"}, with_origin(origin));
  EXPECT_EQ(missing.exit_code, 1);
  // 128 is git's exit code for a fatal error, here a repository that does not exist under the
  // origin.
  EXPECT_EQ(missing.err, "ADAPTER_CLONE_FAIL: git exit Some(128)\n");
}

TEST_F(AdapterE2E, ReleaseSourceIsUnpackedAndTheArchiveRemoved) {
  // The first entry covers a named tag with the default asset name, the second the latest release
  // with a chosen asset name, and the third is where that one redirects.
  LoopbackHttp server({{"/Owner/repo/releases/download/v1.0/adapter.qiv", archive("relarch")},
                       {"/Owner/repo/releases/latest/download/custom.tar", "redirect:/assets/custom"},
                       {"/assets/custom", archive("latest")}});
  auto add = qiv({"adapter", "add", "--release", "Owner/repo", "--tag", "v1.0"}, with_origin(server.origin()));
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.err, "Fetching adapter release asset adapter.qiv from " + server.origin() +
                         "/Owner/repo/releases/download/v1.0/adapter.qiv…\n"
                         "ADAPTER_ADD:relarch:Harness:Copy (registered)\n"
                         "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
  EXPECT_EQ(server.user_agent(), "qiv/0.13.0");
  // Owner/repo becomes the single directory name Owner-repo, and the download lies beside it as
  // Owner-repo.qiv until it is unpacked.
  fs::path root = adapters / "_github" / "Owner-repo";
  EXPECT_TRUE(fs::is_regular_file(root / "manifest.toml"));
  EXPECT_TRUE(fs::is_regular_file(root / "strings" / "x.md"));
  EXPECT_FALSE(fs::exists(adapters / "_github" / "Owner-repo.qiv"));

  // The latest release and another asset name, behind a redirect, replace the staged root.
  auto latest = qiv({"adapter", "add", "--release", "Owner/repo", "--asset", "custom.tar"}, with_origin(server.origin()));
  EXPECT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_NE(latest.err.find("\nADAPTER_ADD:latest:Harness:Copy (registered)\n"), std::string::npos);
}

TEST_F(AdapterE2E, ReleaseFailuresRegisterNothing) {
  fs::path hostile = work.path() / "hostile";
  fs::create_directories(hostile);
  // tar stores the link itself and not what it points to, so the archive carries an entry that
  // leads out of the destination.
  fs::create_symlink("/etc", hostile / "etc");
  must({"tar", "-cf", (work.path() / "h.tar").string(), "-C", hostile.string(), "."});
  // Only the latest release is served, so the request for tag v9 below gets the 404.
  LoopbackHttp server({{"/Owner/repo/releases/latest/download/adapter.qiv", read_file(work.path() / "h.tar")}});

  auto missing = qiv({"adapter", "add", "--release", "Owner/repo", "--tag", "v9"}, with_origin(server.origin()));
  EXPECT_EQ(missing.exit_code, 1);
  const std::string url = server.origin() + "/Owner/repo/releases/download/v9/adapter.qiv";
  EXPECT_EQ(missing.err, "Fetching adapter release asset adapter.qiv from " + url + "…\n" +
                             "ADAPTER_RELEASE_FAIL: fetch " + url + ": HTTP 404 Not Found\n");
  // is_empty throws for a missing path, so this also requires that the staging directory exists.
  EXPECT_TRUE(fs::is_empty(adapters / "_github" / "Owner-repo"));

  auto bad = qiv({"adapter", "add", "--release", "Owner/repo"}, with_origin(server.origin()));
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.ends_with(
      "ADAPTER_RELEASE_FAIL: extract: archive entry './etc' is a symbolic link to '/etc' outside the destination\n"))
      << bad.err;
  EXPECT_TRUE(fs::is_empty(adapters / "_github" / "Owner-repo"));
  EXPECT_FALSE(fs::exists(adapters / "_github" / "Owner-repo.qiv"));
  // Neither the failed fetch nor the refused archive has left an entry behind.
  EXPECT_EQ(qiv({"adapter", "list"}).out, "no adapters registered\n");

  // Nothing is expected to listen on this port. Just the text up to the address is compared,
  // leaving the network error's wording open.
  auto refused = qiv({"adapter", "add", "--release", "Owner/repo"}, with_origin("http://127.0.0.1:9"));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("ADAPTER_RELEASE_FAIL: fetch http://127.0.0.1:9/Owner/repo/releases/latest/download/"
                             "adapter.qiv: "),
            std::string::npos)
      << refused.err;
}


// An adapter that ships from its own releases, with a key made for this run.
struct GhReleaseE2E : AdapterE2E {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  GhReleaseE2E() {
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so both 0
    // and 1 pass. It has to run before the key pair is made.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // sodium_memzero is used because a plain memset just before the object dies may be optimised
  // away.
  ~GhReleaseE2E() override { sodium_memzero(sk, sizeof sk); }
  std::string key_hex() const { return release::hex_encode(std::string_view(reinterpret_cast<const char*>(pk), 32)); }
  // Makes a detached signature over the exact bytes given: 64 bytes, written as 128 hex digits and
  // a newline, which is the content served as the .sig file.
  std::string sign(std::string_view bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    return release::hex_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)) + "\n";
  }
  // The extra text opens its own [update] table after [strings], so signing_key lands in [update].
  // The key is written only for a signed adapter.
  std::string gh_manifest(std::string_view name, std::string_view version, bool signed_) {
    std::string m = manifest(name, std::string("[update]\navenue = \"gh_release\"\nrepo = \"Owner/") + std::string(name) +
                                       "\"\n" + (signed_ ? "signing_key = \"" + key_hex() + "\"\n" : ""));
    // The searched text is 15 characters long, the count replaced below. It matches the adapter's
    // own version line and not min_qiv_core_version, whose value is "0.1".
    auto at = m.find("version = \"1.0\"");
    return m.replace(at, 15, "version = \"" + std::string(version) + "\"");
  }
  std::string packed(std::string_view name, std::string_view version, bool signed_) {
    fs::path src = work.path() / ("pack-" + std::string(name) + std::string(version));
    put(src / "manifest.toml", gh_manifest(name, version, signed_));
    put(src / "strings" / "x.md", "x");
    fs::path out = work.path() / (std::string(name) + std::string(version) + ".tar");
    must({"tar", "-cf", out.string(), "-C", src.string(), "."});
    return read_file(out);
  }
  // Release lookups and downloads have separate origins; both are pointed at the one test server.
  RunOptions with_service(const LoopbackHttp& http) {
    RunOptions o = with_origin(http.origin());
    o.env["QIV_RELEASE_API"] = http.origin();
    return o;
  }
  // Registers version 1.0 from a plain directory, the starting point that the update tests compare
  // the served release with.
  void add_installed(std::string_view name, bool signed_) {
    put(work.path() / std::string(name) / "manifest.toml", gh_manifest(name, "1.0", signed_));
    ASSERT_EQ(qiv({"adapter", "add", (work.path() / std::string(name)).string()}).exit_code, 0);
  }
};

TEST_F(GhReleaseE2E, ANewerSignedReleaseIsVerifiedUnpackedAndRegisteredAgain) {
  add_installed("gh", true);
  const std::string next = packed("gh", "1.1", true);
  {
    // A signature over other bytes: refused, and the installed adapter stays as it was.
    LoopbackHttp http({{"/repos/Owner/gh/releases/latest", R"({"tag_name":"v1.1"})"},
                       {"/Owner/gh/releases/download/v1.1/adapter.qiv", next},
                       {"/Owner/gh/releases/download/v1.1/adapter.qiv.sig", sign(next + "x")}});
    // The signature served here covers the archive plus one more byte, so it is well formed but
    // does not match the download.
    auto r = qiv({"adapter", "update"}, with_service(http));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "ADAPTER_UPDATE:gh: 1.0 -> 1.1 (fetching adapter.qiv from Owner/gh)\n"
              "ADAPTER_UPDATE_REJECTED:gh: signature verification failed: signature did not verify\n");
    // The refusal comes before anything is unpacked, and the downloaded file is removed as well.
    EXPECT_FALSE(fs::exists(adapters / "_github" / "Owner-gh"));
    EXPECT_FALSE(fs::exists(adapters / "_github" / "Owner-gh.update.qiv"));
  }
  // This tag has no leading "v", unlike the one above, yet both lead to version 1.1 and to the
  // download path with v1.1.
  LoopbackHttp http({{"/repos/Owner/gh/releases/latest", R"({"tag_name":"1.1"})"},
                     {"/Owner/gh/releases/download/v1.1/adapter.qiv", next},
                     {"/Owner/gh/releases/download/v1.1/adapter.qiv.sig", sign(next)}});
  auto r = qiv({"adapter", "update", "gh"}, with_service(http));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "ADAPTER_UPDATE:gh: 1.0 -> 1.1 (fetching adapter.qiv from Owner/gh)\n"
            "ADAPTER_UPDATE_VERIFIED:gh: signature OK\n"
            "ADAPTER_UPDATE_DONE:gh (re-registered)\n");
  EXPECT_TRUE(fs::exists(adapters / "_github" / "Owner-gh" / "manifest.toml"));
  EXPECT_FALSE(fs::exists(adapters / "_github" / "Owner-gh.update.qiv"));
  auto again = qiv({"adapter", "update"}, with_service(http));
  EXPECT_EQ(again.exit_code, 0);
  // The manifest in the work directory still says 1.0, so an installed version of 1.1 shows that
  // the new registration no longer takes it from there.
  EXPECT_EQ(again.err, "ADAPTER_UPDATE_UPTODATE:gh: installed 1.1, latest 1.1\n");
}

TEST_F(GhReleaseE2E, AnUnsignedReleaseNeedsAnExplicitYes) {
  add_installed("un", false);
  const std::string next = packed("un", "2.0", false);
  LoopbackHttp http({{"/repos/Owner/un/releases/latest", R"({"tag_name":"v2.0"})"},
                     {"/Owner/un/releases/download/v2.0/adapter.qiv", next}});
  auto refused = qiv({"adapter", "update"}, with_service(http));
  EXPECT_EQ(refused.exit_code, 1);
  // The refusal stands alone, without the line that announces a fetch: a missing key is noticed
  // before the download is announced.
  EXPECT_EQ(refused.err,
            "ADAPTER_UPDATE_REJECTED:un: no signing_key — refusing an unsigned release (pass --allow-unsigned to "
            "trust HTTPS + GitHub alone)\n");
  EXPECT_FALSE(fs::exists(adapters / "_github" / "Owner-un"));
  // Same server and same installed state as the refused run; the flag alone changes the result.
  auto taken = qiv({"adapter", "update", "--allow-unsigned"}, with_service(http));
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_EQ(taken.err,
            "ADAPTER_UPDATE:un: 1.0 -> 2.0 (fetching adapter.qiv from Owner/un)\n"
            "ADAPTER_UPDATE_UNSIGNED:un: no signing_key — trusting HTTPS + GitHub\n"
            "ADAPTER_UPDATE_DONE:un (re-registered)\n");
  // A release body without a tag fails that adapter with the reason.
  LoopbackHttp notag(std::map<std::string, std::string>{{"/repos/Owner/un/releases/latest", R"({"name":"x"})"}});
  // Run without --allow-unsigned, yet the error is about the tag: the latest release is looked up
  // before the missing key is considered.
  auto failed = qiv({"adapter", "update"}, with_service(notag));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "ADAPTER_UPDATE_FAIL:un: latest release: release JSON had no tag_name\n");
}

}  // namespace
}  // namespace qiv::testing
