#include "daemon/net/peer_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "daemon/local/config.h"
#include "daemon/net/pairhost.h"
#include "net/endpoint.h"
#include "net/roster_feed.h"
#include "net/seedgate_store.h"
#include "store/attachment.h"
#include "store/epoch.h"
#include "platform/thread_name.h"

namespace qiv::mesh {

namespace fs = std::filesystem;
using endpoint::TransportAddr;

namespace {

uint64_t unix_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

uint64_t unix_secs() { return unix_ms() / 1000; }

bool take_file(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec);
}

void add_addr(std::vector<TransportAddr>& out, const TransportAddr& t) {
  if (t.kind != TransportAddr::Kind::Ip || !endpoint::parse_sockaddr(t.value)) return;
  if (std::ranges::find(out, t) == out.end()) out.push_back(t);
}

void add_json(std::vector<TransportAddr>& out, const Json& value) {
  if (value.is_null()) return;
  if (auto a = endpoint::addr_from_json(value))
    for (const auto& t : a->addrs) add_addr(out, t);
}

}  // namespace

fs::path roster_round_trigger(const fs::path& home) { return home / "identity" / "roster-round-now"; }

std::vector<TransportAddr> candidates(const Sources& s) {
  std::vector<TransportAddr> out;
  for (const auto& t : s.found) add_addr(out, t);
  for (const auto& j : s.roster) add_json(out, j);
  if (s.kept) add_json(out, *s.kept);
  for (const auto& t : s.learned) add_addr(out, t);
  return out;
}

bool has_new(const std::vector<TransportAddr>& now, const std::vector<TransportAddr>& tried) {
  return std::ranges::any_of(now, [&](const TransportAddr& t) { return std::ranges::find(tried, t) == tried.end(); });
}

Wanted wanted_peers(const subnet::SubnetStore& served, const roster::RosterStore& roster,
                    const peeraddrs::PeerAddrStore& kept, std::string_view own) {
  Wanted w;
  for (const auto& s : served.subnets) {
    for (const auto& m : roster.members_in(s.name)) {
      if (m.pubkey_hex == own) continue;
      Sources& src = w.members[m.pubkey_hex];
      if (m.address && !m.address->is_null()) src.roster.push_back(*m.address);
    }
  }
  for (auto& [peer, src] : w.members)
    if (auto it = kept.addrs.find(peer); it != kept.addrs.end()) src.kept = it->second;
  for (const auto& t : roster.tombstones)
    if (t.pubkey_hex != own && !roster.has_member(t.pubkey_hex)) w.revoked.insert(t.pubkey_hex);
  return w;
}

PeerPump::PeerPump(std::shared_ptr<nethost::NetHost> host, fs::path home, PumpDiscovery discovery)
    : host_(std::move(host)), home_(std::move(home)), discovery_(std::move(discovery)) {
  news_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // daemon.json lies in the home root; the stores and the round trigger in identity/.
  watch_ = DirWatch::start({home_, home_ / "identity"}, [this] {
    changes_.fetch_add(1);
    poke();
  });
  presence_watch_ = host_->watch_presence([this] { poke(); });
  // A copy of the eventfd: the relay client may call after this pump is gone.
  if (news_) {
    auto news = std::make_shared<Fd>(::fcntl(news_.get(), F_DUPFD_CLOEXEC, 0));
    endpoint::on_relay_connected(host_->endpoint(), [news] {
      const uint64_t one = 1;
      if (*news) (void)!::write(news->get(), &one, sizeof one);
    });
  }
  ticker_ = std::thread([this] {
    name_this_thread("qiv-peerpump");
    auto last_round = Steady::time_point{};
    bool whole = true, on = false;
    for (;;) {
      const auto started = Steady::now();
      auto due = started + PUMP_BACKSTOP;
      bool waits = false;
      if (whole) {
        round();
        last_round = started;
        std::lock_guard one(round_mu_);
        due = due_;
        waits = waits_;
        on = files_ && files_->peer_pump;
      }
      const auto news = rest(started, due);
      if (!news) return;
      // Nothing came and no wait ended: the inputs are as the last round left them.
      whole = *news || waits || Steady::now() - last_round >= PUMP_FULL_ROUND || !watch_ || !addrs_ || !news_;
      if (!whole && on) host_->note_pump_tick(unix_ms());
    }
  });
}

