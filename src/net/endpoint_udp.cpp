#include "net/endpoint_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qiv::endpoint::udp {

namespace {

constexpr size_t RECV_SLOT = 65'536;  // a coalesced arrival is at most one IP datagram
constexpr size_t SEND_BATCH = 64;
constexpr int SOCKET_BUFFER = 8 << 20;
constexpr size_t CMSG_SPACE_MAX = 128;

bool same(const SockAddr* a, const SockAddr* b) {
  if (a == b) return true;
  if (!a || !b) return (!a || a->len == 0) && (!b || b->len == 0);
  return a->len == b->len && std::memcmp(&a->ss, &b->ss, a->len) == 0;
}

bool is_wildcard(const SockAddr& a) {
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(a.sa())->sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr);
}

bool is_loopback(const SockAddr& a) {
  if (a.family() == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in*>(a.sa())->sin_addr.s_addr) >> 24) == 127;
  return a.family() == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr);
}

bool same_ip(const SockAddr& a, const SockAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a.sa())->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b.sa())->sin_addr.s_addr;
  return a.family() == AF_INET6 && IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr,
                                                      &reinterpret_cast<const sockaddr_in6*>(b.sa())->sin6_addr);
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

size_t machine_local_payload(const SockAddr& remote, size_t cap) {
  const int family = remote.family();
  if (family != AF_INET && family != AF_INET6) return 0;
  // A connected probe socket asks the kernel's route: which source it picks (the
  // destination itself when the destination is this host's) and the route's MTU.
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), remote.sa(), remote.len) != 0) return 0;
  SockAddr src;
  src.len = sizeof src.ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&src.ss), &src.len) != 0) return 0;
  if (!is_loopback(remote) && !same_ip(src, remote)) return 0;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool v6 = family == AF_INET6;
  if (::getsockopt(fd.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) != 0) return 0;
  // IPv4's total length field bounds a datagram at 65,535 bytes whatever the MTU.
  const size_t headers = (v6 ? 40 : 20) + 8;
  const size_t limit = std::min<size_t>(static_cast<size_t>(std::max(mtu, 0)), v6 ? 65'535 + 40 : 65'535);
  return limit > headers ? std::min(limit - headers, cap) : 0;
}

IoResult<Socket> Socket::open(const SockAddr& addr, size_t recv_batch) {
  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  Socket s;
  s.fd_ = Fd(fd);
  int on = 1;
  const bool v6 = addr.family() == AF_INET6;
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  int size = SOCKET_BUFFER;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, addr.sa(), addr.len) != 0) return std::unexpected(io_error_from_errno(errno));
  s.local_.len = sizeof s.local_.ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s.local_.ss), &s.local_.len) != 0)
    return std::unexpected(io_error_from_errno(errno));
  s.wildcard_ = is_wildcard(s.local_);
  if (s.wildcard_) {
    if (v6)
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    else
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  // ECN marks of arrivals.
  if (v6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  else
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  // Segmentation offload is there when the option can be read.
  int seg = 0;
  socklen_t seglen = sizeof seg;
  s.gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seglen) == 0;
  s.gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  s.recv_batch_ = std::clamp<size_t>(recv_batch, 1, RECV_BATCH);
  // The slots (4 MiB for a whole batch) are mapped apart from the heap. The allocator's
  // thresholds keep blocks of that size in its arenas: a meet's endpoint, bound anew
  // every half minute, put 8 MiB in and out of one arena each time, and the heap's own
  // figures counted the rings (16 MiB in a member) as in use though datagrams had
  // touched a few pages of them. A mapping's pages are touched only by datagrams, and
  // all go back to the system with the socket.
  const size_t slots = s.recv_batch_ * RECV_SLOT;
  const size_t bytes = slots + 2 * s.recv_batch_ * sizeof(SockAddr);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return std::unexpected(io_error_from_errno(errno));
  // Pages as small as the datagrams touch them: a huge page would make one datagram hold
  // 2 MiB, and a shed only split it.
  (void)::madvise(map, bytes, MADV_NOHUGEPAGE);
  s.rx_ = std::unique_ptr<uint8_t[], RxUnmap>(static_cast<uint8_t*>(map), RxUnmap{bytes});
  s.rx_from_ = reinterpret_cast<SockAddr*>(s.rx_.get() + slots);
  s.rx_local_ = s.rx_from_ + s.recv_batch_;
  std::uninitialized_default_construct_n(s.rx_from_, 2 * s.recv_batch_);
  return s;
}

