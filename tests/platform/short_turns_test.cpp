// Short turns as the kernel keeps them: the asking thread's slice, not passed on to a
// thread it starts, given back on request. A kernel without custom slices (before 6.12)
// shows no slice and refuses the ask: nothing to check there.
#include "platform/short_turns.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace qiv {
namespace {

// The calling thread's slice in ns, as /proc shows it; none when the kernel shows none.
std::optional<uint64_t> own_slice() {
  std::ifstream f("/proc/thread-self/sched");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("se.slice")) return std::stoull(line.substr(line.find(':') + 1));
  return std::nullopt;
}

TEST(ShortTurns, TheAskingThreadAloneTakesThemUntilItGivesThemBack) {
  std::thread([] {
    const auto ordinary = own_slice();
    if (!ordinary || !prefer_short_turns()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
    EXPECT_EQ(own_slice(), kShortTurnNs);
    EXPECT_TRUE(prefer_short_turns());  // asked once: the answer kept
    std::thread([&] { EXPECT_EQ(own_slice(), ordinary); }).join();
    end_short_turns();
    EXPECT_EQ(own_slice(), ordinary);
    EXPECT_TRUE(prefer_short_turns());  // and asked again
    EXPECT_EQ(own_slice(), kShortTurnNs);
  }).join();
}

}  // namespace
}  // namespace qiv
