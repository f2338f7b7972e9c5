// The registry host: the daemon's copy of the subnet registries. Peers replicate their
// registries to this node on registry feeds; the host filters each item against this
// node's subnet membership and roster, merges it by the epoch rule, remembers when it
// last heard from each sender and what each says it holds of this node's records, and
// rewrites the registry files of a batch's subnets only when it changed something.
//
// Files, in the registry directory (identity/registry), compact JSON without a final
// line break:
//   {subnet}.json        one SubnetRegistry per subnet held
//   heard.meta           {"<node id>": <last-heard ms>, ...}, keys ascending
//   repair-evict.meta    ["<node id>", ...], ascending, no duplicates (rekey repair)
// and identity/advertise-now, an empty trigger file.
//
// The host starts empty; the daemon loads the files back at its start (load_persisted),
// so a restarted node knows the other nodes' endpoints before their next feeds come.
// Each persist rewrites the files of exactly the subnets it holds; a batch writes only
// the subnets it changed, and a batch that changed nothing writes nothing (its heard
// stamps go to heard.meta with the next change or flush_heard). Nothing is ever removed
// from memory here but by the upkeep calls below.
//
// Threads: any number of feed threads may apply batches at once. The registry lock
// guards the registries and is held while their files are written; the heard lock
// guards the heard table and its file. The two are taken one after the other, never
// nested. File errors are swallowed: the subnet's next change (or restore_files) writes
// its file again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/subreg_records.h"
#include "net/subreg_replicate.h"
#include "platform/io.h"
#include "platform/stderr_stream.h"
#include "store/epoch.h"
#include "store/jsonfile.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::registryhost {

using Path = std::filesystem::path;
using subnet_registry::Instance;
using subnet_registry::SubnetRegistry;

// The filter a feed is applied through: this node's subnets (store order) and roster.
struct MembershipView {
  std::vector<std::string> subnets;
  roster::RosterStore roster;
};

// From the data root's subnet and roster stores (each missing or damaged file empty).
MembershipView membership_view();
MembershipView membership_view_of(const subnet::SubnetStore& subnets, roster::RosterStore roster);

// One feed item's fate, in this order: the three merge outcomes, then the refusals.
enum class ApplyOutcome : uint8_t {
  Inserted,
  Replaced,
  Stale,
  ForeignSubnet,  // not one of this node's subnets
  NotMember,      // the sender is not a live roster member of the item's subnet
  ForeignNode,    // the record is about another node than the sender
};

struct UpdatesApplied {
  std::vector<ApplyOutcome> outcomes;  // one per item, in item order
  // Endpoint ids that just turned Active on another node (from an instance that was
  // held and not Active), each once, in the order met: the caller moves this node's
  // perch of the same id out of activity.
  std::vector<std::string> shifts;
};

// A digest of what a registry holds of one node's records (its label's epoch and each
// instance's endpoint id and epoch), and the newest epoch among them. Every change of a
// record draws a new, larger epoch from its node's counter, so two copies with the same
// digest hold the same records, and the records newer than max_epoch are what changed
// since. The digest is 16 lowercase hex digits.
struct RecordsDigest {
  std::string digest;
  uint64_t max_epoch = 0;
  bool operator==(const RecordsDigest&) const = default;
};
RecordsDigest records_digest(const SubnetRegistry& reg, std::string_view node);

uint64_t now_ms();

// A peer's word on what it holds of this node's records in one subnet.
struct HeldReport {
  std::string digest;
  uint64_t at_ms = 0;  // when it came, by this node's clock
};

class RegistryHost {
 public:
  // Creates no file or directory.
  RegistryHost(std::string node_id, epoch::EpochCounter epoch, Path registry_dir);
  RegistryHost(const RegistryHost&) = delete;
  RegistryHost& operator=(const RegistryHost&) = delete;

  const std::string& node_id() const { return node_id_; }
  const Path& registry_dir() const { return registry_dir_; }

