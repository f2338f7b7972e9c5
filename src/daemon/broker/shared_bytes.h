// A run of bytes made of parts, some copied into a buffer of its own and some borrowed
// from buffers that others keep too (shared and never changed): a batch of output
// records whose heads are its own and whose chunks stay in the session's frames, so one
// chunk reaches many streams, their retention and their sockets without a copy each.
//
// A value: moving it moves the parts; a copy shares the borrowed buffers. Views of its
// parts are valid while it lives and is not changed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::broker {

class SharedBytes {
 public:
  SharedBytes() = default;
  // The bytes of `own` alone, kept as they are.
  explicit SharedBytes(std::string own) : own_(std::move(own)), size_(own_.size()) {}

  // Copies `bytes` in after what is there.
  void append(std::string_view bytes);
  // Puts `part`, which lies inside `*owner`, after what is there, by reference.
  void append_shared(std::shared_ptr<const std::string> owner, std::string_view part);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The parts in order, none of them empty.
  template <class F>
  void each_part(F&& f) const {
    if (parts_.empty()) {
      if (!own_.empty()) f(std::string_view(own_));
      return;
    }
    for (const Part& p : parts_) f(view(p));
  }
  size_t part_count() const { return parts_.empty() ? (own_.empty() ? 0 : 1) : parts_.size(); }
  // Moves its own bytes into a buffer shared by reference, so that a copy of it (for a
  // reader beside the retention) shares them instead of copying them. Same bytes.
  void share();
  // Shares its own bytes (as share()), then gives each part with the buffer that keeps
  // it, f(std::shared_ptr<const void>, std::string_view): a writer may hold the parts past
  // this value's life instead of copying them.
  template <class F>
  void each_kept_part(F&& f) {
    share();
    for (const Part& p : parts_) f(std::shared_ptr<const void>(p.owner), view(p));
  }
  // Adds the parts to `out`.
  void views(std::vector<std::string_view>& out) const;
  // The bytes as one view: the part itself when there is one, else joined into `scratch`.
  std::string_view flat(std::string& scratch) const;
  // The bytes from `from` on, `len` of them (clamped), copied into one string.
  std::string copy_range(size_t from, size_t len) const;

 private:
  // A borrowed part (owner set) or a range of own_.
  struct Part {
    std::shared_ptr<const std::string> owner;
    const char* data = nullptr;  // set for a borrowed part
    size_t offset = 0;           // into own_ otherwise
    size_t len = 0;
  };
  std::string_view view(const Part& p) const {
    return p.owner ? std::string_view(p.data, p.len) : std::string_view(own_).substr(p.offset, p.len);
  }

  // Without parts_ the bytes are own_ alone, the common case of a buffer handed over whole.
  std::string own_;
  std::vector<Part> parts_;
  size_t size_ = 0;
};

}  // namespace qiv::broker
