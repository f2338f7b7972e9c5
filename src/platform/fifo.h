// A first-in first-out list that allocates nothing until its first element, and then
// one block, which it keeps and reuses once emptied.
//
// For the many short lists a message's path makes (a stream's retained chunks, most
// often one): std::deque allocates its map and a first node as it is constructed, two
// allocations per list even for one that stays empty. The elements lie in one vector
// past a head index; taking from the front moves the head, and the taken front is
// given back (the rest moved down) once it is at least half of what is held. Elements
// move when the list grows or compacts: references and iterators into it hold only
// until its next push or pop, as with a vector.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace qiv {

template <class T>
class Fifo {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](size_t i) { return items_[head_ + i]; }
  const T& operator[](size_t i) const { return items_[head_ + i]; }

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  void push_back(T v) { items_.push_back(std::move(v)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }

  void pop_front() {
    items_[head_] = T();  // what it held goes now, not at the next compaction
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactFrom && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Room for `n` elements in all, made now: a list filled on another thread (one whose
  // time counts more) finds its block there.
  void reserve(size_t n) { items_.reserve(head_ + n); }

  // Empties the list; its block stays for the next elements.
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  // Taken fronts kept before a compaction: a list taken from one at a time as it is
  // added to (a queue that stays short) compacts once per this many.
  static constexpr size_t kCompactFrom = 16;
  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace qiv
