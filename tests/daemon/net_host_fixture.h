// Helpers of the network host's tests: hosts on loopback with a stand-in gate, a
// subscriber that drains what the host writes to a broker connection, and waits that fail
// a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemon/local/codec.h"
#include "daemon/net/net_host.h"
#include "platform/base64.h"
#include "platform/io.h"

namespace qiv::nethost {

using namespace std::chrono_literals;

// Reads a stream to its end, or to the deadline.
inline std::optional<std::string> read_all(endpoint::Stream& s, endpoint::Deadline d) {
  std::string out;
  for (;;) {
    auto chunk = s.read(4096, d);
    if (!chunk) return std::nullopt;
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

// A stand-in for the seed proof: the dialer sends a token on the first stream, the
// acceptor answers "ok" when it holds the same one. Like the real gate it consumes one
// stream that the host must never register.
inline ConnGate token_gate(std::string token) {
  return [token](endpoint::Connection& c, SeedProofRole role, const Json&,
                 endpoint::Deadline d) -> std::optional<SubnetSet> {
    if (role == SeedProofRole::Dialer) {
      auto s = c.open_bi(d);
      if (!s || !s->write(token, d) || !s->finish()) return std::nullopt;
      auto reply = read_all(*s, d);
      if (reply != "ok") return std::nullopt;
      return SubnetSet{"home"};
    }
    auto s = c.accept_bi(d);
    if (!s) return std::nullopt;
    auto got = read_all(*s, d);
    bool ok = got == token;
    (void)s->write(ok ? "ok" : "no", d);
    (void)s->finish();
    if (!ok) return std::nullopt;
    return SubnetSet{"home"};
  };
}

// A UDP socket bound on 127.0.0.1 at a port the kernel picked, and that address
// ("127.0.0.1:<port>"): while it is held nobody else binds the port; once it is dropped
// the port is one nothing listens on. A failed bind fails the test.
struct LoopbackPort {
  Fd fd;
  std::string at;
};
inline LoopbackPort bind_loopback_port() {
  LoopbackPort p{Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), {}};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(p.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(p.fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  p.at = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return p;
}

inline std::shared_ptr<NetHost> start_host(ConnGate gate, PairingService pairing = {}, AcceptGate accept_gate = {}) {
  NetHostConfig cfg;
  cfg.relay = endpoint::RelayChoice{endpoint::RelayChoice::Kind::Disabled, {}};
  cfg.secret_key = identity::generate_secret();
  cfg.bind_mode = endpoint::BindMode{endpoint::BIND_LOOPBACK, 0};
  cfg.no_local_discovery = true;
  cfg.gate = std::move(gate);
  cfg.pairing = std::move(pairing);
  cfg.accept_gate = std::move(accept_gate);
  auto h = NetHost::start(std::move(cfg));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

// A subscriber: the host writes into one end of a socket pair; a reader thread drains
// the other end as a broker client would, so a replay larger than the socket's buffer
// never blocks the host.
class Subscriber {
 public:
  broker::Conn conn;

  Subscriber() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto [recv, send] = transport::LocalStream(Fd(fds[0])).split();
    (void)recv;
    conn = std::make_shared<broker::ConnWriter>(std::move(send));
    reader_ = std::thread([this, s = transport::LocalStream(Fd(fds[1]))]() mutable {
      for (;;) {
        auto env = codec::read_frame<frame::Envelope>(s);
        std::lock_guard l(mu_);
        if (!env) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        frames_.push_back(std::move(*env));
        cv_.notify_all();
      }
    });
  }
  ~Subscriber() {
    conn->shut_down();
    reader_.join();
  }
  std::optional<frame::Envelope> next(std::chrono::milliseconds wait = 20s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, wait, [&] { return !frames_.empty() || ended_; }) || frames_.empty()) return std::nullopt;
    auto env = std::move(frames_.front());
    frames_.pop_front();
    return env;
  }
  // True when nothing more came within a short while.
  bool quiet() { return !next(200ms); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<frame::Envelope> frames_;
  bool ended_ = false;
  std::thread reader_;
};

template <class R>
R payload(const std::optional<frame::Envelope>& env, std::string_view kind) {
  EXPECT_TRUE(env);
  if (!env) return R{};
  EXPECT_EQ(env->kind, kind) << env->payload.dump();
  auto r = rec::from_json<R>(env->payload);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : R{};
}

inline std::string chunk_bytes(const msg::NetStreamData& d) {
  auto b = base64::decode(d.data_b64);
  return b ? *b : std::string();
}

// Waits for a state the host reaches on its own threads; fails the test instead of
// hanging it.
template <class F>
inline bool eventually(F pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

inline std::optional<msg::NetStreamInfo> inbound_stream(NetHost& h) {
  for (auto& s : h.list_streams())
    if (!s.initiated_locally) return s;
  return std::nullopt;
}
}  // namespace qiv::nethost
