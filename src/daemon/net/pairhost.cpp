#include "daemon/net/pairhost.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "daemon/net/machineid.h"
#include "net/pair_clock.h"
#include "net/pair_code.h"
#include "net/pair_frames.h"
#include "net/pair_meet.h"
#include "net/roster_admission.h"
#include "net/seedgate_store.h"
#include "net/subreg_host.h"
#include "platform/clock.h"
#include "platform/dir_watch.h"
#include "platform/utf8.h"
#include "store/attachment.h"
#include "store/epoch.h"
#include "store/nodeid.h"
#include "store/peeraddrs.h"
#include "store/perch.h"
#include "platform/thread_name.h"


namespace qiv::pairhost {

namespace {

using Clock = endpoint::Clock;

void log(const std::string& line) { fmt::print(stderr, "{}\n", line); }

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

std::string own_hex(const endpoint::Endpoint& ep) { return endpoint::own_id_hex(ep); }

// How often a step's meets check that this node still serves their subnets, when the
// kernel gives no watch of identity/ to say when the stores changed.
constexpr std::chrono::seconds MEET_RECHECK{1};

// The subnet store as this node serves it: detached subnets, and those it was revoked
// from (it may not enrol anyone into those), left out.
subnet::SubnetStore attached_subnets(const endpoint::Endpoint& ep) {
  auto store = subnet::SubnetStore::load();
  attachment::retain_served(store.subnets, attachment::AttachmentStore::load(), roster::RosterStore::load(),
                            own_hex(ep));
  return store;
}

}  // namespace

std::optional<std::string> host_label() {
  std::string raw;
  if (const char* v = std::getenv("COMPUTERNAME")) {
    raw = v;
  } else {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    raw = buf;
  }
  std::string t = trim(raw);
  if (t.empty() || !utf8::valid(t)) return std::nullopt;
  return t;
}

std::optional<Json> remote_addr_value(const endpoint::Connection& conn) {
  auto addr = endpoint::remote_addr(conn);
  if (addr.addrs.empty()) return std::nullopt;
  return endpoint::addr_to_json(addr);
}

void seed_peer_addr(const endpoint::Connection& conn, std::string_view node_id) {
  auto value = remote_addr_value(conn);
  if (!value) return;
  if (auto r = peeraddrs::record(peeraddrs::path(), node_id, std::move(*value)); !r)
    log(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", node_id, r.error().message));
}

std::optional<Json> self_address(const endpoint::EndpointAddr& own) {
  auto loopback = [](const endpoint::TransportAddr& t) {
    return t.kind == endpoint::TransportAddr::Kind::Ip && (t.value.starts_with("127.") || t.value.starts_with("[::1]"));
  };
  endpoint::EndpointAddr out{own.id, {}};
  for (const auto& t : own.addrs)
    if (!loopback(t)) out.addrs.push_back(t);
  if (out.addrs.empty()) out.addrs = own.addrs;
  if (out.addrs.empty()) return std::nullopt;
  return endpoint::addr_to_json(out);
}

bool same_address(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (!a || !b || a->is_null() || b->is_null()) return (!a || a->is_null()) == (!b || b->is_null());
  auto x = endpoint::addr_from_json(*a);
  auto y = endpoint::addr_from_json(*b);
  if (!x || !y) return peeraddrs::same_value(*a, *b);
  if (x->id != y->id || x->addrs.size() != y->addrs.size()) return false;
  return std::ranges::all_of(x->addrs, [&](const auto& t) { return std::ranges::find(y->addrs, t) != y->addrs.end(); });
}

std::string meet_hosts(const endpoint::EndpointAddr& meet) {
  std::string out;
  for (const auto& t : meet.addrs) {
    const bool ip = t.kind == endpoint::TransportAddr::Kind::Ip;
    out += ip ? std::string_view(t.value).substr(0, t.value.rfind(':')) : std::string_view(t.value);
    out += ' ';
  }
  return out;
}

void record_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id,
                 uint64_t now_secs, const std::optional<Json>& address) {
  const std::string label = host_label().value_or("");
  const std::string machine = machineid::machine_id().value_or("");
  const uint64_t lease = epoch::EpochCounter::open().value();
  for (const auto& s : subnets.subnets)
    roster.record_member(s.name, own_id, label, machine, address, std::to_string(now_secs), lease);
}

namespace {

// This node's entries in the subnets `names` written with `address` at one fresh lease
// epoch: the counter advanced, and above every lease an entry of this node already has.
bool write_self_at_new_lease(roster::RosterStore& roster, const std::vector<std::string>& names,
                             std::string_view own_id, const std::optional<Json>& address, uint64_t now_secs,
                             const std::function<IoResult<uint64_t>()>& next_lease) {
  uint64_t highest = 0;
  for (const auto& m : roster.members)
    if (m.pubkey_hex == own_id) highest = std::max(highest, m.lease_epoch);
  auto next = next_lease();
  if (!next) return false;  // a lease that might be reused could lose to an older entry
  const uint64_t lease = std::max(*next, highest + 1);
  const std::string label = host_label().value_or("");
  const std::string machine = machineid::machine_id().value_or("");
  for (const auto& name : names)
    roster.record_member(name, own_id, label, machine, address, std::to_string(now_secs), lease);
  return true;
}

}  // namespace

bool refresh_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id,
                  const std::optional<Json>& address, uint64_t now_secs,
                  const std::function<IoResult<uint64_t>()>& next_lease) {
  if (!address) return false;
  std::vector<std::string> due;
  bool stale = false;
  for (const auto& s : subnets.subnets) {
    auto live = roster.members_in(s.name);
    if (live.begin() == live.end()) continue;
    due.push_back(s.name);
    const roster::RosterEntry* mine = roster.member(s.name, own_id);
    if (!mine || !same_address(mine->address, address)) stale = true;
  }
  return stale && write_self_at_new_lease(roster, due, own_id, address, now_secs, next_lease);
}

