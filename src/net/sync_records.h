// The records of a repository sync stream. The requester asks for branches of the
// serving node's context store with one Request; the server answers with at most one
// Deny (the branches it will not show this requester, stream left open), then either
// an Err or the git bundle's bytes in Chunks followed by a Done naming the branches the
// bundle carries (total 0 and no refs: the requester is up to date).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/ndjson.h"

namespace qiv::wire {

// Branch names are without "refs/heads/": "a-{endpoint}" for an agent, "p-{project}"
// for a project; every other name is denied.
struct SyncRequest {
  std::string sync_id;
  std::vector<std::string> refs;                  // wanted, in the requester's order
  std::map<std::string, std::string> have_tips;   // branch -> tip the requester holds; written in byte order

  bool operator==(const SyncRequest&) const = default;

  static constexpr std::string_view record_name = "SyncRecord::Request";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("sync_id", &SyncRequest::sync_id), rec::field("refs", &SyncRequest::refs),
                      rec::field("have_tips", &SyncRequest::have_tips)};
  }
};

struct SyncDeny {
  std::string sync_id;
  std::vector<std::string> refs;  // the refused branches, in request order
  std::string message;            // kSyncDenyMessage

  bool operator==(const SyncDeny&) const = default;

  static constexpr std::string_view record_name = "SyncRecord::Deny";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("sync_id", &SyncDeny::sync_id), rec::field("refs", &SyncDeny::refs),
                      rec::field("message", &SyncDeny::message)};
  }
};

struct SyncChunk {
  std::string sync_id;
  uint64_t offset = 0;   // bundle bytes before this chunk
  std::string data_b64;  // decoded only when used

  bool operator==(const SyncChunk&) const = default;

  static constexpr std::string_view record_name = "SyncRecord::Chunk";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("sync_id", &SyncChunk::sync_id), rec::field("offset", &SyncChunk::offset),
                      rec::field("data_b64", &SyncChunk::data_b64)};
  }
};

struct SyncDone {
  std::string sync_id;
  uint64_t total = 0;             // the bundle's length; 0 when nothing was sent
  std::vector<std::string> refs;  // the branches in the bundle, in request order

  bool operator==(const SyncDone&) const = default;

  static constexpr std::string_view record_name = "SyncRecord::Done";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("sync_id", &SyncDone::sync_id), rec::field("total", &SyncDone::total),
                      rec::field("refs", &SyncDone::refs)};
  }
};

struct SyncErr {
  std::string sync_id;
  std::string message;  // "bundle failed: {}"

  bool operator==(const SyncErr&) const = default;

  static constexpr std::string_view record_name = "SyncRecord::Err";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("sync_id", &SyncErr::sync_id), rec::field("message", &SyncErr::message)};
  }
};

using SyncRecord = std::variant<SyncRequest, SyncDeny, SyncChunk, SyncDone, SyncErr>;

inline constexpr std::string_view kSyncDenyMessage = "refused: not synced/visible to this origin";

// The Deny for the refused branches, with the one message a deny carries.
SyncDeny sync_deny(std::string sync_id, std::vector<std::string> refs);
// The Err for a bundle that could not be made: "bundle failed: {cause}".
SyncErr sync_bundle_failed(std::string sync_id, std::string_view cause);

}  // namespace qiv::wire

template <>
struct qiv::rec::InternallyTagged<qiv::wire::SyncRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 5> names{"request", "deny", "chunk", "done", "err"};
  static constexpr std::string_view name = "SyncRecord";
};

QIV_NDJSON_EXTERN(qiv::wire::SyncRecord);

namespace qiv::wire {
inline std::string to_line(const SyncRecord& record) { return ndjson::encode_record(record); }
}  // namespace qiv::wire
