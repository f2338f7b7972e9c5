/*
 * Fits QUIC endpoint connections to the interfaces that the pairing, gate and meet code is written
 * against. Each run function wraps its connection in a QuicConn, fills in the two endpoint ids,
 * calls the protocol code on that view and settles the view before returning the result. The meet
 * classes do the same for binding, accepting and dialling, turning endpoint errors into text.
 */
#include "net/peer_quic.h"

#include <algorithm>

namespace qiv::peerquic {

// The copy for streams_ has to be taken before *s is moved into the caller's stream. A failed open
// adds nothing. The list has no lock, so opening, accepting and settling must not overlap on one
// view.
IoResult<std::unique_ptr<peerlink::Stream>> QuicConn::hand_out(IoResult<endpoint::Stream> s) {
  if (!s) return std::unexpected(s.error());
  streams_.push_back(*s);  // a second handle: the stream outlives the caller's
  return std::make_unique<peerlink::StreamOf<BoundedStream>>(BoundedStream{std::move(*s), deadline_});
}

IoResult<std::unique_ptr<peerlink::Stream>> QuicConn::open_bi() { return hand_out(c_.open_bi(deadline_)); }

IoResult<std::unique_ptr<peerlink::Stream>> QuicConn::accept_bi() { return hand_out(c_.accept_bi(deadline_)); }

void QuicConn::settle() {
  // One end time shared by all streams, not ten seconds for each: with the deadline 4 seconds away
  // the whole settling gets 4, with none it gets 10.
  const endpoint::Deadline until = std::min(deadline_, endpoint::Clock::now() + SETTLE_BOUND);
  // Every stream is finished before any is read, so a peer waiting for the end of one is not held
  // up while another is drained.
  for (endpoint::Stream& s : streams_) (void)s.finish();
  for (endpoint::Stream& s : streams_) {
    for (;;) {
      auto got = s.read(65536, until);
      // An empty read is the peer's end. A failed read, the time limit included, also stops the
      // wait for this stream, so settling reports no error.
      if (!got || got->empty()) break;
    }
  }
  streams_.clear();
}

std::array<uint8_t, 32> remote_id(const endpoint::Connection& conn) { return conn.remote_key().bytes; }

std::string pairing_source(const endpoint::Connection& conn) {
  for (const auto& a : endpoint::remote_addr(conn).addrs) {
    if (a.kind != endpoint::TransportAddr::Kind::Ip) continue;
    // "a.b.c.d:port" or "[v6]:port": the port changes with every socket, the host does not.
    const size_t colon = a.value.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    // Cutting at the last colon keeps an IPv6 host whole: "[fd00::2]:4433" becomes "ip:[fd00::2]".
    // The first usable direct address decides.
    return "ip:" + a.value.substr(0, colon);
  }
  return "node:" + conn.remote_id_hex();
}

pairing::PairResult<> run_joiner(const endpoint::Endpoint& own, const endpoint::Connection& conn,
                                 pairing::JoinParams p, subnet::SubnetStore& subnets, roster::RosterStore& roster,
                                 endpoint::Deadline deadline) {
  p.own_key = endpoint::own_pubkey(own);
  p.remote_id = remote_id(conn);
  QuicConn view(conn, deadline);
  auto r = pairing::pairing_joiner_run(view, p, subnets, roster);
  // Runs after a failed ceremony as well, so that a closing frame still has time to reach the
  // peer.
  view.settle();
  return r;
}

pairing::PairResult<pairing::PairedJoiner> run_host(
    const endpoint::Endpoint& own, const endpoint::Connection& conn, uint64_t now, const subnet::SubnetStore& subnets,
    const roster::RosterStore& roster, pairing::RateLimiter& limiter, endpoint::Deadline deadline,
    const std::function<void(const pairing::PairedJoiner&)>& paired) {
  QuicConn view(conn, deadline);
  const pairing::HostParams p{endpoint::own_pubkey(own), remote_id(conn), now, pairing_source(conn)};
  auto r = pairing::pairing_host_run(view, p, subnets, roster, limiter);
  // Must stay ahead of settle, which ends the streams: the joiner takes that end as the sign that
  // it has been recorded.
  if (r && paired) paired(*r);
  view.settle();
  return r;
}

std::optional<seedproofx::SubnetSet> run_gate(const endpoint::Endpoint& own, const endpoint::Connection& conn,
                                              seedproofx::SeedProofRole role,
                                              const std::vector<seedproofx::SubnetKeys>& keys,
                                              const seedproofx::GateHooks* hooks, endpoint::Deadline deadline,
                                              const std::any& context) {
  QuicConn view(conn, deadline);
  // The peer's id comes first here and this node's own second, the reverse of HostParams in
  // run_host; the values are matched by position.
  auto r = seedproofx::run_gate(view, {remote_id(conn), endpoint::own_pubkey(own), role}, keys, hooks, context);
  view.settle();
  return r;
}

namespace {

class QuicMeetIncoming final : public pairing::MeetIncoming {
 public:
  QuicMeetIncoming(endpoint::Incoming in, std::chrono::milliseconds handshake) : in_(std::move(in)), handshake_(handshake) {}
  std::expected<std::unique_ptr<pairing::MeetConn>, std::string> complete() override {
    // The time starts when complete is called, not when the attempt was accepted.
    auto c = in_.complete(endpoint::Clock::now() + handshake_);
    if (!c) return std::unexpected(c.error());
    return std::make_unique<QuicConn>(std::move(*c));
  }

