// The relay server and the endpoint's relay path, on 127.0.0.1: nodes that know each
// other only by id meet through the relay, an impostor gets nothing, a restarted relay
// carries on the same connection, a second holder of one key takes over and the first
// waits; datagrams keep their sizes and order through the clients' batched reads and
// writes, and a proxy takes them from its own endpoint only; TLS records survive the
// gathering transport's partial writes and batched reads; the hole-punching messages
// read back. (Punching itself needs NATs: the
// NAT-namespace tests of tests/e2e.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/endpoint.h"
#include "net/punch_wire.h"
#include "net/relay_client.h"
#include "net/relay_io.h"
#include "net/relay_wire.h"
#include "proto/keys.h"
#include "relay/relay_server.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

struct RunningRelay {
  std::unique_ptr<relay::Server> server;
  std::thread thread;
  explicit RunningRelay(const identity::SecretKey& key, std::string listen = "127.0.0.1:0") {
    relay::ServerConfig cfg;
    cfg.listen = std::move(listen);
    cfg.key = key;
    cfg.status_every = 0ms;
    auto s = relay::Server::start(std::move(cfg));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    server = std::move(*s);
    thread = std::thread([this] { server->run(); });
  }
  ~RunningRelay() {
    server->stop();
    thread.join();
  }
};

endpoint::Endpoint bind_with(const identity::SecretKey& key, const std::string& url) {
  endpoint::RelayChoice choice{endpoint::RelayChoice::Kind::Custom, {url}};
  auto ep = endpoint::bind(key, choice, true, {std::string(endpoint::ALPN_NET)}, {endpoint::BIND_ADDR, 0, "127.0.0.1:0"});
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message());
  return *ep;
}

bool wait_relay_up(const endpoint::Endpoint& ep) {
  for (int i = 0; i < 200; ++i) {
    if (auto s = endpoint::relay_state(ep); s && s->connected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One round trip on a fresh stream.
std::string echo_once(endpoint::Connection& dialer, endpoint::Connection& acceptor, const std::string& text) {
  auto s = dialer.open_bi(endpoint::Clock::now() + 10s);
  if (!s) return "open: " + s.error().message;
  if (!s->write(text)) return "write failed";
  auto r = acceptor.accept_bi(endpoint::Clock::now() + 10s);
  if (!r) return "accept: " + r.error().message;
  std::string got;
  while (got.size() < text.size()) {
    auto b = r->read(65536, endpoint::Clock::now() + 10s);
    if (!b || b->empty()) return "read failed";
    got += *b;
  }
  return got;
}

TEST(RelayWire, UrlRoundTripsAndBadOnesSayWhy) {
  auto key = identity::public_key(identity::generate_secret());
  auto url = relay::format_url("10.0.0.1", 443, key);
  auto p = relay::parse_url(url);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->host, "10.0.0.1");
  EXPECT_EQ(p->port, 443);
  EXPECT_EQ(p->key, key);
  auto v6 = relay::parse_url(relay::format_url("fd00::1", 8443, key));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "fd00::1");
  EXPECT_NE(relay::parse_url("https://10.0.0.1:443/").error().find("expected qivrelay://"), std::string::npos);
  EXPECT_NE(relay::parse_url("qivrelay://10.0.0.1/abc").error().find("no port"), std::string::npos);
  EXPECT_NE(relay::parse_url("qivrelay://10.0.0.1:0/" + identity::pubkey_hex(key)).error().find("port"), std::string::npos);
  EXPECT_NE(relay::parse_url("qivrelay://10.0.0.1:1/zz").error().find("server key"), std::string::npos);
}

TEST(RelayWire, FramesComeWholeAndOversizedOnesAreRefused) {
  std::string buf;
  relay::append_frame(buf, relay::F_SEND, "head", "body");
  size_t pos = 0;
  std::string part = buf.substr(0, 6);
  auto none = relay::take_frame(part, pos);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto f = relay::take_frame(buf, pos);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->type, relay::F_SEND);
  EXPECT_EQ((*f)->body, "headbody");
  EXPECT_EQ(pos, buf.size());
  std::string huge = {char(relay::F_SEND), '\x7f', '\0', '\0', '\0'};
  pos = 0;
  EXPECT_FALSE(relay::take_frame(huge, pos).has_value());
}

