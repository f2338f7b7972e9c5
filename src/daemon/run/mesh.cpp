#include "daemon/run/mesh.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "daemon/net/net_tasks.h"
#include "daemon/net/pairhost.h"
#include "daemon/net/peer_pump.h"
#include "net/mdns.h"
#include "net/gate_async.h"
#include "net/peer_quic.h"
#include "net/roster_addr.h"
#include "net/seedgate_store.h"
#include "store/attachment.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/rotation.h"
#include "store/subnet.h"

namespace qiv::mesh {

namespace {

// How long one discovery question waits for an answer.
constexpr std::chrono::milliseconds LOOKUP_WAIT{1500};

// The pump, for what local discovery hears; none before it starts and after it stops.
struct PumpCell {
  std::mutex mu;
  PeerPump* pump = nullptr;
  void heard(const identity::PublicKey& id, std::vector<endpoint::TransportAddr> addrs) {
    std::lock_guard l(mu);
    if (pump) pump->heard(identity::pubkey_hex(id), std::move(addrs));
  }
  void set(PeerPump* p) {
    std::lock_guard l(mu);
    pump = p;
  }
};

// The multicast-DNS responder, started only once this node holds a subnet: a node that
// holds none has nothing to be found for and stays silent on the link (it can still ask
// the link, to join). Its own announcement, asked for before then, goes out at the start.
struct LazyResponder {
  std::mutex mu;
  std::unique_ptr<mdns::Responder> r;
  bool failed = false;
  std::optional<endpoint::EndpointAddr> pending_self;
  mdns::Responder::Heard heard;

  // The responder, started now when a subnet is held; none while none is (or after it
  // failed to start, which is said once).
  mdns::Responder* get() {
    if (r || failed) return r.get();
    if (subnet::SubnetStore::load().subnets.empty()) return nullptr;
    auto started = mdns::Responder::start();
    if (!started) {
      failed = true;
      fmt::print(stderr, "LOCAL_DISCOVERY_FAIL: {}\n", started.error().message);
      return nullptr;
    }
    r = std::move(*started);
    fmt::print(stderr, "LOCAL_DISCOVERY_UP: announcing this node on the local network\n");
    r->on_heard(heard);
    if (pending_self) r->publish(pending_self->id, pending_self->addrs, true);
    pending_self.reset();
    return r.get();
  }
  void publish(const identity::PublicKey& id, const std::vector<endpoint::TransportAddr>& addrs) {
    std::lock_guard l(mu);
    if (auto* got = get()) got->publish(id, addrs);
  }
  void publish_self(const endpoint::EndpointAddr& own) {
    std::lock_guard l(mu);
    if (auto* got = get())
      got->publish(own.id, own.addrs, true);
    else
      pending_self = own;
  }
  void withdraw(const identity::PublicKey& id) {
    std::lock_guard l(mu);
    if (r) r->withdraw(id);
  }
};

// What runs beside the host and stops before it.
struct Beside {
  std::shared_ptr<pairhost::PairHost> pairs;
  std::shared_ptr<PumpCell> cell;
  std::unique_ptr<PeerPump> pump;
  // Set first: a discovery question still waiting ends now, not at its bound.
  std::shared_ptr<std::atomic<bool>> giving_up;
  ~Beside() {
    if (giving_up) giving_up->store(true);
    if (pairs) pairs->stop();
    if (cell) cell->set(nullptr);
    pump.reset();
  }
};

// The running host, for the joiner's dial after a join.
struct HostCell {
  std::mutex mu;
  std::weak_ptr<nethost::NetHost> host;
  std::shared_ptr<nethost::NetHost> get() {
    std::lock_guard l(mu);
    return host.lock();
  }
};

// One dial of a member at its recorded address, reported on standard error.
void dial_member(nethost::NetHost& host, const std::string& peer, const Json& address) {
  auto addr = endpoint::addr_from_json(address);
  if (!addr) return;
  // An address told of another node would be taken for this member's connection.
  if (auto wrong = rosteraddr::reached_other(peer, identity::pubkey_hex(addr->id))) {
    fmt::print(stderr, "PEER_DIAL_FAIL:{}: {}\n", peer, *wrong);
    return;
  }
  auto d = host.dial_addr(*addr);
  if (d)
    fmt::print(stderr, "PEER_CONNECTED:{} conn {}\n", peer, d->conn_id);
  else
    fmt::print(stderr, "PEER_DIAL_FAIL:{}: {}\n", peer, d.error().message);
}

}  // namespace

std::optional<uint16_t> previous_port(const std::filesystem::path& roster_path, std::string_view own_hex) {
  const auto roster = roster::RosterStore::load_at(roster_path);
  const roster::RosterEntry* own = nullptr;
  for (const auto& e : roster.members)
    if (e.pubkey_hex == own_hex && e.address && (!own || e.lease_epoch > own->lease_epoch)) own = &e;
  if (!own) return std::nullopt;
  auto addr = endpoint::addr_from_json(*own->address);
  if (!addr) return std::nullopt;
  // The IPv4 socket's port: a wildcard socket has it on every address.
  for (const auto& t : addr->addrs) {
    if (t.kind != endpoint::TransportAddr::Kind::Ip) continue;
    auto sa = endpoint::parse_sockaddr(t.value);
    if (!sa || sa->family() != AF_INET) continue;
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(sa->sa())->sin_port);
    if (port != 0) return port;
  }
  return std::nullopt;
}

