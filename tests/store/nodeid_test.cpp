/*
 * Exercises the node key file in a real temporary directory: how it is made and protected, what
 * damaged content is refused, and how makers that run at once agree on one key. Most cases go
 * through load_or_create_at, which returns the stored key or mints one, while read_node_key_at
 * gives no key where none exists. begin_key and finish_key are the two halves of making a key, and
 * the last two tests stop between them to see what other callers would meet. Each test has its own
 * TempDir, so no key passes from one to another.
 */
#include "store/nodeid.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::nodeid {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

TEST(NodeKey, CreatedOnceAndPrivate) {
  TempDir dir;
  auto path = dir.path() / "identity" / "node.key";
  auto a = load_or_create_at(path);
  ASSERT_TRUE(a) << a.error().message();
  std::string text = read_file(path);
  // Sixty-four lowercase hex digits and nothing else; a trailing newline would make the size 65.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves only the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto b = load_or_create_at(path);
  ASSERT_TRUE(b);
  // The second call has to load what the first stored, since a key minted anew would change the
  // node's identity.
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_EQ(read_node_key_at(path)->bytes, a->bytes);
}

TEST(NodeKey, TolerantReadingButCorruptIsKept) {
  TempDir dir;
  auto path = dir.path() / "node.key";
  std::string good(64, 'A');
  // Uppercase digits and a final newline are accepted on reading, though a created key has
  // neither.
  write_file(path, good + "\n");
  EXPECT_TRUE(load_or_create_at(path));
  // One digit short, one too many, and 62 digits plus a letter that takes two bytes in UTF-8. The
  // last is 64 bytes long, so its length alone cannot give it away.
  const std::string corrupt[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "é"};
  for (const auto& c : corrupt) {
    write_file(path, c);
    auto r = load_or_create_at(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Corrupt);
    EXPECT_TRUE(r.error().message().starts_with("node.key exists but is corrupt; restore it"));
    EXPECT_EQ(read_file(path), c);  // byte for byte
    EXPECT_FALSE(read_node_key_at(path));
  }
  // Also 64 bytes, but 0xff never occurs in UTF-8, and that is reported as Io instead of Corrupt.
  write_file(path, std::string(64, 'a').replace(0, 1, "\xff"));
  auto bad_utf8 = load_or_create_at(path);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, NodeKeyError::Kind::Io);
}

TEST(NodeKey, IoFailureWritesNothing) {
  TempDir dir;
  write_file(dir.path() / "identity", "a file where the directory belongs");
  auto r = load_or_create_at(dir.path() / "identity" / "node.key");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("node.key io: ")) << r.error().message();
}

TEST(NodeKey, ConcurrentCreatorsEndWithOneKey) {
  TempDir dir;
  auto path = dir.path() / "identity" / "node.key";
  constexpr int kProcs = 8;
  int pipes[kProcs][2];
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    // Separate processes share no lock in memory, so only the file system can make them agree. The
    // child leaves by _exit, which skips the rest of the test and the exit handlers inherited from
    // the parent.
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      auto k = load_or_create_at(path);
      std::string out = k ? to_hex(k->bytes) : "error";
      (void)!::write(pipes[i][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  // Equal answers collapse in the set: eight equal keys leave one element, and a single different
  // key leaves two. The comparison with the file then rules out eight times "error".
  std::set<std::string> keys;
  for (int i = 0; i < kProcs; ++i) {
    char buf[128];
    ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
    ::close(pipes[i][0]);
    int status;
    ::waitpid(pids[i], &status, 0);
    keys.insert(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(*keys.begin(), read_file(path));
}

// A key being made is not there until it is whole and synced; a creator that comes
// meanwhile waits and gets the maker's key instead of minting its own.
TEST(NodeKey, AKeyInTheMakingIsWaitedForAndNotRaced) {
  TempDir dir;
  auto path = dir.path() / "identity" / "node.key";
  auto making = begin_key(path);
  ASSERT_TRUE(making);
  const std::string want = to_hex(making->key.bytes);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Either task may run before or after finish_key. Both orders must give the maker's key, so the
  // test depends on no timing.
  auto creator = std::async(std::launch::async, [&] { return load_or_create_at(path); });
  auto reader = std::async(std::launch::async, [&] { return read_node_key_at(path); });
  auto made = finish_key(std::move(*making));
  ASSERT_TRUE(made);
  auto created = creator.get();
  auto read = reader.get();
  ASSERT_TRUE(created);
  ASSERT_TRUE(read);
  EXPECT_EQ(to_hex(created->bytes), want);
  EXPECT_EQ(to_hex(read->bytes), want);
  EXPECT_EQ(read_file(path), want);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"node.key"});
}

// A maker that stops before its sync leaves no key file, never a half-written one, and
// its private file goes; one left by a maker that died long ago makes nobody wait, and
// the next start mints the key.
TEST(NodeKey, AMakerThatStopsEarlyLeavesNoKeyAndAStaleOneMakesNobodyWait) {
  TempDir dir;
  auto path = dir.path() / "identity" / "node.key";
  {
    // The end of this block destroys the unfinished making, which stands for a maker that stops
    // early.
    auto making = begin_key(path);
    ASSERT_TRUE(making);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(path.parent_path()));
  const auto stale = path.parent_path() / ".node.key.0123456789abcdef.tmp";
  write_file(stale, "0123");
  // Both times are set 600 seconds back, so the file passes for one left long ago and not for a
  // maker still at work.
  struct timespec old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  EXPECT_FALSE(wait_for_key_in_making(path));
  EXPECT_FALSE(read_node_key_at(path));
  auto key = load_or_create_at(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(read_file(path), to_hex(key->bytes));
  EXPECT_FALSE(std::filesystem::exists(stale)) << "a maker clears what a dead one left";
}

}  // namespace
}  // namespace qiv::nodeid