PeerPump::~PeerPump() {
  host_->unwatch_presence(presence_watch_);
  endpoint::on_relay_connected(host_->endpoint(), {});
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  poke();
  if (ticker_.joinable()) ticker_.join();
  // The ticker reads watch_ to choose its round: the watch, whose own thread only pokes,
  // goes once the ticker has ended.
  watch_.reset();
  dials_.join_all();
}

void PeerPump::poke() {
  const uint64_t one = 1;
  if (news_) (void)!::write(news_.get(), &one, sizeof one);
}

std::optional<bool> PeerPump::rest(Steady::time_point started, Steady::time_point due) {
  // Without the kernel's word on files and addresses, the pump looks every tick.
  if (!watch_ || !addrs_ || !news_) due = std::min(due, started + PUMP_TICK);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Steady::now()).count();
  bool news = false;  // a due time passed during the round is the caller's to judge
  if (left > 0) {
    pollfd fds[2] = {{news_.get(), POLLIN, 0}, {addrs_ ? addrs_->fd() : -1, POLLIN, 0}};
    news = ::poll(fds, news_ ? 2 : 0, static_cast<int>(std::min<int64_t>(left, PUMP_BACKSTOP.count()))) != 0;
    uint64_t count = 0;
    if (fds[0].revents & POLLIN) (void)!::read(news_.get(), &count, sizeof count);
  }
  // News cuts the wait short, but a burst of it (a whole mesh coming up) costs a round
  // per WOKEN_ROUND_GAP at most.
  std::unique_lock l(mu_);
  cv_.wait_until(l, started + WOKEN_ROUND_GAP, [this] { return stop_; });
  if (stop_) return std::nullopt;
  return news;
}

bool PeerPump::stopping() {
  // A closed endpoint is the daemon stopping: nothing dialled or looked up now helps.
  if (host_->endpoint().is_closed()) return true;
  std::lock_guard l(mu_);
  return stop_;
}

void PeerPump::dial(const std::string& peer, endpoint::EndpointAddr target, bool fresh) {
  const bool looked_up = target.addrs.empty() && discovery_.lookup && !stopping();
  if (looked_up) target.addrs = discovery_.lookup(target.id);
  IoResult<nethost::NetHost::Dialed> d = io_fail(IoKind::NotFound, std::string(kNoAddress));
  // With a relay the id alone is enough: the endpoint dials through it. A member behind
  // a symmetric NAT is known by nothing else, and is reached no other way.
  if (!target.addrs.empty() || endpoint::relay_state(host_->endpoint()))
    d = fresh ? host_->dial_fresh(target) : host_->dial_addr(target);
  if (d) {
    // The path that worked is where the peer is now: kept for the next start.
    Json path = host_->conn_info(d->conn_id);
    if (!path.is_null()) (void)peeraddrs::record(home_ / "identity" / "peer-addrs.json", peer, std::move(path));
    {
      std::lock_guard l(mu_);
      Peer& p = peers_[peer];
      --p.dialling;
      fmt::print(stderr, "PEER_CONNECTED:{} conn {}\n", peer, d->conn_id);
      p.made_at = Steady::now();
    }
    poke();  // its SHORT_LIVED wait starts now
    return;
  }
  // Before the next try, where local discovery says the peer is now (unless it was
  // just asked); connected members are asked for their rosters at the next tick.
  std::vector<TransportAddr> again;
  if (!looked_up && discovery_.lookup && !stopping()) again = discovery_.lookup(target.id);
  bool connected = false;
  for (const auto& c : host_->connections()) connected = connected || c.remote_id_hex == peer;
  std::lock_guard l(mu_);
  Peer& p = peers_[peer];
  --p.dialling;
  if (!again.empty()) {
    p.found = std::move(again);
    p.found_at = Steady::now();
  }
  ask_due_ = true;
  poke();  // the ask, and the redial's wait, are the next round's
  // Another dial of the peer is still under way, or made it: this failure is no news.
  if (p.dialling > 0 || connected) return;
  failed(peer, p, d.error().message);
}

