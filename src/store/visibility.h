// Per endpoint: in which subnets it is hidden from the other members, and to which
// subnets its context is synced.
//
// Hidden in a subnet: the endpoint's override for that subnet when there is one, else
// hidden when the subnet hides new endpoints, else the endpoint's default (shown when
// absent). A subnet the endpoint is hidden in receives no sync even when listed.
//
// identity/visibility.json, pretty JSON, every map in byte order of its keys, all
// three keys always written:
//   {
//     "default_hide": {"alice": true},
//     "overrides": {"alice": {"home": false}},
//     "sync_subnets": {"alice": ["home"]}
//   }
// A missing file hides nothing (beyond the subnets' own flag) and syncs nothing. A
// damaged file (present but unreadable) fails closed: every endpoint is hidden
// everywhere and syncs nowhere until the file is fixed or removed, and a store loaded
// from it refuses to save (that would show what it may hide).
// set_sync_subnets and remove work in memory; the caller saves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "store/jsonfile.h"
#include "store/subnet.h"

namespace qiv::visibility {

struct VisibilityStore {
  std::map<std::string, bool> default_hide;
  std::map<std::string, std::map<std::string, bool>> overrides;
  std::map<std::string, std::vector<std::string>> sync_subnets;
  // Why the file did not read, when it was present and damaged; the store then will
  // not save.
  std::optional<std::string> damage;

  static VisibilityStore load();  // perch::visibility_path()
  static VisibilityStore load_at(const jsonfile::Path& path);
  // Every failure is SubnetStoreError Io ("subnet store io: {}").
  subnet::Result<void> save() const;  // perch::visibility_path()
  subnet::Result<void> save_at(const jsonfile::Path& path) const;

  // default_hide of the endpoint; false when absent (true for a damaged store).
  bool default_hidden(std::string_view endpoint) const;
  std::optional<bool> override_for(std::string_view endpoint, std::string_view subnet) const;
  bool is_hidden(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const;
  // Not hidden there, and the subnet is in the endpoint's sync list.
  bool syncs_to(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const;
  // The endpoint's sync list; none without an entry (an empty list is a list).
  const std::vector<std::string>* sync_subnets_of(std::string_view endpoint) const;
  void set_sync_subnets(std::string_view endpoint, std::vector<std::string> subnets);
  // Removes the endpoint from all three maps; true when any held it.
  bool remove(std::string_view endpoint);

  bool operator==(const VisibilityStore&) const = default;
  static constexpr std::string_view record_name = "VisibilityStore";
  static constexpr auto record_fields() {
    using R = VisibilityStore;
    return std::tuple{rec::field("default_hide", &R::default_hide, rec::Default),
                      rec::field("overrides", &R::overrides, rec::Default),
                      rec::field("sync_subnets", &R::sync_subnets, rec::Default)};
  }
};

}  // namespace qiv::visibility
