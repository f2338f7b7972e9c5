// The rendezvous meet: how a joiner that knows only a subnet's name reaches a machine
// that holds it. The host binds a short-lived meet endpoint whose key both sides derive
// from the name and the code step; the joiner dials the meet ids of the steps around its
// own, sends a one-byte probe, and is answered with the host's real endpoint address,
// which it then dials for the ceremony.
//
//   probe: the byte 0x01, then the end of the stream
//   reply: u32 big-endian length n (at most 4,096), then n bytes of the host's address
//          as JSON: {"id": "<64 hex>", "addrs": [{"Relay": url} | {"Ip": "a:p"} | ...]}
//
// The meet runs over the small view of the endpoint layer below, so the layer's real
// endpoints plug in behind it. Nothing here retries; the callers' loops do.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/peer_stream.h"
#include "net/rendezvous.h"
#include "platform/json.h"
#include "proto/keys.h"

namespace qiv::pairing {

inline constexpr std::string_view MEET_ALPN = "qiv-core/pair-meet/0";
inline constexpr std::string_view PAIR_ALPN = "qiv-core/pair/0";
inline constexpr uint32_t MAX_MEET_REPLY = 4096;
inline constexpr std::chrono::seconds MEET_PROBE_BOUND{7};

using MeetClock = std::chrono::steady_clock;

// A connection of the meet: streams, plus closing and waiting for the close.
class MeetConn : public peerlink::Conn {
 public:
  // Closes at once; blocked reads and writes on its streams fail.
  virtual void close(uint64_t code, std::string_view reason) = 0;
  // Until the connection is closed by either side or times out.
  virtual void wait_closed() = 0;
};

class MeetIncoming {
 public:
  virtual ~MeetIncoming() = default;
  // The handshake; its failure as the transport's text.
  virtual std::expected<std::unique_ptr<MeetConn>, std::string> complete() = 0;
};

// A bound meet endpoint.
class MeetListener {
 public:
  virtual ~MeetListener() = default;
  // The next connection attempt (or the failure to take it, as text); none once the
  // endpoint is closed.
  virtual std::optional<std::expected<std::unique_ptr<MeetIncoming>, std::string>> accept() = 0;
  virtual void close() = 0;
};

// The joining daemon's endpoint, as the meet dials with it. Errors are the endpoint
// layer's display texts ("connect failed: {}").
class MeetDialer {
 public:
  virtual ~MeetDialer() = default;
  // addr: an endpoint address in its JSON form; an id with no addresses is found by the
  // layer's discovery.
  virtual std::expected<std::unique_ptr<MeetConn>, std::string> connect(const Json& addr, std::string_view alpn,
                                                                        MeetClock::time_point deadline) = 0;
};

// Binds an endpoint under a secret key with the meet protocol only; the error is the
// endpoint layer's display text ("endpoint bind failed: {}").
using MeetBind = std::function<std::expected<std::unique_ptr<MeetListener>, std::string>(const identity::SecretKey&)>;

// The meet endpoint of (subnet, window). The derived secret is wiped once bound.
std::expected<std::unique_ptr<MeetListener>, MeetError> meet_host(std::string_view subnet, uint64_t window,
                                                                  const MeetBind& bind);

// Answers one probe with host_addr, then waits for the joiner's close. Errors: Endpoint
// "endpoint bind failed: meet endpoint closed", Protocol "accept: {}", "connecting: {}",
// "accept_bi: {}", "read probe: {}" (a probe over 4,096 bytes included), "encode addr:
// {}", "write addr: {}", "finish: {}".
std::expected<void, MeetError> meet_serve(MeetListener& meet, const Json& host_addr);

// One probe of one meet id, bounded to MEET_PROBE_BOUND ("meet probe timed out"):
// the host's address, or Endpoint (the dial's error), Protocol "open_bi: {}", "write
// probe: {}", "finish probe: {}", "read len: {}", "meet reply too large: {}", "read addr:
// {}", "decode addr: {}".
std::expected<Json, MeetError> meet_probe(MeetDialer& dialer, const identity::PublicKey& meet_id,
                                          std::chrono::milliseconds bound = MEET_PROBE_BOUND);

// Probes the meet ids of windows w-1, w and w+1 at once; the first address wins (the
// other probes are abandoned) and is dialled for the ceremony. When every probe fails,
// the error of the one that failed last.
std::expected<std::unique_ptr<MeetConn>, MeetError> meet_join(MeetDialer& dialer, std::string_view subnet,
                                                              uint64_t window,
                                                              std::chrono::milliseconds bound = MEET_PROBE_BOUND);

// The reply's address JSON read back: an object with a 64-hex "id" and an "addrs" array.
std::expected<Json, std::string> decode_meet_addr(std::string_view bytes);

}  // namespace qiv::pairing