TEST(RelayWire, AddressAnswerIsNoLargerThanItsProbe) {
  std::string probe = relay::udp_probe("abcdefghijkl");
  std::string answer = relay::udp_answer(probe, "203.0.113.9:40000");
  EXPECT_LE(answer.size(), probe.size());
  auto r = relay::read_udp_answer(answer);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "abcdefghijkl");
  EXPECT_EQ(r->second, "203.0.113.9:40000");
  EXPECT_TRUE(relay::udp_answer("short", "x").empty());
}

// A node with many addresses of one family (IPv6 temporaries, container bridges) still
// offers where the relay sees it and its addresses of the other family: without a NAT
// the relay sees it at its IPv4 interface address, the one direct path to the others.
TEST(RelayWire, AnOfferKeepsTheReflexiveAddressAndBothFamiliesUnderTheCap) {
  auto at = [](const std::string& text) { return *endpoint::parse_sockaddr(text); };
  std::vector<endpoint::SockAddr> v4{at("10.78.0.2:4000"), at("172.17.0.1:4000")}, v6;
  for (int i = 0; i < 10; ++i) v6.push_back(at("[2001:db8::" + std::to_string(i + 1) + "]:4001"));
  auto offered = punch::offer_order({at("10.78.0.2:4000")}, v4, v6);
  std::vector<std::string> texts;
  for (const auto& a : offered) texts.push_back(endpoint::format_sockaddr(a.sa()));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.78.0.2:4000", "[2001:db8::1]:4001", "172.17.0.1:4000",
                                             "[2001:db8::2]:4001", "[2001:db8::3]:4001", "[2001:db8::4]:4001",
                                             "[2001:db8::5]:4001", "[2001:db8::6]:4001"}));
  // What goes on the wire reads back whole.
  auto back = punch::read_candidates(punch::candidates_message(offered));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), punch::MAX_CANDIDATES);
  EXPECT_EQ(endpoint::format_sockaddr((*back)[0].sa()), "10.78.0.2:4000");
}

TEST(RelayWire, PunchMessagesReadBackAndAnythingElseIsNotOne) {
  auto key = identity::public_key(identity::generate_secret());
  std::vector<endpoint::SockAddr> addrs;
  for (int i = 0; i < 10; ++i) addrs.push_back(*endpoint::parse_sockaddr("10.0.0." + std::to_string(i + 1) + ":4000"));
  auto msg = punch::candidates_message(addrs);
  EXPECT_TRUE(punch::is_punch_wire(msg));
  auto back = punch::read_candidates(msg);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), punch::MAX_CANDIDATES);  // past the cap, dropped
  EXPECT_EQ(endpoint::format_sockaddr((*back)[7].sa()), "10.0.0.8:4000");
  // What is not an address is skipped; what is not a candidates message is none.
  auto mixed = punch::read_candidates(std::string(punch::CANDIDATES_MAGIC) + "nonsense 10.1.2.3:5 [::1]:6");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 2u);
  EXPECT_FALSE(punch::read_candidates("qivC 10.1.2.3:5"));

  auto p = punch::punch_packet(punch::PUNCH_ASK, key);
  EXPECT_EQ(p.size(), punch::PUNCH_LEN);
  auto r = punch::read_punch(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, punch::PUNCH_ASK);
  EXPECT_EQ(r->from, key);
  EXPECT_FALSE(punch::read_punch(p + "x"));
  std::string bad_kind = p;
  bad_kind[5] = 7;
  EXPECT_FALSE(punch::read_punch(bad_kind));
  // A QUIC packet always has its fixed bit: never taken for one of these.
  EXPECT_FALSE(punch::is_punch_wire(std::string("\x40qivP") + std::string(32, 'k')));

  // The path-dead word travels as a control message, is no candidates message (a build
  // that knows only those drops it), and what a later build appends to it is ignored.
  auto dead = punch::dead_message();
  EXPECT_TRUE(punch::is_punch_wire(dead));
  EXPECT_TRUE(punch::is_dead_message(dead));
  EXPECT_TRUE(punch::is_dead_message(dead + " more"));
  EXPECT_FALSE(dead.starts_with(punch::CANDIDATES_MAGIC));
  EXPECT_FALSE(punch::read_candidates(dead));
  EXPECT_FALSE(punch::is_dead_message(msg));
  EXPECT_FALSE(punch::is_dead_message("qivD"));
}

