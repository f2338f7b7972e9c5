// The network host's operations that run once per start, connection, dial or status
// question, apart from those every message runs (net_host.cpp): compiled for size.
#include "daemon/net/net_host.h"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/broker/stream_inbox.h"
#include "daemon/net/net_host_state.h"
#include "net/pair_clock.h"

namespace qiv::nethost {

// Binding comes first because it is the step here that can fail: on an error nothing of the host
// exists yet and there is no task to wind down. After it the order matters in one way: every field
// of the Impl is filled before the accept loop starts.
std::expected<std::shared_ptr<NetHost>, std::string> NetHost::start(NetHostConfig config) {
  // A loopback-only host is a test or a sealed machine: it asks no time server.
  pairing::set_ntp_enabled(config.bind_mode.tag != endpoint::BIND_LOOPBACK);
  std::vector<std::string> alpns{std::string(endpoint::ALPN_NET), std::string(endpoint::ALPN_PAIR)};
  auto ep = endpoint::bind(config.secret_key, config.relay, config.no_local_discovery, alpns, config.bind_mode,
                           config.transport);
  if (!ep) return std::unexpected(ep.error().message());
  auto impl = std::make_unique<Impl>();
  // The gates and the pairing callbacks go in before accept_loop below, since a peer may connect
  // as soon as that runs and its admission would otherwise find them empty.
  impl->gate = std::move(config.gate);
  impl->accept_gate = std::move(config.accept_gate);
  impl->pairing = std::move(config.pairing);
  impl->pair_joiner = std::move(config.pair_joiner);
  impl->ep = std::move(*ep);
  impl->own_key = endpoint::own_pubkey(impl->ep);
  impl->own_hex = endpoint::own_id_hex(impl->ep);
  // The tasks keep this bare pointer. It stays good when the unique_ptr moves into the NetHost,
  // which moves ownership and not the object, and the destructor joins the tasks before the Impl
  // is freed.
  Impl* raw = impl.get();
  // An idle worker reads the endpoint's sockets itself: the thread that decrypts a
  // peer's message then registers and serves it, with no wake-up between the two.
  raw->tasks.set_idle([raw] { return endpoint::lend(raw->ep); }, [raw] { endpoint::end_lend(raw->ep); });
  raw->accept_loop();
  return std::shared_ptr<NetHost>(new NetHost(std::move(impl)));
}

NetHost::NetHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetHost::~NetHost() {
  // Closing the endpoint ends the accept loop, every connection and with them their
  // acceptors, watchers and readers; closing the pipes ends the loopback readers.
  impl_->ep.close();
  {
    std::lock_guard l(impl_->pipes_mu);
    for (auto& p : impl_->pipes) p.close();
  }
  // Last, and with pipes_mu let go: the closes above are what makes the tasks return, and a task
  // that still needs that lock can get it. The members the tasks use are destroyed only after
  // this.
  impl_->tasks.join_all();
}

std::string NetHost::node_id() { return impl_->own_hex; }

Json NetHost::own_addr() { return impl_->own_addr_json(); }

endpoint::EndpointAddr NetHost::own_endpoint_addr() { return endpoint::own_addr(impl_->ep); }

const endpoint::Endpoint& NetHost::endpoint() const { return impl_->ep; }

// A standby or retiring connection is not counted, so a node with a duel under way counts once.
// The loopback entry is Primary by default and does count: with one peer and the loopback dialled
// this gives 2, while connections() lists 1.
uint64_t NetHost::conn_count() {
  std::lock_guard l(impl_->conns_mu);
  return static_cast<uint64_t>(std::ranges::count_if(
      impl_->conns, [](const auto& kv) { return kv.second.role == ConnRole::Primary; }));
}

std::optional<std::chrono::steady_clock::time_point> NetHost::said_stopping(std::string_view node) {
  std::lock_guard l(impl_->conns_mu);
  auto it = impl_->said_stopping.find(node);
  if (it == impl_->said_stopping.end()) return std::nullopt;
  return it->second;
}

std::optional<std::chrono::steady_clock::time_point> NetHost::restarted(std::string_view node) {
  std::lock_guard l(impl_->conns_mu);
  auto it = impl_->restarted.find(node);
  if (it == impl_->restarted.end()) return std::nullopt;
  return it->second;
}

std::vector<msg::NetConnInfo> NetHost::connections() {
  std::vector<msg::NetConnInfo> out;
  std::vector<endpoint::Connection> held;
  {
    std::lock_guard l(impl_->conns_mu);
    for (const auto& [id, c] : impl_->conns)
      if (c.connection && c.role == ConnRole::Primary) {
        out.push_back({id, c.remote_id_hex, std::nullopt, std::nullopt});
        // Pushed in step with `out`, so index i names the same connection in both once the lock is
        // gone. The held handle stays usable even if the table's entry is erased meanwhile.
        held.push_back(*c.connection);
      }
  }
  // The path and the last sign of life are asked outside the table's lock: they take
  // the endpoint's.
  const auto now = endpoint::Clock::now();
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].path = endpoint::is_relayed(held[i]) ? "relayed" : "direct";
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - held[i].last_heard());
    // `now` was read before last_heard, so a peer heard in between gives a negative silence: -3 ms
    // becomes 0 here, where a bare cast to unsigned would give an enormous value.
    out[i].heard_ms = static_cast<uint64_t>(std::max<int64_t>(silent.count(), 0));
  }
  return out;
}

std::optional<msg::NetRelayInfo> NetHost::relay() {
  auto r = endpoint::relay_state(impl_->ep);
  if (!r) return std::nullopt;
  return msg::NetRelayInfo{r->url, r->connected, r->reflexive, r->last_error};
}

