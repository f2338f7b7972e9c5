#include "daemon/peer/access_gate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "store/access.h"
#include "store/grants.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace qiv::access {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::write_file;

constexpr uint64_t kNow = 1'765'900'000'000;

// A data root under a temporary directory with a node key, a whitelist with an open,
// a restricted and a locked-down endpoint, and one recent contact.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = GateFiles{dir_.path() / "node.key", dir_.path() / "access.json", dir_.path() / "recent-outbound.json"};
    ASSERT_TRUE(nodeid::load_or_create_at(files_.node_key));
    own_ = own_node_id_at(files_.node_key).value_or("");
    ASSERT_EQ(own_.size(), 64u);
    AccessStore store;
    store.allow("ab", "A");
    store.allow("ab", "B");
    store.allow("locked", "A");
    store.revoke("locked", "A");
    ASSERT_TRUE(store.save_at(files_.access));
  }

  TempDir dir_;
  GateFiles files_;
  std::string own_;
};

TEST_F(Gate, Decisions) {
  struct Case {
    std::string endpoint;
    std::string peer;  // "@own" stands for this node's id
    bool reply_window;
    bool refused;
  };
  const Case cases[] = {
      {"locked", "@own", false, false},  // this node passes even a lock-down
      {"ab", "@own", false, false},
      {"open", "C", false, false},  // no entry: open to every node
      {"ab", "A", false, false},
      {"ab", "B", false, false},
      {"ab", "C", false, true},
      {"locked", "A", false, true},
      {"locked", "C", false, true},
      {"ab", "C", true, false},  // a reply passes a restricted endpoint
      {"locked", "C", true, false},
      {"AB", "A", false, false},  // endpoint ids are exact text: "AB" has no entry
      {"ab", "a", false, true},   // and so are node ids
  };
  for (const auto& c : cases) {
    std::string peer = c.peer == "@own" ? own_ : c.peer;
    EXPECT_EQ(peer_refused_at(files_, c.endpoint, peer, c.reply_window), c.refused)
        << c.endpoint << " " << c.peer << " " << c.reply_window;
  }
}

TEST_F(Gate, FollowsTheWhitelistOnDisk) {
  EXPECT_FALSE(peer_refused_at(files_, "E", "C", false));
  AccessStore store = AccessStore::load_at(files_.access);
  store.allow("E", "A");
  ASSERT_TRUE(store.save_at(files_.access));
  EXPECT_TRUE(peer_refused_at(files_, "E", "C", false));
  EXPECT_FALSE(peer_refused_at(files_, "E", "A", false));
  store.revoke("E", "A");
  ASSERT_TRUE(store.save_at(files_.access));
  EXPECT_TRUE(peer_refused_at(files_, "E", "A", false));
  store.remove("E");
  ASSERT_TRUE(store.save_at(files_.access));
  EXPECT_FALSE(peer_refused_at(files_, "E", "A", false));
}

// An unchanged whitelist is not read again, but a change that leaves its size and
// modification time as they were (rewritten in place, the time put back) still shows.
TEST_F(Gate, AWhitelistRewrittenInPlaceWithItsOldTimesStillCounts) {
  auto age = [&](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec -= 3600;
    times[1].tv_sec -= 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  AccessStore store;
  store.allow("E", "A");
  ASSERT_TRUE(store.save_at(files_.access));
  age(files_.access);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // its change time settles too
  EXPECT_TRUE(peer_refused_at(files_, "E", "C", false));
  EXPECT_TRUE(peer_refused_at(files_, "E", "C", false));
  struct stat before {};
  ASSERT_EQ(::stat(files_.access.c_str(), &before), 0);
  // The same text with another node of the same length: the same size.
  std::string text = qiv::testing::read_file(files_.access);
  auto at = text.find("\"A\"");
  ASSERT_NE(at, std::string::npos);
  text[at + 1] = 'C';
  {
    std::ofstream out(files_.access, std::ios::in | std::ios::out | std::ios::binary);
    out << text;
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, files_.access.c_str(), times, 0), 0);
  EXPECT_FALSE(peer_refused_at(files_, "E", "C", false));
  EXPECT_TRUE(peer_refused_at(files_, "E", "A", false));
}

