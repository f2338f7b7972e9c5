/*
 * Keeps the set of detached subnet names and decides from it which subnets are served. Loading
 * carries a damage reason inside the store, and that one field makes every name count as detached
 * and every save fail. not_served joins this answer with the roster's tombstones, and
 * retain_served filters a record list through it. detach and attach change only the set in memory.
 */
#include "store/attachment.h"

#include <fmt/format.h>

#include "store/perch.h"

namespace qiv::attachment {

jsonfile::Path path() { return perch::identity_dir() / "attachment.json"; }
jsonfile::Path saved_path() { return perch::identity_dir() / "attachment-saved.json"; }

AttachmentStore AttachmentStore::load() { return load_at(path()); }

AttachmentStore AttachmentStore::load_at(const jsonfile::Path& p) {
  auto loaded = jsonfile::load<AttachmentStore>(p);
  // The damage is not among the record fields, so it has to be copied over here. Without it a
  // damaged file would look like an empty set, which serves every subnet.
  loaded.value.damage = loaded.damage();
  return std::move(loaded.value);
}

IoResult<> AttachmentStore::save() const { return save_at(path()); }

IoResult<> AttachmentStore::save_at(const jsonfile::Path& p) const {
  if (damage) return std::unexpected(jsonfile::damaged_save_error(p, *damage));
  return jsonfile::save(p, *this);
}

bool AttachmentStore::is_detached(std::string_view name) const {
  // A store that did not read cannot say which subnets are served: serve none.
  if (damage) return true;
  return detached.contains(std::string(name));
}

void AttachmentStore::retain_attached(std::vector<subnet::SubnetRecord>& records) const {
  std::erase_if(records, [&](const subnet::SubnetRecord& r) { return is_detached(r.name); });
}

bool AttachmentStore::detach(std::string_view name) { return detached.emplace(name).second; }

bool AttachmentStore::attach(std::string_view name) { return detached.erase(std::string(name)) > 0; }

std::optional<NotServed> not_served(const AttachmentStore& attachment, const roster::RosterStore& roster,
                                    std::string_view subnet, std::string_view own_node) {
  // Detachment is tested first: a subnet both detached and revoked reports Detached, and Revoked
  // shows only once it is attached again.
  if (attachment.is_detached(subnet)) return NotServed::Detached;
  // With an empty own_node the tombstones are not asked, so only detachment can hold a subnet
  // back.
  if (!own_node.empty() && roster.is_tombstoned(subnet, own_node)) return NotServed::Revoked;
  return std::nullopt;
}

void retain_served(std::vector<subnet::SubnetRecord>& records, const AttachmentStore& attachment,
                   const roster::RosterStore& roster, std::string_view own_node) {
  std::erase_if(records, [&](const subnet::SubnetRecord& r) {
    return not_served(attachment, roster, r.name, own_node).has_value();
  });
}

std::string not_served_text(NotServed why, std::string_view subnet) {
  if (why == NotServed::Detached)
    return fmt::format("subnet '{}' is detached on this node: it neither sends nor takes its traffic (`qiv subnet "
                       "attach {}` serves it again)",
                       subnet, subnet);
  return fmt::format("this node was revoked from subnet '{}' (a member tombstoned its key): it must pair again to "
                     "reach the subnet",
                     subnet);
}

}  // namespace qiv::attachment