// A TLS session on a gathering transport, over a socket that takes less than a batch at a
// time: megabytes written as records in batches, flushed as far as the socket takes
// them, and read back through reads of whole socketfuls arrive whole and in order.
TEST(RelayIo, RecordsGoThroughWholeAcrossPartialWritesAndBatchedReads) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  const int small = 64 * 1024;  // less than a batch, more than a record
  for (int fd : sv) ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto scred = endpoint_tls::Credentials::create(identity::generate_secret());
  auto ccred = endpoint_tls::Credentials::create(identity::generate_secret());
  ASSERT_TRUE(scred && ccred);
  auto server = relay::tcp_session(endpoint_tls::Role::Server, *scred, a.get());
  auto client = relay::tcp_session(endpoint_tls::Role::Client, *ccred, b.get());
  ASSERT_TRUE(server && client);
  relay::TlsIo sio, cio;
  sio.attach(*server, a.get());
  cio.attach(*client, b.get());
  bool s_done = false, c_done = false;
  for (int i = 0; i < 10'000 && !(s_done && c_done); ++i) {
    if (!c_done) {
      int rv = gnutls_handshake(*client);
      ASSERT_TRUE(rv == 0 || rv == GNUTLS_E_AGAIN) << gnutls_strerror(rv);
      c_done = rv == 0;
    }
    ASSERT_TRUE(cio.flush());
    if (!s_done) {
      int rv = gnutls_handshake(*server);
      ASSERT_TRUE(rv == 0 || rv == GNUTLS_E_AGAIN) << gnutls_strerror(rv);
      s_done = rv == 0;
    }
    ASSERT_TRUE(sio.flush());
  }
  ASSERT_TRUE(s_done && c_done);

  std::string sent(3 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  std::string got;
  size_t at = 0;
  std::vector<char> buf(16384);
  bool saw_backlog = false, saw_held = false;
  for (int round = 0; got.size() < sent.size() && round < 1'000'000; ++round) {
    while (at < sent.size() && cio.unsent() < relay::TlsIo::BATCH) {
      const ssize_t n = gnutls_record_send(*client, sent.data() + at, std::min<size_t>(16384, sent.size() - at));
      ASSERT_GT(n, 0) << gnutls_strerror(static_cast<int>(n));
      at += static_cast<size_t>(n);
    }
    ASSERT_TRUE(cio.flush());
    saw_backlog = saw_backlog || cio.unsent() > 0;  // the socket took only part
    for (;;) {
      const ssize_t n = gnutls_record_recv(*server, buf.data(), buf.size());
      if (n == GNUTLS_E_AGAIN) break;
      ASSERT_GT(n, 0) << gnutls_strerror(static_cast<int>(n));
      got.append(buf.data(), static_cast<size_t>(n));
      saw_held = saw_held || sio.unread() > 0;  // a read held more than the record taken
    }
  }
  EXPECT_TRUE(saw_backlog);
  EXPECT_TRUE(saw_held);
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(sio.unread(), 0u);
  cio.trim();
  sio.trim();
  gnutls_deinit(*server);
  gnutls_deinit(*client);
}

