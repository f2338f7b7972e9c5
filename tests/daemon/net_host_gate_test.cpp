// The host's gate, its bounds and errors, and the host inside the daemon.
#include "daemon/net/net_host.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "broker_client.h"
#include "daemon/broker/stream_inbox.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "daemon/net/net_host_state.h"
#include "daemon/run/daemon_run.h"
#include "daemon/run/mesh.h"
#include "net_host_fixture.h"
#include "store/nodeid.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv::nethost {
namespace {

using namespace std::chrono_literals;

TEST(NetHostGate, APeerWithoutTheSeedIsRefusedBothWaysAndLeavesNoTrace) {
  auto a = start_host(token_gate("seed-1"));
  auto c = start_host(token_gate("other"));
  auto none = start_host(nullptr);
  ASSERT_TRUE(a && c && none);
  Subscriber a_presence, c_presence;
  a->subscribe_presence(a_presence.conn, 0);
  c->subscribe_presence(c_presence.conn, 0);

  for (auto [from, to] : {std::pair{a, c}, std::pair{c, a}, std::pair{a, none}, std::pair{none, a}}) {
    auto d = from->dial_addr(to->own_endpoint_addr());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, kSeedProofFailed);
  }
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(c->conn_count(), 0u);
  EXPECT_EQ(none->conn_count(), 0u);
  EXPECT_TRUE(a_presence.quiet());
  EXPECT_TRUE(c_presence.quiet());
}

TEST(NetHostGate, PairingConnectionsGoToThePairingServiceWithoutARow) {
  std::atomic<int> served{0};
  auto h = start_host(token_gate("seed-1"), [&](endpoint::Connection conn) {
    EXPECT_EQ(conn.alpn(), endpoint::ALPN_PAIR);
    ++served;
  });
  ASSERT_TRUE(h);
  Subscriber presence;
  h->subscribe_presence(presence.conn, 0);

  auto joiner = start_host(nullptr);
  ASSERT_TRUE(joiner);
  auto conn = endpoint::connect_alpn(joiner->endpoint(), h->own_endpoint_addr(), endpoint::ALPN_PAIR,
                                     endpoint::Clock::now() + 20s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(eventually([&] { return served.load() == 1; }));
  EXPECT_EQ(h->conn_count(), 0u);
  EXPECT_TRUE(presence.quiet());
}

// `n` connections to the host at once, each from an endpoint of its own on loopback and
// all to one address of the host's (it binds 127.0.0.1 and ::1), so every attempt comes
// from and goes to one place. A slot stays empty where the connect failed.
std::vector<endpoint::Connection> dial_from_one_address(NetHost& h, size_t n) {
  std::vector<endpoint::Endpoint> dialers;
  for (size_t i = 0; i < n; ++i) {
    auto ep = endpoint::bind(identity::generate_secret(), endpoint::RelayChoice{endpoint::RelayChoice::Kind::Disabled, {}},
                             true, {std::string(endpoint::ALPN_NET)}, endpoint::BindMode{endpoint::BIND_LOOPBACK, 0});
    EXPECT_TRUE(ep);
    if (ep) dialers.push_back(*ep);
  }
  Json only_v4 = endpoint::addr_to_json(h.own_endpoint_addr());
  Json kept = Json::array();
  for (const auto& a : only_v4["addrs"])
    if (a.dump().find("127.0.0.1") != std::string::npos) kept.push_back(a);
  only_v4["addrs"] = kept;
  auto target = endpoint::addr_from_json(only_v4);
  EXPECT_TRUE(target) << only_v4.dump();
  std::vector<endpoint::Connection> conns(n);
  if (!target) return conns;
  std::vector<std::thread> dials;
  for (size_t i = 0; i < dialers.size(); ++i)
    dials.emplace_back([&, i] {
      if (auto c = endpoint::connect(dialers[i], *target, endpoint::Clock::now() + 30s)) conns[i] = *c;
    });
  for (auto& t : dials) t.join();
  return conns;
}

// How many of them are closed or were never made.
size_t closed_of(const std::vector<endpoint::Connection>& conns) {
  size_t n = 0;
  for (auto& c : conns) n += !c || c.is_closed();
  return n;
}

// Peers that stall in the seed proof hold at most HANDSHAKES_PER_ADDR proofs from one
// address: later attempts from there are dropped instead of queueing behind them.
TEST(NetHostBound, StalledProofsFromOneAddressAreCapped) {
  std::mutex mu;
  std::condition_variable cv;
  size_t in_gate = 0, most = 0;
  bool release = false;
  auto h = start_host([&](endpoint::Connection&, SeedProofRole, const Json&, endpoint::Deadline deadline) {
    std::unique_lock l(mu);
    most = std::max(most, ++in_gate);
    cv.notify_all();
    cv.wait_until(l, std::min(deadline, endpoint::Clock::now() + 20s), [&] { return release; });
    --in_gate;
    return std::optional<SubnetSet>{};
  });
  ASSERT_TRUE(h);
  constexpr size_t kAttempts = HANDSHAKES_PER_ADDR + 4;
  auto conns = dial_from_one_address(*h, kAttempts);
  auto closed = [&] { return closed_of(conns); };
  // The attempts over the cap are closed while the first ones still wait in their proofs
  // (an admitted attempt may not have reached its proof yet when the others are closed,
  // so both are awaited).
  EXPECT_TRUE(eventually([&] { return closed() == kAttempts - HANDSHAKES_PER_ADDR; })) << closed();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return in_gate == HANDSHAKES_PER_ADDR;
  }));
  EXPECT_EQ(closed(), kAttempts - HANDSHAKES_PER_ADDR);
  {
    // The attempts under the cap reach the gate in their own time; the refused ones may
    // close before the last of them arrives.
    std::unique_lock l(mu);
    cv.wait_for(l, 20s, [&] { return in_gate >= HANDSHAKES_PER_ADDR; });
    EXPECT_EQ(most, HANDSHAKES_PER_ADDR);
    EXPECT_EQ(in_gate, HANDSHAKES_PER_ADDR);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(h->conn_count(), 0u);
}