endpoint::RelayChoice relay_choice_of(const config::DaemonConfig& cfg) {
  if (cfg.relay_disabled) return {endpoint::RelayChoice::Kind::Disabled, {}};
  if (cfg.relay_url) return {endpoint::RelayChoice::Kind::Custom, {*cfg.relay_url}};
  return {endpoint::RelayChoice::Kind::Default, {}};
}

endpoint::BindMode bind_mode_of(const config::DaemonConfig& cfg) {
  if (cfg.bind_loopback) return {endpoint::BIND_LOOPBACK, 0};
  if (cfg.bind_port) return {endpoint::BIND_PORT, *cfg.bind_port};
  return {endpoint::BIND_DEFAULT, 0};
}

namespace {

std::shared_ptr<const seedproofx::GateHooks> store_gate_hooks() {
  return std::make_shared<const seedproofx::GateHooks>(
      seedproofx::store_hooks({perch::subnet_path(), perch::roster_path(), roster_round_trigger(perch::home_root()),
                               rotation::path(), perch::node_key_path()}));
}

// The keys of the subnets this node serves, as the stores hold them now: neither a
// detached one nor one its members revoked it from is proven or taken.
std::vector<seedproofx::SubnetKeys> attached_keys(const endpoint::Endpoint& ep) {
  auto subnets = subnet::SubnetStore::load();
  attachment::retain_served(subnets.subnets, attachment::AttachmentStore::load(), roster::RosterStore::load(),
                            endpoint::own_id_hex(ep));
  return seedproofx::keys_from_store(subnets);
}

// A peer that proved no current seed (even one just handed a newer seed) is not let in
// on this connection: it dials again with what it was given.
std::optional<nethost::SubnetSet> admitted(const std::optional<seedproofx::SubnetSet>& verified) {
  if (!verified || verified->empty()) return std::nullopt;
  return nethost::SubnetSet(verified->begin(), verified->end());
}

}  // namespace

endpoint::Endpoint OwnEndpoint::get() {
  std::lock_guard l(mu_);
  return ep_;
}

endpoint::Endpoint OwnEndpoint::wait(endpoint::Deadline until) {
  std::unique_lock l(mu_);
  known_cv_.wait_until(l, until, [this] { return known_; });
  return ep_;
}

void OwnEndpoint::when_known(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!known_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void OwnEndpoint::set(endpoint::Endpoint ep) {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard l(mu_);
    ep_ = std::move(ep);
    known_ = true;
    held.swap(waiting_);
  }
  known_cv_.notify_all();
  for (auto& fn : held) fn();
}

nethost::ConnGate store_gate(std::shared_ptr<OwnEndpoint> own) {
  return [own, hooks = store_gate_hooks()](endpoint::Connection& conn, nethost::SeedProofRole role, const Json&,
                                           endpoint::Deadline deadline) -> std::optional<nethost::SubnetSet> {
    auto ep = own->wait(deadline);
    if (!ep) return std::nullopt;
    return admitted(peerquic::run_gate(ep, conn, role, attached_keys(ep), hooks.get(), deadline));
  };
}

nethost::AcceptGate store_accept_gate(std::shared_ptr<OwnEndpoint> own) {
  return [own, hooks = store_gate_hooks()](endpoint::Connection conn, endpoint::Deadline deadline,
                                           std::function<void(std::function<void()>)> post,
                                           std::function<void(std::optional<nethost::SubnetSet>)> done) {
    own->when_known([own, hooks, conn = std::move(conn), deadline, post, done]() mutable {
      auto ep = own->get();
      if (!ep) return post([done] { done(std::nullopt); });
      peerquic::accept_gate_async(ep, std::move(conn), attached_keys(ep), hooks, deadline, post,
                                  [done](std::optional<seedproofx::SubnetSet> verified) { done(admitted(verified)); });
    });
  };
}

