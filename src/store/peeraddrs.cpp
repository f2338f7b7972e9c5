/*
 * Keeps a JSON file with one value per node id: record loads it, merges one entry and saves it
 * again, skipping the save when same_value finds the stored value equal to the new one.
 */
#include "store/peeraddrs.h"

#include <mutex>

#include "store/perch.h"

namespace qiv::peeraddrs {

jsonfile::Path path() { return perch::identity_dir() / "peer-addrs.json"; }

bool same_value(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Unsigned and signed forms of one value are the same number.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One side is signed, the other unsigned, so a 5 held either way matches. The sign is tested
    // first because -1 cast to unsigned would equal 18446744073709551615.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    int64_t sv = s.get<int64_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !same_value(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

PeerAddrStore PeerAddrStore::load_at(const jsonfile::Path& p) { return jsonfile::load<PeerAddrStore>(p).value; }

bool PeerAddrStore::merge(std::string_view node_id, Json value) {
  auto it = addrs.find(std::string(node_id));
  if (it != addrs.end() && same_value(it->second, value)) return false;
  // The new value replaces the old one whole; their fields are not combined.
  addrs.insert_or_assign(std::string(node_id), std::move(value));
  return true;
}

IoResult<> PeerAddrStore::save_at(const jsonfile::Path& p) const { return jsonfile::save(p, *this); }

IoResult<> record(const jsonfile::Path& p, std::string_view node_id, Json value) {
  // The pairing host and the peer pump of one daemon both record: neither saves over
  // the other's entry.
  static std::mutex mu;
  std::lock_guard l(mu);
  // Loaded under the lock as well: a copy read earlier could lack an entry another thread has just
  // saved, and saving it would erase that entry.
  auto store = PeerAddrStore::load_at(p);
  if (!store.merge(node_id, std::move(value))) return {};
  return store.save_at(p);
}

}  // namespace qiv::peeraddrs