TEST(Relay, NodesKnownOnlyByIdConnectThroughTheRelay) {
  RunningRelay r(identity::generate_secret());
  auto ka = identity::generate_secret(), kb = identity::generate_secret();
  auto a = bind_with(ka, r.server->url());
  auto b = bind_with(kb, r.server->url());
  ASSERT_TRUE(wait_relay_up(a));
  ASSERT_TRUE(wait_relay_up(b));
  EXPECT_EQ(endpoint::relay_state(a)->reflexive.substr(0, 10), "127.0.0.1:");
  // The own address names the relay.
  auto own = endpoint::own_addr(a);
  ASSERT_FALSE(own.addrs.empty());
  EXPECT_EQ(own.addrs.back(), (endpoint::TransportAddr{endpoint::TransportAddr::Kind::Relay, r.server->url()}));

  std::thread acc;
  endpoint::Connection accepted;
  acc = std::thread([&] {
    auto in = endpoint::accept(b, endpoint::Clock::now() + 20s);
    ASSERT_TRUE(in.has_value());
    auto c = in->complete(endpoint::Clock::now() + 20s);
    ASSERT_TRUE(c.has_value()) << c.error();
    accepted = *c;
  });
  auto conn = endpoint::connect(a, endpoint::EndpointAddr{identity::public_key(kb), {}}, endpoint::Clock::now() + 20s);
  acc.join();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(endpoint::is_relayed(*conn));
  EXPECT_TRUE(endpoint::is_relayed(accepted));
  auto seen = endpoint::remote_addr(*conn);
  ASSERT_EQ(seen.addrs.size(), 1u);
  EXPECT_EQ(seen.addrs[0].kind, endpoint::TransportAddr::Kind::Relay);
  // The relay's stand-in is not learned as the node's address.
  EXPECT_TRUE(endpoint::learned_addrs(a, identity::public_key(kb)).empty());
  EXPECT_EQ(echo_once(*conn, accepted, "over the relay"), "over the relay");
  // A megabyte each way shows flow through the caps and queues.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(echo_once(*conn, accepted, big).size(), big.size());
  EXPECT_GT(r.server->stats().forwarded_pkts, 0u);
  a.close();
  b.close();
}

TEST(Relay, RestartedRelayCarriesTheSameConnectionOn) {
  auto rkey = identity::generate_secret();
  auto r = std::make_unique<RunningRelay>(rkey);
  const std::string url = r->server->url();
  const std::string listen = "127.0.0.1:" + std::to_string(r->server->port());
  auto ka = identity::generate_secret(), kb = identity::generate_secret();
  auto a = bind_with(ka, url);
  auto b = bind_with(kb, url);
  ASSERT_TRUE(wait_relay_up(a) && wait_relay_up(b));
  endpoint::Connection accepted;
  std::thread acc([&] {
    auto in = endpoint::accept(b, endpoint::Clock::now() + 20s);
    ASSERT_TRUE(in.has_value());
    auto c = in->complete(endpoint::Clock::now() + 20s);
    ASSERT_TRUE(c.has_value());
    accepted = *c;
  });
  auto conn = endpoint::connect(a, endpoint::EndpointAddr{identity::public_key(kb), {}}, endpoint::Clock::now() + 20s);
  acc.join();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(echo_once(*conn, accepted, "before"), "before");
  r.reset();
  r = std::make_unique<RunningRelay>(rkey, listen);
  ASSERT_EQ(r->server->url(), url);
  ASSERT_TRUE(wait_relay_up(a) && wait_relay_up(b));
  EXPECT_EQ(echo_once(*conn, accepted, "after the restart"), "after the restart");
  EXPECT_GE(endpoint::relay_state(a)->last_error.size(), 0u);
  a.close();
  b.close();
}

TEST(Relay, AClientClaimingAnotherNodesIdGetsNothing) {
  RunningRelay r(identity::generate_secret());
  auto victim = identity::generate_secret();
  auto v = bind_with(victim, r.server->url());
  ASSERT_TRUE(wait_relay_up(v));
  // The impostor signs with its own key but names the victim's.
  struct Forger {
    static void run(const std::string& url, const identity::PublicKey& claimed, bool& refused) {
      auto target = relay::parse_url(url);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(target->port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      auto own = identity::generate_secret();
      auto cred = endpoint_tls::Credentials::create(own);
      gnutls_session_t s = nullptr;
      gnutls_init(&s, GNUTLS_CLIENT);
      gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred->get());
      gnutls_transport_set_int(s, fd);
      ASSERT_EQ(gnutls_handshake(s), 0);
      char buf[4096];
      ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
      ASSERT_EQ(n, 37);  // the challenge, and nothing else
      std::string challenge(buf + 5, 32);
      auto sig = identity::sign(own, relay::hello_message(target->key, challenge));
      std::string hello(reinterpret_cast<const char*>(claimed.bytes.data()), 32);
      hello.append(reinterpret_cast<const char*>(sig.data()), 64);
      std::string out;
      relay::append_frame(out, relay::F_HELLO, hello);
      relay::append_frame(out, relay::F_SEND, std::string(reinterpret_cast<const char*>(claimed.bytes.data()), 32), "x");
      gnutls_record_send(s, out.data(), out.size());
      n = gnutls_record_recv(s, buf, sizeof buf);
      refused = n <= 0;  // closed without a welcome
      gnutls_deinit(s);
      ::close(fd);
    }
  };
  bool refused = false;
  Forger::run(r.server->url(), identity::public_key(victim), refused);
  EXPECT_TRUE(refused);
  auto st = r.server->stats();
  EXPECT_EQ(st.refused_auth, 1u);
  EXPECT_EQ(st.forwarded_pkts, 0u);
  EXPECT_EQ(endpoint::relay_state(v)->received, 0u);
  EXPECT_TRUE(endpoint::relay_state(v)->connected);  // the real node keeps its place
  v.close();
}

