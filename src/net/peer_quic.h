// The peer-connection views (peer_stream.h, pair_meet.h) over the QUIC endpoint: the
// pairing ceremony, the seed-proof gate and the rendezvous meet run on real endpoint
// connections through these adapters.
//
// A connection's view carries one deadline that bounds every wait on it (opening and
// accepting streams, each read and write, the handshake of a meet dial); a read or
// write that meets it fails with TimedOut, which ends a ceremony or a gate like any
// other failure. NO_DEADLINE leaves only the transport's idle limit.
//
// The connection facts the ceremony and the gate take (own endpoint id, the peer's) are
// read here from the endpoint and the connection, so a caller cannot mix them up.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.h"
#include "net/pair_host.h"
#include "net/pair_joiner.h"
#include "net/pair_meet.h"
#include "net/peer_stream.h"
#include "net/seedgate.h"

namespace qiv::peerquic {

// How long one ceremony may run, each side.
inline constexpr std::chrono::seconds CEREMONY_BOUND{60};
// How long a meet endpoint waits for one incoming handshake.
inline constexpr std::chrono::seconds MEET_HANDSHAKE_BOUND{10};
// How long a finished conversation waits for the peer to end its side.
inline constexpr std::chrono::seconds SETTLE_BOUND{10};

// One stream of an endpoint connection with every read and write bounded by one
// deadline: the chunk shape peerlink::StreamOf takes.
struct BoundedStream {
  endpoint::Stream s;
  endpoint::Deadline deadline;
  IoResult<std::string> read(size_t max) { return s.read(max, deadline); }
  IoResult<> write(std::string_view bytes) { return s.write(bytes, deadline); }
  IoResult<> finish() { return s.finish(); }
  IoResult<> write_and_finish(std::string_view bytes) { return s.write_and_finish(bytes, deadline); }
};

// An endpoint connection as the ceremony, the gate and the meet see it. close() closes
// the connection itself (every other handle sees it closed); wait_closed() returns at
// the close, the idle limit or the deadline, whichever comes first.
//
// Closing a QUIC connection abandons what is not yet delivered, so the last frame of a
// conversation (an Abort, the final proofs) could be lost to a close right after it.
// The view therefore keeps every stream it hands out open until settle(): that ends
// them and waits for the peer to end its side too, which each side does only once its
// own run is over. After both have settled the connection can be closed at no loss.
class QuicConn final : public pairing::MeetConn {
 public:
  explicit QuicConn(endpoint::Connection c, endpoint::Deadline deadline = endpoint::NO_DEADLINE)
      : c_(std::move(c)), deadline_(deadline) {}
  IoResult<std::unique_ptr<peerlink::Stream>> open_bi() override;
  IoResult<std::unique_ptr<peerlink::Stream>> accept_bi() override;
  void close(uint64_t code, std::string_view reason) override { c_.close(code, reason); }
  void wait_closed() override { c_.wait_closed(deadline_); }
  const endpoint::Connection& connection() const { return c_; }
  // Finishes every stream handed out, then reads each to its end (dropping what is
  // left), until the deadline or at most SETTLE_BOUND.
  void settle();

