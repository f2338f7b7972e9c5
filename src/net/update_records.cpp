/*
 * Tells which side sends a record, by the variant's alternative, and builds the two Err replies
 * for an unreadable artifact.
 */
#include "net/update_records.h"

#include <fmt/format.h>

QIV_NDJSON_INSTANTIATE(qiv::wire::UpdRecord);

namespace qiv::wire {

// A kind not listed here counts as the server's, so a new asker kind must be added.
bool is_asker_record(const UpdRecord& record) {
  return std::holds_alternative<UpdQuery>(record) || std::holds_alternative<UpdFetch>(record) ||
         std::holds_alternative<UpdFetchArtifact>(record) || std::holds_alternative<UpdStatusQuery>(record);
}

UpdErr upd_artifact_unreadable(std::string upd_id, std::string_view cause) {
  return {std::move(upd_id), fmt::format("artifact unreadable: {}", cause)};
}

UpdErr upd_platform_artifact_unreadable(std::string upd_id, std::string_view platform, std::string_view cause) {
  return {std::move(upd_id), fmt::format("artifact for platform {} unreadable: {}", platform, cause)};
}

}  // namespace qiv::wire
