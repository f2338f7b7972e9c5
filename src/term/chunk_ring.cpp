#include "term/chunk_ring.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace qiv::term {

ChunkRing::ChunkRing(size_t slots, size_t slot_size)
    : slots_(slots == 0 ? 1 : slots), slot_size_(slot_size), mem_(new char[slots_ * slot_size]), lens_(slots_, 0) {}

char* ChunkRing::acquire() {
  std::unique_lock lock(mu_);
  if (head_ - tail_ == slots_) {
    // Whatever it still owes a wake for, the consumer must see now.
    if (consumer_waits_) published_.notify_one();
    producer_waits_ = true;
    released_.wait(lock, [&] { return head_ - tail_ < slots_; });
    producer_waits_ = false;
  }
  return at(head_);
}

void ChunkRing::publish(size_t len, bool wake) {
  std::lock_guard lock(mu_);
  publish_locked(len, wake);
}

void ChunkRing::publish_joined(size_t len, bool wake) {
  char* from = at(head_);
  uint64_t into = 0;
  size_t moved = 0;
  {
    std::lock_guard lock(mu_);
    if (head_ > taken_) {
      into = head_ - 1;
      moved = std::min(len, slot_size_ - lens_[into % slots_]);
    }
  }
  // The copy runs unlocked: the consumer reads no more of a slot than its length, and if
  // it takes this one meanwhile, the bytes copied past that length are simply not used.
  if (moved > 0) std::memcpy(at(into) + lens_[into % slots_], from, moved);
  {
    std::lock_guard lock(mu_);
    if (moved > 0 && taken_ <= into) {
      lens_[into % slots_] += moved;
    } else {
      moved = 0;
    }
    if (moved == len) {
      if (consumer_waits_ && wake) published_.notify_one();
      return;
    }
    if (moved == 0) return publish_locked(len, wake);
  }
  // What the joined slot had no room for begins the next one.
  std::memmove(from, from + moved, len - moved);
  std::lock_guard lock(mu_);
  publish_locked(len - moved, wake);
}

void ChunkRing::publish_locked(size_t len, bool wake) {
  lens_[head_ % slots_] = len;
  ++head_;
  if (consumer_waits_ && (wake || 2 * (head_ - taken_) >= slots_)) published_.notify_one();
}

void ChunkRing::wake() {
  std::lock_guard lock(mu_);
  if (consumer_waits_ && head_ > taken_) published_.notify_one();
}

void ChunkRing::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  published_.notify_one();
}

bool ChunkRing::idle() {
  std::lock_guard lock(mu_);
  return consumer_waits_ && tail_ == head_;
}

std::optional<ChunkRing::Span> ChunkRing::take() {
  std::unique_lock lock(mu_);
  consumer_waits_ = true;
  published_.wait(lock, [&] { return head_ > taken_ || finished_; });
  consumer_waits_ = false;
  return take_locked();
}

std::optional<ChunkRing::Span> ChunkRing::take_after(std::chrono::microseconds pause) {
  std::this_thread::sleep_for(pause);
  std::lock_guard lock(mu_);
  return take_locked();
}

std::optional<ChunkRing::Span> ChunkRing::take_locked() {
  if (head_ == taken_ && finished_) return std::nullopt;
  Span s{taken_, static_cast<size_t>(head_ - taken_)};
  taken_ = head_;
  return s;
}

std::string_view ChunkRing::slot(uint64_t i) const { return {at(i), lens_[i % slots_]}; }

void ChunkRing::release(size_t count) {
  std::lock_guard lock(mu_);
  tail_ += count;
  if (producer_waits_) released_.notify_one();
}

}  // namespace qiv::term
