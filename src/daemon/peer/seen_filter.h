// A memory of the op ids a perch's spool has seen, so that a message from another node
// is told new without a read of the spool: "no" is sure, "maybe" sends the caller to the
// spool, which alone says "yes". It holds a few bits per id (about two bytes) and grows
// with the ids it is told of; past its room it says "maybe" more often, never "no" for
// an id it was told of. Not thread-safe: its owner locks around it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qiv::peer {

class SeenFilter {
 public:
  // Room for `ids` ids at its rate of false "maybe"s (at least a few thousand).
  explicit SeenFilter(size_t ids = 0);

  void add(std::string_view op_id);
  // False: op_id was never added. True: it may have been.
  bool maybe(std::string_view op_id) const;
  // More ids added than it has room for: a filter made again from the spool, with room
  // for them, answers "maybe" less often.
  bool crowded() const { return added_ > room_; }
  size_t added() const { return added_; }

 private:
  std::vector<uint64_t> words_;
  uint64_t mask_ = 0;  // bits - 1
  size_t room_ = 0;
  size_t added_ = 0;
};

}  // namespace qiv::peer
