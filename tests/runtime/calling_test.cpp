// The calling endpoint: the perch of $ULK_SESSION_ID, else $QIV_AGENT_ID.
#include "runtime/calling.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "store/info.h"
#include "testutil.h"

namespace qiv::runtime {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;

struct Calling : ::testing::Test {
  TempDir d;
  fs::path root = d.path() / "ulkery";

  // Writes one perch: a directory whose info.json ties an endpoint id to a session. The directory
  // and the id are passed separately so that they can disagree.
  void perch(const fs::path& dir, std::string_view id, std::string_view session) {
    fs::create_directories(dir);
    ASSERT_TRUE(info::write_info(dir, info::InfoJson::make(std::string(id), "t", 1, std::string(session), "ready")));
  }
  void SetUp() override {
    // The lookup has to take the answer from the stored id, `alpha`, and not from `dir-a`.
    perch(root / "dir-a", "alpha", "S1");  // the directory's name is not the id
    // This perch and the next lie below the top level of the root; their sessions must not be
    // found, so the cases expect the fallback or no answer.
    perch(root / "alpha" / "nested" / "alpha-w1", "alpha-w1", "NESTED");
    perch(root / "alpha" / "shells" / "sh1", "sh1", "SHELL");
    perch(root / "evil", "../escape", "EVIL");
    perch(root / "ws", "ws", " ");
    // An info.json with little more than an id, and a plain file beside the perches, must not stop
    // the search for the others.
    fs::create_directories(root / "broken");
    qiv::testing::write_file(root / "broken" / "info.json", "{\"id\": \"broken\"}");
    qiv::testing::write_file(root / ".registry", "not a perch");
  }
};

TEST_F(Calling, SessionPerchThenAgentId) {
  using Env = std::map<std::string, std::string>;
  // Sessions are compared exactly: `s1` and ` S1` miss `S1`, while a single space does find the
  // perch stored with one. A variable set to an empty string counts as unset.
  struct Case {
    Env env;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"ULK_SESSION_ID", ""}, {"QIV_AGENT_ID", ""}}, std::nullopt},
      {{{"QIV_AGENT_ID", "nobody-here"}}, "nobody-here"},
      {{{"ULK_SESSION_ID", "S1"}, {"QIV_AGENT_ID", "other"}}, "alpha"},
      {{{"ULK_SESSION_ID", "s1"}, {"QIV_AGENT_ID", "other"}}, "other"},
      {{{"ULK_SESSION_ID", " S1"}}, std::nullopt},
      {{{"ULK_SESSION_ID", " "}}, "ws"},
      {{{"ULK_SESSION_ID", "NESTED"}, {"QIV_AGENT_ID", "fallback"}}, "fallback"},
      {{{"ULK_SESSION_ID", "SHELL"}}, std::nullopt},
      // Ids become path components: one that is no endpoint id is no answer.
      {{{"QIV_AGENT_ID", "../x"}}, std::nullopt},
      {{{"ULK_SESSION_ID", "EVIL"}, {"QIV_AGENT_ID", "fallback"}}, "fallback"},
      {{{"ULK_SESSION_ID", "S1\xff"}, {"QIV_AGENT_ID", "fallback"}}, "fallback"},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(own_perch_id_in(root, env), c.want) << label;
  }
}

// A root that doesn't exist is treated like one without a matching perch, so the agent id still
// answers.
TEST_F(Calling, NoUlkeryRootFallsBack) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ULK_SESSION_ID") return "S1";
    if (name == "QIV_AGENT_ID") return "agent";
    return std::nullopt;
  };
  EXPECT_EQ(own_perch_id_in(d.path() / "missing", env), "agent");
}

}  // namespace
}  // namespace qiv::runtime
