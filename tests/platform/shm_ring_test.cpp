#include "platform/shm_ring.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace qiv {
namespace {

Fd dup_of(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// What one writer appends, a reader of the same ring copies back, across the wrap.
TEST(ShmRing, AReaderCopiesWhatWasWrittenAcrossTheWrap) {
  auto w = ShmRingWriter::create(4096);
  ASSERT_TRUE(w) << w.error().message;
  auto r = ShmRingReader::open(dup_of((*w)->fd()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->capacity(), 4096u);
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += char('a' + i % 26);
  const uint64_t a = (*w)->append(bytes);
  const uint64_t b = (*w)->append(bytes);  // wraps: starts at 3000, ends at 6000
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 3000u);
  std::string got;
  EXPECT_TRUE(r->copy(b, bytes.size(), got));
  EXPECT_EQ(got, bytes);
}

// A range the writer has overwritten (the reader fell more than the ring behind), or not
// written yet, or longer than the ring, is refused and nothing is appended.
TEST(ShmRing, OverwrittenUnwrittenOrOversizedRangesAreRefused) {
  auto w = ShmRingWriter::create(4096);
  ASSERT_TRUE(w);
  auto r = ShmRingReader::open(dup_of((*w)->fd()));
  ASSERT_TRUE(r);
  const uint64_t first = (*w)->append(std::string(1000, 'x'));
  (void)(*w)->append(std::string(3000, 'y'));
  std::string got = "kept";
  EXPECT_TRUE(r->copy(first, 1000, got));  // 4000 written: still there
  EXPECT_EQ(got, "kept" + std::string(1000, 'x'));
  (void)(*w)->append(std::string(200, 'z'));  // overwrites the first 104 bytes
  got = "kept";
  const struct {
    uint64_t pos, length;
  } refused[] = {{first, 1000}, {4100, 200}, {0, 5000}, {UINT64_MAX, 2}};
  for (const auto& c : refused) {
    EXPECT_FALSE(r->copy(c.pos, c.length, got)) << c.pos << "+" << c.length;
    EXPECT_EQ(got, "kept");
  }
  EXPECT_TRUE(r->copy(104, 100, got));
}

// Bytes read in place: found where they lie in one piece (not across the wrap, not
// before they are written), and held until the writer reaches them, not after.
TEST(ShmRing, BytesFoundInPlaceAreHeldUntilTheWriterReachesThem) {
  auto w = ShmRingWriter::create(4096);
  ASSERT_TRUE(w);
  auto r = ShmRingReader::open(dup_of((*w)->fd()));
  ASSERT_TRUE(r);
  const uint64_t first = (*w)->append(std::string(3000, 'x'));
  const uint64_t second = (*w)->append(std::string(2000, 'y'));  // wraps
  auto at = r->find(first + 1000, 2000);  // 5000 written: bytes from 904 on are held
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, std::string(2000, 'x'));
  EXPECT_FALSE(r->find(second, 2000));  // across the wrap: copied instead
  EXPECT_FALSE(r->find(5000, 10));      // not written yet
  EXPECT_FALSE(r->find(first, 100));    // overwritten
  EXPECT_TRUE(r->held(first + 1000));
  (void)(*w)->append(std::string(100, 'z'));  // reaches 1004: the found bytes' first
  EXPECT_FALSE(r->held(first + 1000));
  EXPECT_TRUE(r->held(first + 1004));
}

// The reader's descriptor maps only for reading, and it cannot be grown or shrunk.
TEST(ShmRing, TheRingIsSealedAgainstWritingGrowingAndShrinking) {
  auto w = ShmRingWriter::create(8192);
  ASSERT_TRUE(w);
  const int fd = (*w)->fd();
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_NE(::ftruncate(fd, 1 << 20), 0);
  EXPECT_NE(::ftruncate(fd, 4096), 0);
  EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);
  EXPECT_FALSE(ShmRingWriter::create(5000));  // not a power of two
}

// Only a ring maps: a pipe, an empty file or a file with a foreign head is refused.
TEST(ShmRing, AnythingButARingIsRefused) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[1]);
  EXPECT_FALSE(ShmRingReader::open(Fd(p[0])));
  Fd plain(::memfd_create("plain", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(plain);
  ASSERT_EQ(::ftruncate(plain.get(), 4096 + 4096), 0);
  ASSERT_EQ(::fcntl(plain.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  EXPECT_FALSE(ShmRingReader::open(dup_of(plain.get())));  // its head is zeros
  Fd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
  ASSERT_EQ(::ftruncate(unsealed.get(), 4096 + 4096), 0);
  EXPECT_FALSE(ShmRingReader::open(std::move(unsealed)));
}

}  // namespace
}  // namespace qiv