 private:
  endpoint::Incoming in_;
  std::chrono::milliseconds handshake_;
};

}  // namespace

std::optional<std::expected<std::unique_ptr<pairing::MeetIncoming>, std::string>> QuicMeetListener::accept() {
  // Yields no error text of its own; a handshake that fails shows up later, in complete.
  auto in = endpoint::accept(ep_);
  if (!in) return std::nullopt;
  return std::make_unique<QuicMeetIncoming>(std::move(*in), handshake_);
}

endpoint::BindMode meet_bind_mode(endpoint::BindMode network) {
  if (network.tag == endpoint::BIND_PORT) return endpoint::BindMode{endpoint::BIND_DEFAULT, 0};
  return network;
}

pairing::MeetBind meet_bind(endpoint::RelayChoice relay, endpoint::BindMode network) {
  // Relay choice and mode are captured by value, so the returned function outlives this call and
  // can bind again for each new window.
  return [relay = std::move(relay), mode = meet_bind_mode(network)](const identity::SecretKey& secret)
             -> std::expected<std::unique_ptr<pairing::MeetListener>, std::string> {
    auto ep = endpoint::bind(secret, relay, true, {std::string(pairing::MEET_ALPN)}, mode);
    if (!ep) return std::unexpected(ep.error().message());
    return std::make_unique<QuicMeetListener>(std::move(*ep));
  };
}

std::expected<std::unique_ptr<pairing::MeetConn>, std::string> QuicMeetDialer::connect(
    const Json& addr, std::string_view alpn, pairing::MeetClock::time_point deadline) {
  auto parsed = endpoint::addr_from_json(addr);
  if (!parsed) return std::unexpected(endpoint::EndpointError{endpoint::EndpointError::Kind::Connect, parsed.error()}.message());
  // Meet ids arrive with an empty addrs list and depend on this lookup. If it finds nothing, the
  // dial still goes ahead with the id alone.
  if (parsed->addrs.empty() && lookup_) parsed->addrs = lookup_(parsed->id);
  auto c = endpoint::connect_alpn(ep_, *parsed, alpn, deadline);
  if (!c) return std::unexpected(c.error().message());
  // The dial's deadline stays with the connection, so a probe's later reads and writes end at the
  // same moment as its dial would have.
  return std::make_unique<QuicConn>(std::move(*c), deadline);
}

}  // namespace qiv::peerquic
