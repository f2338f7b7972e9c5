// Which held subnets this machine does not serve for now (detached): it neither
// advertises into nor connects to them, and its pairing and rendezvous skip them. The
// subnets stay held; only serving stops. Consumers load the store afresh each time
// they work out what to serve.
//
// identity/attachment.json, pretty JSON, names in byte order, each once:
//   {"detached": ["home"]}
// A missing file detaches nothing. A damaged file (present but unreadable) fails
// closed: every subnet counts as detached until the file is fixed or removed, and a
// store loaded from it refuses to save. Names compare as exact text.
//
// A node also stops serving a subnet it was revoked from (its own key tombstoned there
// by a member): served_in and retain_served answer for both causes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/record.h"
#include "store/jsonfile.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::attachment {

// identity/attachment.json under the home root.
jsonfile::Path path();
// identity/attachment-saved.json: the detached set the daemon starts from (the live
// file is set to it, with daemon.json's detached_subnets, at each daemon start).
jsonfile::Path saved_path();

struct AttachmentStore {
  std::set<std::string> detached;
  // Why the file did not read, when it was present and damaged; the store then will
  // not save.
  std::optional<std::string> damage;

  static AttachmentStore load();  // path()
  static AttachmentStore load_at(const jsonfile::Path& path);
  IoResult<> save() const;  // path()
  IoResult<> save_at(const jsonfile::Path& path) const;

  bool is_detached(std::string_view name) const;
  // Drops every detached record, keeping the order of the others.
  void retain_attached(std::vector<subnet::SubnetRecord>& records) const;
  // Marks a name detached / served again; true when that changed the set.
  bool detach(std::string_view name);
  bool attach(std::string_view name);

  bool operator==(const AttachmentStore&) const = default;
  static constexpr std::string_view record_name = "AttachmentStore";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("detached", &AttachmentStore::detached, rec::Default)};
  }
};

// Why this node takes and sends no traffic of a held subnet, or nothing when it serves it.
enum class NotServed { Detached, Revoked };
std::optional<NotServed> not_served(const AttachmentStore& attachment, const roster::RosterStore& roster,
                                    std::string_view subnet, std::string_view own_node);
// Drops every record this node does not serve (detached, or revoked from), keeping the
// order of the others.
void retain_served(std::vector<subnet::SubnetRecord>& records, const AttachmentStore& attachment,
                   const roster::RosterStore& roster, std::string_view own_node);
// The line that says why, for a refusal: "subnet 'lab' is detached on this node …".
std::string not_served_text(NotServed why, std::string_view subnet);

}  // namespace qiv::attachment