// The same cap with a gate that waits without a thread: a stalled proof holds its place
// until it ends, and then the place is free for the next attempt.
TEST(NetHostBound, StalledProofsWithoutThreadsAreCappedAndTheirPlacesComeBack) {
  struct Stalled {
    std::mutex mu;
    std::vector<std::pair<std::function<void(std::function<void()>)>, std::function<void(std::optional<SubnetSet>)>>> held;
  };
  auto stalled = std::make_shared<Stalled>();
  NetHostConfig cfg;
  cfg.relay = endpoint::RelayChoice{endpoint::RelayChoice::Kind::Disabled, {}};
  cfg.secret_key = identity::generate_secret();
  cfg.bind_mode = endpoint::BindMode{endpoint::BIND_LOOPBACK, 0};
  cfg.no_local_discovery = true;
  cfg.accept_gate = [stalled](endpoint::Connection, endpoint::Deadline, std::function<void(std::function<void()>)> post,
                              std::function<void(std::optional<SubnetSet>)> done) {
    std::lock_guard l(stalled->mu);
    stalled->held.emplace_back(std::move(post), std::move(done));
  };
  auto started = NetHost::start(std::move(cfg));
  ASSERT_TRUE(started) << started.error();
  auto h = *started;
  auto held = [&] {
    std::lock_guard l(stalled->mu);
    return stalled->held.size();
  };
  constexpr size_t kAttempts = HANDSHAKES_PER_ADDR + 4;
  auto conns = dial_from_one_address(*h, kAttempts);
  auto closed = [&] { return closed_of(conns); };
  EXPECT_TRUE(eventually([&] { return closed() == kAttempts - HANDSHAKES_PER_ADDR; })) << closed();
  EXPECT_TRUE(eventually([&] { return held() == HANDSHAKES_PER_ADDR; })) << held();
  EXPECT_EQ(held(), HANDSHAKES_PER_ADDR);

  auto refuse_all = [&] {
    std::lock_guard l(stalled->mu);
    for (auto& [post, done] : stalled->held) post([done] { done(std::nullopt); });
    stalled->held.clear();
  };
  // The stalled proofs end refused: their connections close and their places come back.
  refuse_all();
  EXPECT_TRUE(eventually([&] { return closed() == kAttempts; })) << closed();
  auto again = dial_from_one_address(*h, HANDSHAKES_PER_ADDR);
  EXPECT_TRUE(eventually([&] { return held() == HANDSHAKES_PER_ADDR; })) << held();
  refuse_all();
  EXPECT_TRUE(eventually([&] { return closed_of(again) == HANDSHAKES_PER_ADDR; }));
  EXPECT_EQ(h->conn_count(), 0u);
}