bool PeerPump::on_found(uint64_t conn_id, const std::vector<TransportAddr>& found) {
  if (found.empty()) return false;
  auto a = endpoint::addr_from_json(host_->conn_info(conn_id));
  return a && std::ranges::any_of(a->addrs, [&](const TransportAddr& t) { return std::ranges::find(found, t) != found.end(); });
}

void PeerPump::failed(const std::string& peer, Peer& p, const std::string& why) {
  if (why != p.last_fail) fmt::print(stderr, "PEER_DIAL_FAIL:{}: {}\n", peer, why);
  p.last_fail = why;
  p.made_at.reset();
  p.next = Steady::now() + p.wait;
  p.wait = std::min(p.wait * 2, REDIAL_MAX);
}

void PeerPump::heard(const std::string& node, std::vector<TransportAddr> addrs) {
  if (node == host_->node_id() || addrs.empty()) return;
  // A connection held on a path the announcement does not list is what the node's
  // previous run left here: the node is dialled anew all the same.
  bool held = false, on_path = false;
  for (const auto& c : host_->connections()) {
    if (c.remote_id_hex != node) continue;
    held = true;
    if (auto a = endpoint::addr_from_json(host_->conn_info(c.conn_id)))
      for (const auto& t : a->addrs) on_path = on_path || std::ranges::find(addrs, t) != addrs.end();
  }
  std::lock_guard l(mu_);
  Peer& p = peers_[node];
  p.found = std::move(addrs);
  p.found_at = Steady::now();
  p.next = p.found_at;
  p.wait = REDIAL_FIRST;
  p.stale_path = held && !on_path;
  if (held && !p.stale_path) return;
  // The announcer dials this node itself: its own dial is waited for a while first.
  if (p.stale_path) p.answer_by = p.found_at + ANNOUNCER_DIALS;
  poke();
}

roster::RosterStore PeerPump::refresh_self(const subnet::SubnetStore& served) {
  const auto own = host_->own_endpoint_addr();
  const bool moved = !last_self_ || *last_self_ != own;
  if (moved && discovery_.publish_self) discovery_.publish_self(own);
  last_self_ = own;
  const fs::path path = home_ / "identity" / "roster.json";
  std::lock_guard lock(seedproofx::roster_mutex());
  const auto file_lock = roster::change_lock(path);
  auto roster = roster::RosterStore::load_at(path);
  auto next_lease = [this]() { return epoch::EpochCounter::open_at(home_ / "identity" / "epoch").next(); };
  if (!file_lock || pairhost::refresh_self(roster, served, host_->node_id(), pairhost::self_address(own), unix_secs(),
                                           next_lease)) {
    auto saved = file_lock ? roster.save_at(path) : std::unexpected(roster::RosterStoreError{file_lock.error()});
    std::string why = saved ? "" : saved.error().message();
    if (!why.empty() && why != self_save_fail_) fmt::print(stderr, "ROSTER_SELF_SAVE_FAIL: {}\n", why);
    self_save_fail_ = std::move(why);
  }
  return roster;
}

void PeerPump::send_feed(uint64_t conn_id, std::string text) {
  dials_.spawn([this, conn_id, text = std::move(text)] {
    auto stream = host_->open_stream(conn_id);
    if (stream) (void)host_->send(*stream, text, true);
  });
}

