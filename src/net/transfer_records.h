// The records of a file-transfer stream. The requester opens the stream with a Fetch
// (the server answers with Chunk records and a Done, or an Err) or a Push (then its own
// Chunks and a Done; the server confirms with a Done once the file is in place under
// its final name, or ends with an Err). Bulk bytes travel as chunks of at most
// ndjson::kChunkBytes with the offset of their first byte; Done carries the total.
// An Err from either side ends the transfer. The server answers a push with a Resume
// naming where the requester continues (0 for a fresh transfer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/ndjson.h"

namespace qiv::wire {

// `path` is relative to the serving node's transfer root; `endpoint` names the endpoint
// whose access list rules on the request, and reads as empty when absent (the stream is
// then refused unanswered).
struct XferFetch {
  std::string path;
  std::string xfer_id;
  std::string endpoint;

  bool operator==(const XferFetch&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Fetch";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("path", &XferFetch::path), rec::field("xfer_id", &XferFetch::xfer_id),
                      rec::field("endpoint", &XferFetch::endpoint, rec::Default)};
  }
};

struct XferPush {
  std::string path;
  uint64_t total = 0;  // the size the requester is about to send
  std::string xfer_id;
  std::string endpoint;

  bool operator==(const XferPush&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Push";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("path", &XferPush::path), rec::field("total", &XferPush::total),
                      rec::field("xfer_id", &XferPush::xfer_id),
                      rec::field("endpoint", &XferPush::endpoint, rec::Default)};
  }
};

struct XferChunk {
  std::string xfer_id;
  uint64_t offset = 0;   // file bytes before this chunk
  std::string data_b64;  // decoded only when used

  bool operator==(const XferChunk&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Chunk";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("xfer_id", &XferChunk::xfer_id), rec::field("offset", &XferChunk::offset),
                      rec::field("data_b64", &XferChunk::data_b64)};
  }
};

struct XferDone {
  std::string xfer_id;
  uint64_t total = 0;  // the complete file's length

  bool operator==(const XferDone&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Done";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("xfer_id", &XferDone::xfer_id), rec::field("total", &XferDone::total)};
  }
};

struct XferErr {
  std::string xfer_id;
  std::string message;

  bool operator==(const XferErr&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Err";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("xfer_id", &XferErr::xfer_id), rec::field("message", &XferErr::message)};
  }
};

// The server's answer to a push: the bytes before `offset` are already durable in the
// transfer's temporary file (kept from an earlier, interrupted push of the same id,
// path and total), so the requester sends from there. A requester that never gets one
// (a server that does not write it) sends from 0, which is always correct.
struct XferResume {
  std::string xfer_id;
  uint64_t offset = 0;

  bool operator==(const XferResume&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Resume";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("xfer_id", &XferResume::xfer_id), rec::field("offset", &XferResume::offset)};
  }
};

using XferRecord = std::variant<XferFetch, XferPush, XferChunk, XferDone, XferErr, XferResume>;

}  // namespace qiv::wire

template <>
struct qiv::rec::InternallyTagged<qiv::wire::XferRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 6> names{"fetch", "push", "chunk", "done", "err", "resume"};
  static constexpr std::string_view name = "XferRecord";
};

QIV_NDJSON_EXTERN(qiv::wire::XferRecord);

namespace qiv::wire {
// One record as its line.
inline std::string to_line(const XferRecord& record) { return ndjson::encode_record(record); }

// The bulk path, without a JSON document in between: chunk_line gives exactly
// to_line(XferChunk{xfer_id, offset, base64 of bytes}); read_chunk_line reads a line of
// exactly that shape and gives none for any other line (which the caller then decodes
// the general way, so what decodes is the same either way).
std::string chunk_line(std::string_view xfer_id, uint64_t offset, std::string_view bytes);
std::optional<XferChunk> read_chunk_line(std::string_view line);
// ndjson::read_record for transfer streams, chunks by the bulk path.
std::vector<XferRecord> read_xfer_records(ndjson::RecvBuffer& buf, std::string_view received);
}  // namespace qiv::wire