void RxUnmap::operator()(uint8_t* p) const {
  if (p) ::munmap(p, bytes);
}

void Socket::release() {
  if (!fd_) return;
  int fresh = ::socket(local_.family() == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fresh < 0) return;  // keeps the port until the socket goes; nothing else to do
  (void)::dup3(fresh, fd_.get(), O_CLOEXEC);
  ::close(fresh);
}

size_t Socket::send(std::span<const OutPkt> pkts) {
  const int family = local_.family();
  auto own = [&](const OutPkt& p) { return !p.to || p.to->family() == family; };
  if (!other_ || std::all_of(pkts.begin(), pkts.end(), own)) return send_own(pkts);
  // Runs of one family, in order, each from its family's socket.
  size_t done = 0;
  while (done < pkts.size()) {
    const bool mine = own(pkts[done]);
    size_t end = done + 1;
    while (end < pkts.size() && own(pkts[end]) == mine) ++end;
    const auto run = pkts.subspan(done, end - done);
    const size_t sent = mine ? send_own(run) : other_->send_own(run);
    done += sent;
    if (sent < run.size()) break;
  }
  return done;
}

size_t Socket::send_own(std::span<const OutPkt> pkts) {
  std::array<mmsghdr, SEND_BATCH> msgs;
  std::array<iovec, SEND_BATCH * GSO_MAX_SEGMENTS> iovs;
  std::array<std::array<uint8_t, CMSG_SPACE_MAX>, SEND_BATCH> ctl;
  std::array<size_t, SEND_BATCH> counts;  // datagrams in each message
  std::array<const SockAddr*, SEND_BATCH> dests;
  size_t done = 0;
  while (done < pkts.size()) {
    // Group: equal-sized datagrams to one destination from one source with one mark;
    // only the last of a group may be shorter.
    size_t nmsg = 0, niov = 0, at = done;
    while (at < pkts.size() && nmsg < SEND_BATCH) {
      const OutPkt& first = pkts[at];
      size_t n = 1, bytes = first.len;
      if (gso_) {
        while (at + n < pkts.size() && n < GSO_MAX_SEGMENTS) {
          const OutPkt& p = pkts[at + n];
          if (p.len > first.len || bytes + p.len > GSO_MAX_BYTES || p.ecn != first.ecn || !same(p.to, first.to) ||
              !same(p.local, first.local))
            break;
          bytes += p.len;
          ++n;
          if (p.len < first.len) break;
        }
      }
      mmsghdr& m = msgs[nmsg];
      m = mmsghdr{};
      for (size_t i = 0; i < n; ++i) iovs[niov + i] = iovec{const_cast<uint8_t*>(pkts[at + i].data), pkts[at + i].len};
      m.msg_hdr.msg_iov = &iovs[niov];
      m.msg_hdr.msg_iovlen = n;
      m.msg_hdr.msg_name = const_cast<sockaddr*>(first.to->sa());
      m.msg_hdr.msg_namelen = first.to->len;
      m.msg_hdr.msg_control = ctl[nmsg].data();
      m.msg_hdr.msg_controllen = ctl[nmsg].size();
      std::memset(ctl[nmsg].data(), 0, ctl[nmsg].size());
      size_t used = 0;
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      const bool v6 = first.to->family() == AF_INET6;
      if (n > 1) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segsz = static_cast<uint16_t>(first.len);
        std::memcpy(CMSG_DATA(c), &segsz, sizeof segsz);
        used += CMSG_SPACE(sizeof(uint16_t));
        c = CMSG_NXTHDR(&m.msg_hdr, c);
      }
      if (first.ecn) {
        int tos = first.ecn;
        c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
        c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
        used += CMSG_SPACE(sizeof(int));
        c = CMSG_NXTHDR(&m.msg_hdr, c);
      }
      if (wildcard_ && first.local && first.local->len && first.local->family() == first.to->family() &&
          !is_wildcard(*first.local)) {
        if (v6) {
          in6_pktinfo pi{};
          pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(first.local->sa())->sin6_addr;
          c->cmsg_level = IPPROTO_IPV6;
          c->cmsg_type = IPV6_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof pi);
          std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
          used += CMSG_SPACE(sizeof pi);
        } else {
          in_pktinfo pi{};
          pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(first.local->sa())->sin_addr;
          c->cmsg_level = IPPROTO_IP;
          c->cmsg_type = IP_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof pi);
          std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
          used += CMSG_SPACE(sizeof pi);
        }
      }
      m.msg_hdr.msg_controllen = used;
      if (used == 0) m.msg_hdr.msg_control = nullptr;
      counts[nmsg] = n;
      dests[nmsg] = first.to;
      niov += n;
      at += n;
      ++nmsg;
    }
    size_t sent_msgs = 0;
    bool error_retried = false;
    while (sent_msgs < nmsg) {
      int r = ::sendmmsg(fd_.get(), msgs.data() + sent_msgs, static_cast<unsigned>(nmsg - sent_msgs),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        for (int i = 0; i < r; ++i) done += counts[sent_msgs + static_cast<size_t>(i)];
        // Stored before `any` is read, as note_refused stores `any` before it reads this:
        // a refusal on another thread at the same moment either sees this datagram's time
        // or has its entry seen here and dropped.
        // The latest time kept: a thread that read the clock earlier and stores later
        // must not move it back past a datagram another thread had taken.
        const int64_t now = steady_ns();
        int64_t seen = refused_->last_taken.load();
        while (seen < now && !refused_->last_taken.compare_exchange_weak(seen, now)) {}
        if (refused_->any.load()) note_left(dests.data() + sent_msgs, size_t(r));
        sent_msgs += static_cast<size_t>(r);
        error_retried = false;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // An ICMP error an earlier datagram drew is reported by the next call on the
      // socket, whichever destination it sends to, and is then cleared: this one was not
      // sent, and is sent again once.
      if (r < 0 && report_errors_ && !error_retried && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS &&
          errno != EIO) {
        error_retried = true;
        continue;
      }
      error_retried = false;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return done;
      if (r < 0 && errno == EIO && counts[sent_msgs] > 1) {
        // The device cannot segment after all: send singly from here on.
        gso_ = false;
        break;
      }
      // Refused for good: skip that message; loss recovery copes.
      note_refused(*dests[sent_msgs]);
      done += counts[sent_msgs];
      ++sent_msgs;
    }
  }
  return done;
}

