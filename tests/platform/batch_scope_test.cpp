#include "platform/batch_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qiv {
namespace {

// Outside a scope the work runs at once; inside, at the outermost close, in the order
// asked; work asked for by the work itself runs at once; another thread's scope is its
// own.
TEST(BatchScope, WorkWaitsForTheOutermostCloseAndRunsInOrder) {
  std::string done;
  BatchScope::later([&] { done += "now;"; });
  EXPECT_EQ(done, "now;");
  EXPECT_FALSE(BatchScope::open());
  {
    BatchScope outer;
    EXPECT_TRUE(BatchScope::open());
    BatchScope::later([&] { done += "1;"; });
    {
      BatchScope inner;
      BatchScope::later([&] {
        done += "2;";
        BatchScope::later([&] { done += "2b;"; });
      });
    }
    EXPECT_EQ(done, "now;");
    std::thread([&] {
      EXPECT_FALSE(BatchScope::open());
      BatchScope::later([&] { done += "other;"; });
    }).join();
    EXPECT_EQ(done, "now;other;");
    BatchScope::later([&] { done += "3;"; });
  }
  EXPECT_EQ(done, "now;other;1;2;2b;3;");
  EXPECT_FALSE(BatchScope::open());
}

}  // namespace
}  // namespace qiv
