#include "relay/relay_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "net/endpoint_addr.h"
#include "net/relay_io.h"
#include "net/relay_wire.h"
#include "platform/io.h"

namespace qiv::relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t TLS_CHUNK = 16 * 1024;
constexpr size_t READ_BUDGET = 1 << 20;  // plaintext read from one client per round

struct Client {
  Fd fd;
  gnutls_session_t tls = nullptr;
  enum class St { Handshake, Auth, Ready } st = St::Handshake;
  std::string challenge;
  std::string peer;  // the address it connected from
  identity::PublicKey id{};
  Clock::time_point deadline{};
  std::string in;
  size_t in_pos = 0;
  std::string out;  // frames not yet made into records
  size_t out_pos = 0;
  TlsIo io;  // the records themselves, written to the socket in large pieces
  bool want_out = false;
  bool dirty = false;
  bool dead = false;
  bool held_back = false;  // a datagram of its met a full queue this round: read no more of it
  std::string why;
  double byte_tokens = 0, pkt_tokens = 0;
  Clock::time_point refill{};
  ~Client() {
    if (tls) gnutls_deinit(tls);
  }
  size_t queued() const { return out.size() - out_pos; }
};

struct KeyHash {
  size_t operator()(const std::array<uint8_t, 32>& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// A peer's address as it is told: an IPv4 client of a dual-stack socket in its IPv4
// form, as that client's own sockets name it.
std::string peer_text(const sockaddr_storage& ss) {
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (ss.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
    return endpoint::format_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  return endpoint::format_sockaddr(reinterpret_cast<const sockaddr*>(&in));
}

}  // namespace

struct Server::Impl {
  ServerConfig cfg;
  identity::PublicKey pub;
  std::optional<endpoint_tls::Credentials> cred;
  std::string url;
  uint16_t port = 0;
  Fd listener, udp, stop_fd, ep;
  std::unordered_map<int, std::unique_ptr<Client>> clients;
  std::unordered_map<std::array<uint8_t, 32>, Client*, KeyHash> by_id;
  std::vector<Client*> dirty;
  std::atomic<uint64_t> n_clients{0}, n_auth{0}, fwd_pkts{0}, fwd_bytes{0}, dropped{0}, refused{0}, probes{0};
  std::atomic<bool> stopping{false};
  Clock::time_point round_start = Clock::now();  // when the current round's wait ended

  void log(const std::string& line) {
    if (cfg.log) cfg.log(line);
  }
  void watch(Client& c, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0);
    ev.data.fd = c.fd.get();
    epoll_ctl(ep.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
    c.want_out = out;
  }
  void kill(Client& c, std::string why) {
    if (c.dead) return;
    c.dead = true;
    c.why = std::move(why);
  }
  void queue(Client& c, uint8_t type, std::string_view head, std::string_view body = {}) {
    append_frame(c.out, type, head, body);
    if (!c.dirty) {
      c.dirty = true;
      dirty.push_back(&c);
    }
  }
  // Makes the queued frames into records, a batch at a time, and writes each batch in
  // one go, until everything went or the socket is full (then it waits to be writable).
  void flush(Client& c) {
    c.dirty = false;
    if (c.dead) return;
    bool stuck = false;
    while (!stuck) {
      while (c.out_pos < c.out.size() && c.io.unsent() < TlsIo::BATCH) {
        const size_t n = std::min(TLS_CHUNK, c.out.size() - c.out_pos);
        const ssize_t rv = gnutls_record_send(c.tls, c.out.data() + c.out_pos, n);
        if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
          stuck = true;  // not from a transport that gathers; tried again on the next round
          break;
        }
        if (rv < 0) return kill(c, fmt::format("write: {}", gnutls_strerror(static_cast<int>(rv))));
        c.out_pos += static_cast<size_t>(rv);
      }
      if (!c.io.flush()) return kill(c, fmt::format("write: {}", io_error_from_errno(errno).message));
      if (c.io.unsent() > 0 || c.out_pos >= c.out.size()) break;
    }
    if (c.out_pos >= c.out.size()) {
      c.out.clear();
      c.out_pos = 0;
    } else if (c.out_pos >= TlsIo::BATCH) {
      c.out.erase(0, c.out_pos);
      c.out_pos = 0;
    }
    const bool waiting = c.io.unsent() > 0 || stuck;
    if (waiting != c.want_out) watch(c, waiting);
    if (!waiting) c.io.trim();
  }
  bool take_tokens(Client& c, size_t bytes) {
    const auto now = round_start;  // the clock is read once a round, not per datagram
    double dt = std::chrono::duration<double>(now - c.refill).count();
    c.refill = now;
    // A second's worth at most: a quiet client may burst that much, no more.
    c.byte_tokens = std::min<double>(double(cfg.bytes_per_sec), c.byte_tokens + dt * double(cfg.bytes_per_sec));
    c.pkt_tokens = std::min<double>(double(cfg.pkts_per_sec), c.pkt_tokens + dt * double(cfg.pkts_per_sec));
    if (c.byte_tokens < double(bytes) || c.pkt_tokens < 1) return false;
    c.byte_tokens -= double(bytes);
    c.pkt_tokens -= 1;
    return true;
  }
  void on_frame(Client& c, const FrameView& f) {
    if (c.st == Client::St::Auth) {
      if (f.type != F_HELLO || f.body.size() != 96) {
        ++refused;
        return kill(c, "spoke before proving its node key");
      }
      std::array<uint8_t, 32> kb;
      std::memcpy(kb.data(), f.body.data(), 32);
      std::array<uint8_t, 64> sig;
      std::memcpy(sig.data(), f.body.data() + 32, 64);
      auto key = identity::pubkey_from_bytes(kb);
      if (!key || !identity::verify(*key, hello_message(pub, c.challenge), sig)) {
        ++refused;
        return kill(c, "its signature does not prove the node key it names");
      }
      c.id = *key;
      c.st = Client::St::Ready;
      if (auto it = by_id.find(kb); it != by_id.end() && it->second != &c) {
        queue(*it->second, F_REPLACED, {});
        flush(*it->second);
        kill(*it->second, "replaced by a newer connection of the same node");
        it->second = &c;
      } else {
        by_id[kb] = &c;
      }
      ++n_auth;
      c.byte_tokens = double(cfg.bytes_per_sec);
      c.pkt_tokens = double(cfg.pkts_per_sec);
      c.refill = round_start;
      queue(c, F_WELCOME, c.peer);
      log(fmt::format("RELAY_CLIENT:{} from {}", identity::pubkey_hex(c.id), c.peer));
      return;
    }
    switch (f.type) {
      case F_SEND: {
        if (f.body.size() < 32) return kill(c, "a datagram with no destination");
        std::array<uint8_t, 32> dst;
        std::memcpy(dst.data(), f.body.data(), 32);
        auto it = by_id.find(dst);
        if (it == by_id.end() || it->second->dead) {
          ++dropped;
          if (c.queued() < cfg.max_queue) queue(c, F_GONE, std::string_view(f.body.data(), 32));
          return;
        }
        Client& d = *it->second;
        const size_t n = f.body.size() - 32;
        if (!take_tokens(c, n) || d.queued() + n + 37 > cfg.max_queue) {
          ++dropped;
          c.held_back = true;
          return;
        }
        queue(d, F_RECV, std::string_view(reinterpret_cast<const char*>(c.id.bytes.data()), 32),
              std::string_view(f.body).substr(32));
        ++fwd_pkts;
        fwd_bytes += n;
        return;
      }
      case F_PING:
        if (f.body.size() <= 64 && c.queued() < cfg.max_queue) queue(c, F_PONG, f.body);
        return;
      default: return;  // a frame this build does not know: skipped
    }
  }
  void on_readable(Client& c) {
    if (c.st == Client::St::Handshake) {
      if (!c.io.flush()) return kill(c, fmt::format("tls handshake: {}", io_error_from_errno(errno).message));
      int rv = c.io.unsent() > 0 ? GNUTLS_E_AGAIN : gnutls_handshake(c.tls);
      if (!c.io.flush()) return kill(c, fmt::format("tls handshake: {}", io_error_from_errno(errno).message));
      if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
        watch(c, c.io.unsent() > 0);
        c.io.trim();  // thousands may be handshaking at once: none holds a read buffer
        return;
      }
      if (rv < 0) return kill(c, fmt::format("tls handshake: {}", gnutls_strerror(rv)));
      c.st = Client::St::Auth;
      c.challenge.resize(32);
      randombytes_buf(c.challenge.data(), 32);
      if (c.want_out) watch(c, false);
      queue(c, F_CHALLENGE, c.challenge);
    }
    if (c.want_out && c.out_pos < c.out.size()) flush(c);
    size_t budget = READ_BUDGET;
    c.held_back = false;
    // Past the budget only what was read from the socket already is taken (the socket
    // stays readable for the rest, the bytes held here would wake nothing).
    // A sender whose datagrams meet a full queue is read no further this round: what it
    // sent waits in its socket (its TCP slows it) rather than being decrypted only to be
    // dropped, which took the time the full queue's reader needed.
    while (!c.dead && !c.held_back && (budget > 0 || c.io.unread() > 0 || gnutls_record_check_pending(c.tls) > 0)) {
      ssize_t rv = 0;
      const size_t had = c.in.size();
      // Decrypted straight onto the end of what waits to be framed.
      c.in.resize_and_overwrite(had + TLS_CHUNK, [&](char* p, size_t) {
        rv = gnutls_record_recv(c.tls, p + had, TLS_CHUNK);
        return had + static_cast<size_t>(std::max<ssize_t>(rv, 0));
      });
      if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) break;
      if (rv == 0) return kill(c, "closed");
      if (rv < 0) return kill(c, fmt::format("read: {}", gnutls_strerror(static_cast<int>(rv))));
      budget -= std::min(budget, static_cast<size_t>(rv));
      for (;;) {
        auto f = take_frame_view(c.in, c.in_pos);
        if (!f) return kill(c, f.error());
        if (!*f) break;
        on_frame(c, **f);
        if (c.dead) return;
      }
      if (c.in_pos == c.in.size()) {
        c.in.clear();
        c.in_pos = 0;
      } else if (c.in_pos > (1 << 16)) {
        c.in.erase(0, c.in_pos);
        c.in_pos = 0;
      }
    }
    // A record's room is kept only while part of a frame waits in it: a quiet client
    // holds no 16 KiB of it.
    if (c.in.empty()) std::string().swap(c.in);
    c.io.trim();
  }
  void accept_all() {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Fd owned(fd);
      if (clients.size() >= cfg.max_clients) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto tls = tcp_session(endpoint_tls::Role::Server, *cred, fd);
      if (!tls) continue;
      auto c = std::make_unique<Client>();
      c->fd = std::move(owned);
      c->tls = *tls;
      c->io.attach(c->tls, fd);
      c->peer = peer_text(ss);
      c->deadline = Clock::now() + cfg.auth_timeout;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
      ++n_clients;
      clients.emplace(fd, std::move(c));
    }
  }
  // Each answer leaves from the address its probe came to: on a wildcard socket of a
  // machine with several addresses the route's own source may be another one, which a
  // NAT on the way back takes for a stranger and drops.
  void answer_probes() {
    for (int i = 0; i < 64; ++i) {
      char buf[512];
      sockaddr_storage ss{};
      alignas(cmsghdr) char ctl[128];
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_name = &ss;
      m.msg_namelen = sizeof ss;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      ssize_t n = ::recvmsg(udp.get(), &m, MSG_DONTWAIT);
      if (n < 0) return;
      std::string a = udp_answer(std::string_view(buf, static_cast<size_t>(n)), peer_text(ss));
      if (a.empty()) continue;
      ++probes;
      // The address it came to, handed back as the answer's source.
      alignas(cmsghdr) char out_ctl[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
      size_t out_len = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        auto* o = reinterpret_cast<cmsghdr*>(out_ctl);
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          pi.ipi6_ifindex = 0;
          o->cmsg_level = IPPROTO_IPV6;
          o->cmsg_type = IPV6_PKTINFO;
          o->cmsg_len = CMSG_LEN(sizeof pi);
          std::memcpy(CMSG_DATA(o), &pi, sizeof pi);
          out_len = CMSG_SPACE(sizeof pi);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo got, pi{};
          std::memcpy(&got, CMSG_DATA(c), sizeof got);
          pi.ipi_spec_dst = got.ipi_addr;
          o->cmsg_level = IPPROTO_IP;
          o->cmsg_type = IP_PKTINFO;
          o->cmsg_len = CMSG_LEN(sizeof pi);
          std::memcpy(CMSG_DATA(o), &pi, sizeof pi);
          out_len = CMSG_SPACE(sizeof pi);
        }
      }
      iovec out_iov{a.data(), a.size()};
      msghdr om{};
      om.msg_name = &ss;
      om.msg_namelen = m.msg_namelen;
      om.msg_iov = &out_iov;
      om.msg_iovlen = 1;
      om.msg_control = out_len ? out_ctl : nullptr;
      om.msg_controllen = out_len;
      if (::sendmsg(udp.get(), &om, MSG_DONTWAIT) < 0 && out_len) {
        om.msg_control = nullptr;
        om.msg_controllen = 0;
        (void)::sendmsg(udp.get(), &om, MSG_DONTWAIT);
      }
    }
  }
  void sweep() {
    auto now = Clock::now();
    for (auto it = clients.begin(); it != clients.end();) {
      Client& c = *it->second;
      if (!c.dead && c.st != Client::St::Ready && now >= c.deadline) kill(c, "did not prove a node key in time");
      if (!c.dead) {
        ++it;
        continue;
      }
      if (c.st == Client::St::Ready) {
        --n_auth;
        auto b = by_id.find(c.id.bytes);
        if (b != by_id.end() && b->second == &c) by_id.erase(b);
        log(fmt::format("RELAY_CLIENT_GONE:{}: {}", identity::pubkey_hex(c.id), c.why));
      }
      epoll_ctl(ep.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
      --n_clients;
      it = clients.erase(it);
    }
  }
  ServerStats snapshot() const {
    return ServerStats{n_clients, n_auth, fwd_pkts, fwd_bytes, dropped, refused, probes};
  }
};

