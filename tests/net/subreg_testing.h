// Small builders shared by the subnet registry tests.
#pragma once

#include <optional>
#include <string>

#include "net/subreg_records.h"
#include "store/roster.h"

namespace qiv::subregtest {

inline subnet_registry::Instance instance(std::string node, subnet_registry::Status status, uint64_t epoch) {
  subnet_registry::Instance i;
  i.node = std::move(node);
  i.status = status;
  i.epoch = epoch;
  return i;
}

// A live roster entry of the node in the subnet.
inline roster::RosterEntry member(const std::string& node, const std::string& subnet) {
  return {node, subnet, "", "", std::nullopt, "0", 1};
}

}  // namespace qiv::subregtest