size_t Socket::receive(std::vector<InPkt>& out) {
  out.clear();
  std::array<mmsghdr, RECV_BATCH> msgs{};
  std::array<iovec, RECV_BATCH> iovs;
  std::array<std::array<uint8_t, CMSG_SPACE_MAX>, RECV_BATCH> ctl;
  for (size_t i = 0; i < recv_batch_; ++i) {
    iovs[i] = iovec{rx_.get() + i * RECV_SLOT, RECV_SLOT};
    msgs[i].msg_hdr.msg_name = &rx_from_[i].ss;
    msgs[i].msg_hdr.msg_namelen = sizeof rx_from_[i].ss;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctl[i].data();
    msgs[i].msg_hdr.msg_controllen = ctl[i].size();
  }
  int n;
  int reported = 0;  // ICMP errors reported in place of datagrams (each clears itself)
  do {
    n = ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(recv_batch_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && (errno == EINTR || (report_errors_ && errno != EAGAIN && errno != EWOULDBLOCK && ++reported < 4)));
  if (n > 0) {
    const size_t high = static_cast<size_t>(n - 1) * RECV_SLOT + msgs[n - 1].msg_len;
    if (high > RECV_SLOT) rx_burst_at_ = std::chrono::steady_clock::now();
    rx_high_ = std::max(rx_high_, high);
  }
  for (int i = 0; i < n; ++i) {
    auto& h = msgs[i].msg_hdr;
    SockAddr& from = rx_from_[i];
    from.len = std::min<socklen_t>(h.msg_namelen, sizeof from.ss);
    SockAddr& local = rx_local_[i];
    local = local_;
    InPkt base;
    base.from = &from;
    base.local = &local;
    size_t seg = msgs[i].msg_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        if (v > 0) seg = static_cast<size_t>(v);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
        base.ecn = *CMSG_DATA(c) & 0x3;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        base.ecn = static_cast<uint8_t>(v & 0x3);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        auto* sin = reinterpret_cast<sockaddr_in*>(&local.ss);
        sin->sin_addr = pi.ipi_addr;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&local.ss);
        sin6->sin6_addr = pi.ipi6_addr;
      }
    }
    const uint8_t* p = rx_.get() + static_cast<size_t>(i) * RECV_SLOT;
    for (size_t off = 0; off < msgs[i].msg_len; off += seg) {
      InPkt pkt = base;
      pkt.data = p + off;
      pkt.len = std::min(seg, msgs[i].msg_len - off);
      out.push_back(pkt);
    }
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void Socket::shed_ring() {
  if (rx_high_ <= RECV_SLOT) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t end = (rx_high_ + page - 1) / page * page;
  (void)::madvise(rx_.get() + RECV_SLOT, end - RECV_SLOT, MADV_DONTNEED);
  rx_high_ = RECV_SLOT;
}

