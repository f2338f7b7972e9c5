// The listing, access whitelist, description blurb and session digest verbs of
// `qiv endpoint` through the real binary on a temporary home root.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/access.h"
#include "testutil.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;

// Sixty-four lower-case hex digits, the full length of a node id, so the program echoes it back
// unchanged.
const std::string kNode(64, 'a');
// Also 64 digits, 63 + 1, but the last one is upper-case, so a program that compared or stored ids
// as typed would fail the access test.
const std::string kOther = std::string(63, 'b') + "C";

// Each test gets a fresh home: host() plants a perch on disk, qiv() runs the real program against
// that home, and expect() checks the result. Steps within a test build on the state left by the
// ones before, so their order matters.
class EndpointViews : public ::testing::Test {
 protected:
  TempHome home;

  fs::path perch(const std::string& id) const { return home.path() / "ulkery" / id; }
  // Writes info.json by hand, with no agent running behind it. The session id is "s-" plus the id,
  // so a test acts as ling by passing ULK_SESSION_ID=s-ling. The extra text is spliced in raw
  // before the closing brace and must therefore start with a comma.
  void host(const std::string& id, const std::string& extra = "") const {
    fs::create_directories(perch(id));
    write_file(perch(id) / "info.json", R"({"id":")" + id +
                                            R"(","started":"1","pid":999999,"session_id":"s-)" + id +
                                            R"(","state":"live_agent","status":"offline")" + extra + "}");
  }
  // Keeps the session of whoever runs the tests from leaking in. Tests that set ULK_SESSION_ID
  // through env count on that value winning over the unset list.
  RunResult qiv(const std::vector<std::string>& args, RunOptions opts = {}) const {
    opts.unset.insert(opts.unset.end(), {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_ENDPOINT_ID"});
    return home.run_qiv(args, opts);
  }
  // Compares both streams in full. Leaving out the last argument still asserts something: that
  // stdout is empty.
  void expect(const RunResult& r, int code, const std::string& err, const std::string& out = "") const {
    EXPECT_EQ(r.exit_code, code) << r.err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, out);
  }
};

TEST_F(EndpointViews, AccessAllowRevokeOpenAndList) {
  expect(qiv({"endpoint", "access", "list"}), 0, "", "(no restrictions — every endpoint is open)\n");
  expect(qiv({"endpoint", "access", "allow", "ling", kNode}), 0,
         "ACCESS_ALLOWED:ling: " + kNode + " (restricted to 1 node(s))\n");
  // Upper-case hex is the same node.
  std::string lower_other = kOther;
  // The form expected back from here on: input is folded to lower case before it is stored and
  // printed.
  lower_other.back() = 'c';
  expect(qiv({"endpoint", "access", "allow", "ling", kOther}), 0,
         "ACCESS_ALLOWED:ling: " + lower_other + " (restricted to 2 node(s))\n");
  expect(qiv({"endpoint", "access", "list", "ling"}), 0, "",
         "ling  restricted to: " + kNode + ", " + lower_other + "\n");
  // Restricting ling leaves an endpoint that was never named open.
  expect(qiv({"endpoint", "access", "list", "other"}), 0, "", "other  open (no restriction)\n");
  // Reads the file the program wrote through the store itself, so the check covers the enforced
  // rule and not just the printed text. A third node, on no list, is refused.
  EXPECT_TRUE(qiv::access::AccessStore::load_at(home.path() / "identity" / "trust" / "access.json")
                  .refuses("ling", std::string(64, 'd'), false));

  expect(qiv({"endpoint", "access", "revoke", "ling", kNode}), 0, "ACCESS_REVOKED:ling: " + kNode + " (1 node(s) left)\n");
  // Revoking twice is a success that changes nothing, so the next revoke still finds one node to
  // remove.
  expect(qiv({"endpoint", "access", "revoke", "ling", kNode}), 0,
         "ACCESS_NOT_LISTED:ling: " + kNode + " (nothing changed)\n");
  // An emptied list differs from no list: the endpoint stays restricted and admits nobody, rather
  // than falling back to open.
  expect(qiv({"endpoint", "access", "revoke", "ling", lower_other}), 0,
         "ACCESS_REVOKED:ling: " + lower_other + " (0 node(s) left — locked down)\n");
  expect(qiv({"endpoint", "access", "list"}), 0, "", "ling  locked down (no node allowed)\n");
  auto acl = qiv::access::AccessStore::load_at(home.path() / "identity" / "trust" / "access.json");
  EXPECT_TRUE(acl.refuses("ling", kNode, false));

  // Revoking never restricts an open endpoint.
  auto open = qiv({"endpoint", "access", "revoke", "other", kNode});
  // With no list at all the revoke fails, unlike the repeated revoke above, which found a list
  // without the node and exited 0.
  EXPECT_EQ(open.exit_code, 1);
  EXPECT_TRUE(open.err.starts_with("ACCESS_OPEN:other: no restriction to revoke from")) << open.err;
  expect(qiv({"endpoint", "access", "open", "ling"}), 0, "ACCESS_OPENED:ling\n");
  expect(qiv({"endpoint", "access", "open", "ling"}), 0, "ACCESS_OPENED:ling (was already open)\n");
  // The node refused while ling was locked down is admitted again, since opening drops the
  // restriction itself.
  EXPECT_FALSE(qiv::access::AccessStore::load_at(home.path() / "identity" / "trust" / "access.json")
                   .refuses("ling", kNode, false));
}