void record_self_after_join(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id,
                            uint64_t now_secs, const std::optional<Json>& address,
                            const std::function<IoResult<uint64_t>()>& next_lease) {
  std::vector<std::string> names;
  for (const auto& s : subnets.subnets) names.push_back(s.name);
  if (!write_self_at_new_lease(roster, names, own_id, address, now_secs, next_lease))
    record_self(roster, subnets, own_id, now_secs, address);
}

void record_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_id,
                   const std::optional<pairing::Intro>& intro, const endpoint::Connection& conn, uint64_t now_secs) {
  roster::RosterEntry e;
  e.pubkey_hex = std::string(joiner_id);
  e.subnet = std::string(subnet);
  if (intro) {
    e.label = intro->label;
    e.machine_id = intro->machine_id;
  }
  e.address = remote_addr_value(conn);
  e.last_seen = std::to_string(now_secs);
  e.lease_epoch = 0;
  // A key pruned here as dead that pairs again is a member again.
  (void)roster.unprune(joiner_id);
  (void)roster.upsert(std::move(e));
}

void readmit(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner, std::string_view own_id,
             const std::optional<identity::SecretKey>& key, uint64_t now_ms) {
  const bool known = roster.member(subnet, joiner) || roster.is_tombstoned(subnet, joiner);
  const uint64_t stamp = rosteradmit::admission_stamp(roster, subnet, joiner, now_ms);
  roster.remove_tombstone(subnet, joiner);
  if (!known) return;
  if (!key || identity::pubkey_hex(identity::public_key(*key)) != own_id) {
    log(fmt::format("PAIRING_ADMISSION_FAIL:{}: no node key of this node's id to sign the re-admission of {}", subnet,
                    joiner));
    return;
  }
  const auto a = rosteradmit::sign(*key, subnet, joiner, stamp);
  if (auto why = rosteradmit::refusal(roster, a))
    log(fmt::format("PAIRING_ADMISSION_FAIL:{}: the re-admission of {} was not recorded: {}", subnet, joiner, *why));
  else
    (void)rosteradmit::take(roster, a);
}

PairHost::PairHost(MeetSettings settings, Discovery discovery)
    : settings_(std::move(settings)), discovery_(std::move(discovery)) {}

PairHost::~PairHost() { stop(); }

