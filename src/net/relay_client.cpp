#include "net/relay_client.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/endpoint_udp.h"
#include "net/punch_wire.h"
#include "net/relay_io.h"
#include "net/relay_wire.h"
#include "platform/addr_watch.h"
#include "platform/io.h"
#include "platform/thread_name.h"

namespace qiv::relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MAX_PROXIES = 4096;
constexpr size_t MAX_CONTROL_QUEUE = 64;
constexpr size_t OUT_CAP = 2 << 20;  // bytes queued for the relay before proxies wait
constexpr size_t TLS_CHUNK = 16 * 1024;
constexpr auto PING_AFTER = std::chrono::seconds(10);
constexpr auto SILENT_LIMIT = std::chrono::seconds(30);
constexpr auto STEP_LIMIT = std::chrono::seconds(5);  // connect, handshake, each reply
constexpr auto REPLACED_PAUSE = std::chrono::seconds(20);  // after another holder of the key took over

std::string errno_text() { return io_error_from_errno(errno).message; }

bool same(const endpoint::SockAddr& a, const endpoint::SockAddr& b) {
  return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0;
}

uint16_t port_of(const endpoint::SockAddr& a) {
  return ntohs(a.family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(a.sa())->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_port);
}

// A proxy reads a few messages per call, each up to a whole coalesced burst, and a
// poll round gives one proxy a few calls: as many datagrams per round as the endpoint's
// own socket takes per call, while the receive buffer a proxy holds stays small (there
// may be thousands of proxies on this one thread).
constexpr size_t PROXY_RECV_BATCH = 8;
constexpr int PROXY_READS = 8;
constexpr size_t DELIVERY_CAP = 256 * 1024;  // bytes gathered for one proxy before they go

struct Proxy {
  endpoint::udp::Socket sock;
  endpoint::SockAddr addr;
  identity::PublicKey node;
};

// Datagrams from the relay for one node, handed to the endpoint together: the proxy's
// socket sends runs of equal sizes as one segmented send where the kernel takes it. On
// this machine's own addresses such a run reaches the endpoint's socket whole, which
// reads it in one go (it asks for coalesced reads), so a relayed transfer costs the
// relay's thread a system call per batch instead of one per datagram.
struct Delivery {
  endpoint::udp::Socket* sock = nullptr;
  std::array<uint8_t, 32> node{};
  std::string bytes;
  std::vector<size_t> lens;
  std::vector<endpoint::udp::OutPkt> pkts;

  bool takes(const endpoint::udp::Socket* to, size_t len) const {
    return !lens.empty() && to == sock && bytes.size() + len <= DELIVERY_CAP;
  }
};

}  // namespace

struct Client::Impl {
  identity::SecretKey key;
  identity::PublicKey pub;
  std::string url;
  RelayUrl target;
  endpoint::SockAddr endpoint_at;
  endpoint::SockAddr proxy_ip;  // the endpoint's address, port 0
  std::optional<endpoint_tls::Credentials> cred;
  Fd wake;
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::array<uint8_t, 32>, std::unique_ptr<Proxy>> proxies;
  std::map<uint16_t, std::array<uint8_t, 32>> by_port;
  uint64_t proxies_gen = 0;
  ClientStatus st;
  ControlFn control;
  GoneFn gone;
  ConnectedFn connected;
  std::deque<std::pair<identity::PublicKey, std::string>> control_out;
  // Where address probes go: the address the TCP connection reached, then one of the
  // relay's name in the other family, if it has one (a node learns its reflexive
  // address in each family it probes from).
  std::vector<endpoint::SockAddr> udp_at;

  // The connection of the moment (the thread's own).
  Fd sock;
  gnutls_session_t tls = nullptr;
  std::string in;
  size_t in_pos = 0;
  std::string out;  // frames not yet made into records
  size_t out_pos = 0;
  TlsIo io;  // the records, written to the socket in large pieces
  Clock::time_point last_rx{}, last_tx{};
  bool replaced = false;  // the relay said another connection of this key took over
  Delivery delivery;
  // The machine's addresses coming and going: a connection made from an address the
  // machine no longer has hears nothing more, and would be found dead only when its
  // silence runs out; it is made again from where the machine is now at once.
  std::unique_ptr<AddrWatch> addrs = AddrWatch::open();

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
  void drain_wake() {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
  }