void PeerPump::shut_out(const msg::NetConnInfo& c, const roster::RosterStore& roster) {
  {
    std::lock_guard l(mu_);
    if (!shutting_.insert(c.conn_id).second) return;
  }
  // The revoked node is told first, so it knows itself outside at once rather than
  // after its next sends time out; then the connection goes.
  rosterfeed::RosterLists told;
  for (const auto& t : roster.tombstones)
    if (t.pubkey_hex == c.remote_id_hex) told.tombstones.push_back(t);
  for (const auto& r : roster.revocations)
    if (r.pubkey_hex == c.remote_id_hex) told.revocations.push_back(r);
  dials_.spawn([this, c, text = rosterfeed::encode(told, false)] {
    if (auto stream = host_->open_stream(c.conn_id); stream && host_->send(*stream, text, true))
      std::this_thread::sleep_for(TOLD_GRACE);
    if (host_->close_conn(c.conn_id, "revoked"))
      fmt::print(stderr, "PEER_CLOSED:{} conn {}: tombstoned in this node's roster\n", c.remote_id_hex, c.conn_id);
    std::lock_guard l(mu_);
    shutting_.erase(c.conn_id);
  });
}

std::vector<std::pair<std::string, uint64_t>> PeerPump::pick(const std::map<std::string, uint64_t>& from, size_t n) {
  std::vector<std::pair<std::string, uint64_t>> all(from.begin(), from.end());
  std::shuffle(all.begin(), all.end(), rng_);
  if (all.size() > n) all.resize(n);
  return all;
}

