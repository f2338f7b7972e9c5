#include "platform/dir_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Bell {
  std::mutex mu;
  std::condition_variable cv;
  int rung = 0;
  void ring() {
    std::lock_guard l(mu);
    ++rung;
    cv.notify_all();
  }
  // Whether a ring came (and takes it); the bound only keeps a broken build from hanging.
  bool heard(std::chrono::milliseconds within = 10s) {
    std::unique_lock l(mu);
    bool got = cv.wait_for(l, within, [&] { return rung > 0; });
    rung = 0;
    return got;
  }
  // Lets the rings of the changes made so far come in (one change may bring several
  // events, read in more than one burst), then forgets them.
  void settle() {
    std::this_thread::sleep_for(200ms);
    std::lock_guard l(mu);
    rung = 0;
  }
};

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string t = (fs::temp_directory_path() / "qiv-dirwatch-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempRoot() { fs::remove_all(path); }
};

void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

TEST(DirWatch, RingsForEachKindOfChangeAndForADirectoryMadeLater) {
  TempRoot root;
  Bell bell;
  auto watch = DirWatch::start({root.path, root.path / "later"}, [&] { bell.ring(); });
  ASSERT_TRUE(watch);
  write(root.path / "a.json", "{}");  // written and closed
  EXPECT_TRUE(bell.heard());
  fs::rename(root.path / "a.json", root.path / "b.json");
  EXPECT_TRUE(bell.heard());
  fs::remove(root.path / "b.json");
  EXPECT_TRUE(bell.heard());
  fs::create_directory(root.path / "later");  // rings in the root, and is watched from now on
  EXPECT_TRUE(bell.heard());
  write(root.path / "later" / "trigger", "");
  EXPECT_TRUE(bell.heard());
  // Below a watched directory's own entries nothing is watched.
  fs::create_directory(root.path / "later" / "deep");
  EXPECT_TRUE(bell.heard());
  bell.settle();
  write(root.path / "later" / "deep" / "x", "");
  EXPECT_FALSE(bell.heard(300ms));
}

// Each ring names the directories its burst touched: a loop can tell its own writes in
// one directory from changes in the others. A directory made later counts as touched
// when its watch begins (entries made in it before may have no event).
TEST(DirWatch, ARingNamesTheDirectoriesItsBurstTouched) {
  TempRoot root;
  fs::create_directory(root.path / "a");
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;
  auto watch = DirWatch::start({root.path / "a", root.path, root.path / "later"}, [&](uint64_t dirs) {
    std::lock_guard l(mu);
    seen |= dirs;
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  auto touched = [&](uint64_t want) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return (seen & want) == want; });
    l.unlock();
    std::this_thread::sleep_for(200ms);  // the rest of the change's events
    l.lock();
    return std::exchange(seen, 0);
  };
  write(root.path / "a" / "x", "");
  EXPECT_EQ(touched(0b001), 0b001u);
  write(root.path / "y", "");
  EXPECT_EQ(touched(0b010), 0b010u);
  fs::create_directory(root.path / "later");
  EXPECT_EQ(touched(0b110), 0b110u);
}

TEST(DirWatch, NoneWithoutADirectoryAndNoRingOnceGone) {
  TempRoot root;
  Bell bell;
  EXPECT_FALSE(DirWatch::start({root.path / "missing"}, [&] { bell.ring(); }));
  auto watch = DirWatch::start({root.path}, [&] { bell.ring(); });
  ASSERT_TRUE(watch);
  watch.reset();
  write(root.path / "after", "");
  EXPECT_FALSE(bell.heard(300ms));
}

}  // namespace
}  // namespace qiv
