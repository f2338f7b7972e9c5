#include "net/ndjson.h"

namespace qiv::ndjson::detail {

void keep_tail(RecvBuffer& buf, std::string_view tail) {
  if (buf.discarding) return;
  if (!fits(buf, buf.pending.size() + tail.size())) {
    // The line can no longer be read: let its memory go and skip to its line feed.
    std::string().swap(buf.pending);
    buf.discarding = true;
    return;
  }
  buf.pending.append(tail);
}

}  // namespace qiv::ndjson::detail
