// Per paired machine, where it was last reached: the peer endpoint address it had when
// the two machines paired, replaced by the path of each later connection the peer pump
// made to it.
//
// identity/peer-addrs.json, pretty JSON, node ids in byte order:
//   {
//     "addrs": {
//       "<node id, 64 lowercase hex>": {"id": ..., "addrs": [...]}
//     }
//   }
// The value is opaque JSON, kept as produced (its object members in their order).
// Entries are added or replaced, never removed. Recording an equal value writes
// nothing. A damaged file reads as empty and is moved aside (not lost) by the next
// recorded change.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/json.h"
#include "platform/record.h"
#include "store/jsonfile.h"

namespace qiv::peeraddrs {

// identity/peer-addrs.json under the home root.
jsonfile::Path path();

struct PeerAddrStore {
  std::map<std::string, Json> addrs;

  static PeerAddrStore load_at(const jsonfile::Path& path);
  // False when the node already holds an equal value (object members in any order);
  // otherwise stores the value whole and returns true.
  bool merge(std::string_view node_id, Json value);
  IoResult<> save_at(const jsonfile::Path& path) const;

  bool operator==(const PeerAddrStore&) const = default;
  static constexpr std::string_view record_name = "PeerAddrStore";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("addrs", &PeerAddrStore::addrs, rec::Default)};
  }
};

// Load, merge, and save only when the merge changed something; one record at a time
// in this process.
IoResult<> record(const jsonfile::Path& path, std::string_view node_id, Json value);

// Structural JSON equality: same kind, equal scalars, arrays element by element,
// objects by member name whatever their order. Integers equal integers of the same
// value whatever their sign type; an integer never equals a float.
bool same_value(const Json& a, const Json& b);

}  // namespace qiv::peeraddrs
