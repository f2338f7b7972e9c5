// The tunnel hub: per hosted shell, one opaque byte tunnel between its owner and the
// shell, held in the daemon's memory and served on the daemon's tunnel socket. Each
// end has a stream id; bytes one end sends wait, in order, until the other end
// receives them. Nothing reinterprets them.
//
// A tunnel is bound to the link token it was ensured with: a resolve with any other
// token finds nothing, and ensuring under a new token (a relink) replaces the tunnel
// and drops what it held, so bytes never cross from one link generation to the next.
// Closing the instance clears it. Stream ids are never reused within one daemon.
//
// Each end buffers at most kTunnelBufferCap bytes not yet received; a send past that
// is cut at the cap (the receiver sees a stream that lost its tail, never an unbounded
// daemon). The callers send one standard input at a time, far below the cap.
//
// Operations, one exchange each (daemon/local/hub_client.h):
//   "tunnel_ensure"  TunnelEnsureReq  -> TunnelEnsured {streams: [a, b]} or {error}
//   "tunnel_resolve" TunnelResolveReq -> TunnelResult {stream_id}
//   "tunnel_send"    TunnelSendReq    -> no reply
//   "tunnel_recv"    TunnelRecvReq    -> TunnelRecvResult {data_b64, finished}
//   "tunnel_clear"   TunnelClearReq   -> no reply
// A receive returns at once with what is buffered, possibly nothing; `finished` is set
// once the sending side finished and everything was taken, or when the stream id
// names no tunnel (any more).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/local/transport.h"
#include "platform/io.h"
#include "platform/record.h"

namespace qiv::tunnelhub {

enum class TunnelEnd : uint8_t { Owner, Shell };

inline constexpr size_t kTunnelBufferCap = 64u << 20;

struct TunnelEnsureReq {
  std::string owner;
  std::string shell_id;
  std::string token;

  static constexpr std::string_view record_name = "TunnelEnsureReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("owner", &TunnelEnsureReq::owner), rec::field("shell_id", &TunnelEnsureReq::shell_id),
                      rec::field("token", &TunnelEnsureReq::token)};
  }
};

// `streams` is a pair on the wire: exactly two ids.
struct TunnelEnsured {
  std::optional<std::vector<uint64_t>> streams;
  std::optional<std::string> error;

  static constexpr std::string_view record_name = "TunnelEnsured";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("streams", &TunnelEnsured::streams, rec::Default | rec::SkipNone),
                      rec::field("error", &TunnelEnsured::error, rec::Default | rec::SkipNone)};
  }
};

struct TunnelResolveReq {
  std::string owner;
  std::string shell_id;
  TunnelEnd end = TunnelEnd::Owner;
  std::string token;

  static constexpr std::string_view record_name = "TunnelResolveReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("owner", &TunnelResolveReq::owner),
                      rec::field("shell_id", &TunnelResolveReq::shell_id), rec::field("end", &TunnelResolveReq::end),
                      rec::field("token", &TunnelResolveReq::token)};
  }
};

struct TunnelResult {
  std::optional<uint64_t> stream_id;

  static constexpr std::string_view record_name = "TunnelResult";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &TunnelResult::stream_id, rec::Default | rec::SkipNone)};
  }
};

struct TunnelSendReq {
  uint64_t stream_id = 0;
  std::string data_b64;
  bool finish = false;

  static constexpr std::string_view record_name = "TunnelSendReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &TunnelSendReq::stream_id),
                      rec::field("data_b64", &TunnelSendReq::data_b64), rec::field("finish", &TunnelSendReq::finish)};
  }
};

struct TunnelRecvReq {
  uint64_t stream_id = 0;

  static constexpr std::string_view record_name = "TunnelRecvReq";
  static constexpr auto record_fields() { return std::tuple{rec::field("stream_id", &TunnelRecvReq::stream_id)}; }
};

struct TunnelRecvResult {
  std::string data_b64;
  bool finished = false;

  static constexpr std::string_view record_name = "TunnelRecvResult";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("data_b64", &TunnelRecvResult::data_b64),
                      rec::field("finished", &TunnelRecvResult::finished, rec::Default)};
  }
};

struct TunnelClearReq {
  std::string owner;
  std::string shell_id;

  static constexpr std::string_view record_name = "TunnelClearReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("owner", &TunnelClearReq::owner), rec::field("shell_id", &TunnelClearReq::shell_id)};
  }
};

// ---- the hub ----

struct Received {
  std::string bytes;
  bool finished = false;
};

class TunnelHub {
 public:
  // The (owner stream, shell stream) pair of the instance's tunnel under this token.
  std::pair<uint64_t, uint64_t> ensure(const TunnelEnsureReq& req);
  std::optional<uint64_t> resolve(const TunnelResolveReq& req);
  void send(uint64_t stream_id, std::string_view bytes, bool finish);
  Received recv(uint64_t stream_id);
  void clear(const TunnelClearReq& req);

 private:
  struct Inbox {
    std::string bytes;  // sent by the other end, not yet received
    bool finished = false;
  };
  struct Tunnel {
    std::string token;
    uint64_t owner_stream = 0;
    uint64_t shell_stream = 0;
    Inbox owner_inbox;  // what the owner end receives
    Inbox shell_inbox;  // what the shell end receives
  };
  using Key = std::pair<std::string, std::string>;
  // The tunnel holding a stream id, and whether the id is the owner end.
  std::pair<Tunnel*, bool> by_stream(uint64_t stream_id);

  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<Key, Tunnel> tunnels_;
};

// Serves one connection: the hello (role brain), then requests until the client
// leaves. A request that does not read as its record ends the connection.
IoResult<> serve_connection(transport::LocalStream stream, TunnelHub& hub);
// The accept loop, one thread per connection; an accept failure ends it.
IoResult<> serve_listener(transport::LocalListener& listener, std::shared_ptr<TunnelHub> hub);

// ---- clients ----

// Connects to the tunnel hub's socket and says hello.
IoResult<transport::LocalStream> dial(std::string_view socket_name);

// The pair of stream ids, or the hub's refusal text ("tunnel ensure: empty reply" for a
// reply that carries neither).
using EnsureOutcome = std::variant<std::pair<uint64_t, uint64_t>, std::string>;
IoResult<EnsureOutcome> tunnel_ensure(std::string_view socket_name, std::string_view owner, std::string_view shell_id,
                                      std::string_view token);
IoResult<std::optional<uint64_t>> tunnel_resolve(std::string_view socket_name, std::string_view owner,
                                                 std::string_view shell_id, TunnelEnd end, std::string_view token);
IoResult<> tunnel_send(std::string_view socket_name, uint64_t stream_id, std::string_view bytes, bool finish);
IoResult<Received> tunnel_recv(std::string_view socket_name, uint64_t stream_id);
// "tunnel_clear" on the hub's socket.
IoResult<> tunnel_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id);

}  // namespace qiv::tunnelhub

template <>
struct qiv::rec::EnumNames<qiv::tunnelhub::TunnelEnd> {
  static constexpr std::array<std::string_view, 2> names{"Owner", "Shell"};
};