TEST_F(EndpointViews, AccessRefusesBadInputAndKeepsADamagedFile) {
  auto bad_id = qiv({"endpoint", "access", "allow", "../x", kNode});
  EXPECT_EQ(bad_id.exit_code, 2);
  EXPECT_TRUE(bad_id.err.starts_with("ERROR: invalid endpoint id: endpoint id has a disallowed character '.'"))
      << bad_id.err;
  // The whole id only, as the README tells: a prefix or a host name is no node id here.
  for (const std::string node : {std::string("abc"), kNode.substr(0, 8), std::string("build-box")})
    expect(qiv({"endpoint", "access", "allow", "ling", node}), 2,
           "ERROR: invalid node id: " + node + " — expected the node's 64-hex public key\n");
  fs::create_directories(home.path() / "identity" / "trust");
  write_file(home.path() / "identity" / "trust" / "access.json", "{broken");
  // The arguments are valid this time, so the failure comes from the file alone: exit 1, where bad
  // arguments gave 2.
  auto r = qiv({"endpoint", "access", "allow", "ling", kNode});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("ACCESS_FAIL:ling: access.json is damaged and is kept as it is: ")) << r.err;
  // Writing a new list over the damaged file would lose whatever restrictions it held, so its
  // bytes must stay as they were.
  EXPECT_EQ(read_file(home.path() / "identity" / "trust" / "access.json"), "{broken");
  // Listing must fail too; treating an unreadable file as an empty one would report every endpoint
  // as open.
  EXPECT_EQ(qiv({"endpoint", "access", "list"}).exit_code, 1);
}

TEST_F(EndpointViews, DescriptionSetShowClearAndTheDetailListing) {
  host("ling");
  // scout's blurb comes from its info.json, while ling starts with none.
  host("scout", R"(,"resources":"triage bot")");
  auto none = qiv({"endpoint", "description", "show", "ling"});
  // The hint goes to stderr with exit 0, so a caller capturing stdout gets an empty description
  // and not the hint.
  expect(none, 0, "(no description set for ling — author one with: qiv endpoint description set <text>)\n");
  // The surrounding spaces are trimmed before counting: 14 bytes go in, and "rust builds" is 4 + 1
  // + 6 = 11.
  expect(qiv({"endpoint", "description", "set", "  rust builds ", "--id", "ling"}), 0,
         "DESCRIPTION_SET:ling (11 bytes)\n");
  expect(qiv({"endpoint", "description", "show", "ling"}), 0, "", "rust builds\n");
  // Bare `description` is the calling session's own.
  expect(qiv({"endpoint", "description"}, {.env = {{"ULK_SESSION_ID", "s-ling"}}}), 0, "", "rust builds\n");
  expect(qiv({"endpoint", "description"}), 1, "NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
  expect(qiv({"endpoint", "description", "show", "ghost"}), 1, "NO_PERCH:ghost — no perch of this id on this node\n");

  auto listing = qiv({"endpoint", "list", "--detail"});
  EXPECT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_NE(listing.out.find("LOCAL (this node)\n"), std::string::npos) << listing.out;
  // The newline in the pattern pins the blurb as the last column of its row.
  EXPECT_NE(listing.out.find("alive=false  rust builds\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("alive=false  triage bot\n"), std::string::npos) << listing.out;
  EXPECT_EQ(qiv({"endpoint", "list"}).out.find("rust builds"), std::string::npos);

  // Cleared, the node configuration's seed shows instead.
  write_file(home.path() / "daemon.json", R"({"resources_blurb":"node seed"})");
  // Empty text removes the description instead of storing an empty one. daemon.json was written
  // just before, which is why the earlier hint named no seed.
  expect(qiv({"endpoint", "description", "set", "", "--id", "ling"}), 0,
         "DESCRIPTION_CLEARED:ling (back to the node seed)\n");
  expect(qiv({"endpoint", "description", "show", "ling"}), 0,
         "(no description set for ling — the node seed applies: node seed)\n");
  EXPECT_NE(qiv({"endpoint", "list", "--detail"}).out.find("alive=false  node seed\n"), std::string::npos);
}

TEST_F(EndpointViews, BareEndpointIsTheMergedListing) {
  host("ling");
  fs::create_directories(home.path() / "identity" / "registry");
  // Two memberships, but only home gets a registry file below, so work exercises the empty
  // section.
  write_file(home.path() / "identity" / "subnet.json",
             R"({"subnets":[{"name":"home","seed_hex":"00112233445566778899aabbccddeeff00112233","epoch":1,"created":"1"},)"
             R"({"name":"work","seed_hex":"00112233445566778899aabbccddeeff00112233","epoch":1,"created":"1"}]})");
  write_file(home.path() / "identity" / "registry" / "home.json",
             R"({"by_id":{"far":[{"node":")" + std::string(64, '7') +
                 R"(","status":"Dormant","epoch":1,"node_label":"lab","resources":"far blurb"}]}})");
  auto bare = qiv({"endpoint"}, {.env = {{"ULK_SESSION_ID", "s-ling"}}});
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  // Both runs carry the same session, since the SELF line at the top depends on it.
  EXPECT_EQ(bare.out, qiv({"endpoint", "list"}, {.env = {{"ULK_SESSION_ID", "s-ling"}}}).out);
  EXPECT_TRUE(bare.out.starts_with("SELF: ling  live_agent  ready=false alive=false offline\n\n")) << bare.out;
  // The node is shown by its label and the first 8 of its 64 digits, and without --detail the
  // blurb is left out.
  EXPECT_NE(bare.out.find("SUBNET home\n  far  Dormant  lab (77777777…)\n\nSUBNET work\n  (no endpoints advertised)\n"),
            std::string::npos)
      << bare.out;
  auto one = qiv({"endpoint", "list", "--subnet", "work", "--detail"});
  EXPECT_EQ(one.out.find("SUBNET home"), std::string::npos) << one.out;
  EXPECT_NE(qiv({"endpoint", "list", "--detail"}).out.find("lab (77777777…)  far blurb\n"), std::string::npos);
  expect(qiv({"endpoint", "list", "--subnet", "nowhere"}), 1, "NO_SUBNET:nowhere — this node is not a member\n");
}