std::optional<msg::NetEndpointCounts> NetHost::endpoint_counts() {
  const auto st = endpoint::stats(impl_->ep);
  return msg::NetEndpointCounts{st.datagrams_sent,    st.datagrams_received, st.send_calls, st.control_datagrams,
                                st.probe_pings,       st.idle_probes,        st.lent_rounds};
}

std::optional<msg::NetKeyElsewhere> NetHost::key_elsewhere() { return impl_->key_elsewhere.latest(); }
std::optional<msg::NetKeyElsewhere> NetHost::peer_key_twice() { return impl_->key_twice.latest(); }

std::optional<uint64_t> NetHost::pump_tick_ms() {
  // Relaxed is enough, as the tick is a lone number and no other data is published through it.
  uint64_t t = impl_->pump_tick_ms.load(std::memory_order_relaxed);
  if (t == 0) return std::nullopt;
  return t;
}

void NetHost::note_pump_tick(uint64_t unix_ms) {
  // 0 is kept for "no tick yet", so a tick stamped 0 is stored as 1 and still reads back as a
  // tick.
  impl_->pump_tick_ms.store(std::max<uint64_t>(unix_ms, 1), std::memory_order_relaxed);
}

// Takes a connection in any role, but answers false for an unknown id and for the loopback, which
// has nothing to close. The handle is copied out so the close runs without the table's lock; the
// entry itself is not erased here.
bool NetHost::close_conn(uint64_t conn_id, std::string_view reason) {
  std::optional<endpoint::Connection> c;
  {
    std::lock_guard l(impl_->conns_mu);
    auto it = impl_->conns.find(conn_id);
    if (it == impl_->conns.end() || !it->second.connection) return false;
    c = it->second.connection;
  }
  c->close(0, reason);
  return true;
}

// Uses the same parser as dial, so an address that passes here is not turned down there as invalid
// input.
std::expected<void, std::string> NetHost::check_addr(const Json& addr) {
  auto a = endpoint::addr_from_json(addr);
  if (!a) return std::unexpected(std::move(a.error()));
  return {};
}

IoResult<NetHost::Dialed> NetHost::dial(const Json& addr) {
  auto a = endpoint::addr_from_json(addr);
  if (!a) return io_fail(IoKind::InvalidInput, std::move(a.error()));
  return dial_addr(*a);
}

void NetHost::found_unanswered(uint64_t conn_id) { impl_->found_silent(conn_id); }

IoResult<NetHost::Dialed> NetHost::dial_addr(const endpoint::EndpointAddr& addr) {
  return impl_->dial_peer(addr, false, impl_->op_deadline());
}

IoResult<NetHost::Dialed> NetHost::dial_fresh(const endpoint::EndpointAddr& addr) {
  return impl_->dial_peer(addr, true, impl_->op_deadline());
}

// Recording an op again replaces its connection but keeps its age. With 4096 ops kept, the 4097th
// distinct one pushes out the oldest, and applied_dial then answers nullopt for that.
void NetHost::record_applied_dial(uint64_t op_id, uint64_t conn_id) { impl_->applied_dials.record(op_id, conn_id); }

std::optional<uint64_t> NetHost::applied_dial(uint64_t op_id) { return impl_->applied_dials.find(op_id); }

std::optional<std::string> NetHost::conn(uint64_t conn_id) {
  std::lock_guard l(impl_->conns_mu);
  auto it = impl_->conns.find(conn_id);
  if (it == impl_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

// Gives JSON null in three cases: an unknown id, the loopback, and a connection with no known
// remote address. The address is asked of the endpoint only after the table's lock is released.
Json NetHost::conn_info(uint64_t conn_id) {
  std::optional<endpoint::Connection> c;
  {
    std::lock_guard l(impl_->conns_mu);
    auto it = impl_->conns.find(conn_id);
    if (it == impl_->conns.end()) return nullptr;
    c = it->second.connection;
  }
  if (!c) return nullptr;
  auto addr = endpoint::remote_addr(*c);
  if (addr.addrs.empty()) return nullptr;
  return endpoint::addr_to_json(addr);
}

NetHost::Dialed NetHost::dial_loopback() {
  // Held for the whole call, so two first callers cannot each register a loopback. conns_mu is
  // taken inside it, never the other way round.
  std::lock_guard l(impl_->loopback_mu);
  if (!impl_->loopback_conn) {
    // Drawn from the counter shared with network connections, so the ids never collide. If it
    // stands at 5, the loopback becomes 5 and later calls return 5 again.
    uint64_t id = impl_->next_conn_id.fetch_add(1);
    {
      std::lock_guard c(impl_->conns_mu);
      impl_->conns.emplace(id, ConnEntry{impl_->own_hex, std::nullopt});
    }
    impl_->loopback_conn = id;
  }
  return Dialed{*impl_->loopback_conn, impl_->own_hex};
}

broker::PairJoinOutcome NetHost::pair_join(const std::string& subnet, const std::string& code,
                                           const std::optional<Json>& responder_addr) {
  using K = broker::PairJoinOutcome::Kind;
  std::optional<endpoint::EndpointAddr> responder;
  // A missing address and a JSON null mean the same: the joiner is called with no responder.
  if (responder_addr && !responder_addr->is_null()) {
    auto a = endpoint::addr_from_json(*responder_addr);
    if (!a) return {K::Other, "bad responder address: " + a.error(), std::nullopt};
    responder = std::move(*a);
  }
  // Calling an empty std::function would throw, so a host without a joiner answers with an outcome
  // instead. A malformed address is reported before this, even on such a host.
  if (!impl_->pair_joiner) return {K::Other, "pairing is not available on this network host", std::nullopt};
  return impl_->pair_joiner(impl_->ep, subnet, code, responder);
}

}  // namespace qiv::nethost
