// The records of an update stream. The asker either queries (Query: is there a staged
// update newer than my version on my channel?) and, after an Offer, fetches the
// artifact (Fetch for a single release, FetchArtifact for one platform of an update
// set; answered by Chunks and a Done, or an Err), or asks for the server's status
// (StatusQuery, answered by one Status). UpToDate, Status, Done and Err are always the
// server's last record; Offer and Chunk never are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/ndjson.h"

namespace qiv::wire {

// Every server record repeats the upd_id of the request it answers.
struct UpdQuery {
  std::string upd_id;
  uint64_t current_version = 0;  // the asker's release version
  std::string channel;           // compared exactly with the staged metadata's channel

  bool operator==(const UpdQuery&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::Query";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("upd_id", &UpdQuery::upd_id),
                      rec::field("current_version", &UpdQuery::current_version),
                      rec::field("channel", &UpdQuery::channel)};
  }
};

// The staged SignedRelease's two texts, copied unchanged: the signature covers the
// metadata's exact bytes, so it is never parsed and written again on the way.
struct UpdOffer {
  std::string upd_id;
  std::string metadata_json;
  std::string signature_hex;

  bool operator==(const UpdOffer&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::Offer";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("upd_id", &UpdOffer::upd_id), rec::field("metadata_json", &UpdOffer::metadata_json),
                      rec::field("signature_hex", &UpdOffer::signature_hex)};
  }
};

struct UpdUpToDate {
  std::string upd_id;

  bool operator==(const UpdUpToDate&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::UpToDate";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{rec::field("upd_id", &UpdUpToDate::upd_id)}; }
};

// Takes up the Offer of the Query with this upd_id.
struct UpdFetch {
  std::string upd_id;

  bool operator==(const UpdFetch&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::Fetch";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{rec::field("upd_id", &UpdFetch::upd_id)}; }
};

struct UpdFetchArtifact {
  std::string upd_id;
  std::string platform;  // a key of the offered update set's artifacts

  bool operator==(const UpdFetchArtifact&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::FetchArtifact";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("upd_id", &UpdFetchArtifact::upd_id),
                      rec::field("platform", &UpdFetchArtifact::platform)};
  }
};

struct UpdStatusQuery {
  std::string upd_id;

  bool operator==(const UpdStatusQuery&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::StatusQuery";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{rec::field("upd_id", &UpdStatusQuery::upd_id)}; }
};

// What the server knows of its update state; an unknown member is left out of the
// object (never null), so a Status that knows nothing is "kind" and upd_id alone.
struct UpdStatus {
  std::string upd_id;
  std::optional<std::string> channel;        // the server's pinned channel
  std::optional<uint64_t> staged_version;    // of a complete staged update
  std::optional<uint64_t> applied_version;   // applied.json's "version"
  std::optional<std::string> last_outcome;   // last-outcome.json's "outcome"

  bool operator==(const UpdStatus&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::Status";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    using S = UpdStatus;
    return std::tuple{rec::field("upd_id", &S::upd_id), rec::field("channel", &S::channel, rec::SkipNone),
                      rec::field("staged_version", &S::staged_version, rec::SkipNone),
                      rec::field("applied_version", &S::applied_version, rec::SkipNone),
                      rec::field("last_outcome", &S::last_outcome, rec::SkipNone)};
  }
};

struct UpdChunk {
  std::string upd_id;
  uint64_t offset = 0;   // artifact bytes before this chunk
  std::string data_b64;  // decoded only when used

  bool operator==(const UpdChunk&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::Chunk";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("upd_id", &UpdChunk::upd_id), rec::field("offset", &UpdChunk::offset),
                      rec::field("data_b64", &UpdChunk::data_b64)};
  }
};

struct UpdDone {
  std::string upd_id;
  uint64_t total = 0;  // the artifact's length, the sum of the chunks before it

  bool operator==(const UpdDone&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::Done";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("upd_id", &UpdDone::upd_id), rec::field("total", &UpdDone::total)};
  }
};

struct UpdErr {
  std::string upd_id;
  std::string message;

  bool operator==(const UpdErr&) const = default;

  static constexpr std::string_view record_name = "UpdRecord::Err";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("upd_id", &UpdErr::upd_id), rec::field("message", &UpdErr::message)};
  }
};

using UpdRecord = std::variant<UpdQuery, UpdOffer, UpdUpToDate, UpdFetch, UpdFetchArtifact, UpdStatusQuery,
                               UpdStatus, UpdChunk, UpdDone, UpdErr>;

// True for the kinds only an asker sends (Query, Fetch, FetchArtifact, StatusQuery);
// a server ignores records of its own kinds.
bool is_asker_record(const UpdRecord& record);

// The Err for an artifact that cannot be read: "artifact unreadable: {cause}" after a
// Fetch, "artifact for platform {platform} unreadable: {cause}" after a FetchArtifact.
UpdErr upd_artifact_unreadable(std::string upd_id, std::string_view cause);
UpdErr upd_platform_artifact_unreadable(std::string upd_id, std::string_view platform, std::string_view cause);
// The cause when the staged update is no longer complete.
inline constexpr std::string_view kNoCompleteStagedUpdate = "no complete staged update";

}  // namespace qiv::wire

template <>
struct qiv::rec::InternallyTagged<qiv::wire::UpdRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 10> names{"query",        "offer",  "up_to_date", "fetch",
                                                          "fetch_artifact", "status_query", "status", "chunk",
                                                          "done",         "err"};
  static constexpr std::string_view name = "UpdRecord";
};

QIV_NDJSON_EXTERN(qiv::wire::UpdRecord);

namespace qiv::wire {
inline std::string to_line(const UpdRecord& record) { return ndjson::encode_record(record); }
}  // namespace qiv::wire
