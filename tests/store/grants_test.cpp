/*
 * These tests check the grant store, a list of rows that each pair a capability, an agent and a
 * node with an optional qualifier. Rows are added with grant, asked for with contains and taken
 * away with revoke, all in memory. The file tests pass a store through save_at and load_at in a
 * temporary directory and compare the bytes or the rows that come back. The last test does the
 * same through save and load, which take no path and find the file under the home directory.
 */
#include "store/grants.h"

#include <gtest/gtest.h>

#include "store/perch.h"
#include "store_fixture.h"
#include "testutil.h"

namespace qiv::grants {
namespace {

namespace fs = std::filesystem;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// Parentheses matter here: with braces, 64 would be taken as a character and the string would be
// two characters long instead of 64.
const std::string kNode(64, 'a');

TEST(GrantStore, GoldenFile) {
  TempDir dir;
  GrantStore store;
  store.grant("owner-shutdown", "alice", kNode, std::nullopt);
  store.grant("spawn-shell", "alice", kNode, "bash");
  // Nothing has made the "trust" directory, so the save has to create it.
  ASSERT_TRUE(store.save_at(dir.path() / "trust" / "grants.json"));
  // The whole text is compared, which fixes the row order (the order of granting), the missing
  // "qualifier" key for a grant without one, and the absence of a final newline.
  EXPECT_EQ(read_file(dir.path() / "trust" / "grants.json"),
            "{\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"capability\": \"owner-shutdown\",\n"
            "      \"agent\": \"alice\",\n"
            "      \"node\": \"" + kNode + "\"\n"
            "    },\n"
            "    {\n"
            "      \"capability\": \"spawn-shell\",\n"
            "      \"agent\": \"alice\",\n"
            "      \"node\": \"" + kNode + "\",\n"
            "      \"qualifier\": \"bash\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(GrantStore::load_at(dir.path() / "trust" / "grants.json"), store);
  ASSERT_TRUE(GrantStore{}.save_at(dir.path() / "empty.json"));
  EXPECT_EQ(read_file(dir.path() / "empty.json"), "{\n  \"rows\": []\n}");
}

TEST(GrantStore, MissingFileGrantsNothing) {
  TempDir dir;
  // A missing file loads as an empty store, not as an error, so the lookup and the revoke below
  // both answer false.
  auto store = GrantStore::load_at(dir.path() / "grants.json");
  EXPECT_FALSE(store.contains("spawn-shell", "alice", kNode, std::nullopt));
  EXPECT_FALSE(store.revoke("spawn-shell", "alice", kNode, std::nullopt));
}

TEST(GrantStore, QualifiersMatchExactly) {
  GrantStore store;
  store.grant("spawn-shell", "alice", kNode, std::nullopt);
  // Granting the same row twice adds nothing: the count stays 1, and the two qualified grants
  // below bring it to 3.
  store.grant("spawn-shell", "alice", kNode, std::nullopt);
  EXPECT_EQ(store.rows.size(), 1u);
  store.grant("spawn-shell", "alice", kNode, "bash");
  store.grant("spawn-shell", "alice", kNode, "zsh");
  EXPECT_EQ(store.rows.size(), 3u);

  GrantStore only_bash;
  only_bash.grant("spawn-shell", "alice", kNode, "bash");
  GrantStore node_wide;
  node_wide.grant("spawn-shell", "alice", kNode, std::nullopt);
  struct Case {
    const GrantStore* store;
    const char* agent;
    std::optional<std::string_view> qualifier;
    bool allowed;
  };
  // A grant without a qualifier is not a wildcard, since node_wide refuses "bash", and a qualified
  // grant does not cover a request without one. Case counts in both agent and qualifier, and an
  // empty qualifier differs from none.
  const std::vector<Case> cases = {
      {&node_wide, "alice", std::nullopt, true}, {&node_wide, "alice", "bash", false},
      {&only_bash, "alice", "bash", true},       {&only_bash, "alice", "fish", false},
      {&only_bash, "alice", std::nullopt, false}, {&only_bash, "Alice", "bash", false},
      {&only_bash, "alice", "Bash", false},       {&only_bash, "alice", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.store->contains("spawn-shell", c.agent, kNode, c.qualifier), c.allowed)
        << c.agent << " " << (c.qualifier ? *c.qualifier : "(none)");
  // The table keeps node and capability fixed, so these two checks vary one of them at a time.
  EXPECT_FALSE(only_bash.contains("spawn-shell", "alice", std::string(64, 'b'), "bash"));
  EXPECT_FALSE(only_bash.contains("owner-shutdown", "alice", kNode, "bash"));
}

TEST(GrantStore, RevokeTakesOnlyTheNamedRow) {
  GrantStore store;
  store.grant("spawn-shell", "alice", kNode, std::nullopt);
  store.grant("spawn-shell", "alice", kNode, "bash");
  store.grant("spawn-shell", "bob", kNode, std::nullopt);
  EXPECT_TRUE(store.revoke("spawn-shell", "alice", kNode, std::nullopt));
  EXPECT_TRUE(store.contains("spawn-shell", "alice", kNode, "bash"));
  EXPECT_FALSE(store.revoke("spawn-shell", "alice", kNode, std::nullopt));
  // The row comes back at the end: bash, bob, none. Revoking bash then leaves bob, none, which is
  // why bob is expected at index 0.
  store.grant("spawn-shell", "alice", kNode, std::nullopt);
  EXPECT_TRUE(store.revoke("spawn-shell", "alice", kNode, "bash"));
  EXPECT_TRUE(store.contains("spawn-shell", "alice", kNode, std::nullopt));
  EXPECT_EQ(store.rows.size(), 2u);
  EXPECT_EQ(store.rows[0].agent, "bob");  // order of the others kept
}

TEST(GrantStore, HandEditedFiles) {
  TempDir dir;
  fs::path p = dir.path() / "grants.json";
  // The braces are left out so that a case can append more members to the same row.
  const std::string row = R"("capability":"c","agent":"a","node":"n")";
  struct Case {
    std::string text;
    size_t rows;
  };
  // A null qualifier counts as none and an unknown top-level key is ignored, while a missing
  // agent, a repeated key or a numeric qualifier yields no rows.
  const std::vector<Case> cases = {
      {"{}", 0},
      {R"({"rows":[{)" + row + R"(,"qualifier":null}]})", 1},
      {R"({"rows":[{"capability":"c","node":"n"}]})", 0},
      {R"({"rows":[{)" + row + R"(,"agent":"b"}]})", 0},
      {R"({"rows":[{)" + row + R"(,"qualifier":7}]})", 0},
      {R"({"rows":[{)" + row + "},{" + row + R"(}],"extra":{}})", 2},  // duplicates are harmless
  };
  for (const auto& c : cases) {
    write_file(p, c.text);
    EXPECT_EQ(GrantStore::load_at(p).rows.size(), c.rows) << c.text;
  }
  // The file still holds the last case of the table, two equal rows, so that case has to stay
  // last. One revoke removes both.
  auto dup = GrantStore::load_at(p);
  EXPECT_TRUE(dup.revoke("c", "a", "n", std::nullopt));
  EXPECT_TRUE(dup.rows.empty());

  write_file(p, R"({"rows":[{)" + row + R"(,"qualifier":null}]})");
  auto nulled = GrantStore::load_at(p);
  EXPECT_TRUE(nulled.contains("c", "a", "n", std::nullopt));
  ASSERT_TRUE(nulled.save_at(p));
  // The null is read as no qualifier, so saving again drops the key.
  EXPECT_EQ(read_file(p).find("qualifier"), std::string::npos);
}

class GrantsHome : public qiv::storetest::HomeFixture {};

TEST_F(GrantsHome, DefaultPath) {
  GrantStore store;
  store.grant("owner-shutdown", "a", kNode, std::nullopt);
  ASSERT_TRUE(store.save());
  EXPECT_EQ(perch::grants_path(), home() / "identity" / "trust" / "grants.json");
  EXPECT_EQ(GrantStore::load(), store);
}

}  // namespace
}  // namespace qiv::grants