  Proxy* make_proxy(const identity::PublicKey& node) {  // under mu
    if (auto it = proxies.find(node.bytes); it != proxies.end()) return it->second.get();
    if (proxies.size() >= MAX_PROXIES) return nullptr;
    // What the endpoint sends as one segmented burst is read here in one go.
    auto sock = endpoint::udp::Socket::open(proxy_ip, PROXY_RECV_BATCH);
    if (!sock) return nullptr;
    // Only the endpoint may send through the relay as this node: connected to the
    // endpoint's socket, the proxy's socket takes no datagram from any other sender
    // on this machine (which would spend this node's caps at the relay).
    if (::connect(sock->fd(), endpoint_at.sa(), endpoint_at.len) != 0) return nullptr;
    auto p = std::make_unique<Proxy>(Proxy{std::move(*sock), {}, node});
    p->addr = p->sock.local();
    by_port[port_of(p->addr)] = node.bytes;
    Proxy* raw = p.get();
    proxies.emplace(node.bytes, std::move(p));
    ++proxies_gen;
    st.proxies = proxies.size();
    return raw;
  }

  void end_connection(std::string why) {
    flush_delivery();
    io.reset();
    if (tls) {
      gnutls_deinit(tls);
      tls = nullptr;
    }
    sock.reset();
    in.clear();
    out.clear();
    in_pos = out_pos = 0;
    std::lock_guard lk(mu);
    st.connected = false;
    st.last_error = std::move(why);
    changed.notify_all();
  }

