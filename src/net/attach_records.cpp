#include "net/attach_records.h"

#include <limits>

QIV_NDJSON_INSTANTIATE(qiv::wire::AttachRecord);

namespace qiv::wire {

bool OutputCursor::accept(uint64_t seq) {
  if (exhausted_ || seq < next_) return false;
  if (seq == std::numeric_limits<uint64_t>::max()) exhausted_ = true;
  else next_ = seq + 1;
  return true;
}

}  // namespace qiv::wire
