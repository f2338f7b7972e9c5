// The stores of subnet members written as pairing leaves them, for tests that start
// from members already paired.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace qiv::testing {

// One node of a subnet whose stores are written as pairing leaves them.
struct PairedMember {
  std::filesystem::path home;
  std::string node;  // its node id (the public key of identity/node.key)
  std::string addr;  // its dial address as JSON ({"id":…,"addrs":[…]})
  std::string label;
};

// On every member: one subnet with one seed, every member in the roster with its address.
inline void write_paired_stores(const std::string& subnet, const std::vector<PairedMember>& members) {
  const std::string seed(40, '7');
  std::string roster = R"({"members":[)";
  for (size_t i = 0; i < members.size(); ++i)
    roster += std::string(i ? "," : "") + R"({"pubkey_hex":")" + members[i].node + R"(","subnet":")" + subnet +
              R"(","label":")" + members[i].label + R"(","machine_id":"","address":)" + members[i].addr +
              R"(,"last_seen":"2026-01-01T00:00:00Z","lease_epoch":1})";
  roster += R"(],"tombstones":[]})";
  for (const auto& m : members) {
    write_file(m.home / "identity" / "subnet.json", R"({"subnets":[{"name":")" + subnet + R"(","seed_hex":")" + seed +
                                                        R"(","epoch":1,"created":"2026-01-01T00:00:00Z"}]})");
    write_file(m.home / "identity" / "roster.json", roster);
  }
}

}  // namespace qiv::testing