  // A batch from `sender` (its node id). A node speaks only for itself: an instance or
  // label of another node is refused, since a member could otherwise put words in
  // another node's mouth (an endpoint type of "gateway" carries the user's authority
  // for that node's messages). An accepted item (no refusal) creates its subnet's
  // registry even when it comes out Stale, and stamps the sender as heard.
  // Each writes the files of the subnets the batch changed (an item Inserted or
  // Replaced, or a subnet's registry made), with the heard table; a batch that changed
  // nothing writes nothing. A feed applies the labels of a batch before its instances.
  std::vector<ApplyOutcome> apply_labels(std::string_view sender, std::span<const replicate::NodeLabelUpdate> items,
                                         const MembershipView& view);
  UpdatesApplied apply_updates(std::string_view sender, std::span<const replicate::RegistryUpdate> items,
                               const MembershipView& view);

  // Writes every held subnet's file, then the heard table when it has entries. With no
  // subnet held nothing is written at all.
  void persist();
  // Writes the heard table when it changed since it was last written; nothing else.
  void flush_heard();
  // Writes the file of each subnet named in `held` whose registry this host keeps while
  // the file is gone or does not read: `subnet leave` removes it under a running daemon
  // (a join again brings feeds with nothing newer, so no change would write it), and a
  // damaged one would leave the subnet's endpoints unknown to every command until the
  // subnet's next change. A damaged file is kept beside it (CORRUPT_STORE), as any write
  // does. One another writer changed is written again when its records are not the
  // host's (a prune drops a node's there, and the daemon drops them in memory: the file
  // ends as the host's whichever came first). A file as this host last wrote or found
  // it (the same stat stamp) is not read again. The count written.
  size_t restore_files(std::span<const std::string> held);

  // What `peer` says it holds of this node's records in `subnet` (the digest its label
  // line carried), kept with the time it said so; the last one said wins.
  void note_report(std::string_view peer, std::string_view subnet, std::string digest, uint64_t at_ms);
  void note_report(std::string_view peer, std::string_view subnet, std::string digest) {
    note_report(peer, subnet, std::move(digest), now_ms());
  }
  std::optional<HeldReport> report(std::string_view peer, std::string_view subnet) const;

  // Takes back what the registry directory holds for the subnets named in `held` (this
  // node's subnets: a file of any other is left out), and the heard table. A missing or
  // damaged file adds nothing; nothing is written. From then on eviction counts a node's
  // silence from this load at the earliest: a node that was itself down for long does
  // not drop every peer at its first round, before their feeds could come.
  void load_persisted(std::span<const std::string> held);

  // Copies of every instance held under the id: subnets by name, each list in order.
  std::vector<Instance> snapshot(std::string_view endpoint_id) const;

  // Copies of the tables, for the daemon's own advertising and for inspection.
  std::map<std::string, SubnetRegistry> registries() const;
  std::map<std::string, uint64_t> heard() const;

  // The next value of the node's epoch counter, for versioning this node's own records.
  IoResult<uint64_t> next_epoch();

  // ---- upkeep by the daemon's registry pump ----

  // Merges this node's own records (no membership filter: they are this node's), then
  // persists.
  void record_own(std::span<const replicate::NodeLabelUpdate> labels,
                  std::span<const replicate::RegistryUpdate> updates);
  // Drops every instance of these nodes from every held subnet (labels stay); persists
  // when something went. The count removed.
  size_t remove_nodes(std::span<const std::string> nodes);
  // Drops the instances of every other node that `roster` tombstones in a subnet (a
  // revoked node), from that subnet's registry alone, and writes the subnets changed:
  // otherwise they would be listed, offline, until the eviction window had passed. The
  // count removed.
  size_t drop_tombstoned(const roster::RosterStore& roster);
  // Drops the instances of every other node last heard more than after_ms before now
  // (a node never heard is left alone). The silent nodes, ascending.
  std::vector<std::string> evict_silent(uint64_t now, uint64_t after_ms);
  // Carries the evictions an older build's rekey repair recorded (repair-evict.meta)
  // into memory. The daemon no longer calls it: shared labels evict no one. The count
  // removed.
  size_t apply_repair_evictions();