TEST(NetHostBound, ASendToAPeerThatStoppedReadingFailsWithTheBoundText) {
  auto a = start_host(token_gate("seed-1"));
  ASSERT_TRUE(a);
  // A bare peer that passes the gate and then never reads.
  auto key = identity::generate_secret();
  auto peer = endpoint::bind(key, endpoint::RelayChoice{endpoint::RelayChoice::Kind::Disabled, {}}, true,
                             {std::string(endpoint::ALPN_NET)}, endpoint::BindMode{endpoint::BIND_LOOPBACK, 0});
  ASSERT_TRUE(peer);
  std::optional<endpoint::Connection> held;
  std::thread acceptor([&] {
    auto in = endpoint::accept(*peer, endpoint::Clock::now() + 20s);
    if (!in) return;
    auto c = in->complete(endpoint::Clock::now() + 20s);
    if (!c) return;
    (void)token_gate("seed-1")(*c, SeedProofRole::Acceptor, nullptr, endpoint::Clock::now() + 20s);
    held = *c;
  });
  auto d = a->dial_addr(endpoint::own_addr(*peer));
  acceptor.join();
  ASSERT_TRUE(d) << d.error().message;
  auto sid = a->open_stream(d->conn_id);
  ASSERT_TRUE(sid);

  a->set_op_bound(300ms);
  std::string block(1 << 20, 'z');
  IoResult<> r;
  for (int i = 0; i < 256 && r; ++i) r = a->send(*sid, block, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, bound_exceeded_text(300ms));
  // The host still serves other calls.
  EXPECT_EQ(a->conn_count(), 1u);
}

TEST(NetHostErrors, UnknownIdsAndBadAddresses) {
  auto h = start_host(nullptr);
  ASSERT_TRUE(h);
  Subscriber sub;
  auto open = h->open_stream(77);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "no such conn 77");
  auto sent = h->send(78, "x", false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "no such stream 78");
  auto subscribed = h->subscribe_stream(79, sub.conn, 0);
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().message, "no such stream 79");
  h->unsubscribe_stream(80, sub.conn);
  EXPECT_FALSE(h->check_addr(Json{{"id", "nope"}, {"addrs", Json::array()}}));
  EXPECT_TRUE(h->check_addr(h->own_addr()));
  EXPECT_FALSE(h->dial(Json::array()));

  EXPECT_FALSE(h->applied_dial(5));
  h->record_applied_dial(5, 1);
  h->record_applied_dial(5, 2);
  EXPECT_EQ(h->applied_dial(5), 2u);
  h->record_applied_open(5, 9);
  EXPECT_EQ(h->applied_open(5), 9u);
  // Only the newest ops are kept for their repeats; an older one answers as after a restart.
  for (uint64_t op = 100; op < 100 + AppliedOps::kAppliedKept; ++op) {
    h->record_applied_dial(op, op + 1);
    h->record_applied_open(op, op + 2);
  }
  EXPECT_FALSE(h->applied_dial(5));
  EXPECT_FALSE(h->applied_open(5));
  EXPECT_EQ(h->applied_dial(100), 101u);
  EXPECT_EQ(h->applied_open(99 + AppliedOps::kAppliedKept), 101 + AppliedOps::kAppliedKept);
  h->record_applied_dial(100, 7);  // a key recorded again is not kept twice
  h->record_applied_dial(1, 1);
  EXPECT_FALSE(h->applied_dial(100));
  EXPECT_EQ(h->applied_dial(101), 102u);
  EXPECT_EQ(h->op_bound(), DEFAULT_OP_BOUND);
}

