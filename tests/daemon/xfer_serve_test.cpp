// The transfer server's file side: which paths a peer may name, where a push writes
// while it runs, and when it commits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/peer/serve/xfer.h"
#include "testutil.h"

namespace qiv::xfer {
namespace {

namespace fs = std::filesystem;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

TEST(XferConfine, PathsByTheSameRulesOnEveryPlatform) {
  struct Case {
    const char* path;
    const char* error;  // nullptr: accepted
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"a/./b", nullptr, {"a", "b"}},
      {"a\\b", nullptr, {"a", "b"}},
      {"a//b/", nullptr, {"a", "b"}},
      {"notes.txt", nullptr, {"notes.txt"}},
      {"", "refused empty path", {}},
      {".", "refused empty path", {}},
      {"./.", "refused empty path", {}},
      {"../x", "refused path ../x: must be root-relative", {}},
      {"a/../../b", "refused path a/../../b: must be root-relative", {}},
      {"a/..", "refused path a/..: must be root-relative", {}},
      {"/x", "refused path /x: must be root-relative", {}},
      {"/etc/passwd", "refused path /etc/passwd: must be root-relative", {}},
      {"\\x", "refused path \\x: must be root-relative", {}},
      {"C:\\x", "refused path C:\\x: must be root-relative", {}},
      {"C:x", "refused path C:x: must be root-relative", {}},
      {"\\\\server\\share\\x", "refused path \\\\server\\share\\x: must be root-relative", {}},
      {"a/b:stream", "refused path a/b:stream: must be root-relative", {}},
      {"..\\x", "refused path ..\\x: must be root-relative", {}},
  };
  for (const auto& c : cases) {
    auto r = confine_path("bob", c.path);
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.components) << c.path;
    }
  }
  // A NUL or control character would name another file at the system call.
  EXPECT_EQ(confine_path("bob", std::string("a\0/../../x", 10)).error().substr(0, 13), "refused path ");
  EXPECT_FALSE(confine_path("bob", "a\nb"));
  EXPECT_EQ(confine_path("../bob", "x").error(), "refused endpoint ../bob: not an endpoint id");
  EXPECT_FALSE(confine_path("", "x"));
}

TEST(XferConfine, TempNamesDifferWhereSafeIdsCollide) {
  EXPECT_TRUE(temp_name("report.pdf", "a:b/1", "report.pdf", 3).starts_with("report.pdf.a_b_1-"));
  EXPECT_TRUE(temp_name("x", "a/b c", "x", 1).ends_with(".part"));
  EXPECT_NE(temp_name("x", "a/b", "x", 1), temp_name("x", "a_b", "x", 1));
  EXPECT_NE(temp_name("x", "a", "x", 1), temp_name("x", "a", "x", 2));
  EXPECT_EQ(temp_name("x", "a", "x", 1), temp_name("x", "a", "x", 1));
}