void reset_serving_state(const config::DaemonConfig& cfg) {
  auto saved = attachment::AttachmentStore::load_at(attachment::saved_path());
  auto live = attachment::AttachmentStore::load();
  // A damaged file fails closed: the live state stays as it reads (all detached).
  if (saved.damage || live.damage) return;
  for (const auto& name : cfg.detached_subnets) saved.detach(name);
  saved.damage.reset();
  if (saved.detached != live.detached) {
    live.detached = saved.detached;
    if (auto r = live.save(); !r) fmt::print(stderr, "ATTACHMENT_RESET_FAIL: {}\n", r.error().message);
  }
}

daemon::NetOptions daemon_net_options(const std::filesystem::path& home_root) {
  const auto cfg = config::DaemonConfig::load(home_root);
  reset_serving_state(cfg);
  daemon::NetOptions o;
  o.bind_mode = bind_mode_of(cfg);
  o.no_local_discovery = cfg.no_local_discovery;

  pairhost::Discovery discovery;
  PumpDiscovery pump_discovery;
  auto pump_cell = std::make_shared<PumpCell>();
  auto giving_up = std::make_shared<std::atomic<bool>>(false);
  if (!cfg.no_local_discovery) {
    auto r = std::make_shared<LazyResponder>();
    r->heard = [pump_cell](const identity::PublicKey& id, std::vector<endpoint::TransportAddr> addrs) {
      pump_cell->heard(id, std::move(addrs));
    };
    discovery.publish = [r](const identity::PublicKey& id, const std::vector<endpoint::TransportAddr>& addrs) {
      r->publish(id, addrs);
    };
    discovery.withdraw = [r](const identity::PublicKey& id) { r->withdraw(id); };
    // This node tells the link where it is as it starts and whenever that changes,
    // and a member heard doing so is dialled at once.
    pump_discovery.publish_self = [r](const endpoint::EndpointAddr& own) { r->publish_self(own); };
    discovery.lookup = [giving_up](const identity::PublicKey& id) {
      return mdns::query(id, LOOKUP_WAIT, mdns::MDNS_PORT, giving_up.get());
    };
    pump_discovery.lookup = discovery.lookup;
  }
  endpoint::RelayChoice relay = relay_choice_of(cfg);
  auto pairs = std::make_shared<pairhost::PairHost>(pairhost::MeetSettings{relay, o.bind_mode}, discovery);
  auto own = std::make_shared<OwnEndpoint>();

  o.gate = store_gate(own);
  o.accept_gate = store_accept_gate(own);
  o.pairing = [pairs](endpoint::Connection conn) { pairs->serve(std::move(conn)); };
  auto cell = std::make_shared<HostCell>();
  o.pair_joiner = [lookup = discovery.lookup, cell](const endpoint::Endpoint& ep, const std::string& subnet,
                                                    const std::string& code,
                                                    const std::optional<endpoint::EndpointAddr>& responder) {
    auto joined = pairhost::pairing_join(ep, subnet, code, responder, lookup);
    // A new member connects to the host it paired with at once, so it is in the mesh
    // when the join answers. Only to that one: a member that is away would hold the
    // answer for a whole dial bound, and the pump dials the others at its next round.
    if (joined.kind == broker::PairJoinOutcome::Kind::Joined) {
      if (auto host = cell->get()) {
        auto roster = roster::RosterStore::load();
        if (const auto* m = roster.member(subnet, joined.host); m && m->address && !roster.is_tombstoned(subnet, joined.host))
          dial_member(*host, m->pubkey_hex, *m->address);
      }
    }
    return joined;
  };
  o.services = std::make_shared<const dispatch::Services>();
  o.on_start = [own, pairs, cell, pump_cell, pump_discovery, giving_up,
                home = home_root](const std::shared_ptr<nethost::NetHost>& host) -> std::shared_ptr<void> {
    own->set(host->endpoint());
    {
      std::lock_guard l(cell->mu);
      cell->host = host;
    }
    pairs->attach(host->endpoint());
    fmt::print(stderr, "NET_UP: node {} addr {}\n", host->node_id(), host->own_addr().dump());
    auto beside = std::make_shared<Beside>();
    beside->pairs = pairs;
    beside->cell = pump_cell;
    beside->giving_up = giving_up;
    // The members known from earlier runs are dialled at its first tick, and again
    // whenever their connection drops; this node's own entries take its new address
    // at that tick too.
    beside->pump = std::make_unique<PeerPump>(host, home, pump_discovery);
    pump_cell->set(beside->pump.get());
    return beside;
  };
  return o;
}

}  // namespace qiv::mesh