TEST(Relay, ASecondHolderOfAKeyTakesOverAndTheFirstWaitsInsteadOfTakingItBack) {
  RunningRelay r(identity::generate_secret());
  auto key = identity::generate_secret();
  auto first = bind_with(key, r.server->url());
  ASSERT_TRUE(wait_relay_up(first));
  auto second = bind_with(key, r.server->url());
  ASSERT_TRUE(wait_relay_up(second));
  for (int i = 0; i < 200 && endpoint::relay_state(first)->connected; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(endpoint::relay_state(first)->connected);
  EXPECT_EQ(endpoint::relay_state(first)->last_error, "replaced by a newer connection of the same node");
  // Well within the first one's pause, the second still holds the key.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(endpoint::relay_state(second)->connected);
  EXPECT_FALSE(endpoint::relay_state(first)->connected);
  EXPECT_EQ(r.server->stats().authenticated, 1u);
  first.close();
  second.close();
}

TEST(Relay, ADialToANodeTheRelayDoesNotHoldFailsWithTheRelaysWord) {
  RunningRelay r(identity::generate_secret());
  auto a = bind_with(identity::generate_secret(), r.server->url());
  ASSERT_TRUE(wait_relay_up(a));
  auto absent = identity::public_key(identity::generate_secret());
  auto conn = endpoint::connect(a, endpoint::EndpointAddr{absent, {}}, endpoint::Clock::now() + 60s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(),
            "connect failed: node " + identity::pubkey_hex(absent) + " is not connected to the relay");
  a.close();
}

// A UDP socket on 127.0.0.1 standing in for an endpoint.
Fd udp_on_loopback(endpoint::SockAddr& at) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  at.len = sizeof at.ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at.ss), &at.len);
  return fd;
}

