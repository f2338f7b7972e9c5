/*
 * Fills in the deny and failure records of a sync stream with their fixed wording; callers supply
 * ids, branches and a cause.
 */
#include "net/sync_records.h"

#include <fmt/format.h>

QIV_NDJSON_INSTANTIATE(qiv::wire::SyncRecord);

namespace qiv::wire {

SyncDeny sync_deny(std::string sync_id, std::vector<std::string> refs) {
  return {std::move(sync_id), std::move(refs), std::string(kSyncDenyMessage)};
}

SyncErr sync_bundle_failed(std::string sync_id, std::string_view cause) {
  return {std::move(sync_id), fmt::format("bundle failed: {}", cause)};
}

}  // namespace qiv::wire
