// The endpoint's UDP sockets: batched, segment-offloaded datagram I/O.
//
// A socket takes what the kernel offers and works without it where it is missing:
// sending coalesces runs of equal-sized datagrams to one destination into one
// segmented send (UDP_SEGMENT), receiving asks for coalesced arrivals (UDP_GRO) and
// splits them back, and both go through one system call per batch. A socket bound to a
// wildcard address learns the local address each datagram came to (IP_PKTINFO,
// IPV6_RECVPKTINFO) and can send a reply from that address. ECN marks are read on
// arrival and set per send. An endpoint's socket also takes the ICMP errors its
// datagrams draw (report_errors), so a dial to a port where nothing listens ends soon.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "net/endpoint_addr.h"
#include "platform/io.h"

namespace qiv::endpoint::udp {

// Largest payload one segmented send may carry.
inline constexpr size_t GSO_MAX_BYTES = 65'000;
inline constexpr size_t GSO_MAX_SEGMENTS = 64;
// Most messages one receive takes.
inline constexpr size_t RECV_BATCH = 64;

// One datagram to send. `local` picks the source address on a wildcard socket (zero
// length: the kernel chooses).
struct OutPkt {
  const uint8_t* data = nullptr;
  size_t len = 0;
  const SockAddr* to = nullptr;
  const SockAddr* local = nullptr;
  uint8_t ecn = 0;
};

// One datagram received. Its addresses live in the socket beside its bytes, until the
// next receive: the datagrams of one coalesced arrival share them.
struct InPkt {
  const uint8_t* data = nullptr;
  size_t len = 0;
  const SockAddr* from = nullptr;
  const SockAddr* local = nullptr;  // the address it came to (the socket's own unless wildcard)
  uint8_t ecn = 0;
};

// Unmaps a socket's receive slots.
struct RxUnmap {
  size_t bytes = 0;
  void operator()(uint8_t* p) const;
};

class Socket {
 public:
  // Opens a non-blocking socket on `addr`; an IPv6 socket carries IPv6 only, so the
  // two families can share a port. A receive takes at most `recv_batch` messages
  // (1..RECV_BATCH); each may hold a whole coalesced arrival, so the socket keeps that
  // many 64 KiB slots: one holding many sockets on a thread asks for fewer.
  static IoResult<Socket> open(const SockAddr& addr, size_t recv_batch = RECV_BATCH);

  int fd() const { return fd_.get(); }
  const SockAddr& local() const { return local_; }
  bool wildcard() const { return wildcard_; }
  bool gso() const { return gso_; }
  size_t recv_batch() const { return recv_batch_; }

  // Sends `pkts` in order; returns how many left (a prefix). Fewer than all means the
  // socket would block: the rest waits for room. Datagrams the kernel refuses for
  // good (unreachable and the like) count as sent: the transport recovers their loss.
  // Datagrams to the other address family leave from the socket paired with this one
  // (none: refused for good).
  size_t send(std::span<const OutPkt> pkts);

  // The endpoint's socket of the other family (it outlives this one), so a connection
  // may move between an IPv4 and an IPv6 path while it sends on one socket.
  void pair_with(Socket* other) { other_ = other; }

  // Receives what is waiting, at most one batch; `out` points into this socket's
  // buffer until the next receive. Empty when nothing waits. Returns how many
  // messages the batch held (fewer than recv_batch(): the socket is drained).
  size_t receive(std::vector<InPkt>& out);
  // Gives back to the system the pages receives touched past the first slot (a burst's
  // batch); the caller reads the socket exclusively (no datagram of an earlier receive
  // is still looked at). Light traffic keeps to the first slot and costs nothing here;
  // the next burst finds fresh pages. The timed form sheds only once no receive has gone
  // past the first slot for `quiet`, and says whether pages past it are still held.
  void shed_ring();
  bool shed_ring(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds quiet);

  // Has the kernel tell this socket of the ICMP errors its datagrams draw (IP_RECVERR),
  // so that a destination where nothing listens is known at once rather than after a
  // handshake's whole wait. The socket then polls with an error until its errors are
  // taken (take_port_unreachable), which its poller must do whenever it sees one.
  void report_errors();
  // Takes the errors queued for this socket; appends to `to` the destination of each
  // datagram that drew a port unreachable (the others are dropped).
  void take_port_unreachable(std::vector<SockAddr>& to);

  // Whether nothing sent to `to` has left this node since `since`: every datagram to it
  // from before then on was refused by this node's own kernel (no route, the link or the
  // source address gone), none taken. False once one is taken, or when none was refused.
  bool nothing_left_since(const SockAddr& to, std::chrono::steady_clock::time_point since) const;

  // Lets go of the bound address at once: the descriptor is pointed at a fresh unbound
  // socket of the same family (so a thread still polling or reading it meets a socket
  // that never has anything, not a stranger's descriptor of the same number), and the
  // port is free for another process as soon as no call is inside the old one.
  void release();

 private:
  size_t send_own(std::span<const OutPkt> pkts);
  // What sendmmsg said of one message to `to` (several datagrams, segmented).
  void note_refused(const SockAddr& to);
  void note_left(const SockAddr* const* to, size_t n);

  // The destinations whose every datagram the kernel refused since the first refused,
  // each with when the last datagram to any destination was taken before that: one taken
  // drops its entry. Touched by a send only while it holds any.
  struct Refusal {
    SockAddr to;
    int64_t taken_before = 0;  // steady clock, ns
  };
  struct Refused {
    std::mutex mu;
    std::vector<Refusal> since;
    std::atomic<bool> any{false};
    std::atomic<int64_t> last_taken{0};  // when the kernel last took a datagram (steady clock, ns)
  };
  std::unique_ptr<Refused> refused_ = std::make_unique<Refused>();

  Fd fd_;
  SockAddr local_;
  bool wildcard_ = false;
  bool gso_ = false;
  bool gro_ = false;
  bool report_errors_ = false;
  size_t recv_batch_ = 0;
  Socket* other_ = nullptr;
  // The receive slots and each received message's addresses, in a mapping of their own
  // (Socket::open says why): untouched until datagrams fill them.
  std::unique_ptr<uint8_t[], RxUnmap> rx_;
  size_t rx_high_ = 0;  // bytes of the slots the receives have touched, from the start
  std::chrono::steady_clock::time_point rx_burst_at_{};  // the last receive past the first slot
  SockAddr* rx_from_ = nullptr;
  SockAddr* rx_local_ = nullptr;
};

// The largest datagram payload a path to `remote` carries when that path never leaves
// this machine (a loopback address, or one of this host's own addresses, which the
// kernel delivers over loopback): the loopback device's MTU less the IP and UDP
// headers, at most `cap`. 0 for any path that leaves the machine: there the interface's
// MTU says nothing of the hops after it, and the transport's own discovery decides.
size_t machine_local_payload(const SockAddr& remote, size_t cap);

}  // namespace qiv::endpoint::udp