bool Socket::shed_ring(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds quiet) {
  if (rx_high_ <= RECV_SLOT) return false;
  if (now - rx_burst_at_ < quiet) return true;
  shed_ring();
  return false;
}

void Socket::note_refused(const SockAddr& to) {
  std::lock_guard l(refused_->mu);
  auto& list = refused_->since;
  for (const auto& e : list)
    if (same_ip_port(e.to, to)) return;
  // A node sends to few destinations; a bound keeps a scan of them short all the same.
  if (list.size() >= 64) list.erase(list.begin());
  refused_->any.store(true);
  list.push_back(Refusal{to, refused_->last_taken.load()});
}

void Socket::note_left(const SockAddr* const* to, size_t n) {
  std::lock_guard l(refused_->mu);
  auto& list = refused_->since;
  for (size_t i = 0; i < n; ++i) std::erase_if(list, [&](const Refusal& e) { return same_ip_port(e.to, *to[i]); });
  refused_->any.store(!list.empty(), std::memory_order_relaxed);
}

// Refused since the entry's first refusal, and nothing to any destination taken from
// `since` up to it: nothing to `to` left from `since` on.
bool Socket::nothing_left_since(const SockAddr& to, std::chrono::steady_clock::time_point since) const {
  if (other_ && to.family() != local_.family()) return other_->nothing_left_since(to, since);
  const int64_t from = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  std::lock_guard l(refused_->mu);
  for (const auto& e : refused_->since)
    if (same_ip_port(e.to, to)) return e.taken_before < from;
  return false;
}

void Socket::report_errors() {
  int on = 1;
  const bool v6 = local_.family() == AF_INET6;
  report_errors_ = ::setsockopt(fd_.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) == 0;
}

void Socket::take_port_unreachable(std::vector<SockAddr>& to) {
  for (int i = 0; i < 256; ++i) {
    SockAddr dest;
    std::array<uint8_t, 256> ctl;
    uint8_t byte;
    iovec iov{&byte, 1};
    msghdr h{};
    h.msg_name = &dest.ss;
    h.msg_namelen = sizeof dest.ss;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctl.data();
    h.msg_controllen = ctl.size();
    if (::recvmsg(fd_.get(), &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    dest.len = std::min<socklen_t>(h.msg_namelen, sizeof dest.ss);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      const bool err = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                       (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!err) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      // ICMP destination unreachable, port (3/3); ICMPv6 destination unreachable, port (1/4).
      if ((e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == 3 && e.ee_code == 3) ||
          (e.ee_origin == SO_EE_ORIGIN_ICMP6 && e.ee_type == 1 && e.ee_code == 4))
        to.push_back(dest);
    }
  }
}

}  // namespace qiv::endpoint::udp