 private:
  IoResult<std::unique_ptr<peerlink::Stream>> hand_out(IoResult<endpoint::Stream> s);
  endpoint::Connection c_;
  endpoint::Deadline deadline_;
  std::vector<endpoint::Stream> streams_;
};

// The peer's endpoint id as the ceremony and the gate take it.
std::array<uint8_t, 32> remote_id(const endpoint::Connection& conn);

// The runs below settle their streams before they return, so the caller may close the
// connection at once.

// The joiner's side on a connection this node dialled on "qiv-core/pair/0": p's own key
// and remote id are taken from `own` and `conn`; everything else as pairing_joiner_run.
// A host ends its side after the seed only once it has read this side's end and
// recorded the joiner: the settling waits for it, so the caller's close never overtakes
// this side's word on the seed.
pairing::PairResult<> run_joiner(const endpoint::Endpoint& own, const endpoint::Connection& conn,
                                 pairing::JoinParams p, subnet::SubnetStore& subnets, roster::RosterStore& roster,
                                 endpoint::Deadline deadline);

// The source a pairing limiter counts a connection under: the host part of the
// address it came from ("ip:10.0.0.2", "ip:[fd00::2]"), or the remote node when it came
// through a relay or shows no address ("node:{64 hex}").
std::string pairing_source(const endpoint::Connection& conn);

// The host's side on an accepted "qiv-core/pair/0" connection, as pairing_host_run,
// with the connection's pairing_source as the run's source. `paired`, when given, records
// a paired joiner before this side ends its stream, which the joiner's run waits for:
// once the joiner's join has answered, the host has recorded it.
pairing::PairResult<pairing::PairedJoiner> run_host(
    const endpoint::Endpoint& own, const endpoint::Connection& conn, uint64_t now, const subnet::SubnetStore& subnets,
    const roster::RosterStore& roster, pairing::RateLimiter& limiter, endpoint::Deadline deadline,
    const std::function<void(const pairing::PairedJoiner&)>& paired = {});

// The seed-proof gate on a connection, as seedproofx::run_gate; `role` is Dialer for a
// connection this node dialled, Acceptor for one it accepted.
std::optional<seedproofx::SubnetSet> run_gate(const endpoint::Endpoint& own, const endpoint::Connection& conn,
                                              seedproofx::SeedProofRole role,
                                              const std::vector<seedproofx::SubnetKeys>& keys,
                                              const seedproofx::GateHooks* hooks, endpoint::Deadline deadline,
                                              const std::any& context = {});

// A bound meet endpoint. accept() gives none once the endpoint is closed; an attempt's
// handshake waits at most `handshake`.
class QuicMeetListener final : public pairing::MeetListener {
 public:
  explicit QuicMeetListener(endpoint::Endpoint ep, std::chrono::milliseconds handshake = MEET_HANDSHAKE_BOUND)
      : ep_(std::move(ep)), handshake_(handshake) {}
  std::optional<std::expected<std::unique_ptr<pairing::MeetIncoming>, std::string>> accept() override;
  void close() override { ep_.close(); }
  const endpoint::Endpoint& endpoint() const { return ep_; }

 private:
  endpoint::Endpoint ep_;
  std::chrono::milliseconds handshake_;
};

// The bind mode of meet endpoints beside a network endpoint bound with `network`: the
// same, except that a fixed port becomes the default binding (the port is the network
// endpoint's).
endpoint::BindMode meet_bind_mode(endpoint::BindMode network);
// Binds meet endpoints with the network endpoint's relay choice and meet_bind_mode of
// its bind mode, offering the meet protocol only.
pairing::MeetBind meet_bind(endpoint::RelayChoice relay, endpoint::BindMode network);

// Where a node may be reached when an address names its id only: the direct transports
// to try, or none. This transport has no discovery of its own; the daemon's knowledge
// of peers (and tests' loopback endpoints) stands in.
using AddrLookup = std::function<std::vector<endpoint::TransportAddr>(const identity::PublicKey&)>;

// Dials with the daemon's own endpoint. Errors are the endpoint's display texts
// ("connect failed: {}"); a malformed address is one too.
class QuicMeetDialer final : public pairing::MeetDialer {
 public:
  explicit QuicMeetDialer(endpoint::Endpoint ep, AddrLookup lookup = {}) : ep_(std::move(ep)), lookup_(std::move(lookup)) {}
  std::expected<std::unique_ptr<pairing::MeetConn>, std::string> connect(const Json& addr, std::string_view alpn,
                                                                        pairing::MeetClock::time_point deadline) override;

 private:
  endpoint::Endpoint ep_;
  AddrLookup lookup_;
};

}  // namespace qiv::peerquic
