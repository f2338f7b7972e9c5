#include "daemon/net/peer_pump.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "daemon/local/config.h"
#include "net/endpoint_addr.h"
#include "store/attachment.h"
#include "store/peeraddrs.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::mesh {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

uint64_t unix_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Wanted {
  std::map<std::string, Json> members;  // live members of attached subnets, with an address
  std::set<std::string> revoked;        // tombstoned here and a live member of no subnet
};

Wanted wanted_peers(const fs::path& home, const std::string& own) {
  const fs::path identity = home / "identity";
  auto subnets = subnet::SubnetStore::load_at(identity / "subnet.json");
  attachment::AttachmentStore::load_at(identity / "attachment.json").retain_attached(subnets.subnets);
  auto roster = roster::RosterStore::load_at(identity / "roster.json");
  auto kept = peeraddrs::PeerAddrStore::load_at(identity / "peer-addrs.json");
  Wanted w;
  for (const auto& s : subnets.subnets) {
    for (const auto& m : roster.members_in(s.name)) {
      if (m.pubkey_hex == own || w.members.contains(m.pubkey_hex)) continue;
      if (m.address && !m.address->is_null()) {
        w.members.emplace(m.pubkey_hex, *m.address);
      } else if (auto it = kept.addrs.find(m.pubkey_hex); it != kept.addrs.end()) {
        w.members.emplace(m.pubkey_hex, it->second);
      }
    }
  }
  for (const auto& t : roster.tombstones)
    if (t.pubkey_hex != own && !roster.has_member(t.pubkey_hex)) w.revoked.insert(t.pubkey_hex);
  return w;
}

bool take_file(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec);
}

}  // namespace

fs::path roster_round_trigger(const fs::path& home) { return home / "identity" / "roster-round-now"; }

PeerPump::PeerPump(std::shared_ptr<nethost::NetHost> host, fs::path home)
    : host_(std::move(host)), home_(std::move(home)) {
  ticker_ = std::thread([this] {
    std::unique_lock l(mu_);
    while (!stop_) {
      l.unlock();
      round();
      l.lock();
      cv_.wait_for(l, PUMP_TICK, [this] { return stop_; });
    }
  });
}

PeerPump::~PeerPump() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  dials_.join_all();
}

void PeerPump::dial(const std::string& peer, const Json& address, bool fresh) {
  auto addr = endpoint::addr_from_json(address);
  IoResult<nethost::NetHost::Dialed> d = io_fail(IoKind::InvalidData, "recorded address unreadable");
  if (addr) d = fresh ? host_->dial_fresh(*addr) : host_->dial_addr(*addr);
  std::lock_guard l(mu_);
  Peer& p = peers_[peer];
  p.dialling = false;
  if (d) {
    fmt::print(stderr, "PEER_CONNECTED:{} conn {}\n", peer, d->conn_id);
    p.made_at = SteadyClock::now();
    return;
  }
  failed(peer, p, d.error().message);
}

void PeerPump::failed(const std::string& peer, Peer& p, const std::string& why) {
  if (why != p.last_fail) fmt::print(stderr, "PEER_DIAL_FAIL:{}: {}\n", peer, why);
  p.last_fail = why;
  p.made_at.reset();
  p.next = SteadyClock::now() + p.wait;
  p.wait = std::min(p.wait * 2, REDIAL_MAX);
}

void PeerPump::round() {
  if (!config::DaemonConfig::load(home_).peer_pump) return;
  host_->note_pump_tick(unix_ms());
  const std::string own = host_->node_id();
  const Wanted w = wanted_peers(home_, own);
  const bool full_round = take_file(roster_round_trigger(home_));

  std::set<std::string> connected;
  for (const auto& c : host_->connections()) {
    if (w.revoked.contains(c.remote_id_hex)) {
      if (host_->close_conn(c.conn_id, "revoked"))
        fmt::print(stderr, "PEER_CLOSED:{} conn {}: tombstoned in this node's roster\n", c.remote_id_hex, c.conn_id);
      continue;
    }
    connected.insert(c.remote_id_hex);
  }

  const auto now = SteadyClock::now();
  std::lock_guard l(mu_);
  if (stop_) return;
  for (const auto& [peer, address] : w.members) {
    Peer& p = peers_[peer];
    if (p.dialling) continue;
    if (p.made_at) {
      if (connected.contains(peer) && now - *p.made_at >= SHORT_LIVED) {
        // It lasted: the peer takes this node.
        p.made_at.reset();
        p.wait = REDIAL_FIRST;
        p.last_fail.clear();
      } else if (!connected.contains(peer) && now - *p.made_at < SHORT_LIVED) {
        failed(peer, p, std::string(kClosedAtOnce));
        continue;
      }
    }
    if (connected.contains(peer) && !full_round) continue;
    if (!connected.contains(peer) && now < p.next) continue;
    p.dialling = true;
    // A connected member is dialled afresh: the one connection kept to it already ran
    // its exchange.
    const bool fresh = connected.contains(peer);
    dials_.spawn([this, peer, address, fresh] { dial(peer, address, fresh); });
  }
  // Peers no longer wanted forget their back-off.
  std::erase_if(peers_, [&](const auto& kv) { return !kv.second.dialling && !w.members.contains(kv.first); });
}

}  // namespace qiv::mesh
