#include "daemon/peer/access_gate.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/file_changes.h"
#include "proto/keys.h"
#include "store/access.h"
#include "store/grants.h"
#include "store/nodeid.h"
#include "store/perch.h"

namespace qiv::access {

namespace {

// What a file looked like when it was read. A file is taken again for the same file
// only when all of this matches and its last change was well before it was read: a
// change made in the same clock tick as the read (file times come from a coarse clock)
// could otherwise leave size and times as they were.
struct Stamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const Stamp& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Stamp stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Whether a stamp taken at `read_at` may stand for the file later: its last change lies
// far enough behind the read that no later change can share its times.
bool settled(const Stamp& s, const timespec& read_at) {
  constexpr int64_t kMarginNs = 100'000'000;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return ns(read_at) - std::max(ns(s.mtime), ns(s.ctime)) > kMarginNs;
}

// The gate's files as last read, by path, read again when their stamp moved. Every
// message runs the gate; reading and parsing three files (and deriving the node's id
// from its key) each time was most of its cost.
template <class T>
class Cached {
 public:
  template <class Load>
  std::shared_ptr<const T> get(const std::filesystem::path& p, Load&& load) {
    // Told by the kernel's change events where it can: one system call, no look at the
    // file; the count is taken before the read, so a change during it reads again.
    if (auto count = FileChanges::process().count(std::span(&p, 1))) {
      {
        std::lock_guard l(mu_);
        if (auto it = by_path_.find(p.native()); it != by_path_.end() && it->second.count == count)
          return it->second.value;
      }
      auto value = std::make_shared<const T>(load(p));
      std::lock_guard l(mu_);
      if (by_path_.size() >= kLimit) by_path_.clear();
      by_path_[p.native()] = Entry{{}, value, count};
      return value;
    }
    const Stamp now = stamp_of(p);
    {
      std::lock_guard l(mu_);
      if (auto it = by_path_.find(p.native()); it != by_path_.end() && !it->second.count && it->second.stamp == now)
        return it->second.value;
    }
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME, &read_at);
    auto value = std::make_shared<const T>(load(p));
    // Read before the stamp taken again: a change in between shows in the stamp.
    const Stamp after = stamp_of(p);
    std::lock_guard l(mu_);
    if (after == now && (!now.present || settled(now, read_at))) {
      if (by_path_.size() >= kLimit) by_path_.clear();
      by_path_[p.native()] = Entry{now, value, std::nullopt};
    } else {
      by_path_.erase(p.native());
    }
    return value;
  }

 private:
  static constexpr size_t kLimit = 64;
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const T> value;
    std::optional<uint64_t> count;  // FileChanges' count it was read at, when watched
  };
  std::mutex mu_;
  std::map<std::string, Entry> by_path_;
};

std::shared_ptr<const std::optional<std::string>> cached_node_id(const std::filesystem::path& node_key) {
  static Cached<std::optional<std::string>> cache;
  return cache.get(node_key, [](const std::filesystem::path& p) -> std::optional<std::string> {
    auto key = nodeid::read_node_key_at(p);
    if (!key) return std::nullopt;
    return identity::pubkey_hex(identity::public_key(*key));
  });
}

std::shared_ptr<const AccessStore> cached_access(const std::filesystem::path& p) {
  static Cached<AccessStore> cache;
  return cache.get(p, [](const std::filesystem::path& at) { return AccessStore::load_at(at); });
}

std::shared_ptr<const RecentOutbound> cached_recent(const std::filesystem::path& p) {
  static Cached<RecentOutbound> cache;
  return cache.get(p, [](const std::filesystem::path& at) { return RecentOutbound::load_at(at); });
}

}  // namespace

GateFiles GateFiles::from_home() {
  return GateFiles{perch::node_key_path(), perch::access_path(), perch::recent_outbound_path()};
}

std::optional<std::string> own_node_id() { return own_node_id_at(perch::node_key_path()); }

std::optional<std::string> own_node_id_at(const std::filesystem::path& node_key) {
  // Only reads: a gate that minted a key would give the node a new identity behind
  // its owner's back.
  return *cached_node_id(node_key);
}

bool peer_refused(std::string_view endpoint, std::string_view peer_node, bool reply_window) {
  return peer_refused_at(GateFiles::from_home(), endpoint, peer_node, reply_window);
}

bool peer_refused_at(const GateFiles& files, std::string_view endpoint, std::string_view peer_node,
                     bool reply_window) {
  // Compared where it is kept: no copy of the id per message.
  auto own = cached_node_id(files.node_key);
  if (*own && **own == peer_node) return false;
  return cached_access(files.access)->refuses(endpoint, peer_node, reply_window);
}

bool control_refused_at(const GateFiles& files, const std::filesystem::path& grants, std::string_view capability,
                        std::string_view endpoint, std::string_view peer_node) {
  auto own = own_node_id_at(files.node_key);
  if (own && *own == peer_node) return false;
  auto store = cached_access(files.access);
  if (store->damage) return true;
  if (const auto* e = store->entry(endpoint))
    return std::find(e->nodes.begin(), e->nodes.end(), peer_node) == e->nodes.end();
  if (!own) return true;
  auto rows = grants::GrantStore::load_at(grants);
  return !rows.contains(capability, endpoint, *own, peer_node) &&
         !rows.contains(capability, endpoint, *own, std::nullopt);
}

}  // namespace qiv::access

namespace qiv::trust {

bool recently_contacted(std::string_view endpoint, std::string_view node, uint64_t now_ms) {
  return recently_contacted_at(perch::recent_outbound_path(), endpoint, node, now_ms);
}

bool recently_contacted_at(const std::filesystem::path& recent_outbound, std::string_view endpoint,
                           std::string_view node, uint64_t now_ms) {
  return access::cached_recent(recent_outbound)->contains(endpoint, node, now_ms, access::REPLY_WINDOW_MS);
}

}  // namespace qiv::trust