TEST(NetHostDaemon, TheDaemonServesTheNetworkRequestsThroughItsHost) {
  qiv::testing::TempDir home;
  daemon::ForegroundOptions options;
  options.net = daemon::NetOptions{endpoint::BindMode{endpoint::BIND_LOOPBACK, 0}, true, token_gate("seed-1"), {}, {}};
  auto done = std::async(std::launch::async, [&] { return daemon::run_foreground(home.path(), std::move(options)); });
  const std::string seed = daemon::seed_socket_name(home.str());
  for (int i = 0; i < 4000 && !seedmap::ping(seed); ++i) std::this_thread::sleep_for(5ms);
  auto c = qiv::testing::FrameClient::connect(daemon::broker_socket_name(home.str()));
  ASSERT_TRUE(c);

  c->send("net-status");
  auto status = c->read_kind("net-status-reply");
  ASSERT_TRUE(status);
  auto key = nodeid::read_node_key_at(home.path() / "identity" / "node.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(status->payload.at("enabled"), true);
  EXPECT_EQ(status->payload.at("node_id_hex"), identity::pubkey_hex(identity::public_key(*key)));

  c->send("net-dial-loopback");
  auto dialed = c->read_kind("net-dialed");
  ASSERT_TRUE(dialed);
  c->send("net-stream-open", Json{{"conn_id", dialed->payload.at("conn_id")}});
  auto opened = c->read_kind("net-stream-opened");
  ASSERT_TRUE(opened);
  uint64_t near = opened->payload.at("stream_id").get<uint64_t>();
  c->send("net-stream-send", Json{{"stream_id", near}, {"data_b64", base64::encode("ping\n")}, {"finish", true}, {"op_id", 7}});
  auto sent = c->read_kind("net-sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload.at("applied_now"), true);
  c->send("net-stream-subscribe", Json{{"stream_id", near - 1}, {"from_seq", 0}});
  auto data = c->read_kind("net-stream-data");
  ASSERT_TRUE(data);
  EXPECT_EQ(qiv::testing::output_bytes(*data), "ping\n");
  ASSERT_TRUE(c->read_kind("net-stream-eof"));

  ASSERT_TRUE(seedmap::stop(seed));
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().message;
}


// The daemon serves its local sockets before its network host is up. While the host
// cannot bind (its port is held here), the readiness notice has gone out and a local
// request is answered; a network request made meanwhile waits for the host and is
// served by it once the port is free, instead of being told the daemon has none.
TEST(NetHostDaemon, LocalRequestsAnswerWhileTheHostStartsAndNetworkRequestsWaitForIt) {
  qiv::testing::TempDir home;
  auto [held, at] = bind_loopback_port();
  ASSERT_FALSE(HasFailure());

  daemon::ForegroundOptions options;
  std::promise<void> serving;
  options.serving = [&] { serving.set_value(); };
  options.net = daemon::NetOptions{endpoint::BindMode{endpoint::BIND_ADDR, 0, at}, true, token_gate("seed-1"), {}, {}};
  auto done = std::async(std::launch::async, [&] { return daemon::run_foreground(home.path(), std::move(options)); });
  serving.get_future().wait();
  const std::string socket = daemon::broker_socket_name(home.str());
  auto net = qiv::testing::FrameClient::connect(socket);
  ASSERT_TRUE(net);
  net->send("net-status");
  auto local = qiv::testing::FrameClient::connect(socket);
  ASSERT_TRUE(local);
  local->send("sessions");
  auto sessions = local->read_kind("sessions-reply");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->payload.at("sessions"), Json::array());

  held = Fd();  // the host binds now
  auto status = net->read_kind("net-status-reply");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload.at("enabled"), true);
  EXPECT_NE(status->payload.at("addr").dump().find(at), std::string::npos) << status->payload.dump();

  ASSERT_TRUE(seedmap::stop(daemon::seed_socket_name(home.str())));
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().message;
}

