/*
 * Pins the exact JSON text of a Seed, the errors for malformed ones, and the values make_seed
 * fills in for the running process. Seeds go out through the wire helper and come back through
 * rec::from_text or rec::from_json, so one helper serves both the literal-text checks and the
 * round trips. No state is shared between the tests.
 */
#include "store/seed.h"

#include <limits>

#include <gtest/gtest.h>

#include "platform/json.h"

namespace qiv::seed {
namespace {

std::string wire(const Seed& s) { return *json_compact(rec::to_json(s)); }

TEST(Seed, WrittenInKeyOrderAndCwdLeftOutWhenAbsent) {
  EXPECT_EQ(wire(Seed{42, "sess", "/w/x", "1700000000"}),
            R"({"parent_pid":42,"session_id":"sess","cwd":"/w/x","created":"1700000000"})");
  EXPECT_EQ(wire(Seed{42, "sess", std::nullopt, "0"}), R"({"parent_pid":42,"session_id":"sess","created":"0"})");
  // Reading is looser than writing: keys may come in any order and the unknown "extra" is dropped.
  auto back = rec::from_text<Seed>(R"({"created":"5","session_id":"s","parent_pid":1,"extra":true})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Seed{1, "s", std::nullopt, "5"}));
}

TEST(Seed, EveryU32PidRoundTrips) {
  // Both ends of the range, and 65536, which a 16-bit field would turn into 0.
  for (uint32_t pid : {0u, 1u, 65536u, std::numeric_limits<uint32_t>::max()}) {
    Seed s{pid, "s", std::nullopt, "1"};
    auto back = rec::from_text<Seed>(wire(s));
    ASSERT_TRUE(back) << pid;
    EXPECT_EQ(*back, s);
  }
}

TEST(Seed, ReadErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"parent_pid":1,"session_id":"s"})", "missing field `created`"},
      {R"({"session_id":"s","created":"1"})", "missing field `parent_pid`"},
      {R"({"parent_pid":1,"created":"1"})", "missing field `session_id`"},
      {R"({"parent_pid":-1,"session_id":"s","created":"1"})", "invalid value: integer `-1`, expected u32"},
      {R"({"parent_pid":4294967296,"session_id":"s","created":"1"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"parent_pid":1,"session_id":"s","created":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = rec::from_json<Seed>(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Seed, CwdIsKeptAsGivenHere) {
#ifdef _WIN32
  EXPECT_EQ(seed_cwd("C:\\work\\x"), "C:/work/x");
#else
  EXPECT_EQ(seed_cwd("/tmp/a\\b"), "/tmp/a\\b");
#endif
}

TEST(Seed, MadeHereAndNow) {
  Seed s = make_seed(7, "sess");
  EXPECT_EQ(s.parent_pid, 7u);
  EXPECT_EQ(s.session_id, "sess");
  ASSERT_TRUE(s.cwd);
  EXPECT_EQ(*s.cwd, std::filesystem::current_path().string());
  ASSERT_FALSE(s.created.empty());
  // An empty string would also pass this digits-only check, which is why emptiness is ruled out
  // first.
  EXPECT_EQ(s.created.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GT(std::stoull(s.created), 1'600'000'000ull);
}

}  // namespace
}  // namespace qiv::seed
