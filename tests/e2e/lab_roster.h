// What a lab node's roster file holds, read as the test sees it on disk.
#pragma once

#include <string>

#include "lab.h"
#include "platform/json.h"

namespace qiv::testing {

// Node n's roster holds an entry of node id `of` in the subnet.
inline bool roster_holds(const LabNode& n, const std::string& of, const std::string& subnet = "lab") {
  auto doc = Json::parse(file_or_empty(n.home() / "identity" / "roster.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains("members")) return false;
  for (const auto& m : doc["members"])
    if (m.value("pubkey_hex", "") == of && m.value("subnet", "") == subnet) return true;
  return false;
}

}  // namespace qiv::testing