TEST_F(Gate, WithoutANodeKeyTheWhitelistAppliesToEveryPeerAndNoKeyIsMade) {
  fs::remove(files_.node_key);
  EXPECT_EQ(own_node_id_at(files_.node_key), std::nullopt);
  EXPECT_TRUE(peer_refused_at(files_, "locked", own_, false));
  EXPECT_TRUE(peer_refused_at(files_, "ab", own_, false));
  EXPECT_FALSE(peer_refused_at(files_, "open", own_, false));
  EXPECT_FALSE(fs::exists(files_.node_key));
}

TEST_F(Gate, ADamagedNodeKeyOnlyDisablesTheOwnNodeShortcut) {
  write_file(files_.node_key, "not a key");
  EXPECT_EQ(own_node_id_at(files_.node_key), std::nullopt);
  EXPECT_TRUE(peer_refused_at(files_, "locked", own_, false));
  EXPECT_FALSE(peer_refused_at(files_, "open", "C", false));
}

TEST_F(Gate, ADamagedWhitelistLocksEveryEndpointButThisNodeAndReplies) {
  const std::string damaged[] = {"{", "{\"entries\": 3}", "{\"entries\": [{\"nodes\": []}]}",
                                 std::string("\xff\xfe", 2)};
  for (const auto& text : damaged) {
    write_file(files_.access, text);
    EXPECT_TRUE(peer_refused_at(files_, "open", "C", false)) << text;
    EXPECT_TRUE(peer_refused_at(files_, "ab", "A", false)) << text;
    EXPECT_FALSE(peer_refused_at(files_, "open", own_, false)) << text;
    EXPECT_FALSE(peer_refused_at(files_, "open", "C", true)) << text;
  }
  // A whitelist path that is a directory does not read either.
  fs::remove(files_.access);
  fs::create_directory(files_.access);
  EXPECT_TRUE(peer_refused_at(files_, "open", "C", false));
}

TEST_F(Gate, AMissingWhitelistOpensEveryEndpoint) {
  fs::remove(files_.access);
  EXPECT_FALSE(peer_refused_at(files_, "ab", "C", false));
  EXPECT_FALSE(peer_refused_at(files_, "locked", "C", false));
}

// Acting for an endpoint from another node: the whitelist's default-open answer does
// not do; an entry listing the peer or a grant row for it does.
TEST_F(Gate, ControlFromAnotherNodeNeedsAListingOrAGrant) {
  const fs::path grants_path = dir_.path() / "grants.json";
  grants::GrantStore grants;
  grants.grant("shell-link", "open1", own_, "C");      // only from C
  grants.grant("shell-link", "open2", own_, std::nullopt);  // from every admitted node
  grants.grant("shell-link", "ab", own_, "C");          // no use: ab's entry does not list C
  grants.grant("shell-link", "open3", "another-node", "C");  // a row of another node
  grants.grant("attach", "open4", own_, "C");           // another capability
  ASSERT_TRUE(grants.save_at(grants_path));
  struct Case {
    std::string endpoint;
    std::string peer;  // "@own" stands for this node's id
    bool refused;
  };
  const Case cases[] = {
      {"locked", "@own", false}, {"open", "@own", false},  // this node itself
      {"open", "C", true},                                // no entry, no grant
      {"ab", "A", false},        {"ab", "B", false},       // listed peers
      {"ab", "C", true},                                  // an entry wins over a grant
      {"locked", "A", true},
      {"open1", "C", false},     {"open1", "D", true},
      {"open2", "C", false},     {"open2", "D", false},
      {"open3", "C", true},      {"open4", "C", true},
  };
  for (const auto& c : cases) {
    std::string peer = c.peer == "@own" ? own_ : c.peer;
    EXPECT_EQ(control_refused_at(files_, grants_path, SHELL_LINK_CAPABILITY, c.endpoint, peer), c.refused)
        << c.endpoint << " " << c.peer;
  }
  // A damaged whitelist refuses even a granted peer; without a node key no row names
  // this node, so only listed peers pass.
  const std::string kept = qiv::testing::read_file(files_.access);
  write_file(files_.access, "{");
  EXPECT_TRUE(control_refused_at(files_, grants_path, SHELL_LINK_CAPABILITY, "open2", "C"));
  write_file(files_.access, kept);
  fs::remove(files_.node_key);
  EXPECT_TRUE(control_refused_at(files_, grants_path, SHELL_LINK_CAPABILITY, "open2", "C"));
  EXPECT_FALSE(control_refused_at(files_, grants_path, SHELL_LINK_CAPABILITY, "ab", "A"));
  EXPECT_FALSE(fs::exists(files_.node_key));
}