void PeerPump::round() {
  std::lock_guard one(round_mu_);
  if (host_->endpoint().is_closed()) return;  // the daemon is stopping
  const fs::path identity = home_ / "identity";
  // Counted before the reads: a change made while they run is read at the next round.
  const uint64_t counted = changes_.load();
  const bool changed = !watch_ || !files_ || counted != read_at_;
  // A round that wants no earlier one: the backstop, which stamps the heartbeat.
  due_ = Steady::now() + PUMP_BACKSTOP;
  waits_ = false;
  if (changed) {
    read_at_ = counted;
    files_ = Files{config::DaemonConfig::load(home_).peer_pump, subnet::SubnetStore::load_at(identity / "subnet.json"),
                   attachment::AttachmentStore::load_at(identity / "attachment.json"), {},
                   peeraddrs::PeerAddrStore::load_at(identity / "peer-addrs.json")};
  }
  // Asked even while the pump is off, so the kernel's word is taken and the loop sleeps;
  // turning the pump on is a file change, which lists the address again all the same.
  const bool moved = !addrs_ || addrs_->changed();
  if (!files_->peer_pump) return;
  host_->note_pump_tick(unix_ms());
  const std::string own = host_->node_id();
  auto served = files_->subnets;
  files_->attached.retain_attached(served.subnets);
  // The roster is read again (and this node's entries brought up to date with this
  // node's address, listed again) when a file or this machine's addresses changed;
  // otherwise the copy read last stands. Every socket is bound for good by now, and the
  // relay is the endpoint's from its bind: the address changes with the machine's alone.
  if (changed || moved || !last_self_) files_->roster = refresh_self(served);
  const auto& roster = files_->roster;
  // A subnet this node was revoked from is served no more than a detached one.
  attachment::retain_served(served.subnets, files_->attached, roster, own);
  Wanted w = wanted_peers(served, roster, files_->kept, own);
  const bool full_round = changed && take_file(roster_round_trigger(home_));

  std::map<std::string, uint64_t> connected;  // peer -> its newest connection
  std::vector<msg::NetConnInfo> strangers;     // peers of no subnet this node serves
  for (const auto& c : host_->connections()) {
    if (w.revoked.contains(c.remote_id_hex)) {
      shut_out(c, roster);
      continue;
    }
    if (!w.members.contains(c.remote_id_hex)) {
      strangers.push_back(c);
      continue;
    }
    auto& newest = connected[c.remote_id_hex];
    newest = std::max(newest, c.conn_id);
  }
  // This node left or detached every subnet it shared with them: it takes and sends none
  // of their traffic. The roster is read again first, so a member that joined since this
  // round read it keeps its connection.
  if (!strangers.empty()) {
    const auto now_roster = roster::RosterStore::load_at(identity / "roster.json");
    for (const auto& c : strangers) {
      const bool member = std::ranges::any_of(
          served.subnets, [&](const subnet::SubnetRecord& s) { return now_roster.is_member(s.name, c.remote_id_hex); });
      if (member) continue;
      if (host_->close_conn(c.conn_id, "not a member"))
        fmt::print(stderr, "PEER_CLOSED:{} conn {}: a member of no subnet this node serves\n", c.remote_id_hex,
                   c.conn_id);
    }
  }

  // What changed in the roster since the last tick, in the served subnets.
  std::optional<seedproofx::RosterLists> changes;
  if (last_roster_ && *last_roster_ != roster) {
    seedproofx::SubnetSet names;
    for (const auto& s : served.subnets) names.insert(s.name);
    auto d = rosterfeed::delta(*last_roster_, roster);
    changes = seedproofx::roster_for(roster::RosterStore{d.members, d.tombstones, d.admissions, d.revocations}, names);
  }
  last_roster_ = roster;

  // The relay connected again since the last round: what failed through it meanwhile is
  // tried again now.
  const auto relay = endpoint::relay_state(host_->endpoint());
  const bool relay_back = relay && relay->connects > relay_connects_;
  if (relay_back) relay_connects_ = relay->connects;

  const auto now = Steady::now();
  std::lock_guard l(mu_);
  if (stop_) return;
  std::map<std::string, uint64_t> members_connected;
  // The waits this round leaves running: the next round is due when the first ends.
  auto wake_at = [&](Steady::time_point t) {
    due_ = std::min(due_, std::max(t, now));
    waits_ = true;
  };
  for (auto& [peer, src] : w.members) {
    Peer& p = peers_[peer];
    if (!p.found.empty() && now - p.found_at >= FOUND_KEPT) p.found.clear();
    if (!p.found.empty()) wake_at(p.found_at + FOUND_KEPT);
    const bool is_connected = connected.contains(peer);
    if (is_connected) members_connected.emplace(peer, connected.at(peer));
    if (is_connected && !p.made_at) {
      // Held, whoever dialled: should it drop, the peer is tried again at once.
      p.next = {};
      p.wait = REDIAL_FIRST;
      p.last_fail.clear();
    }
    if (!is_connected && relay_back) {
      p.next = {};
      p.wait = REDIAL_FIRST;
    }
    if (!is_connected && p.dialling == 0) {
      // It said it stops (no refusal of this node, however soon it came): when it starts
      // again it announces itself and dials every member, so it is not dialled
      // meanwhile. A mesh stopping at once would otherwise dial each stopping node from
      // every other.
      if (auto said = host_->said_stopping(peer); said && p.found_at <= *said && now < *said + STOPPED_WAIT) {
        p.made_at.reset();
        wake_at(*said + STOPPED_WAIT);
        continue;
      }
    }
    if (p.made_at) {
      if (is_connected && now - *p.made_at >= SHORT_LIVED) {
        // It lasted: the peer takes this node.
        p.made_at.reset();
        p.reset_excused = false;
        p.wait = REDIAL_FIRST;
        p.last_fail.clear();
      } else if (!is_connected && now - *p.made_at < SHORT_LIVED) {
        // Ended by a reset from the member's next run: it started again (killed right
        // after the dial), which is no refusal; it is dialled again at once. The reset
        // may come before the dial's thread noted the connection made.
        if (auto reset = host_->restarted(peer);
            !p.reset_excused && reset && *reset + std::chrono::seconds(1) >= *p.made_at) {
          p.reset_excused = true;
          p.made_at.reset();
          p.next = {};
          p.wait = REDIAL_FIRST;
        } else {
          failed(peer, p, std::string(kClosedAtOnce));
          wake_at(p.next);
          continue;
        }
      }
      if (p.made_at && now < *p.made_at + SHORT_LIVED) wake_at(*p.made_at + SHORT_LIVED);
    }
    if (is_connected && p.stale_path && on_found(connected.at(peer), p.found)) p.stale_path = false;
    if (is_connected && !p.stale_path && (!full_round || p.dialling > 0)) continue;
    if (is_connected && p.stale_path && now < p.answer_by) {
      wake_at(p.answer_by);
      continue;
    }
    if (!is_connected && p.dialling > 0) {
      if (now - p.dial_since >= SLOW_DIAL)
        ask_due_ = true;
      else
        wake_at(p.dial_since + SLOW_DIAL);
    }
    auto key = identity::pubkey_from_hex(peer);
    if (!key) continue;
    src.found = p.found;
    src.learned = endpoint::learned_addrs(host_->endpoint(), *key);
    auto cands = candidates(src);
    if (!is_connected || p.stale_path) {
      const bool fresh = has_new(cands, p.tried);
      if (p.dialling >= 2 || (p.dialling == 1 && !fresh)) continue;
      if (p.dialling == 0 && now < p.next && !fresh) {
        wake_at(p.next);
        continue;
      }
    }
    if (p.dialling == 0) p.dial_since = now;
    ++p.dialling;
    p.tried = cands;
    p.stale_path = false;
    // A connected member in a full round is dialled afresh: the one connection kept to
    // it already ran its exchange.
    const bool fresh = is_connected && full_round;
    dials_.spawn([this, peer, fresh, target = endpoint::EndpointAddr{*key, std::move(cands)}] { dial(peer, target, fresh); });
  }
  // Peers no longer wanted forget their back-off.
  std::erase_if(peers_, [&](const auto& kv) { return kv.second.dialling == 0 && !w.members.contains(kv.first); });

  // A change spreads: handed to a few connected members, each of whom passes on what it
  // did not have.
  if (changes && !changes->empty()) {
    for (const auto& [peer, conn] : pick(members_connected, PUSH_FANOUT)) {
      auto lists = rosterfeed::for_peer(*changes, roster, peer);
      if (!lists.empty()) send_feed(conn, rosterfeed::encode(lists, false));
    }
  }
  // A new connection is handed the admissions, which its gate's exchange left out.
  std::erase_if(greeted_, [&](uint64_t id) {
    return std::ranges::none_of(members_connected, [&](const auto& kv) { return kv.second == id; });
  });
  for (const auto& [peer, conn] : members_connected) {
    if (!greeted_.insert(conn).second) continue;
    seedproofx::RosterLists held;
    held.admissions = roster.admissions;
    if (auto lists = rosterfeed::for_peer(held, roster, peer); !lists.empty())
      send_feed(conn, rosterfeed::encode(lists, false));
  }
  // A member out of some served subnet (revoked there) and in another learns it over the
  // connection it keeps (a build that takes them only for the subnets it serves, once it
  // attached again and dialled anew).
  std::erase_if(told_out_, [&](const auto& kv) {
    return std::ranges::none_of(members_connected, [&](const auto& m) { return m.second == kv.first; });
  });
  for (const auto& [peer, conn] : members_connected) {
    rosterfeed::RosterLists out;
    auto out_of = [&](const std::string& subnet) { return served.get(subnet) && roster.is_tombstoned(subnet, peer); };
    for (const auto& t : roster.tombstones)
      if (t.pubkey_hex == peer && out_of(t.subnet)) out.tombstones.push_back(t);
    for (const auto& r : roster.revocations)
      if (r.pubkey_hex == peer && out_of(r.subnet)) out.revocations.push_back(r);
    size_t& told = told_out_[conn];
    if (out.tombstones.size() <= told) continue;
    told = out.tombstones.size();
    send_feed(conn, rosterfeed::encode(out, false));
  }
  // After a failed dial: a few connected members are asked where the others are now.
  if (ask_due_ && !members_connected.empty() && now - last_ask_ < ASK_GAP) wake_at(last_ask_ + ASK_GAP);
  if (ask_due_ && now - last_ask_ >= ASK_GAP && !members_connected.empty()) {
    ask_due_ = false;
    last_ask_ = now;
    seedproofx::SubnetSet names;
    for (const auto& s : served.subnets) names.insert(s.name);
    const auto mine = seedproofx::roster_for(roster, names);
    for (const auto& [peer, conn] : pick(members_connected, ASK_FANOUT))
      send_feed(conn, rosterfeed::encode(rosterfeed::for_peer(mine, roster, peer), true));
  }
}

}  // namespace qiv::mesh
