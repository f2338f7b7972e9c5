// The read loop every feed a peer opens shares: each chunk of the stream through the
// line reader as raw frames (a long record's bytes come without base64 in JSON around
// them), each batch of whole records handed to `on_batch`, until the peer ends its
// direction. Answers the number of records read, or the first failure (the broker's, or
// one `on_batch` returned), after which nothing more is read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "daemon/local/brain.h"
#include "net/ndjson.h"

namespace qiv::peer {

template <class Record, class OnBatch>
std::expected<uint64_t, std::string> read_feed(brain::BrainClient& client, uint64_t stream_id, OnBatch&& on_batch) {
  if (auto s = client.subscribe_stream(stream_id, 0, true); !s) return std::unexpected(s.error().message);
  ndjson::RecvBuffer buf;
  uint64_t count = 0;
  for (;;) {
    auto ev = client.next_event();
    if (!ev) return std::unexpected(ev.error().message);
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      auto records = ndjson::read_record<Record>(buf, ev->data);
      if (records.empty()) continue;
      if (auto r = on_batch(records); !r) return std::unexpected(r.error());
      count += records.size();
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      return count;
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return std::unexpected(err->message);
    }
  }
}

}  // namespace qiv::peer
