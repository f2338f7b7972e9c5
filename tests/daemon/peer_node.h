// A daemon in this process with the peer services, on loopback, and the ways a second
// one reaches it the way a peer does: a dial, a stream, records and what comes back.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/run/daemon_run.h"
#include "daemon/run/peer_install.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "net/endpoint.h"
#include "proto/keys.h"
#include "store/info.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace qiv::peer::peertest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::optional<std::string> read_all(endpoint::Stream& s, endpoint::Deadline d) {
  std::string out;
  for (;;) {
    auto chunk = s.read(4096, d);
    if (!chunk) return std::nullopt;
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

// The stand-in for the seed proof of the network host's own tests.
inline nethost::ConnGate token_gate() {
  return [](endpoint::Connection& c, nethost::SeedProofRole role, const Json&,
            endpoint::Deadline d) -> std::optional<nethost::SubnetSet> {
    if (role == nethost::SeedProofRole::Dialer) {
      auto s = c.open_bi(d);
      if (!s || !s->write("seed", d) || !s->finish()) return std::nullopt;
      if (read_all(*s, d) != "ok") return std::nullopt;
      return nethost::SubnetSet{"home"};
    }
    auto s = c.accept_bi(d);
    if (!s) return std::nullopt;
    bool ok = read_all(*s, d) == "seed";
    (void)s->write(ok ? "ok" : "no", d);
    (void)s->finish();
    if (!ok) return std::nullopt;
    return nethost::SubnetSet{"home"};
  };
}

inline std::string node_of(const fs::path& home) {
  auto key = nodeid::load_or_create_at(home / "identity" / "node.key");
  EXPECT_TRUE(key);
  return identity::pubkey_hex(identity::public_key(*key));
}

// One daemon in this process, on loopback. With `home_in_env`, QIV_HOME names its home
// before any of its threads starts (node-wide reads go through it; a later setenv would
// race the daemon's own getenv calls).
class Node {
 public:
  explicit Node(bool services, bool home_in_env = false) {
    if (home_in_env) ::setenv("QIV_HOME", home_.path().c_str(), 1);
    node_ = node_of(home_.path());
    daemon::ForegroundOptions options;
    options.net = daemon::NetOptions{endpoint::BindMode{endpoint::BIND_LOOPBACK, 0}, true, token_gate(), {}, {}, {}, {}};
    if (services) {
      EXPECT_TRUE(install(*options.net, Context{home_.path()}));
    }
    done_ = std::async(std::launch::async, [this, o = std::move(options)]() mutable {
      return daemon::run_foreground(home_.path(), std::move(o));
    });
    for (int i = 0; i < 4000 && !seedmap::ping(seed()); ++i) std::this_thread::sleep_for(5ms);
  }
  ~Node() {
    (void)seedmap::stop(seed());
    (void)done_.get();
  }
  std::string seed() const { return daemon::seed_socket_name(home_.str()); }
  std::string socket() const { return daemon::broker_socket_name(home_.str()); }
  const fs::path& home() const { return home_.path(); }
  const std::string& node() const { return node_; }
  brain::BrainClient client() const {
    auto c = brain::BrainClient::connect_pumped(socket(), 1, 20s);
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }
  Json addr() {
    auto c = client();
    auto s = c.net_status();
    EXPECT_TRUE(s);
    return s->addr;
  }

 private:
  qiv::testing::TempDir home_;
  std::string node_;
  std::future<IoResult<>> done_;
};

inline void make_perch(const fs::path& home, const std::string& id) {
  fs::create_directories(home / "ulkery" / id);
  ASSERT_TRUE(info::write_info(home / "ulkery" / id, info::InfoJson::make(id, "0", 1, "s", "live_agent")));
}

// Writes the records on a new stream from `from` to `to` and reads what comes back
// until the far end finishes its direction.
inline std::string exchange(Node& from, const Json& to_addr, const std::string& lines) {
  auto c = from.client();
  auto dialed = c.net_dial(to_addr, std::nullopt);
  EXPECT_TRUE(dialed) << dialed.error().message;
  if (!dialed) return {};
  auto opened = c.net_stream_open(dialed->conn_id, std::nullopt);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(c.subscribe_stream(opened->stream_id, 0));
  EXPECT_TRUE(c.net_stream_send(opened->stream_id, lines, std::nullopt, true));
  std::string back;
  for (;;) {
    auto ev = c.read_event(20s);
    EXPECT_TRUE(ev) << ev.error().message;
    if (!ev) return back;
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == opened->stream_id) back += ev->data;
    if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == opened->stream_id) return back;
  }
}

}  // namespace qiv::peer::peertest
