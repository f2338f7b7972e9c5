/*
 * Checks a ring of bytes in shared memory with one writer and a reader that holds a descriptor to
 * the same memory. The writer appends at ever-growing positions, and the reader asks for a
 * position and length and learns whether the bytes were copied, are not written yet or are already
 * overwritten. Most tests create a writer, pass its descriptor over a socket and open a reader on
 * it. The last one runs both sides at once to show that a copy never mixes old and new bytes.
 */
#include "platform/shared_ring.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/local_socket.h"

namespace qiv::shared_ring {
namespace {

using namespace std::chrono_literals;

constexpr size_t kCapacity = 64 * 1024;

// The writer's descriptor as a reader gets it: passed over a Unix socket.
Fd passed(const Writer& w) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fd();
  local_socket::Stream to(Fd{fds[0]});
  auto [recv, send] = local_socket::Stream(Fd{fds[1]}).split();
  // A descriptor travels over a stream socket only along with ordinary data, so one byte is sent
  // with it. It has to be read before the descriptor can be taken.
  if (!to.write_with_fd("r", w.fd())) return Fd();
  char byte = 0;
  if (!recv.read_exact(&byte, 1)) return Fd();
  auto fd = recv.take_passed_fd();
  return fd ? std::move(*fd) : Fd();
}

TEST(SharedRing, AReaderCopiesWhatWasWrittenAcrossTheWrapAndLearnsWhatWasOverwritten) {
  auto w = Writer::create(kCapacity);
  ASSERT_TRUE(w) << w.error().message;
  auto r = Reader::open(passed(*w));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->capacity(), kCapacity);
  std::string out;
  EXPECT_EQ(w->append("hello"), 0u);
  EXPECT_EQ(r->copy(0, 5, out), Reader::Copy::Done);
  EXPECT_EQ(out, "hello");
  // Bytes 3 and 4 exist, but the range ends at 8 and only 5 are written. A range that is partly
  // there is not handed out in part.
  EXPECT_EQ(r->copy(3, 5, out), Reader::Copy::NotYet);
  EXPECT_EQ(r->copy(9, 1, out), Reader::Copy::NotYet);
  // Across the end of the data: the tail, then the start again.
  (void)w->append(std::string(kCapacity - 5 - 3, 'x'));
  const std::string across = "0123456789";
  // Positions keep counting past the capacity. The text starts at 65533, so three bytes fill the
  // tail and seven go to offsets 0 to 6, over "hello".
  const uint64_t at = w->append(across);
  EXPECT_EQ(at, kCapacity - 3);
  EXPECT_EQ(r->copy(at, across.size(), out), Reader::Copy::Done);
  EXPECT_EQ(out, across);
  // "hello" lay where the wrapped bytes went.
  EXPECT_EQ(r->copy(0, 5, out), Reader::Copy::Overwritten);
  EXPECT_TRUE(out.empty());
  // A range longer than the ring can never be held whole, so it counts as overwritten even though
  // it also runs past the end.
  EXPECT_EQ(r->copy(at, kCapacity + 1, out), Reader::Copy::Overwritten);
  EXPECT_EQ(w->end(), at + across.size());
}

TEST(SharedRing, AReaderCanNeitherWriteNorResizeTheRing) {
  auto w = Writer::create(kCapacity);
  ASSERT_TRUE(w);
  Fd fd = passed(*w);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), MAP_FAILED);
  EXPECT_NE(::write(fd.get(), "x", 1), 1);
  EXPECT_NE(::ftruncate(fd.get(), 4096), 0);
  // The limit works both ways: the line above tries to shrink the memory, this one to grow it.
  EXPECT_NE(::ftruncate(fd.get(), kHeaderBytes + 2 * kCapacity), 0);
  // The writer's own mapping still writes.
  (void)w->append("still");
  auto r = Reader::open(std::move(fd));
  ASSERT_TRUE(r);
  std::string out;
  EXPECT_EQ(r->copy(0, 5, out), Reader::Copy::Done);
  EXPECT_EQ(out, "still");
}

TEST(SharedRing, ARingNotSealedOrOfAnotherShapeIsRefused) {
  Fd plain(::memfd_create("plain", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(plain);
  // The size is right for a header and the data, so the refusal comes from the missing seals and
  // not from the length.
  ASSERT_EQ(::ftruncate(plain.get(), kHeaderBytes + kCapacity), 0);
  auto r = Reader::open(std::move(plain));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the ring is not sealed");
  EXPECT_FALSE(Writer::create(0));
  EXPECT_FALSE(Writer::create(kCapacity + 1));
}

// A reader copying while the writer laps it: every copy it is given is whole, never a
// mix of two laps.
TEST(SharedRing, ACopyTheWriterRaceswithIsRefusedNeverTorn) {
  auto w = Writer::create(kCapacity);
  ASSERT_TRUE(w);
  auto r = Reader::open(passed(*w));
  ASSERT_TRUE(r);
  // Sixteen blocks fill the ring, so blocks n and n + 16 share a place. Their letters differ,
  // since 16 is not a multiple of 26, and a mix of the two would show.
  constexpr size_t kBlock = 4096;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> blocks{0};
  std::thread writer([&] {
    std::string block(kBlock, '\0');
    for (uint64_t n = 0; !stop; ++n) {
      block.assign(kBlock, char('a' + n % 26));  // each block's bytes tell its lap
      (void)w->append(block);
      // Published only after the append, with release order. A reader that loads this count with
      // acquire may therefore treat NotYet for a counted block as a failure.
      blocks.store(n + 1, std::memory_order_release);
    }
  });
  size_t done = 0, refused = 0;
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    const uint64_t have = blocks.load(std::memory_order_acquire);
    if (have < 2) continue;
    // The newest block, and one old enough that the writer is about to lap it.
    for (uint64_t n : {have - 1, have >= kCapacity / kBlock ? have - kCapacity / kBlock : 0}) {
      switch (r->copy(n * kBlock, kBlock, out)) {
        case Reader::Copy::Done:
          ++done;
          ASSERT_EQ(out, std::string(kBlock, char('a' + n % 26))) << "block " << n << " came torn";
          break;
        case Reader::Copy::Overwritten:
          ++refused;
          break;
        case Reader::Copy::NotYet:
          FAIL() << "block " << n << " was published but not readable";
      }
    }
  }
  stop = true;
  writer.join();
  // Both outcomes must occur, or the run has not tested the race.
  EXPECT_GT(done, 0u);
  EXPECT_GT(refused, 0u) << "the writer never lapped the reader";
}

}  // namespace
}  // namespace qiv::shared_ring
