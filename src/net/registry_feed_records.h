// The records of a registry feed: one node replicates its view of a subnet registry to
// another, one record per line, either a RegistryUpdate (one endpoint's instance on one
// node) or a NodeLabelUpdate (one node's label). They carry no tag: a line is a
// RegistryUpdate when it reads as one (whatever else it carries), else a
// NodeLabelUpdate, else no record ("data did not match any variant of untagged enum
// RegistryFeedRecord"). Either also reads as an array of its field values in order.
//
// The instance is the subnet registry's own record, given as the parameter so that the
// feed reads and writes it in exactly the registry's JSON form:
//   using RegistryFeedRecord = wire::RegistryFeedRecordOf<registry::Instance>;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "net/ndjson.h"

namespace qiv::wire {

template <class Instance>
struct RegistryUpdateOf {
  std::string subnet;
  std::string endpoint_id;
  Instance instance;  // its node hosts it; its epoch orders versions

  bool operator==(const RegistryUpdateOf&) const = default;

  static constexpr std::string_view record_name = "RegistryUpdate";
  static constexpr auto record_fields() {
    using R = RegistryUpdateOf;
    return std::tuple{rec::field("subnet", &R::subnet), rec::field("endpoint_id", &R::endpoint_id),
                      rec::field("instance", &R::instance)};
  }
};

struct NodeLabelUpdate {
  std::string subnet;
  std::string node;  // node id, hex
  std::string label;
  uint64_t epoch = 0;  // the greater wins

  bool operator==(const NodeLabelUpdate&) const = default;

  static constexpr std::string_view record_name = "NodeLabelUpdate";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("subnet", &NodeLabelUpdate::subnet), rec::field("node", &NodeLabelUpdate::node),
                      rec::field("label", &NodeLabelUpdate::label), rec::field("epoch", &NodeLabelUpdate::epoch)};
  }
};

template <class Instance>
using RegistryFeedRecordOf = std::variant<RegistryUpdateOf<Instance>, NodeLabelUpdate>;

}  // namespace qiv::wire

template <class Instance>
struct qiv::rec::Untagged<std::variant<qiv::wire::RegistryUpdateOf<Instance>, qiv::wire::NodeLabelUpdate>> {
  static constexpr std::string_view name = "RegistryFeedRecord";
};