void PairHost::stop() {
  {
    std::lock_guard l(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (publisher_.joinable()) publisher_.join();
}

void PairHost::attach(endpoint::Endpoint ep) {
  {
    std::lock_guard l(ep_mu_);
    ep_ = std::move(ep);
  }
  publisher_ = std::thread([this] {
    name_this_thread("qiv-pairpub");
    publish_meets();
  });
}

void PairHost::serve(endpoint::Connection conn) {
  endpoint::Endpoint ep;
  {
    std::lock_guard l(ep_mu_);
    ep = ep_;
  }
  if (!ep) {
    conn.close();
    return;
  }
  std::unique_lock admitted(admission_mu_, std::try_to_lock);
  if (!admitted) {
    conn.close(1, "pairing busy");
    return;
  }
  auto subnets = attached_subnets(ep);
  auto roster = roster::RosterStore::load();
  const uint64_t now = pairing::ceremony_now().unix_secs;
  record_self(roster, subnets, own_hex(ep), now, self_address(endpoint::own_addr(ep)));
  const auto deadline = Clock::now() + CEREMONY_LIMIT;
  // Recorded before the host ends its side of the stream, which the joiner waits for: by
  // the time the joiner's join answers, this node has recorded it.
  auto record_paired = [&](const pairing::PairedJoiner& j) {
    seed_peer_addr(conn, j.pubkey_hex);
    // Read again: what the gates and the roster feed merged during the ceremony stays.
    // The node key is read before the locks, which the gates' handshakes wait on.
    const auto node_key = nodeid::read_node_key();
    std::lock_guard lock(seedproofx::roster_mutex());
    const auto file_lock = roster::change_lock();
    if (!file_lock) return log(fmt::format("PAIRING_ROSTER_SAVE_FAIL: {}", file_lock.error()));
    roster = roster::RosterStore::load();
    record_self(roster, subnets, own_hex(ep), now, self_address(endpoint::own_addr(ep)));
    // A joiner that shares its labels with another member (a clone, a container) is only
    // noted: the key is the identity, and the other member stays one.
    if (j.intro)
      (void)registryhost::check_rekey(roster, j.subnet, j.pubkey_hex, j.intro->label, j.intro->machine_id,
                                      perch::identity_dir() / "registry", stderr_stream(), own_hex(ep));
    readmit(roster, j.subnet, j.pubkey_hex, own_hex(ep), node_key, clock::wall_ms());
    record_joiner(roster, j.subnet, j.pubkey_hex, j.intro, conn, now);
    if (auto saved = roster.save(); saved)
      log(fmt::format("PAIRED: joiner {} recorded in subnet '{}'", j.pubkey_hex, j.subnet));
    else
      log(fmt::format("PAIRING_ROSTER_SAVE_FAIL: {}", saved.error().message()));
  };
  auto joined = peerquic::run_host(ep, conn, now, subnets, roster, limiter_, deadline, record_paired);
  if (!joined) {
    if (Clock::now() >= deadline)
      log(fmt::format("PAIRING_TIMEOUT: ceremony exceeded {}s", CEREMONY_LIMIT.count()));
    else
      // The source is what the limits count the attempt under.
      log(fmt::format("PAIRING_ATTEMPT_FAIL: {} (source {})", joined.error().message(),
                      peerquic::pairing_source(conn)));
  }
  admitted.unlock();
  (void)conn.wait_closed(Clock::now() + CLOSING_GRACE);
  conn.close();
}

void PairHost::serve_meet(std::shared_ptr<pairing::MeetListener> meet, std::string subnet, uint64_t step,
                          Json host_addr, std::shared_ptr<std::atomic<bool>> closed) {
  while (!closed->load()) {
    auto served = pairing::meet_serve(*meet, host_addr);
    if (closed->load()) return;
    if (served) {
      log(fmt::format("PAIR_MEET_ANSWERED:{} step={}", subnet, step));
      continue;
    }
    log(fmt::format("PAIR_MEET_SERVE_ERR:{}: {}", subnet, served.error().message()));
    std::unique_lock l(stop_mu_);
    if (stop_cv_.wait_for(l, PROBE_ANSWER_PAUSE, [this] { return stopping_; })) return;
  }
}

void PairHost::publish_meets() {
  endpoint::Endpoint ep;
  {
    std::lock_guard l(ep_mu_);
    ep = ep_;
  }
  const auto bind = peerquic::meet_bind(settings_.relay, settings_.bind_mode);
  // The subnet, attachment and roster stores lie in identity/: a step's meets look at
  // them again when the kernel says something there changed, not every MEET_RECHECK.
  bool stores_changed = false;
  auto watch = DirWatch::start({perch::identity_dir()}, [this, &stores_changed] {
    {
      std::lock_guard l(stop_mu_);
      stores_changed = true;
    }
    stop_cv_.notify_all();
  });
  std::map<std::string, std::string> meets_said;  // subnet -> the hosts its meet was last said at
  for (;;) {
    const uint64_t step = pairing::totp_step(pairing::ceremony_now().unix_secs).step;
    const auto own = endpoint::own_addr(ep);
    const Json host_addr = endpoint::addr_to_json(own);
    // The network endpoint too, afresh each step: interfaces come and go.
    if (discovery_.publish) discovery_.publish(own.id, own.addrs);
    struct Running {
      std::shared_ptr<pairing::MeetListener> meet;
      identity::PublicKey id;
      std::shared_ptr<std::atomic<bool>> closed;
      std::thread server;
    };
    std::vector<Running> running;
    const auto serving = attached_subnets(ep);
    for (const auto& s : serving.subnets) {
      auto bound = pairing::meet_host(s.name, step, bind);
      if (!bound) {
        log(fmt::format("PAIR_MEET_BIND_FAIL:{}: {}", s.name, bound.error().message()));
        continue;
      }
      std::shared_ptr<pairing::MeetListener> meet = std::move(*bound);
      const auto& meet_ep = static_cast<peerquic::QuicMeetListener&>(*meet).endpoint();
      auto addr = endpoint::own_addr(meet_ep);
      // Said when first up and when the node's addresses change: every step's would be
      // two lines a minute for as long as the daemon runs, in a log nothing trims.
      auto [said, fresh] = meets_said.try_emplace(s.name, meet_hosts(addr));
      if (std::string hosts = meet_hosts(addr); fresh || said->second != hosts) {
        said->second = std::move(hosts);
        log(fmt::format("PAIR_MEET_UP:{} step={} id={} addr={}", s.name, step, endpoint::own_id_hex(meet_ep),
                        endpoint::addr_to_json(addr).dump()));
      }
      if (discovery_.publish) discovery_.publish(addr.id, addr.addrs);
      auto closed = std::make_shared<std::atomic<bool>>(false);
      Running r{meet, addr.id, closed, {}};
      r.server = std::thread([this, meet, name = s.name, step, host_addr, closed] {
        serve_meet(meet, name, step, host_addr, closed);
      });
      running.push_back(std::move(r));
    }
    const uint64_t now = pairing::ceremony_now().unix_secs;
    const uint64_t boundary = (pairing::totp_step(now).step + 1) * pairing::TOTP_STEP_SECS;
    const auto sleep = std::chrono::seconds(std::max<uint64_t>(boundary > now ? boundary - now : 0, 1));
    // A subnet this node stops serving (detached, or revoked from) takes its meet down
    // at once, not at the step's end: a joiner must not find it there meanwhile.
    auto names = [](const subnet::SubnetStore& st) {
      std::vector<std::string> out;
      for (const auto& r : st.subnets) out.push_back(r.name);
      return out;
    };
    const auto until = Clock::now() + sleep;
    bool stop = false;
    for (;;) {
      {
        std::unique_lock l(stop_mu_);
        const auto limit = watch ? until : std::min(until, Clock::now() + MEET_RECHECK);
        stop_cv_.wait_until(l, limit, [&] { return stopping_ || stores_changed; });
        stop = stopping_;
        stores_changed = false;
      }
      if (stop || Clock::now() >= until || names(attached_subnets(ep)) != names(serving)) break;
    }
    for (auto& r : running) {
      r.closed->store(true);
      if (discovery_.withdraw) discovery_.withdraw(r.id);
      r.meet->close();
    }
    for (auto& r : running) r.server.join();
    if (stop) return;
  }
}

broker::PairJoinOutcome outcome_of(const pairing::PairingError& e) {
  using K = broker::PairJoinOutcome::Kind;
  using P = pairing::PairingError::Kind;
  switch (e.kind) {
    case P::Io:
    case P::Protocol: return {K::Other, e.text, std::nullopt};
    case P::Refused:
      if (e.refused.kind == pairing::RateLimitError::Kind::RateLimited)
        return {K::RateLimited, "", e.refused.retry_after_secs};
      return {K::RateLimited, "", std::nullopt};
    case P::TotpStep: return {K::ClockSkew, "", std::nullopt};
    case P::UnknownSubnet: return {K::UnknownSubnet, e.text, std::nullopt};
    case P::Spake: return {K::WrongCode, "", std::nullopt};
  }
  return {K::Other, e.message(), std::nullopt};
}

namespace {

// A connection to a host of the subnet on "qiv-core/pair/0", or the no-seed-holder text.
std::expected<endpoint::Connection, std::string> find_host(const endpoint::Endpoint& ep, const std::string& subnet,
                                                           const std::optional<endpoint::EndpointAddr>& responder,
                                                           const peerquic::AddrLookup& lookup) {
  if (responder) {
    auto c = endpoint::connect_alpn(ep, *responder, endpoint::ALPN_PAIR, Clock::now() + CEREMONY_LIMIT);
    if (!c) return std::unexpected(c.error().message());
    return *c;
  }
  // Without discovery a meet id is reached only through a relay: the host's meet
  // endpoint keeps a connection to the same relay, so a dial by the meet id alone finds
  // it across NATs. With neither, searching could never succeed.
  if (!lookup && !endpoint::relay_state(ep))
    return std::unexpected("local discovery is off (no_local_discovery) and no responder address was given");
  peerquic::QuicMeetDialer dialer(ep, lookup);
  const auto start = Clock::now();
  for (;;) {
    const uint64_t window = pairing::totp_step(pairing::ceremony_now().unix_secs).step;
    auto met = pairing::meet_join(dialer, subnet, window);
    if (met) return static_cast<peerquic::QuicConn&>(**met).connection();
    log(fmt::format("PAIR_SEARCH_MISS:{}: {}", subnet, met.error().message()));
    // The last miss names the rendezvous id probed, which tells a person nothing (the
    // log keeps every miss): the answer says what to check.
    if (Clock::now() - start >= HOST_SEARCH_WINDOW)
      return std::unexpected(fmt::format(
          "no member of subnet '{}' answered within {}s — check the name (as `qiv subnet status` shows it on a "
          "member) and that a member's daemon runs on this network with the subnet attached",
          subnet, HOST_SEARCH_WINDOW.count()));
    std::this_thread::sleep_for(SEARCH_PAUSE);
  }
}

std::optional<pairing::Intro> own_intro() {
  auto label = host_label();
  auto machine = machineid::machine_id();
  if (!label || !machine) return std::nullopt;
  return pairing::Intro{*label, *machine};
}

// The ceremony's record of the subnet put into the store as it stands now (under its
// lock), so that what the pulse and the gates saved meanwhile stays.
subnet::Result<void> keep_joined(const subnet::SubnetStore& ceremony, const std::string& subnet) {
  const auto* joined = ceremony.get(subnet);
  if (!joined) return {};
  const auto lock = subnet::change_lock(perch::subnet_path());
  if (!lock) return std::unexpected(subnet::SubnetStoreError{subnet::SubnetStoreError::Kind::Io, lock.error()});
  auto held = subnet::SubnetStore::load();
  if (auto* it = held.get(subnet)) *it = *joined;
  else held.subnets.push_back(*joined);
  return held.save();
}

void record_responder_address(roster::RosterStore& roster, const std::string& subnet,
                              const endpoint::Connection& conn, uint64_t now_secs) {
  auto value = remote_addr_value(conn);
  if (!value) return;
  const std::string host = conn.remote_id_hex();
  for (auto& m : roster.members) {
    if (m.subnet == subnet && m.pubkey_hex == host) {
      m.address = std::move(*value);
      return;
    }
  }
  roster::RosterEntry e;
  e.pubkey_hex = host;
  e.subnet = subnet;
  e.address = std::move(*value);
  e.last_seen = std::to_string(now_secs);
  (void)roster.upsert(std::move(e));
}

}  // namespace

broker::PairJoinOutcome pairing_join(const endpoint::Endpoint& ep, const std::string& subnet, const std::string& code,
                                     const std::optional<endpoint::EndpointAddr>& responder,
                                     const peerquic::AddrLookup& lookup) {
  using K = broker::PairJoinOutcome::Kind;
  auto subnets = subnet::SubnetStore::load();
  // The ceremony records the roster the host hands over here; it is merged into the
  // roster as it stands once the ceremony is over, under the roster's locks, so that what
  // the gates and the feed saved meanwhile stays.
  roster::RosterStore received;
  const auto intro = own_intro();
  // The seed is saved before the host hears it was taken, so a host never records a
  // joiner that lost it.
  auto keep_seed = [&]() -> pairing::PairResult<> {
    if (auto saved = keep_joined(subnets, subnet); !saved)
      return std::unexpected(pairing::PairingError::protocol("seed save: " + saved.error().message()));
    return {};
  };

  auto attempt = [&](const endpoint::Connection& conn, uint64_t step_back) {
    pairing::JoinParams p;
    p.subnet = subnet;
    p.code = code;
    p.now = pairing::ceremony_now().unix_secs;
    p.step_back = step_back;
    p.intro = intro;
    p.keep = keep_seed;
    received = {};
    return peerquic::run_joiner(ep, conn, p, subnets, received, Clock::now() + CEREMONY_LIMIT);
  };

  auto conn = find_host(ep, subnet, responder, lookup);
  if (!conn) return {K::NoSeedHolder, conn.error(), std::nullopt};
  auto started = Clock::now();
  auto first = attempt(*conn, 0);
  if (!first) {
    if (Clock::now() - started >= CEREMONY_LIMIT)
      return {K::Other, fmt::format("ceremony exceeded {}s", CEREMONY_LIMIT.count()), std::nullopt};
    if (first.error().kind != pairing::PairingError::Kind::Spake) {
      conn->close();
      return outcome_of(first.error());
    }
    // A code read just before it rotated: once more against the previous step.
    conn->close();
    std::this_thread::sleep_for(PREVIOUS_STEP_PAUSE);
    // No host to try the previous step with says nothing of the code.
    conn = find_host(ep, subnet, responder, lookup);
    if (!conn) return {K::NoSeedHolder, conn.error(), std::nullopt};
    // The first try already failed on the code, so a retry that fails before the code
    // was accepted (a refusal, a clock step, an I/O error) still means the wrong code;
    // one that failed after it (the seed not stored or kept) says so in its own words.
    if (auto again = attempt(*conn, 1); !again) {
      conn->close();
      using P = pairing::PairingError::Kind;
      const auto k = again.error().kind;
      if (k == P::Spake || k == P::Refused || k == P::TotpStep || k == P::Io) return {K::WrongCode, "", std::nullopt};
      return outcome_of(again.error());
    }
    log("(code had just rotated — accepted against the previous step)");
  }
  const uint64_t now = pairing::ceremony_now().unix_secs;
  seed_peer_addr(*conn, conn->remote_id_hex());
  subnets = subnet::SubnetStore::load();
  {
    std::lock_guard lock(seedproofx::roster_mutex());
    const auto file_lock = roster::change_lock();
    if (!file_lock) {
      // The seed is saved: this node is a member, only the host's roster is not merged.
      conn->close();
      return {K::Other, fmt::format("joined subnet '{}'; the roster was not merged: {}", subnet, file_lock.error()),
              std::nullopt};
    }
    auto roster = roster::RosterStore::load();
    // The member this node just paired with is alive, whatever a prune here said of it.
    (void)roster.unprune(conn->remote_id_hex());
    pairing::seed_roster_merge(roster, subnet, received.members, received.tombstones);
    record_responder_address(roster, subnet, *conn, now);
    // Paired again (after a revoke, say): this node is a member once more in its own eyes
    // too, and takes an old tombstone of itself from no member that has not heard of it.
    (void)rosteradmit::note_rejoin(roster, subnet, endpoint::own_id_hex(ep), clock::wall_ms());
    (void)roster.remove_tombstone(subnet, endpoint::own_id_hex(ep));
    record_self_after_join(roster, subnets, endpoint::own_id_hex(ep), now, self_address(endpoint::own_addr(ep)),
                           [] { return epoch::EpochCounter::open().next(); });
    if (auto saved = roster.save(); !saved) {
      conn->close();
      return {K::Other, "roster save: " + saved.error().message(), std::nullopt};
    }
  }
  conn->close();
  return {K::Joined, fmt::format("joined subnet '{}'", subnet), std::nullopt, conn->remote_id_hex()};
}

}  // namespace qiv::pairhost
