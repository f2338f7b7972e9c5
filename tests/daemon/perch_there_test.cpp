#include "daemon/peer/perch_there.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testutil.h"

namespace qiv::peer {
namespace {

namespace fs = std::filesystem;

// Asked again and again as messages come, the answer follows the perch at once however
// it comes and goes: its info.json written, removed, the whole perch removed or moved
// away and back.
TEST(PerchThere, FollowsThePerchAtOnceAsItComesAndGoes) {
  qiv::testing::TempDir dir;
  const fs::path perch = dir.path() / "bob";
  EXPECT_FALSE(perch_there(perch));
  fs::create_directories(perch);
  EXPECT_FALSE(perch_there(perch));
  std::ofstream(perch / "info.json") << "{}";
  EXPECT_TRUE(perch_there(perch));
  EXPECT_TRUE(perch_there(perch));
  std::ofstream(perch / "spool.db") << "x";  // its other files move nothing
  EXPECT_TRUE(perch_there(perch));
  fs::remove(perch / "info.json");
  EXPECT_FALSE(perch_there(perch));
  std::ofstream(perch / "info.json") << "{}";
  EXPECT_TRUE(perch_there(perch));
  fs::rename(perch, dir.path() / "away");
  EXPECT_FALSE(perch_there(perch));
  fs::rename(dir.path() / "away", perch);
  EXPECT_TRUE(perch_there(perch));
  fs::remove_all(perch);
  EXPECT_FALSE(perch_there(perch));
}

}  // namespace
}  // namespace qiv::peer
