// The two items by which nodes replicate their subnet registries to each other: one
// endpoint's instance on one node, and one node's label. On a registry feed each line
// is one of them as a bare JSON object, told apart by its keys; every field is
// required but a label's `holds`.
//   {"subnet":"home","endpoint_id":"scout","instance":{"node":...,"status":"Active","epoch":3}}
//   {"subnet":"home","node":"<64 hex>","label":"alpha","epoch":2,"holds":"<16 hex>"}
// `holds` is the sender's word on what it holds of the receiver's records in that subnet
// (registryhost::records_digest), so the receiver knows what the sender still lacks of
// them; an older build leaves it out, and skips it when reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/registry_feed_records.h"
#include "net/subreg_records.h"
#include "platform/record.h"

namespace qiv::replicate {

struct RegistryUpdate {
  std::string subnet;
  std::string endpoint_id;
  subnet_registry::Instance instance;

  bool operator==(const RegistryUpdate&) const = default;
  static constexpr std::string_view record_name = "RegistryUpdate";
  static constexpr auto record_fields() {
    using R = RegistryUpdate;
    return std::tuple{rec::field("subnet", &R::subnet), rec::field("endpoint_id", &R::endpoint_id),
                      rec::field("instance", &R::instance)};
  }
};

struct NodeLabelUpdate {
  std::string subnet;
  std::string node;
  std::string label;
  uint64_t epoch = 0;
  std::optional<std::string> holds;

  bool operator==(const NodeLabelUpdate&) const = default;
  static constexpr std::string_view record_name = "NodeLabelUpdate";
  static constexpr auto record_fields() {
    using R = NodeLabelUpdate;
    return std::tuple{rec::field("subnet", &R::subnet), rec::field("node", &R::node),
                      rec::field("label", &R::label), rec::field("epoch", &R::epoch),
                      rec::field("holds", &R::holds, rec::Default | rec::SkipNone)};
  }
};

}  // namespace qiv::replicate

namespace qiv::wire {
// A registry feed line is one of the two items above.
using RegistryFeedRecord = RegistryFeedRecordOf<replicate::RegistryUpdate, replicate::NodeLabelUpdate>;
}  // namespace qiv::wire