TEST(ReplyWindow, Edges) {
  TempDir dir;
  fs::path path = dir.path() / "recent-outbound.json";
  struct Case {
    const char* what;
    OutboundRow row;
    bool contacted;
  };
  const Case cases[] = {
      {"just now", {"E", "N", kNow}, true},
      {"exactly the window", {"E", "N", kNow - REPLY_WINDOW_MS}, true},
      {"one ms past the window", {"E", "N", kNow - REPLY_WINDOW_MS - 1}, false},
      {"stamped in the future", {"E", "N", kNow + 3'600'000}, true},
      {"another endpoint", {"F", "N", kNow}, false},
      {"another node", {"E", "M", kNow}, false},
      {"endpoint case differs", {"e", "N", kNow}, false},
      {"stamped at the epoch", {"E", "N", 0}, false},
  };
  for (const auto& c : cases) {
    RecentOutbound store;
    store.rows.push_back(c.row);
    ASSERT_TRUE(store.save_at(path));
    EXPECT_EQ(trust::recently_contacted_at(path, "E", "N", kNow), c.contacted) << c.what;
  }
}

TEST(ReplyWindow, AnyMatchingRowCounts) {
  TempDir dir;
  fs::path path = dir.path() / "recent-outbound.json";
  RecentOutbound store;
  store.rows = {{"E", "N", kNow - 2 * REPLY_WINDOW_MS}, {"F", "N", kNow}, {"E", "N", kNow - 10}};
  ASSERT_TRUE(store.save_at(path));
  EXPECT_TRUE(trust::recently_contacted_at(path, "E", "N", kNow));
}

TEST(ReplyWindow, MissingOrDamagedContactsOpenNoWindow) {
  TempDir dir;
  fs::path path = dir.path() / "recent-outbound.json";
  EXPECT_FALSE(trust::recently_contacted_at(path, "E", "N", kNow));
  for (const char* text : {"{", "{\"rows\": [{\"endpoint\": \"E\"}]}", "null"}) {
    write_file(path, text);
    EXPECT_FALSE(trust::recently_contacted_at(path, "E", "N", kNow)) << text;
  }
}

// The message intake asks the window for the target and the sending node; stream
// services never do, so a node the entry does not list stays refused for them even
// right after the endpoint contacted it.
TEST_F(Gate, OnlyTheMessageIntakeUsesTheWindow) {
  RecentOutbound contacts;
  contacts.note("ab", "C", kNow);
  ASSERT_TRUE(contacts.save_at(files_.recent_outbound));
  auto intake_refuses = [&](std::string_view target, std::string_view node, uint64_t now) {
    return peer_refused_at(files_, target, node,
                           trust::recently_contacted_at(files_.recent_outbound, target, node, now));
  };
  EXPECT_FALSE(intake_refuses("ab", "C", kNow + REPLY_WINDOW_MS));
  EXPECT_TRUE(intake_refuses("ab", "C", kNow + REPLY_WINDOW_MS + 1));
  EXPECT_TRUE(intake_refuses("ab", "D", kNow));
  EXPECT_TRUE(intake_refuses("locked", "C", kNow));
  EXPECT_TRUE(peer_refused_at(files_, "ab", "C", false));  // a stream service
}

// The plain forms read the data root named by QIV_HOME at the time of the call.
TEST(GateHome, ReadsTheDataRootAfreshOnEveryCall) {
  TempDir home;
  ::setenv("QIV_HOME", home.path().c_str(), 1);
  EXPECT_EQ(own_node_id(), std::nullopt);
  EXPECT_FALSE(peer_refused("E", "C", false));
  EXPECT_FALSE(fs::exists(home.path() / "identity" / "node.key"));

  ASSERT_TRUE(nodeid::load_or_create_at(home.path() / "identity" / "node.key"));
  AccessStore store;
  store.allow("E", "A");
  ASSERT_TRUE(store.save_at(home.path() / "identity" / "trust" / "access.json"));
  RecentOutbound contacts;
  contacts.note("E", "C", kNow);
  ASSERT_TRUE(contacts.save_at(home.path() / "identity" / "trust" / "recent-outbound.json"));

  auto own = own_node_id();
  ASSERT_TRUE(own);
  EXPECT_FALSE(peer_refused("E", *own, false));
  EXPECT_TRUE(peer_refused("E", "C", false));
  EXPECT_TRUE(trust::recently_contacted("E", "C", kNow));
  EXPECT_FALSE(trust::recently_contacted("E", "A", kNow));
  ::unsetenv("QIV_HOME");
}

}  // namespace
}  // namespace qiv::access