  // Writes what the session made and waits for the socket to take more of it, or for
  // something to read when all went; at most until `until`.
  bool wait_io(Clock::time_point until) {
    if (!io.flush()) return false;
    if (io.unread() > 0) return true;
    pollfd p[2] = {{sock.get(), static_cast<short>(io.unsent() > 0 ? POLLOUT : POLLIN), 0}, {wake.get(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || stopping) return false;
    if (::poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (p[1].revents) drain_wake();
    return !stopping;
  }

  // One record's plaintext read onto the end of `in`: its length, 0 at the end of the
  // connection, or the session's error (GNUTLS_E_AGAIN when nothing waits).
  ssize_t read_record() {
    ssize_t rv = 0;
    const size_t had = in.size();
    in.resize_and_overwrite(had + TLS_CHUNK, [&](char* p, size_t) {
      rv = gnutls_record_recv(tls, p + had, TLS_CHUNK);
      return had + static_cast<size_t>(std::max<ssize_t>(rv, 0));
    });
    return rv;
  }

  std::expected<Frame, std::string> read_frame(Clock::time_point until) {
    for (;;) {
      auto f = take_frame(in, in_pos);
      if (!f) return std::unexpected(f.error());
      if (*f) return std::move(**f);
      ssize_t rv = read_record();
      if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
        if (!wait_io(until)) return std::unexpected(std::string("the relay did not answer in time"));
        continue;
      }
      if (rv == 0) return std::unexpected(std::string("the relay closed the connection"));
      if (rv < 0) return std::unexpected(fmt::format("read: {}", gnutls_strerror(static_cast<int>(rv))));
    }
  }

  // Makes the queued frames into records a batch at a time and writes each batch in one
  // go, as far as the socket takes them; false on a broken connection.
  bool flush_out() {
    for (;;) {
      while (out_pos < out.size() && io.unsent() < TlsIo::BATCH) {
        const size_t n = std::min(TLS_CHUNK, out.size() - out_pos);
        const ssize_t rv = gnutls_record_send(tls, out.data() + out_pos, n);
        if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) return io.flush();  // not from a gathering transport
        if (rv < 0) return false;
        out_pos += static_cast<size_t>(rv);
      }
      const size_t before = io.unsent();
      if (!io.flush()) return false;
      if (io.unsent() < before) last_tx = Clock::now();
      if (io.unsent() > 0 || out_pos >= out.size()) break;
    }
    if (out_pos >= out.size()) {
      out.clear();
      out_pos = 0;
    } else if (out_pos >= TlsIo::BATCH) {
      out.erase(0, out_pos);
      out_pos = 0;
    }
    return true;
  }

  std::expected<void, std::string> connect_once() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(target.port);
    if (int rv = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &res); rv != 0)
      return std::unexpected(fmt::format("resolve {}: {}", target.host, gai_strerror(rv)));
    std::string err = "no address";
    int family = AF_UNSPEC;
    const auto until = Clock::now() + STEP_LIMIT;
    for (addrinfo* a = res; a && !sock; a = a->ai_next) {
      Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd) continue;
      if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        err = errno_text();
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) {
        err = "connect timed out";
        continue;
      }
      int so = 0;
      socklen_t sl = sizeof so;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &sl);
      if (so != 0) {
        err = io_error_from_errno(so).message;
        continue;
      }
      sock = std::move(fd);
      family = a->ai_family;
    }
    std::optional<endpoint::SockAddr> other;
    for (addrinfo* a = res; a && sock && !other; a = a->ai_next) {
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_family == family) continue;
      endpoint::SockAddr o;
      std::memcpy(&o.ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof o.ss));
      o.len = static_cast<socklen_t>(std::min<size_t>(a->ai_addrlen, sizeof o.ss));
      other = o;
    }
    ::freeaddrinfo(res);
    if (!sock) return std::unexpected(fmt::format("connect {}:{}: {}", target.host, target.port, err));
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = tcp_session(endpoint_tls::Role::Client, *cred, sock.get());
    if (!s) return std::unexpected(s.error());
    tls = *s;
    io.attach(tls, sock.get());
    for (;;) {
      int rv = gnutls_handshake(tls);
      if (rv == 0) break;
      if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) return std::unexpected(fmt::format("tls: {}", gnutls_strerror(rv)));
      if (!wait_io(until)) return std::unexpected(std::string("tls handshake timed out"));
    }
    auto server = endpoint_tls::peer_key(tls);
    if (!server) return std::unexpected(fmt::format("relay certificate: {}", server.error()));
    if (!(*server == target.key))
      return std::unexpected(std::string("the relay's key is not the one its URL names"));
    auto ch = read_frame(until);
    if (!ch) return std::unexpected(ch.error());
    if (ch->type != F_CHALLENGE || ch->body.size() != 32) return std::unexpected(std::string("the relay sent no challenge"));
    auto sig = identity::sign(key, hello_message(target.key, ch->body));
    std::string hello(reinterpret_cast<const char*>(pub.bytes.data()), 32);
    hello.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    append_frame(out, F_HELLO, hello);
    for (;;) {
      if (!flush_out()) return std::unexpected(std::string("write hello failed"));
      if (out_pos >= out.size() && io.unsent() == 0) break;
      if (!wait_io(until)) return std::unexpected(std::string("write hello timed out"));
    }
    auto w = read_frame(until);
    if (!w) return std::unexpected(w.error());
    if (w->type != F_WELCOME) return std::unexpected(std::string("the relay did not accept this node"));
    last_rx = last_tx = Clock::now();
    endpoint::SockAddr at;
    at.len = sizeof at.ss;
    const bool named = ::getpeername(sock.get(), reinterpret_cast<sockaddr*>(&at.ss), &at.len) == 0;
    std::lock_guard lk(mu);
    udp_at.clear();
    if (named) udp_at.push_back(at);
    if (other) udp_at.push_back(*other);
    st.connected = true;
    st.reflexive = w->body;
    st.last_error.clear();
    ++st.connects;
    changed.notify_all();
    return {};
  }

  void deliver(const FrameView& f) {
    if (f.type == F_GONE && f.body.size() == 32) {
      identity::PublicKey node;
      std::memcpy(node.bytes.data(), f.body.data(), 32);
      GoneFn on;
      {
        std::lock_guard lk(mu);
        on = gone;
      }
      if (on) on(node);
      return;
    }
    if (f.type != F_RECV || f.body.size() < 32) return;
    identity::PublicKey from;
    std::memcpy(from.bytes.data(), f.body.data(), 32);
    if (punch::is_punch_wire(std::string_view(f.body).substr(32))) {
      ControlFn on;
      {
        std::lock_guard lk(mu);
        on = control;
      }
      if (on) on(from, std::string(f.body.substr(32)));
      return;
    }
    // Proxies live as long as the client, so the one gathered for stays valid.
    endpoint::udp::Socket* to = !delivery.lens.empty() && delivery.node == from.bytes ? delivery.sock : nullptr;
    if (!to) {
      std::lock_guard lk(mu);
      Proxy* p = make_proxy(from);
      if (!p) return;
      to = &p->sock;
    }
    const size_t len = f.body.size() - 32;
    if (!delivery.takes(to, len)) {
      flush_delivery();
      delivery.sock = to;
      delivery.node = from.bytes;
    }
    delivery.bytes.append(f.body.data() + 32, len);
    delivery.lens.push_back(len);
  }

  // Hands the gathered datagrams to the endpoint; those its socket has no room for are
  // dropped, as a network would.
  void flush_delivery() {
    Delivery& d = delivery;
    if (d.lens.empty()) return;
    d.pkts.clear();
    for (size_t off = 0; size_t len : d.lens) {
      d.pkts.push_back(endpoint::udp::OutPkt{reinterpret_cast<const uint8_t*>(d.bytes.data()) + off, len, &endpoint_at});
      off += len;
    }
    (void)d.sock->send(d.pkts);
    {
      std::lock_guard lk(mu);
      st.received += d.lens.size();
    }
    d.bytes.clear();
    d.lens.clear();
  }

  // Reads a proxy's waiting datagrams, each a frame for the relay, until it is drained
  // or the relay's queue is full. How many it framed.
  uint64_t frame_from_proxy(Proxy& p, std::vector<endpoint::udp::InPkt>& got) {
    const std::string_view to(reinterpret_cast<const char*>(p.node.bytes.data()), 32);
    uint64_t framed = 0;
    for (int k = 0; k < PROXY_READS && out.size() - out_pos < OUT_CAP; ++k) {
      const size_t msgs = p.sock.receive(got);
      for (auto& g : got) {
        // What reached the socket before it was connected may be from anyone.
        if (!same(*g.from, endpoint_at)) continue;
        append_frame(out, F_SEND, to, std::string_view(reinterpret_cast<const char*>(g.data), g.len));
        ++framed;
      }
      if (msgs < p.sock.recv_batch()) break;  // drained
    }
    return framed;
  }

  // Whether the connection's own address is one the machine still has; true when that
  // cannot be told.
  bool own_address_held() const {
    endpoint::SockAddr local;
    local.len = sizeof local.ss;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) return true;
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) return true;
    bool held = false;
    for (ifaddrs* i = ifs; i && !held; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != local.ss.ss_family) continue;
      if (local.ss.ss_family == AF_INET)
        held = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&local.ss)->sin_addr.s_addr;
      else
        held = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&local.ss)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    ::freeifaddrs(ifs);
    return held;
  }

  // Carries datagrams both ways until the connection breaks or the client stops.
  std::string serve() {
    std::vector<pollfd> pfds;
    std::vector<Proxy*> polled;
    uint64_t gen = UINT64_MAX;
    std::vector<endpoint::udp::InPkt> got;
    while (!stopping) {
      {
        std::lock_guard lk(mu);
        if (gen != proxies_gen) {
          gen = proxies_gen;
          pfds.resize(3);
          polled.clear();
          for (auto& [_, p] : proxies) {
            pfds.push_back(pollfd{p->sock.fd(), POLLIN, 0});
            polled.push_back(p.get());
          }
        }
      }
      pfds[0] = pollfd{wake.get(), POLLIN, 0};
      const bool writing = out_pos < out.size() || io.unsent() > 0;
      pfds[1] = pollfd{sock.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      pfds[2] = pollfd{addrs ? addrs->fd() : -1, POLLIN, 0};
      const bool room = out.size() - out_pos < OUT_CAP;
      for (size_t i = 3; i < pfds.size(); ++i) pfds[i].events = room ? POLLIN : 0;
      // Bytes read already (with the handshake's last) wake no poll: they are taken now.
      const bool held = io.unread() > 0 || gnutls_record_check_pending(tls) > 0;
      if (::poll(pfds.data(), pfds.size(), held ? 0 : 1000) < 0 && errno != EINTR) return errno_text();
      if (pfds[0].revents) drain_wake();
      if (pfds[2].revents && addrs->changed() && !own_address_held())
        return "this node's address on the connection went away";
      if ((pfds[1].revents & (POLLIN | POLLERR | POLLHUP)) || held) {
        for (;;) {
          ssize_t rv = read_record();
          if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) break;
          if (rv == 0) return "the relay closed the connection";
          if (rv < 0) return fmt::format("read: {}", gnutls_strerror(static_cast<int>(rv)));
          last_rx = Clock::now();
          for (;;) {
            auto f = take_frame_view(in, in_pos);
            if (!f) return f.error();
            if (!*f) break;
            if ((*f)->type == F_PING) {
              append_frame(out, F_PONG, (*f)->body.substr(0, 64));
            } else if ((*f)->type == F_REPLACED) {
              replaced = true;
              return "replaced by a newer connection of the same node";
            } else {
              deliver(**f);
            }
          }
          if (in_pos == in.size()) {
            in.clear();
            in_pos = 0;
          } else if (in_pos > (1 << 16)) {
            in.erase(0, in_pos);
            in_pos = 0;
          }
        }
        flush_delivery();
      }
      uint64_t framed = 0;
      for (size_t i = 3; i < pfds.size(); ++i) {
        // A refusal come back (the endpoint's socket gone) is taken and dropped, so the
        // poll does not wake on it again and again.
        if (pfds[i].revents & POLLERR) {
          int so = 0;
          socklen_t sl = sizeof so;
          ::getsockopt(pfds[i].fd, SOL_SOCKET, SO_ERROR, &so, &sl);
        }
        if (pfds[i].revents & POLLIN) framed += frame_from_proxy(*polled[i - 3], got);
      }
      if (framed > 0) {
        std::lock_guard lk(mu);
        st.sent += framed;
      }
      {
        std::lock_guard lk(mu);
        for (; !control_out.empty(); control_out.pop_front())
          append_frame(out, F_SEND,
                       std::string_view(reinterpret_cast<const char*>(control_out.front().first.bytes.data()), 32),
                       control_out.front().second);
      }
      const auto now = Clock::now();
      if (now - last_rx > SILENT_LIMIT) return "the relay went silent";
      if (now - last_tx > PING_AFTER && out.empty() && io.unsent() == 0) append_frame(out, F_PING, "keepalive");
      if (!flush_out()) return "write to the relay failed";
    }
    return "stopped";
  }

  void run() {
    auto pause = std::chrono::milliseconds(100);
    while (!stopping) {
      auto c = connect_once();
      replaced = false;
      if (c) {
        pause = std::chrono::milliseconds(100);
        ConnectedFn on;
        {
          std::lock_guard lk(mu);
          on = connected;
        }
        if (on) on();
        end_connection(serve());
      } else {
        end_connection(c.error());
      }
      if (stopping) break;
      // A wake (a node to reach) cuts the pause short, unless another connection of
      // this key took over: then only a stop does.
      const auto until = Clock::now() + (replaced ? std::chrono::milliseconds(REPLACED_PAUSE) : pause);
      do {
        pollfd p{wake.get(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        ::poll(&p, 1, static_cast<int>(std::max<long>(left, 0)));
        if (p.revents) drain_wake();
      } while (replaced && !stopping && Clock::now() < until);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(2000));
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { stop(); }

void Client::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->poke();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::shared_ptr<Client>, std::string> Client::start(const identity::SecretKey& key, std::string url,
                                                                   const endpoint::SockAddr& endpoint_at) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(target.error());
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  impl->pub = identity::public_key(key);
  impl->target = *target;
  impl->url = url;
  impl->st.url = url;
  impl->endpoint_at = endpoint_at;
  impl->proxy_ip = endpoint_at;
  if (impl->proxy_ip.family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&impl->proxy_ip.ss)->sin_port = 0;
  else
    reinterpret_cast<sockaddr_in6*>(&impl->proxy_ip.ss)->sin6_port = 0;
  // The client presents no certificate the relay relies on; its hello proves the key.
  auto cred = endpoint_tls::Credentials::create(key);
  if (!cred) return std::unexpected(cred.error());
  impl->cred.emplace(std::move(*cred));
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake) return std::unexpected(errno_text());
  std::shared_ptr<Client> c(new Client(std::move(impl)));
  Impl* raw = c->impl_.get();
  raw->thread = std::thread([raw] {
    name_this_thread("qiv-relay");
    raw->run();
  });
  return c;
}

std::optional<endpoint::SockAddr> Client::proxy_for(const identity::PublicKey& node) {
  std::lock_guard lk(impl_->mu);
  Proxy* p = impl_->make_proxy(node);
  if (!p) return std::nullopt;
  impl_->poke();
  return p->addr;
}

std::optional<identity::PublicKey> Client::node_at(const endpoint::SockAddr& addr) const {
  if (addr.family() != impl_->proxy_ip.family()) return std::nullopt;
  std::lock_guard lk(impl_->mu);
  auto it = impl_->by_port.find(port_of(addr));
  if (it == impl_->by_port.end()) return std::nullopt;
  auto p = impl_->proxies.find(it->second);
  if (p == impl_->proxies.end() || !same(p->second->addr, addr)) return std::nullopt;
  return p->second->node;
}

void Client::on_control(ControlFn on) {
  std::lock_guard lk(impl_->mu);
  impl_->control = std::move(on);
}

void Client::on_gone(GoneFn on) {
  std::lock_guard lk(impl_->mu);
  impl_->gone = std::move(on);
}

void Client::on_connected(ConnectedFn on) {
  std::lock_guard lk(impl_->mu);
  impl_->connected = std::move(on);
}

void Client::send_control(const identity::PublicKey& node, std::string msg) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->st.connected || impl_->control_out.size() >= MAX_CONTROL_QUEUE) return;
    impl_->control_out.emplace_back(node, std::move(msg));
  }
  impl_->poke();
}

std::vector<endpoint::SockAddr> Client::udp_targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->udp_at;
}

ClientStatus Client::status() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

const std::string& Client::url() const { return impl_->url; }

bool Client::wait_connected(int ms) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, std::chrono::milliseconds(ms), [&] { return impl_->st.connected; });
}

}  // namespace qiv::relay
