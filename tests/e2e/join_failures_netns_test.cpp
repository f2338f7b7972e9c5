// A join that cannot succeed says why in words a person can act on, in the mesh lab
// (lab.h): a subnet no member on the network holds (its name mistyped, say) ends at the
// search window naming what to check, not the rendezvous id probed; a joiner whose
// daemon is killed mid-join is told that nothing was stored and to run it again. Both
// keep their prefixes and exit 1. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab.h"
#include "testutil.h"

namespace qiv::testing::join_failures {
namespace {

using namespace std::chrono_literals;

TEST(JoinFailures, ASubnetNoMemberHoldsAndADaemonKilledMidJoinAreSaidPlainly) {
  LabOptions opt;
  opt.run_timeout_ms = 150'000;  // a search runs out its window
  Lab lab(2, opt);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.create_subnet(0, "lab").exit_code, 0);
  ASSERT_TRUE(lab.start_all());
  const std::string code = lab.code(0, "lab");
  ASSERT_EQ(code.size(), 6u);

  // Killed while it searches: the daemon logs each rendezvous it missed.
  {
    auto join = lab[1].bg({"subnet", "join", "labb", "--code", code}, "join-killed");
    ASSERT_TRUE(within(lab_bound(30s), [&] { return contains(lab[1].log(), "PAIR_SEARCH_MISS:labb:"); }))
        << lab[1].log();
    lab.kill9(1);
    ASSERT_TRUE(within(lab_bound(10s), [&] { return process_ended(join->pid); })) << join->err();
    EXPECT_EQ(join->wait(), 1);
    EXPECT_EQ(join->err(), "NET_UNAVAILABLE:join: the daemon ended during the join; nothing was stored — run `qiv "
                           "subnet join labb` again with the current code\n");
    EXPECT_FALSE(contains(file_or_empty(lab[1].home() / "identity" / "subnet.json"), "\"labb\""));
  }

  // No member holds "labb": the search window ends with what to check.
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  const auto begun = std::chrono::steady_clock::now();
  auto none = lab[1].qiv({"subnet", "join", "labb", "--code", code});
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 75s);
  EXPECT_EQ(none.exit_code, 1) << none.err;
  EXPECT_EQ(none.err, "JOIN_FAILED:labb:no-seed-holder: no seed-holder found: no member of subnet 'labb' answered "
                      "within 75s — check the name (as `qiv subnet status` shows it on a member) and that a "
                      "member's daemon runs on this network with the subnet attached\n")
      << none.out;
  // The subnet it meant is joined as ever.
  auto joined = lab.join(1, 0, "lab");
  EXPECT_EQ(joined.exit_code, 0) << joined.err;
}

}  // namespace
}  // namespace qiv::testing::join_failures