// A burst the sender hands over in one segmented send (read by the proxy in one go)
// and single datagrams of other sizes come out at the other node's endpoint one by
// one, each whole and in order, however the clients batch them on the way.
TEST(Relay, DatagramsKeepTheirSizesAndOrderThroughTheRelay) {
  RunningRelay r(identity::generate_secret());
  auto ka = identity::generate_secret(), kb = identity::generate_secret();
  endpoint::SockAddr at_a, at_b;
  Fd ea = udp_on_loopback(at_a), eb = udp_on_loopback(at_b);
  auto a = relay::Client::start(ka, r.server->url(), at_a);
  auto b = relay::Client::start(kb, r.server->url(), at_b);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE((*a)->wait_connected(10'000));
  ASSERT_TRUE((*b)->wait_connected(10'000));
  auto to_b = (*a)->proxy_for(identity::public_key(kb));
  ASSERT_TRUE(to_b.has_value());

  std::vector<std::string> sent;
  auto datagram = [&](size_t len) {
    std::string d(len, static_cast<char>('a' + sent.size() % 26));  // never a zero first byte: no punch message
    d[len / 2] = static_cast<char>('A' + sent.size() % 26);
    sent.push_back(d);
    return d;
  };
  // Ten of 1,200 bytes and a last one of 300 in one segmented send.
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += datagram(1200);
  burst += datagram(300);
  iovec iov{burst.data(), burst.size()};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to_b->sa());
  m.msg_namelen = to_b->len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg = 1200;
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  if (::sendmsg(ea.get(), &m, 0) < 0) {  // no segmented sends here: one by one
    sent.clear();
    for (int i = 0; i < 10; ++i) {
      auto d = datagram(1200);
      ASSERT_GT(::sendto(ea.get(), d.data(), d.size(), 0, to_b->sa(), to_b->len), 0);
    }
  }
  for (size_t len : {700, 700, 1300, 1, 1200, 1200}) {
    auto d = datagram(len);
    ASSERT_GT(::sendto(ea.get(), d.data(), d.size(), 0, to_b->sa(), to_b->len), 0);
  }

  std::vector<std::string> got;
  std::string buf(65536, '\0');
  while (got.size() < sent.size()) {
    pollfd p{eb.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::recv(eb.get(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    got.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
  // Counted as they went (the receiving client counts a batch once it handed it over).
  for (int i = 0; i < 200 && (*b)->status().received < sent.size(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*a)->status().sent, sent.size());
  EXPECT_EQ((*b)->status().received, sent.size());
  (*a)->stop();
  (*b)->stop();
}

// A proxy stands for a node to this machine's endpoint only: what another local socket
// sends to it never reaches the relay, while the endpoint's datagrams still go through.
TEST(Relay, AProxyForwardsOnlyFromItsEndpoint) {
  RunningRelay r(identity::generate_secret());
  auto ka = identity::generate_secret(), kb = identity::generate_secret();
  endpoint::SockAddr at_a, at_b, at_other;
  Fd ea = udp_on_loopback(at_a), eb = udp_on_loopback(at_b), other = udp_on_loopback(at_other);
  auto a = relay::Client::start(ka, r.server->url(), at_a);
  auto b = relay::Client::start(kb, r.server->url(), at_b);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE((*a)->wait_connected(10'000));
  ASSERT_TRUE((*b)->wait_connected(10'000));
  auto to_b = (*a)->proxy_for(identity::public_key(kb));
  ASSERT_TRUE(to_b.has_value());

  const std::string stranger = "from another process", own = "from the endpoint";
  ASSERT_GT(::sendto(other.get(), stranger.data(), stranger.size(), 0, to_b->sa(), to_b->len), 0);
  ASSERT_GT(::sendto(ea.get(), own.data(), own.size(), 0, to_b->sa(), to_b->len), 0);
  // The endpoint's datagram, sent after the stranger's, arrives; the stranger's never
  // does (nothing else is waiting once the endpoint's is read).
  std::string buf(65536, '\0');
  pollfd p{eb.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ssize_t n = ::recv(eb.get(), buf.data(), buf.size(), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), own);
  EXPECT_EQ(::recv(eb.get(), buf.data(), buf.size(), MSG_DONTWAIT), -1);
  EXPECT_EQ((*a)->status().sent, 1u);
  EXPECT_EQ(r.server->stats().forwarded_pkts, 1u);
  (*a)->stop();
  (*b)->stop();
}

TEST(Relay, DisabledOrDefaultChoiceContactsNoRelay) {
  auto key = identity::generate_secret();
  for (auto kind : {endpoint::RelayChoice::Kind::Disabled, endpoint::RelayChoice::Kind::Default}) {
    auto ep = endpoint::bind(key, {kind, {}}, true, {std::string(endpoint::ALPN_NET)}, {endpoint::BIND_LOOPBACK, 0});
    ASSERT_TRUE(ep.has_value());
    EXPECT_FALSE(endpoint::relay_state(*ep).has_value());
    for (auto& t : endpoint::own_addr(*ep).addrs) EXPECT_NE(t.kind, endpoint::TransportAddr::Kind::Relay);
    ep->close();
  }
  auto bad = endpoint::bind(key, {endpoint::RelayChoice::Kind::Custom, {"https://x/"}}, true,
                            {std::string(endpoint::ALPN_NET)}, {endpoint::BIND_LOOPBACK, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("relay url"), std::string::npos);
}

}  // namespace
}  // namespace qiv
