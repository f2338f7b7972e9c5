// What every peer stream is made of on the broker: waiting for the peer's next bytes,
// reading the first request from them, sending lines (the last with finish), and, on
// the asking side, one question and its first reply.
//
//   auto req = streamio::first_request<wire::RestRecord, wire::RestRequest>(client, id, Scan::Any);
//   if (!req) return std::unexpected(req.error());
//   if (!*req) return outcome::BadRequest{...};  // the peer finished first; our side is finished too
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "daemon/local/brain.h"
#include "net/ndjson.h"
#include "platform/io.h"

namespace qiv::streamio {

struct Ended {};  // the peer finished its side of the stream
using Arrival = std::variant<std::string, Ended>;

// Waits, without a deadline, for this stream's next bytes or its end. Events of other
// streams are skipped; a broker "error" event is an error.
IoResult<Arrival> next_arrival(brain::BrainClient& client, uint64_t stream_id);

// The same, giving up at `deadline` with a TimedOut error.
IoResult<Arrival> next_arrival_until(brain::BrainClient& client, uint64_t stream_id,
                                     std::chrono::steady_clock::time_point deadline);

// Sends bytes with no op id, finishing this side when `last`.
IoResult<> send(brain::BrainClient& client, uint64_t stream_id, std::string_view bytes, bool last);
// An empty last send.
inline IoResult<> finish_empty(brain::BrainClient& client, uint64_t stream_id) {
  return send(client, stream_id, "", true);
}

// Which records of one arrival may hold the request: any of them, or only the first
// (then an arrival that starts with another record is dropped whole).
enum class Scan : uint8_t { Any, FirstOfArrival };

// Subscribes to the stream from its first byte and waits for its first `Request` (one
// alternative of `Record`). None when the peer finished its side first: this side is
// then finished with an empty send.
template <class Record, class Request>
IoResult<std::optional<Request>> first_request(brain::BrainClient& client, uint64_t stream_id, Scan scan) {
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());
  ndjson::RecvBuffer buf;
  for (;;) {
    auto got = next_arrival(client, stream_id);
    if (!got) return std::unexpected(got.error());
    if (std::holds_alternative<Ended>(*got)) {
      if (auto f = finish_empty(client, stream_id); !f) return std::unexpected(f.error());
      return std::optional<Request>();
    }
    for (auto& record : ndjson::read_record<Record>(buf, std::get<std::string>(*got))) {
      if (auto* req = std::get_if<Request>(&record)) return std::optional<Request>(std::move(*req));
      if (scan == Scan::FirstOfArrival) break;
    }
  }
}

// The asking side of a one-question stream: opens a stream on the connection (under
// `open_op`), sends `line` as its only line with this side finished, and waits for the
// first `Reply` among the answer's records. None when the peer finished without one;
// a TimedOut error "no reply from the peer within {}s" when `bound` passes first.
template <class Record, class Reply>
IoResult<std::optional<Reply>> ask_once(brain::BrainClient& client, uint64_t conn_id, std::optional<uint64_t> open_op,
                                        std::string_view line, std::chrono::milliseconds bound) {
  auto opened = client.net_stream_open(conn_id, open_op);
  if (!opened) return std::unexpected(opened.error());
  const uint64_t stream_id = opened->stream_id;
  if (auto s = send(client, stream_id, line, true); !s) return std::unexpected(s.error());
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());
  ndjson::RecvBuffer buf;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto got = next_arrival_until(client, stream_id, deadline);
    if (!got) {
      if (got.error().kind == IoKind::TimedOut)
        return io_fail(IoKind::TimedOut, fmt::format("no reply from the peer within {}s",
                                                     std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
      return std::unexpected(got.error());
    }
    if (std::holds_alternative<Ended>(*got)) return std::optional<Reply>();
    for (auto& record : ndjson::read_record<Record>(buf, std::get<std::string>(*got)))
      if (auto* r = std::get_if<Reply>(&record)) return std::optional<Reply>(std::move(*r));
  }
}

}  // namespace qiv::streamio