TEST(XferConfine, ALinkBelowTheEndpointIsNeverFollowed) {
  TempDir root, outside;
  fs::create_directories(root.path() / "bob" / "in");
  fs::create_symlink(outside.path(), root.path() / "bob" / "out");
  fs::create_symlink(outside.path(), root.path() / "eve");
  EXPECT_TRUE(open_beneath(root.path(), {"bob", "in"}, false));
  auto r = open_beneath(root.path(), {"bob", "out"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too many levels of symbolic links");
  EXPECT_FALSE(open_beneath(root.path(), {"eve"}, true));
  EXPECT_FALSE(open_beneath(root.path(), {"bob", "out", "deeper"}, true));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A push whose target is a link fails to open; nothing lands outside.
  auto t = InboundTransfer::begin(root.path() / "bob", {"out", "f"}, "x", "out/f", 3);
  EXPECT_FALSE(t);
  fs::create_symlink(outside.path() / "f", root.path() / "bob" / "lnk");
  auto t2 = InboundTransfer::begin(root.path() / "bob", {"lnk"}, "x", "lnk", 3);
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error(), "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(XferInbound, CommitsOnlyWhenEveryByteIsThere) {
  TempDir root;
  const fs::path dir = root.path() / "bob";
  auto t = InboundTransfer::begin(dir, {"sub", "f.bin"}, "id-1", "sub/f.bin", 6);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->resume_offset(), 0u);
  // Sized to the total from the start.
  const fs::path temp = dir / "sub" / temp_name("f.bin", "id-1", "sub/f.bin", 6);
  EXPECT_EQ(fs::file_size(temp), 6u);
  // Out of order and repeated chunks leave the same file.
  ASSERT_TRUE(t->write_chunk(3, "def"));
  ASSERT_TRUE(t->write_chunk(3, "def"));
  // Past the total, or with an offset that would overflow: refused, nothing written.
  auto past = t->write_chunk(4, "xyz");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "chunk at 4 with 3 bytes runs past the total 6");
  EXPECT_FALSE(t->write_chunk(UINT64_MAX, "a"));
  // A hole is no complete file, even though the temporary file has the total's length.
  auto early = t->finish(6);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "incomplete transfer id-1: temp holds neither 6 bytes nor a committed final");
  EXPECT_FALSE(fs::exists(dir / "sub" / "f.bin"));

  auto again = InboundTransfer::begin(dir, {"sub", "f.bin"}, "id-1", "sub/f.bin", 6);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write_chunk(0, "abc"));
  ASSERT_TRUE(again->write_chunk(3, "def"));
  ASSERT_TRUE(again->finish(6));
  EXPECT_EQ(read_file(dir / "sub" / "f.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(temp));
  auto after = again->write_chunk(0, "a");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "chunk after commit");

  // A repeat of the committed transfer with only its done: the target already holds the
  // total, the fresh temporary file goes.
  auto repeat = InboundTransfer::begin(dir, {"sub", "f.bin"}, "id-1", "sub/f.bin", 6);
  ASSERT_TRUE(repeat);
  ASSERT_TRUE(repeat->finish(6));
  EXPECT_EQ(read_file(dir / "sub" / "f.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(temp));
  // A done whose total is not the push's commits nothing.
  auto other = InboundTransfer::begin(dir, {"g"}, "id-2", "g", 2);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->write_chunk(0, "hi"));
  EXPECT_FALSE(other->finish(3));
  EXPECT_FALSE(fs::exists(dir / "g"));
}

TEST(XferInbound, AnInterruptedPushResumesFromItsCommittedPrefix) {
  TempDir root;
  const fs::path dir = root.path() / "bob";
  const uint64_t total = kDurableBytes * 2 + 10;
  const std::string block(kDurableBytes, 'q');
  {
    auto t = InboundTransfer::begin(dir, {"big"}, "id-r", "big", total);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write_chunk(0, block));  // reaches a checkpoint, flushed beside the writes
    ASSERT_TRUE(t->write_chunk(kDurableBytes, "tail-not-flushed"));
    // Dropped without a checkpoint: as if the daemon was killed.
  }
  {
    auto t = InboundTransfer::begin(dir, {"big"}, "id-r", "big", total);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->resume_offset(), kDurableBytes);
    // A second stream of the same push is kept out while this one writes.
    auto rival = InboundTransfer::begin(dir, {"big"}, "id-r", "big", total);
    ASSERT_FALSE(rival);
    EXPECT_EQ(rival.error(), "another push of transfer id-r is writing it");
    ASSERT_TRUE(t->write_chunk(kDurableBytes, block));
    ASSERT_TRUE(t->write_chunk(2 * kDurableBytes, "0123456789"));
    ASSERT_TRUE(t->finish(total));
  }
  EXPECT_EQ(fs::file_size(dir / "big"), total);
  // Another total is another push: it starts from nothing.
  auto fresh = InboundTransfer::begin(dir, {"big2"}, "id-r", "big2", 5);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->resume_offset(), 0u);
}

TEST(XferOutcome, DebugTexts) {
  EXPECT_EQ(debug(outcome::Refused{}), "Refused");
  EXPECT_EQ(debug(outcome::Sent{7}), "Sent { bytes: 7 }");
  EXPECT_EQ(debug(outcome::Received{7}), "Received { bytes: 7 }");
  EXPECT_EQ(debug(outcome::Failed{"refused empty path"}), "Failed(\"refused empty path\")");
  EXPECT_EQ(debug(outcome::Detached{}), "Detached");
  EXPECT_EQ(debug(outcome::NoEndpoint{}), "xfer refused: no endpoint named");
}

}  // namespace
}  // namespace qiv::xfer
