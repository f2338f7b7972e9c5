#include "store/attachment.h"

#include "store/perch.h"

namespace qiv::attachment {

jsonfile::Path path() { return perch::identity_dir() / "attachment.json"; }
jsonfile::Path saved_path() { return perch::identity_dir() / "attachment-saved.json"; }

AttachmentStore AttachmentStore::load() { return load_at(path()); }

AttachmentStore AttachmentStore::load_at(const jsonfile::Path& p) {
  auto loaded = jsonfile::load<AttachmentStore>(p);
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

}  // namespace qiv::attachment