std::string status_line(const ServerStats& s) {
  return fmt::format("RELAY_STATUS: clients={} authenticated={} forwarded={} bytes={} dropped={} refused={} probes={}",
                     s.clients, s.authenticated, s.forwarded_pkts, s.forwarded_bytes, s.dropped_pkts, s.refused_auth,
                     s.udp_probes);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
const std::string& Server::url() const { return impl_->url; }
uint16_t Server::port() const { return impl_->port; }
ServerStats Server::stats() const { return impl_->snapshot(); }

void Server::stop() {
  impl_->stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->stop_fd.get(), &one, sizeof one);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(ServerConfig cfg) {
  auto sa = endpoint::parse_sockaddr(cfg.listen);
  if (!sa) return std::unexpected(fmt::format("--listen `{}`: expected an address with a port", cfg.listen));
  if (sodium_init() < 0) return std::unexpected(std::string("the random source is unavailable"));
  auto impl = std::make_unique<Impl>();
  impl->pub = identity::public_key(cfg.key);
  auto cred = endpoint_tls::Credentials::create(cfg.key);
  if (!cred) return std::unexpected(cred.error());
  impl->cred.emplace(std::move(*cred));
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("{} {}: {}", what, cfg.listen, io_error_from_errno(errno).message));
  };
  impl->listener = Fd(::socket(sa->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listener) return fail("tcp socket");
  int one = 1;
  ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The IPv6 wildcard serves both families, whatever the host's default: a relay named
  // by both an IPv4 and an IPv6 address tells each node its reflexive address in both.
  const bool dual = sa->family() == AF_INET6 &&
                    IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa->sa())->sin6_addr);
  int zero = 0;
  if (dual) ::setsockopt(impl->listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(impl->listener.get(), sa->sa(), sa->len) != 0) return fail("bind tcp");
  if (::listen(impl->listener.get(), 4096) != 0) return fail("listen");
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  impl->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  // The address probes on the same port number, over UDP.
  auto usa = *sa;
  if (usa.family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&usa.ss)->sin_port = htons(impl->port);
  else
    reinterpret_cast<sockaddr_in6*>(&usa.ss)->sin6_port = htons(impl->port);
  impl->udp = Fd(::socket(sa->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->udp) return fail("udp socket");
  if (dual) ::setsockopt(impl->udp.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (usa.family() == AF_INET6)
    ::setsockopt(impl->udp.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  else
    ::setsockopt(impl->udp.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (::bind(impl->udp.get(), usa.sa(), usa.len) != 0) return fail("bind udp");
  impl->stop_fd = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->ep = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!impl->stop_fd || !impl->ep) return fail("epoll");
  for (int fd : {impl->listener.get(), impl->udp.get(), impl->stop_fd.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(impl->ep.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  std::string host = cfg.public_host;
  if (host.empty()) {
    std::string l = endpoint::format_sockaddr(sa->sa());
    host = l.substr(0, l.rfind(':'));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  }
  impl->url = format_url(host, impl->port, impl->pub);
  impl->cfg = std::move(cfg);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::run() {
  Impl& s = *impl_;
  s.log(fmt::format("RELAY_UP:{}", s.url));
  std::vector<epoll_event> evs(1024);
  auto next_status = Clock::now() + s.cfg.status_every;
  while (!s.stopping) {
    int n = epoll_wait(s.ep.get(), evs.data(), static_cast<int>(evs.size()), 500);
    s.round_start = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == s.listener.get()) {
        s.accept_all();
      } else if (fd == s.udp.get()) {
        s.answer_probes();
      } else if (fd == s.stop_fd.get()) {
        break;
      } else if (auto it = s.clients.find(fd); it != s.clients.end()) {
        Client& c = *it->second;
        if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
          s.kill(c, "connection lost");
          continue;
        }
        if ((evs[i].events & EPOLLOUT) && c.st != Client::St::Handshake) s.flush(c);
        if (evs[i].events & (EPOLLIN | EPOLLOUT)) s.on_readable(c);
      }
    }
    // Frames for one client, gathered over the round, go out in as few records as they fill.
    for (size_t i = 0; i < s.dirty.size(); ++i) s.flush(*s.dirty[i]);
    s.dirty.clear();
    s.sweep();
    if (s.cfg.status_every.count() > 0 && Clock::now() >= next_status) {
      next_status = Clock::now() + s.cfg.status_every;
      s.log(status_line(s.snapshot()));
    }
  }
  s.log(status_line(s.snapshot()));
}

}  // namespace qiv::relay
