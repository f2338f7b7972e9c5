// A ring of chunk slots between one producer (a PTY's output reader) and one consumer
// (the thread that hands the chunks on), so the reader's thread does nothing but read.
//
// The slots are allocated once and reused lap after lap: a flood costs no allocation
// and, after the first lap, no page fault per chunk. The producer fills the slot
// acquire() gives it and publishes it; the consumer takes every published slot at once
// and releases them, oldest first, once it is done with them. A producer that finds
// every slot taken waits for a release.
//
// A producer may also join what it read to the newest published slot the consumer has not
// taken yet (publish_joined): then every slot but the newest waiting one holds slot_size()
// bytes, so the ring holds its bytes' worth ahead of the consumer whatever the sizes of the
// producer's reads.
//
// Wakes are the producer's to coalesce: a publish wakes a waiting consumer only when
// asked to (or when half the slots are waiting), so a reader that still finds output
// waiting leaves the wake to a later publish. It must wake() before it blocks, or what
// it published waits with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qiv::term {

class ChunkRing {
 public:
  ChunkRing(size_t slots, size_t slot_size);
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  size_t slot_size() const { return slot_size_; }

  // ---- the producer ----
  // The next slot to fill (slot_size() bytes), once one is free.
  char* acquire();
  // The slot acquire() gave holds `len` bytes now.
  void publish(size_t len, bool wake);
  // The same, but the bytes go on the end of the newest published slot not taken yet, as
  // far as it has room; only what is left takes a slot. The consumer sees the joined
  // bytes as one slot, in order.
  void publish_joined(size_t len, bool wake);
  // Wakes the consumer for what is published; nothing when it is not waiting.
  void wake();
  // Nothing more comes; the consumer takes what is left, then learns of the end.
  void finish();
  // The consumer waits for a publish with every slot released (it has nothing left to
  // do): until the next publish or finish, nobody but the producer touches a chunk.
  bool idle();

  // ---- the consumer ----
  // The published slots not taken yet, oldest first (from `first` on, `count` of them),
  // waiting for one (until a publish wakes it); none once the producer finished and
  // everything was taken.
  struct Span {
    uint64_t first = 0;
    size_t count = 0;
  };
  std::optional<Span> take();
  // The same after a pause in which no publish wakes the consumer; the span may be
  // empty. A consumer that knows more is coming spares the producer its wakes.
  std::optional<Span> take_after(std::chrono::microseconds pause);
  // The bytes of taken slot `i` (until it is released).
  std::string_view slot(uint64_t i) const;
  // Gives back the `count` oldest taken slots.
  void release(size_t count);

 private:
  std::optional<Span> take_locked();
  // Makes the slot acquire() gave the newest; wakes as asked.
  void publish_locked(size_t len, bool wake);
  char* at(uint64_t i) const { return mem_.get() + (i % slots_) * slot_size_; }

  const size_t slots_;
  const size_t slot_size_;
  // Not zero-filled: a page is first touched by the read that fills it.
  std::unique_ptr<char[]> mem_;
  // Written by the producer only, under the lock, and never for a slot the consumer took.
  std::vector<size_t> lens_;

  std::mutex mu_;
  std::condition_variable published_;
  std::condition_variable released_;
  uint64_t head_ = 0;   // slots published
  uint64_t taken_ = 0;  // slots handed to the consumer
  uint64_t tail_ = 0;   // slots released
  bool finished_ = false;
  bool consumer_waits_ = false;
  bool producer_waits_ = false;
};

}  // namespace qiv::term