// A first start says it serves before its new node key is synced, and nothing uses the
// key before it is whole and on disk: while the key is held back, local requests are
// answered, no key file is there, a network request waits, and a reader of the key
// waits for it; once the key is linked into place the network host starts with exactly
// that key, which the reader gets too.
TEST(NetHostDaemon, AFirstStartServesBeforeItsKeyIsSyncedAndNothingUsesTheKeyBeforeItIsWhole) {
  qiv::testing::TempDir home;
  const auto key_path = home.path() / "identity" / "node.key";
  auto making = nodeid::begin_key(key_path);
  ASSERT_TRUE(making);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  daemon::ForegroundOptions options;
  std::promise<void> serving;
  options.serving = [&] { serving.set_value(); };
  options.node_key = std::jthread([m = std::make_shared<nodeid::KeyInMaking>(std::move(*making)), released]() mutable {
    released.wait();  // the sync, held back
    EXPECT_TRUE(nodeid::finish_key(std::move(*m)));
  });
  const std::string at = bind_loopback_port().at;  // a free port, let go at once
  ASSERT_FALSE(HasFailure());
  options.net = daemon::NetOptions{endpoint::BindMode{endpoint::BIND_ADDR, 0, at}, true, token_gate("seed-1"), {}, {}};
  auto done = std::async(std::launch::async, [&] { return daemon::run_foreground(home.path(), std::move(options)); });
  serving.get_future().wait();

  const std::string socket = daemon::broker_socket_name(home.str());
  auto local = qiv::testing::FrameClient::connect(socket);
  ASSERT_TRUE(local);
  local->send("sessions");
  ASSERT_TRUE(local->read_kind("sessions-reply"));
  EXPECT_FALSE(std::filesystem::exists(key_path)) << "the key is linked into place only once synced";
  auto net = qiv::testing::FrameClient::connect(socket);
  ASSERT_TRUE(net);
  net->send("net-status");
  auto reader = std::async(std::launch::async, [&] { return nodeid::read_node_key_at(key_path); });

  release.set_value();
  auto status = net->read_kind("net-status-reply");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload.at("enabled"), true);
  auto read = reader.get();
  ASSERT_TRUE(read) << "a reader who found no key waited for the one being made";
  const auto on_disk = nodeid::read_node_key_at(key_path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(identity::secret_bytes(*read), identity::secret_bytes(*on_disk));
  EXPECT_EQ(status->payload.at("node_id_hex"), identity::pubkey_hex(identity::public_key(*on_disk)));

  ASSERT_TRUE(seedmap::stop(daemon::seed_socket_name(home.str())));
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().message;
}

// The daemon's store gates before the host's endpoint is known to them (the moment just
// after a start, while the endpoint already accepts): a peer that dials then is not
// refused, it is answered once the endpoint is known.
TEST(NetHostGate, TheStoreGateAnswersOnceItKnowsTheEndpointInsteadOfRefusing) {
  testing::TempDir home;
  ::setenv("QIV_HOME", home.str().c_str(), 1);
  auto subnets = subnet::SubnetStore::load();
  ASSERT_TRUE(subnets.create("lab").has_value());
  ASSERT_TRUE(subnets.save().has_value());
  auto own_a = std::make_shared<mesh::OwnEndpoint>(), own_b = std::make_shared<mesh::OwnEndpoint>();
  auto start = [](const std::shared_ptr<mesh::OwnEndpoint>& own) {
    return start_host(mesh::store_gate(own), {}, mesh::store_accept_gate(own));
  };
  auto a = start(own_a), b = start(own_b);
  ASSERT_TRUE(a && b);
  own_a->set(a->endpoint());
  auto dialled = std::async(std::launch::async, [&] { return a->dial_addr(b->own_endpoint_addr()); });
  std::this_thread::sleep_for(300ms);
  own_b->set(b->endpoint());
  auto d = dialled.get();
  ASSERT_TRUE(d) << d.error().message;
  // The acceptor registers the connection once its own side of the gate is over.
  EXPECT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  ::unsetenv("QIV_HOME");
}

}  // namespace
}  // namespace qiv::nethost
