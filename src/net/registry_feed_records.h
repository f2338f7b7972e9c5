// The line of a registry feed: one node replicates its view of a subnet registry to
// another, one item per line, either a RegistryUpdate (one endpoint's instance on one
// node) or a NodeLabelUpdate (one node's label). The items carry no tag: a line is a
// RegistryUpdate when it reads as one (whatever else it carries), else a
// NodeLabelUpdate, else no record ("data did not match any variant of untagged enum
// RegistryFeedRecord"). Either also reads as an array of its field values in order.
//
// The two items are the subnet registry's own records; this header only makes their
// pair one untagged choice, so the feed reads and writes them in exactly the
// registry's JSON form:
//   using RegistryFeedRecord = wire::RegistryFeedRecordOf<RegistryUpdate, NodeLabelUpdate>;
//   ndjson::read_record<RegistryFeedRecord>(buf, chunk);
#pragma once

#include <string_view>
#include <variant>

#include "net/ndjson.h"

namespace qiv::wire {

template <class Update, class Label>
concept RegistryFeedItems =
    Update::record_name == std::string_view("RegistryUpdate") && Label::record_name == std::string_view("NodeLabelUpdate");

// The order is the order of the attempts: an update first.
template <class Update, class Label>
  requires RegistryFeedItems<Update, Label>
using RegistryFeedRecordOf = std::variant<Update, Label>;

}  // namespace qiv::wire

template <class Update, class Label>
  requires qiv::wire::RegistryFeedItems<Update, Label>
struct qiv::rec::Untagged<std::variant<Update, Label>> {
  static constexpr std::string_view name = "RegistryFeedRecord";
};