 private:
  // Writes the files of these subnets, then the heard table when it has entries.
  void persist_subnets(const std::set<std::string>& subnets);
  // Writes the heard table when it has entries (its directory already made).
  void write_heard();

  template <class Item, class Step>
  std::vector<ApplyOutcome> apply(std::string_view sender, std::span<const Item> items, const MembershipView& view,
                                  Step&& step);

  const std::string node_id_;
  const Path registry_dir_;

  mutable std::mutex registry_mu_;
  std::map<std::string, SubnetRegistry> registries_;
  // The stamp of each subnet's file as this host last wrote it (none: the write failed)
  // or last found it whole, under registry_mu_.
  std::map<std::string, std::optional<jsonfile::Stamp>> written_;

  mutable std::mutex heard_mu_;
  std::map<std::string, uint64_t> heard_;
  bool heard_unwritten_ = false;  // heard_ changed since heard.meta was last written
  uint64_t loaded_ms_ = 0;  // when load_persisted ran; 0: never

  mutable std::mutex reports_mu_;
  std::map<std::string, std::map<std::string, HeldReport, std::less<>>, std::less<>> reports_;

  std::mutex epoch_mu_;
  epoch::EpochCounter epoch_;
};

// ---- services sharing the host's files and clock ----

// One finding of the rekey repair.
struct RekeyNotice {
  std::string label;
  std::string machine_id;
  std::string old_node;  // the id the machine was last seen with
  std::string new_node;  // the id it now presents
  bool operator==(const RekeyNotice&) const = default;
};

// Run when a joiner pairs (before it is recorded and the roster saved). Reads the
// subnet's file in registry_dir; every other node whose instance there carries both this
// label and this machine id shares the joiner's labels. A node's key is its identity and
// labels are for people, so this only notes each one on `diag`:
//   MACHINE_REKEYED:{subnet} machine '{label}' (id {short}…): also seen as {short old}…,
//   now presents {short new}… (labels only — both keys stay members)
// Nothing is tombstoned, evicted or rewritten (`roster` is left as it is). An unreadable
// file finds nothing. The notices in the order the other nodes were met.
//
// `keep` is never reported: the checking node itself (two data roots on one machine
// share label and machine id).
std::vector<RekeyNotice> check_rekey(roster::RosterStore& roster, std::string_view subnet, std::string_view new_node,
                                     std::string_view label, std::string_view machine_id, const Path& registry_dir,
                                     std::ostream& diag = stderr_stream(), std::string_view keep = {});

// Drops the empty trigger identity/advertise-now (creating identity/ when missing), so
// that this node's own advertisement goes out at once; failures are ignored.
void advertise_now();
// The same for the trigger at `trigger` (a home's identity/advertise-now).
void advertise_now_at(const Path& trigger);
Path advertise_trigger_path();

// The registry directory's own replace-by-rename: the bytes go to the target's name with
// its extension replaced by "json.tmp" (home.json through home.json.tmp, heard.meta
// through heard.json.tmp), which is then renamed over the target, up to 5 attempts
// whatever the error, pausing 20, 40, 80 and 160 ms between them. After the last failure
// the temporary file stays and the target is untouched. Writers in this process are
// serialised, so two targets sharing a temporary name (a subnet named "heard" and
// heard.meta) never mix their bytes.
IoResult<> write_atomic(const Path& target, std::string_view bytes);

// Milliseconds since 1970 by the wall clock; 0 before 1970.
uint64_t now_ms();
uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Whether a subnet name can name its file in the registry directory: not empty, not "."
// or "..", no "/" or NUL. Other names are never written.
bool is_file_safe_name(std::string_view subnet);

}  // namespace qiv::registryhost