TEST_F(EndpointViews, DigestSnapshotJsonAndFollow) {
  host("ling");
  // A perch without a digest.log is an empty digest and exits 0; a missing perch is an error.
  expect(qiv({"endpoint", "digest", "ling"}), 0, "(empty digest for ling — no transcript records yet)\n");
  expect(qiv({"endpoint", "digest", "ghost"}), 1, "NO_PERCH:ghost — no perch of this id on this node\n");
  expect(qiv({"endpoint", "digest", "ling@far"}), 1, "LOCAL_ONLY:ling@far — digest reads this node's endpoints only\n");
  write_file(perch("ling") / "digest.log",
             "{\"role\":\"input\",\"text\":\"build   it\"}\n{\"role\":\"agent\",\"text\":\"on it\"}\n"
             "{\"context_kind\":\"ulk_message\",\"body\":\"from boss\",\"ts\":\"2026-01-01T00:00:00Z\"}\n");
  // The text view squeezes runs of spaces, "build   it" to "build it", while the JSON below keeps
  // the text as recorded.
  expect(qiv({"endpoint", "digest", "ling"}), 0, "", "» build it\n  on it\n  + [ulk_message] from boss\n");
  auto json = qiv({"endpoint", "digest", "ling", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // Three records make two turns: the agent's reply joins the input before it, and the message
  // entry stands in a turn whose input is null.
  EXPECT_EQ(json.out,
            R"({"id":"ling","session_id":"s-ling","turns":[{"input":"build   it","items":[{"agent":"on it"}]},)"
            R"({"input":null,"items":[{"entry":{"label":"ulk_message","text":"from boss","ts":"2026-01-01T00:00:00Z"}}]}],)"
            R"("parsed":2,"dropped":0})"
            "\n");

  // --follow: the snapshot, then each record as the harness writes it.
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  // Following does not end by itself while the perch exists, so the test forks and reads the pipe
  // as output arrives instead of waiting for a finished run.
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::setenv("QIV_HOME", home.path().c_str(), 1);
    ::unsetenv("ULK_SESSION_ID");
    const std::string bin = qiv_binary();
    ::execl(bin.c_str(), bin.c_str(), "endpoint", "digest", "ling", "--follow", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // Grows across calls and is never cleared, so each wanted text must be one that has not appeared
  // before.
  std::string seen;
  auto read_until = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find(want) != std::string::npos;
  };
  // Wait for the whole snapshot before appending; otherwise the new record could land in the
  // snapshot and no refresh would follow.
  EXPECT_TRUE(read_until("  + [ulk_message] from boss\n")) << seen;
  {
    // The inner scope closes the stream, which flushes the record before the test starts waiting
    // for it.
    std::ofstream log(perch("ling") / "digest.log", std::ios::app);
    log << "{\"role\":\"tool\",\"tool\":{\"name\":\"Bash\",\"arg\":\"make\"}}\n";
  }
  // The tool call belongs to the first turn, whose lines were printed ahead of the message entry.
  // It cannot simply be added at the end, so the digest is printed again under a refresh mark.
  EXPECT_TRUE(read_until("── /refresh ──\n» build it\n  on it\n  used: Bash(make)\n")) << seen;
  {
    std::ofstream log(perch("ling") / "digest.log", std::ios::app);
    log << "{\"role\":\"input\",\"text\":\"next\"}\n";
  }
  EXPECT_TRUE(read_until("» next\n")) << seen;
  // Removing the perch is what ends the follower; without it the wait below would not return.
  fs::remove_all(perch("ling"));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out_pipe[0]);
  // A normal exit with 0 rules out both a signal and the 127 of a failed exec.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
