/*
 * Keeps the registry of each subnet in memory, merges what peers send about themselves, and
 * mirrors the result to one JSON file per subnet plus a table of when each node was last heard.
 * Feeds enter through apply, this node's own records through record_own, and removals through
 * remove_nodes and drop_tombstoned; all of them write files only after releasing the lock they
 * changed the registries under, because persist and persist_subnets take it again. Registries,
 * heard times, peer reports and the epoch counter each have their own mutex. load_persisted fills
 * the tables from disk and sets the time from which evict_silent counts silence.
 */
#include "net/subreg_host.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/utf8.h"
#include "net/subreg_resolve.h"
#include "store/jsonfile.h"
#include "store/perch.h"

namespace qiv::registryhost {

namespace {

// Five tries with waits of 20, 40, 80 and 160 ms between them, so a rename that keeps failing
// holds the write mutex for about 300 ms.
constexpr int kRenameAttempts = 5;

// Every writer of the registry directory in this process: the feed threads' persist,
// the heard table and the rekey repair may share a temporary name.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

// Truncates in place, so a reader could see half a file. That is why write_atomic points it at a
// temporary file; the trigger has no content to tear.
IoResult<> write_whole(const Path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  Fd owned(fd);
  return fd_write_all(owned.get(), bytes.data(), bytes.size());
}

// The name goes into the path as it is, so callers check is_file_safe_name first.
Path subnet_file(const Path& dir, std::string_view subnet) { return dir / (std::string(subnet) + ".json"); }

template <class T>
void write_record(const Path& target, const T& value) {
  auto text = json_compact(rec::to_json(value));
  if (text) (void)write_atomic(target, *text);
}

// A subnet's registry file: one there that does not read is never written over (it may
// hold what a repair needs); it is kept beside it first, and said (CORRUPT_STORE). The
// stamp of the file as written; none when it could not be.
std::optional<jsonfile::Stamp> write_registry(const Path& target, const SubnetRegistry& reg) {
  // A missing file goes straight to the write. When an unreadable one cannot be moved aside,
  // nothing is written and it stays where it is.
  if (auto text = file::read_all(target))
    if (auto why = subnet_registry::why_unreadable(*text))
      if (!jsonfile::move_aside(target, *why, jsonfile::Secrecy::Plain)) return std::nullopt;
  write_record(target, reg);
  return jsonfile::stamp(target);
}

}  // namespace

// ---- digests ----

RecordsDigest records_digest(const SubnetRegistry& reg, std::string_view node) {
  // FNV-1a over the label's epoch and each (endpoint id, epoch), ids ascending: cheap,
  // and the same on every node that holds the same records.
  uint64_t h = 0xcbf29ce484222325ull;
  // Only epochs are hashed, not contents: a changed record draws a new epoch, so equal epochs
  // stand for equal records. The colon and the newline keep an id and its number from running into
  // the next entry.
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  // For a label at epoch 7 and one endpoint "door" at epoch 9 the hashed text is "L:7", newline,
  // "door:9", newline, and max_epoch is 9. A node without records still gets a full 16-digit
  // digest, with max_epoch 0.
  RecordsDigest out;
  if (auto l = reg.node_labels.find(std::string(node)); l != reg.node_labels.end()) {
    mix("L:" + std::to_string(l->second.epoch) + "\n");
    out.max_epoch = l->second.epoch;
  }
  for (const auto& [id, list] : reg.by_id)
    for (const auto& inst : list)
      if (inst.node == node) {
        mix(id);
        mix(":" + std::to_string(inst.epoch) + "\n");
        out.max_epoch = std::max(out.max_epoch, inst.epoch);
      }
  static constexpr char hex[] = "0123456789abcdef";
  out.digest.resize(16);
  // Filled from the last digit backwards, which gives the highest digit first and pads with zeros:
  // 0x2f ends up as fourteen zeros and "2f".
  for (int i = 15; i >= 0; --i, h >>= 4) out.digest[static_cast<size_t>(i)] = hex[h & 0xf];
  return out;
}

// ---- membership ----

MembershipView membership_view() { return membership_view_of(subnet::SubnetStore::load(), roster::RosterStore::load()); }

MembershipView membership_view_of(const subnet::SubnetStore& subnets, roster::RosterStore roster) {
  MembershipView view;
  view.subnets.reserve(subnets.subnets.size());
  for (const auto& rec : subnets.subnets) view.subnets.push_back(rec.name);
  view.roster = std::move(roster);
  return view;
}

// ---- the host ----

RegistryHost::RegistryHost(std::string node_id, epoch::EpochCounter epoch, Path registry_dir)
    : node_id_(std::move(node_id)), registry_dir_(std::move(registry_dir)), epoch_(std::move(epoch)) {}

namespace {
// These overloads let the one apply template find the node a label or an instance speaks about.
const std::string& subject_node(const replicate::NodeLabelUpdate& item) { return item.node; }
const std::string& subject_node(const replicate::RegistryUpdate& item) { return item.instance.node; }
}  // namespace

// Gives one outcome per item, in the order of the items. An item must be for a subnet held here,
// from a live member of it, and about the sender itself; the first test that fails names the
// outcome, and only an item that passes all three reaches `step`.
template <class Item, class Step>
std::vector<ApplyOutcome> RegistryHost::apply(std::string_view sender, std::span<const Item> items,
                                              const MembershipView& view, Step&& step) {
  std::vector<ApplyOutcome> outcomes;
  outcomes.reserve(items.size());
  bool accepted = false;
  std::set<std::string> changed;
  {
    std::lock_guard lock(registry_mu_);
    for (const Item& item : items) {
      if (std::find(view.subnets.begin(), view.subnets.end(), item.subnet) == view.subnets.end()) {
        outcomes.push_back(ApplyOutcome::ForeignSubnet);
        continue;
      }
      if (!view.roster.is_member(item.subnet, sender)) {
        outcomes.push_back(ApplyOutcome::NotMember);
        continue;
      }
      if (subject_node(item) != sender) {
        outcomes.push_back(ApplyOutcome::ForeignNode);
        continue;
      }
      accepted = true;
      auto [reg, made] = registries_.try_emplace(item.subnet);
      // The three merge outcomes share their values with ApplyOutcome's first three.
      const auto outcome = step(reg->second, item);
      // A registry made just now is written even if the merge changed nothing, so that the subnet
      // has a file.
      if (made || outcome != subnet_registry::UpsertOutcome::Stale) changed.insert(item.subnet);
      outcomes.push_back(static_cast<ApplyOutcome>(outcome));
    }
  }
  // One accepted item is enough to count the sender as heard, even when its record was Stale; this
  // is how a feed that repeats itself keeps a node from eviction. Rejected items alone do not
  // count.
  if (accepted) {
    std::lock_guard lock(heard_mu_);
    heard_[std::string(sender)] = now_ms();
    heard_unwritten_ = true;
  }
  // A feed that only says again what is held (the steady state of a mesh) costs no write.
  if (!changed.empty()) persist_subnets(changed);
  return outcomes;
}

std::vector<ApplyOutcome> RegistryHost::apply_labels(std::string_view sender,
                                                     std::span<const replicate::NodeLabelUpdate> items,
                                                     const MembershipView& view) {
  return apply(sender, items, view, [](SubnetRegistry& reg, const replicate::NodeLabelUpdate& item) {
    return reg.set_node_label(item.node, item.label, item.epoch);
  });
}

UpdatesApplied RegistryHost::apply_updates(std::string_view sender, std::span<const replicate::RegistryUpdate> items,
                                           const MembershipView& view) {
  UpdatesApplied out;
  out.outcomes = apply(sender, items, view, [&](SubnetRegistry& reg, const replicate::RegistryUpdate& item) {
    // Read before the upsert, which overwrites the held status.
    std::optional<subnet_registry::Status> before;
    for (const auto& held : reg.get(item.endpoint_id))
      if (held.node == item.instance.node) before = held.status;
    auto outcome = reg.upsert(item.endpoint_id, item.instance);
    using subnet_registry::Status;
    // A shift is another node's endpoint turning Active from some other status. A first sighting
    // is not Replaced and so is none, and an id is listed once however many of its instances shift
    // in the batch.
    if (outcome == subnet_registry::UpsertOutcome::Replaced && item.instance.status == Status::Active &&
        before != Status::Active && item.instance.node != node_id_ &&
        std::find(out.shifts.begin(), out.shifts.end(), item.endpoint_id) == out.shifts.end())
      out.shifts.push_back(item.endpoint_id);
    return outcome;
  });
  return out;
}

void RegistryHost::persist() {
  {
    // Held across the writes, so each file and its stamp in written_ match the registry they were
    // made from. Names that are not file-safe stay in memory only.
    std::lock_guard lock(registry_mu_);
    if (registries_.empty()) return;
    if (!jsonfile::create_private_dirs(registry_dir_)) return;
    for (const auto& [name, reg] : registries_)
      if (is_file_safe_name(name)) written_[name] = write_registry(subnet_file(registry_dir_, name), reg);
  }
  write_heard();
}

void RegistryHost::persist_subnets(const std::set<std::string>& subnets) {
  {
    std::lock_guard lock(registry_mu_);
    if (!jsonfile::create_private_dirs(registry_dir_)) return;
    for (const auto& name : subnets) {
      auto it = registries_.find(name);
      if (it != registries_.end() && is_file_safe_name(name))
        written_[name] = write_registry(subnet_file(registry_dir_, name), it->second);
    }
  }
  write_heard();
}

// Brings registry files back in line with memory, in three steps: copy the names and stamps under
// the lock, look at the files without it, then rewrite what was lost. Returns how many files were
// found missing, unreadable or different.
size_t RegistryHost::restore_files(std::span<const std::string> held) {
  std::vector<std::pair<std::string, std::optional<jsonfile::Stamp>>> kept;
  {
    std::lock_guard lock(registry_mu_);  // taken by every feed batch: no file looked at under it
    for (const auto& name : held)
      if (registries_.contains(name) && is_file_safe_name(name)) {
        auto w = written_.find(name);
        kept.emplace_back(name, w == written_.end() ? std::nullopt : w->second);
      }
  }
  std::set<std::string> lost;
  std::vector<std::pair<std::string, jsonfile::Stamp>> sound;  // changed here, and reads
  for (const auto& [name, written] : kept) {
    const Path file = subnet_file(registry_dir_, name);
    std::error_code ec;
    auto now = jsonfile::stamp(file);
    // Without a stamp the file counts as lost only when it surely does not exist; after any other
    // error it is left for a later call.
    if (!now) {
      if (!std::filesystem::exists(file, ec) && !ec) lost.insert(name);
      continue;
    }
    if (now == written) continue;  // as this host left it
    auto text = file::read_all(file);
    if (!text) continue;
    if (subnet_registry::why_unreadable(*text)) {
      lost.insert(name);
      continue;
    }
    // Another writer's records (a prune's, of the nodes it dropped, which this host drops
    // too): written again when they are not this host's, so the file says what the host
    // serves, whichever came first.
    auto reg = subnet_registry::decode(*text);
    // Taken only now, after the file was read, so the comparison is with the records held at this
    // moment and not those from the start of the call.
    std::lock_guard lock(registry_mu_);
    auto held_now = registries_.find(name);
    if (reg && held_now != registries_.end() && *reg != held_now->second) {
      lost.insert(name);
    } else {
      sound.emplace_back(name, *now);
    }
  }
  // Remembering the stamps lets the next call pass these files without reading them.
  if (!sound.empty()) {
    std::lock_guard lock(registry_mu_);
    for (auto& [name, s] : sound) written_[name] = s;
  }
  if (!lost.empty()) persist_subnets(lost);
  return lost.size();
}

// Does not create the directory: persist, persist_subnets and flush_heard do so before calling it.
void RegistryHost::write_heard() {
  std::lock_guard lock(heard_mu_);
  if (heard_.empty()) return;
  write_record(registry_dir_ / "heard.meta", heard_);
  heard_unwritten_ = false;
}

// Writes heard times that came with batches which changed no record and so caused no write. The
// lock is released after the check because write_heard takes it itself.
void RegistryHost::flush_heard() {
  {
    std::lock_guard lock(heard_mu_);
    if (!heard_unwritten_) return;
  }
  if (!jsonfile::create_private_dirs(registry_dir_)) return;
  write_heard();
}

// A newer word replaces the older one for the same peer and subnet. These words are neither
// persisted nor loaded, so after a restart need_of finds none and asks for the whole until the
// peer speaks again.
void RegistryHost::note_report(std::string_view peer, std::string_view subnet, std::string digest, uint64_t at_ms) {
  std::lock_guard lock(reports_mu_);
  auto& by_subnet = reports_[std::string(peer)];
  by_subnet[std::string(subnet)] = HeldReport{std::move(digest), at_ms};
}

std::optional<HeldReport> RegistryHost::report(std::string_view peer, std::string_view subnet) const {
  std::lock_guard lock(reports_mu_);
  auto p = reports_.find(peer);
  if (p == reports_.end()) return std::nullopt;
  auto s = p->second.find(subnet);
  if (s == p->second.end()) return std::nullopt;
  return s->second;
}

void RegistryHost::load_persisted(std::span<const std::string> held) {
  // Files of subnets not in `held` are ignored, and a registry already in memory wins over its
  // file, so records that arrived before the load are not set back.
  auto stored = subnet_registry::load_snapshots(registry_dir_, subnet_registry::AsideNotes::Leave);
  {
    std::lock_guard lock(registry_mu_);
    for (auto& [name, reg] : stored)
      if (std::find(held.begin(), held.end(), name) != held.end() && !registries_.contains(name))
        registries_.emplace(name, std::move(reg));
  }
  std::map<std::string, uint64_t> heard;
  // A table that is missing or does not read leaves `heard` empty; the load goes on without it.
  if (auto text = file::read_all(registry_dir_ / "heard.meta"); text && utf8::valid(*text))
    if (auto table = rec::from_text<std::map<std::string, uint64_t>>(*text)) heard = std::move(*table);
  std::lock_guard lock(heard_mu_);
  for (const auto& [node, at] : heard) heard_.try_emplace(node, at);
  // The floor for evict_silent: time during which this node was not running is not counted as a
  // peer's silence.
  loaded_ms_ = now_ms();
}

std::vector<Instance> RegistryHost::snapshot(std::string_view endpoint_id) const {
  std::vector<Instance> out;
  std::lock_guard lock(registry_mu_);
  for (const auto& [name, reg] : registries_)
    for (const auto& inst : reg.get(endpoint_id)) out.push_back(inst);
  return out;
}

// Returns a copy, so callers can walk it without the lock while feeds keep arriving.
std::map<std::string, SubnetRegistry> RegistryHost::registries() const {
  std::lock_guard lock(registry_mu_);
  return registries_;
}

std::map<std::string, uint64_t> RegistryHost::heard() const {
  std::lock_guard lock(heard_mu_);
  return heard_;
}

IoResult<uint64_t> RegistryHost::next_epoch() {
  std::lock_guard lock(epoch_mu_);
  return epoch_.next();
}

// Goes past the subnet, member and sender checks of apply, since the records are this node's own;
// it also leaves the heard table alone. Missing registries are made on the way.
void RegistryHost::record_own(std::span<const replicate::NodeLabelUpdate> labels,
                              std::span<const replicate::RegistryUpdate> updates) {
  {
    std::lock_guard lock(registry_mu_);
    for (const auto& l : labels) registries_[l.subnet].set_node_label(l.node, l.label, l.epoch);
    for (const auto& u : updates) registries_[u.subnet].upsert(u.endpoint_id, u.instance);
  }
  persist();
}

size_t RegistryHost::remove_nodes(std::span<const std::string> nodes) {
  size_t removed = 0;
  {
    std::lock_guard lock(registry_mu_);
    for (auto& [name, reg] : registries_) removed += reg.remove_nodes(nodes);
  }
  // Nothing removed means nothing written, so calling this again for nodes already gone costs no
  // file access.
  if (removed > 0) persist();
  return removed;
}

size_t RegistryHost::drop_tombstoned(const roster::RosterStore& roster) {
  std::set<std::string> changed;
  size_t removed = 0;
  {
    std::lock_guard lock(registry_mu_);
    for (auto& [name, reg] : registries_) {
      // Collected first and removed after the walk, because remove_nodes changes the lists being
      // walked. A node with several endpoints appears several times, and this node itself is never
      // dropped.
      std::vector<std::string> out;
      for (const auto& [id, list] : reg.by_id)
        for (const auto& inst : list)
          if (inst.node != node_id_ && roster.is_tombstoned(name, inst.node)) out.push_back(inst.node);
      if (out.empty()) continue;
      removed += reg.remove_nodes(out);
      changed.insert(name);
    }
  }
  if (!changed.empty()) persist_subnets(changed);
  return removed;
}

std::vector<std::string> RegistryHost::evict_silent(uint64_t now, uint64_t after_ms) {
  std::vector<std::string> silent;
  {
    std::lock_guard lock(heard_mu_);
    for (const auto& [node, heard_at] : heard_) {
      // Heard at 1,000, loaded at 50,000 and a limit of 30,000: at 80,000 the node stays, at
      // 80,001 it is silent. Testing now > at first keeps the unsigned difference from wrapping
      // when the clock stands behind.
      const uint64_t at = std::max(heard_at, loaded_ms_);
      if (node != node_id_ && now > at && now - at > after_ms) silent.push_back(node);
    }
  }
  // heard_ keeps the entry, so a silent node is returned again by later calls until it is heard
  // once more.
  if (!silent.empty()) remove_nodes(silent);
  return silent;
}

// The list is read but not removed, so its nodes are dropped again on each call, should they have
// come back. A missing, unreadable or empty list removes nothing.
size_t RegistryHost::apply_repair_evictions() {
  auto text = file::read_all(registry_dir_ / "repair-evict.meta");
  if (!text || !utf8::valid(*text)) return 0;
  auto ids = rec::from_text<std::vector<std::string>>(*text);
  if (!ids || ids->empty()) return 0;
  return remove_nodes(*ids);
}

// ---- rekey repair ----

std::vector<RekeyNotice> check_rekey(roster::RosterStore& roster, std::string_view subnet, std::string_view new_node,
                                     std::string_view label, std::string_view machine_id, const Path& registry_dir,
                                     std::ostream& diag, std::string_view keep) {
  // The node key is the identity: labels shared with another member (clones, containers,
  // a joiner that copied them) are noted, and the roster and the registry stay as they are.
  (void)roster;
  if (!is_file_safe_name(subnet)) return {};
  const Path file = subnet_file(registry_dir, subnet);
  auto text = file::read_all(file);
  if (!text || !utf8::valid(*text)) return {};
  auto reg = subnet_registry::decode(*text);
  if (!reg) return {};

  // Other node keys that show the same label and machine id, each once however many endpoints it
  // has. A non-empty `keep` names one more key to leave out.
  std::vector<std::string> old_nodes;
  for (const auto& [id, list] : reg->by_id)
    for (const auto& inst : list)
      if (inst.node != new_node && (keep.empty() || inst.node != keep) && inst.node_label == label && inst.machine_id == machine_id &&
          std::find(old_nodes.begin(), old_nodes.end(), inst.node) == old_nodes.end())
        old_nodes.push_back(inst.node);

  using subnet_registry::short_node_id;
  std::vector<RekeyNotice> notices;
  for (const auto& old : old_nodes) {
    diag << "MACHINE_REKEYED:" << subnet << " machine '" << label << "' (id " << short_node_id(machine_id)
         << "\u2026): also seen as " << short_node_id(old) << "\u2026, now presents " << short_node_id(new_node)
         << "\u2026 (labels only \u2014 both keys stay members)\n";
    notices.push_back({std::string(label), std::string(machine_id), old, std::string(new_node)});
  }
  diag.flush();
  return notices;
}

// ---- trigger, write, clock ----

Path advertise_trigger_path() { return perch::identity_dir() / "advertise-now"; }

void advertise_now() { advertise_now_at(advertise_trigger_path()); }

// An empty file is enough, since take_advertise_trigger looks only at whether it is there; several
// calls before it is taken amount to one. Errors are ignored.
void advertise_now_at(const Path& trigger) {
  (void)jsonfile::create_private_dirs(trigger.parent_path());
  (void)write_whole(trigger, {});
}

IoResult<> write_atomic(const Path& target, std::string_view bytes) {
  Path temp = target;
  // "home.json" becomes "home.json.tmp", but "heard.meta" becomes "heard.json.tmp", the same name
  // a subnet called "heard" would use. The mutex therefore covers both the write and the rename.
  temp.replace_extension("json.tmp");
  std::lock_guard lock(write_mutex());
  if (auto w = write_whole(temp, bytes); !w) return w;
  for (int i = 0;; ++i) {
    // The temporary file lies in the target's directory, so the rename swaps the whole file at
    // once and a reader sees the old content or the new.
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    IoError err = io_error_from_errno(errno);
    if (i + 1 >= kRenameAttempts) return std::unexpected(std::move(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 << i));
  }
}

uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

// A slash would lead into another directory, and a NUL would cut the path short once it is passed
// on as a C string.
bool is_file_safe_name(std::string_view subnet) {
  return !subnet.empty() && subnet != "." && subnet != ".." && subnet.find('/') == std::string_view::npos &&
         subnet.find('\0') == std::string_view::npos;
}

}  // namespace qiv::registryhost
