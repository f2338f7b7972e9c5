// The records of a file-transfer stream. The requester opens the stream with a Fetch
// (the server answers with Chunk records and a Done, or an Err) or a Push (then its own
// Chunks and a Done; the server confirms with a Done once the file is in place under
// its final name, or ends with an Err). Bulk bytes travel as chunks of at most
// ndjson::kChunkBytes with the offset of their first byte; Done carries the total.
// An Err from either side ends the transfer. The server answers a push with a Resume
// naming where the requester continues (0 for a fresh transfer).
//
// Raw chunks: a Raw record line followed by exactly `length` bytes of the file as they
// are, no encoding. A side sends them only to a side that asked for them: the server
// of a push by `raw` in its Resume, the requester of a fetch by `raw` in its Fetch (the
// server then answers with a Resume first). A side that never asks gets Chunk records,
// so either side may be older than the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "net/ndjson.h"

namespace qiv::wire {

// `path` is relative to the serving node's transfer root; `endpoint` names the endpoint
// whose access list rules on the request, and reads as empty when absent (the stream is
// then refused unanswered).
//
// A requester that takes raw chunks sets `raw`; one that holds the first `offset`
// bytes of the file from an earlier fetch asks to continue there, naming the file's
// `tag` that fetch was answered with (the server starts at 0 when the file changed).
struct XferFetch {
  std::string path;
  std::string xfer_id;
  std::string endpoint;
  bool raw = false;
  uint64_t offset = 0;
  std::string tag;

  bool operator==(const XferFetch&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Fetch";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("path", &XferFetch::path), field("xfer_id", &XferFetch::xfer_id),
                      field("endpoint", &XferFetch::endpoint, Default), field("raw", &XferFetch::raw, Default | SkipDefault),
                      field("offset", &XferFetch::offset, Default | SkipDefault),
                      field("tag", &XferFetch::tag, Default | SkipEmpty)};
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

// The refusal of a push whose transfer another push is still writing. A pusher whose own
// earlier attempt is the other one (its connection cut, not yet noticed by the receiver)
// reads this text and tries again.
inline std::string busy_push_text(std::string_view xfer_id) {
  return fmt::format("another push of transfer {} is writing it", xfer_id);
}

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
// (a server that does not write it) sends from 0, which is always correct. `raw`: send
// raw chunks. `have_sha256`: the target already holds a committed file of the push's
// total with this SHA-256 (hex); a requester whose file has the same digest sends the
// Done alone.
//
// The answer to a fetch that set `raw`: the chunks start at `offset`, of a file of
// `total` bytes whose `tag` (its size, change time and inode) a later fetch names to
// continue.
struct XferResume {
  std::string xfer_id;
  uint64_t offset = 0;
  bool raw = false;
  uint64_t total = 0;
  std::string tag;
  std::string have_sha256;

  bool operator==(const XferResume&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Resume";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("xfer_id", &XferResume::xfer_id), field("offset", &XferResume::offset),
                      field("raw", &XferResume::raw, Default | SkipDefault),
                      field("total", &XferResume::total, Default | SkipDefault),
                      field("tag", &XferResume::tag, Default | SkipEmpty),
                      field("have_sha256", &XferResume::have_sha256, Default | SkipEmpty)};
  }
};

// The head of a raw chunk: `length` bytes at `offset` follow the line.
struct XferRaw {
  std::string xfer_id;
  uint64_t offset = 0;
  uint64_t length = 0;

  bool operator==(const XferRaw&) const = default;

  static constexpr std::string_view record_name = "XferRecord::Raw";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("xfer_id", &XferRaw::xfer_id), rec::field("offset", &XferRaw::offset),
                      rec::field("length", &XferRaw::length)};
  }
};

using XferRecord = std::variant<XferFetch, XferPush, XferChunk, XferDone, XferErr, XferResume, XferRaw>;

}  // namespace qiv::wire

template <>
struct qiv::rec::InternallyTagged<qiv::wire::XferRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 7> names{"fetch", "push", "chunk", "done", "err", "resume", "raw"};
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

// Why `size` bytes at `at` do not belong in the file: past its `total` when that is
// known ("chunk at {} with {} bytes runs past the total {}"), or past any file ("chunk at
// {} lies past any file"); none when they fit. Every receiver of chunks asks it first.
std::optional<std::string> chunk_misfit(uint64_t at, uint64_t size, std::optional<uint64_t> total);

// The bytes of one raw chunk at most; a longer one is refused by the reader.
inline constexpr uint64_t kRawChunkMax = uint64_t{16} << 20;
// The bytes a sender puts in one raw chunk.
inline constexpr size_t kRawChunkBytes = size_t{1} << 20;
// The line that heads a raw chunk of `length` bytes.
std::string raw_head(std::string_view xfer_id, uint64_t offset, uint64_t length);

// Reads a transfer stream as it arrives: record lines, and raw chunks handed over in
// the pieces they arrive in, without a copy (`at` is the file offset of the piece's
// first byte). Lines that do not decode are skipped; a raw head over kRawChunkMax is
// an error. A handler returning false stops the reading (feed returns false then).
class XferReader {
 public:
  using OnRecord = std::function<bool(XferRecord&&)>;
  using OnRaw = std::function<bool(const XferRaw& head, uint64_t at, std::string_view piece)>;
  // False when a handler stopped; `error` then tells whether the stream was at fault.
  bool feed(std::string_view received, const OnRecord& on_record, const OnRaw& on_raw);
  const std::string& error() const { return error_; }
  // Inside a raw chunk.
  bool in_raw() const { return raw_left_ > 0; }

 private:
  ndjson::RecvBuffer lines_;
  XferRaw head_;
  uint64_t raw_left_ = 0;
  uint64_t raw_at_ = 0;
  std::string error_;
};
}  // namespace qiv::wire
