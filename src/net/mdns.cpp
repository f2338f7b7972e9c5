/*
 * Encodes and decodes multicast DNS messages and uses them to find nodes on the local link. The
 * responder runs one thread that joins the group, sends due announcements, answers queries from a
 * map of published names and passes other nodes' answers to a listener. Callers change that map
 * from their own threads under a mutex and write to an eventfd when the thread must look again. A
 * lookup needs no responder: it sends from a socket of its own and waits on the calling thread
 * until an answer gives usable addresses or time runs out.
 */
#include "net/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/addr_watch.h"
#include "platform/thread_name.h"

namespace qiv::mdns {

namespace {

constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t UNICAST_RESPONSE = 0x8000;  // the question's top class bit
constexpr uint16_t CACHE_FLUSH = 0x8000;       // the answer's top class bit
constexpr size_t MAX_DATAGRAM = 9000;
// The group is joined again on every interface as addresses come and go (the kernel's
// word), and every REJOIN_EVERY besides; every REJOIN_UNWATCHED without that word.
constexpr auto REJOIN_EVERY = std::chrono::seconds(60);
constexpr auto REJOIN_UNWATCHED = std::chrono::seconds(3);
constexpr size_t MAX_NAME = 255;

// Folds ASCII letters only, without the locale, so other bytes of a label pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Network byte order, high byte first: 0x8400 is written as 84 00.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Each label is written as a length byte and its characters, and a zero byte ends the name. A
// label is cut at 63 bytes because the two top bits of the length byte mark a pointer. A node name
// of 75 characters takes 77 bytes: 1+32, 1+32, 1+3, 1+5 and the final zero.
void put_name(std::string& out, std::string_view dotted) {
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string_view::npos) dot = dotted.size();
    size_t n = std::min<size_t>(dot - at, 63);
    out.push_back(static_cast<char>(n));
    out.append(dotted.substr(at, n));
    at = dot + 1;
  }
  out.push_back('\0');
}

// A bounds-checked cursor over one datagram. A failed read clears `ok`, which is not set again, so
// a caller can make several reads in a row and test `ok` once before using the values.
struct Reader {
  std::string_view b;
  size_t at = 0;
  bool ok = true;

  uint16_t u16() {
    if (at + 2 > b.size()) return ok = false, 0;
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
    at += 2;
    return v;
  }
  uint32_t u32() {
    // The high half is read in a statement of its own because the order of two calls inside one
    // expression is not fixed.
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // A possibly compressed name, dotted and lowercase; the cursor ends after its first
  // encoding.
  std::string name() {
    std::string out;
    size_t pos = at;
    bool jumped = false;
    size_t wire = 1;  // the name's length uncompressed: its labels and the final zero
    // Each label and each pointer uses up one hop. Labels read after a jump can lead forward to
    // the same pointer again, so this cap and the length limit below are what end such a walk.
    for (int hops = 0; ok; ++hops) {
      if (pos >= b.size() || hops > 128) return ok = false, out;
      uint8_t len = static_cast<uint8_t>(b[pos]);
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= b.size()) return ok = false, out;
        // The low six bits and the next byte form an offset from the start of the message: c0 0c
        // points to byte 12, just after the header.
        size_t target = (static_cast<size_t>(len & 0x3f) << 8) | static_cast<uint8_t>(b[pos + 1]);
        // Only the first pointer moves the cursor. What follows the name in the record lies after
        // those two bytes, wherever later jumps lead.
        if (!jumped) at = pos + 2;
        jumped = true;
        if (target >= pos) return ok = false, out;  // only backwards: no loops
        pos = target;
        continue;
      }
      // Top bits 01 or 10 are neither a label nor a pointer. Past this test the length is at most
      // 63.
      if (len & 0xc0) return ok = false, out;
      if (len == 0) {
        if (!jumped) at = pos + 1;
        return out;
      }
      if (pos + 1 + len > b.size()) return ok = false, out;
      // A name holds at most 255 bytes: pointers cannot make one message expand into
      // names of kilobytes each.
      wire += 1 + len;
      if (wire > MAX_NAME) return ok = false, out;
      if (!out.empty()) out.push_back('.');
      out += lower(b.substr(pos + 1, len));
      pos += 1 + len;
    }
    return out;
  }
};

std::optional<sockaddr_in> group_addr(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  if (::inet_pton(AF_INET, std::string(MDNS_GROUP).c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

// The IPv4 addresses of the up, multicast-capable interfaces other than loopback.
std::vector<in_addr> multicast_interfaces() {
  std::vector<in_addr> out;
  ifaddrs* ifs = nullptr;
  // On failure the list is empty, so the caller joins or sends nothing this time and asks the
  // system again on its next call.
  if (::getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
  }
  ::freeifaddrs(ifs);
  return out;
}

IoResult<Fd> udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  Fd owned(fd);
  // Loop delivers group datagrams to members on this same machine too, so nodes sharing a host can
  // find each other.
  int ttl = 255, loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  return owned;
}

bool is_loopback(const sockaddr_in& sa) { return (ntohl(sa.sin_addr.s_addr) >> 24) == 127; }

// The addresses of an answer heard from `from`: loopback ones are another node's only
// when the answer itself came over loopback.
std::vector<endpoint::TransportAddr> heard_addrs(const std::vector<std::string>& txt, const sockaddr_in& from) {
  auto addrs = addrs_of(txt);
  if (!is_loopback(from)) {
    std::erase_if(addrs, [](const endpoint::TransportAddr& t) {
      return t.value.starts_with("127.") || t.value.starts_with("[::1]");
    });
  }
  return addrs;
}

}  // namespace

std::string node_name(const identity::PublicKey& id) {
  std::string hex = identity::pubkey_hex(id);
  return hex.substr(0, 32) + "." + hex.substr(32) + ".qiv.local";
}

std::optional<identity::PublicKey> node_of_name(std::string_view name) {
  constexpr std::string_view suffix = ".qiv.local";
  // The total is 75 characters: 32 digits, a dot, 32 digits and the 10 of the suffix. Testing the
  // length first keeps name[32] and both substr calls in range.
  if (name.size() != 65 + suffix.size() || name[32] != '.' || !name.ends_with(suffix)) return std::nullopt;
  std::string hex = std::string(name.substr(0, 32)) + std::string(name.substr(33, 32));
  auto key = identity::pubkey_from_hex(hex);
  if (!key) return std::nullopt;
  return *key;
}

std::string encode_query(uint16_t id, std::string_view name) {
  std::string out;
  put16(out, id);
  put16(out, 0);  // a standard query
  // The four counts of the header: one question, then no answer, authority or additional records.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put_name(out, name);
  put16(out, TYPE_TXT);
  put16(out, CLASS_IN | UNICAST_RESPONSE);
  return out;
}

std::string encode_response(uint16_t id, std::string_view name, const std::vector<std::string>& txt) {
  std::string out;
  put16(out, id);
  put16(out, 0x8400);  // a response, authoritative
  put16(out, 0);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put_name(out, name);
  put16(out, TYPE_TXT);
  put16(out, CLASS_IN | CACHE_FLUSH);
  put32(out, ANSWER_TTL_SECS);
  std::string rdata;
  for (const auto& s : txt) {
    size_t n = std::min<size_t>(s.size(), 255);
    rdata.push_back(static_cast<char>(n));
    rdata.append(s, 0, n);
  }
  if (rdata.empty()) rdata.push_back('\0');  // a TXT record holds at least one string
  put16(out, static_cast<uint16_t>(rdata.size()));
  out += rdata;
  return out;
}

// The counts come from the sender and reserve no memory: one that claims more records than the
// bytes hold fails at the first read past the end. Whatever follows the answers is ignored.
std::optional<Message> decode(std::string_view bytes) {
  Reader r{bytes};
  Message m;
  m.id = r.u16();
  uint16_t flags = r.u16();
  m.response = (flags & 0x8000) != 0;
  uint16_t qd = r.u16(), an = r.u16();
  (void)r.u16();
  (void)r.u16();
  if (!r.ok) return std::nullopt;
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = r.name();
    q.type = r.u16();
    (void)r.u16();
    if (!r.ok) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  for (uint16_t i = 0; i < an; ++i) {
    Answer a;
    a.name = r.name();
    a.type = r.u16();
    (void)r.u16();
    (void)r.u32();
    uint16_t len = r.u16();
    // `ok` covers the fields read so far, and the second test covers the record data, which is
    // taken from `bytes` directly and not through the reader.
    if (!r.ok || r.at + len > bytes.size()) return std::nullopt;
    std::string_view rdata = bytes.substr(r.at, len);
    r.at += len;
    if (a.type == TYPE_TXT) {
      for (size_t p = 0; p < rdata.size();) {
        size_t n = static_cast<uint8_t>(rdata[p]);
        if (p + 1 + n > rdata.size()) return std::nullopt;
        // Empty strings are dropped, so the lone zero byte that encode_response writes for an
        // empty list decodes to an empty list again.
        if (n > 0) a.txt.emplace_back(rdata.substr(p + 1, n));
        p += 1 + n;
      }
    }
    m.answers.push_back(std::move(a));
  }
  return m;
}

std::vector<std::string> txt_of(const std::vector<endpoint::TransportAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs)
    if (a.kind == endpoint::TransportAddr::Kind::Ip) out.push_back("ip=" + a.value);
  return out;
}

std::vector<endpoint::TransportAddr> addrs_of(const std::vector<std::string>& txt) {
  std::vector<endpoint::TransportAddr> out;
  for (const auto& s : txt) {
    if (!s.starts_with("ip=")) continue;
    auto sa = endpoint::parse_sockaddr(std::string_view(s).substr(3));
    if (!sa) continue;
    endpoint::TransportAddr t = endpoint::ip_addr(sa->sa());
    // Duplicates are compared as parsed addresses, not as text, and the first one keeps its place
    // in the order.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

struct Responder::Impl {
  using Steady = std::chrono::steady_clock;
  // The entry stays in the map after `left` reaches 0: its `txt` is how publish knows that the
  // same addresses were announced already.
  struct Announcing {
    std::vector<std::string> txt;
    int left = 0;  // sends still due
    Steady::time_point next{};
  };

  Fd sock;
  Fd wake;  // an eventfd: written to stop the thread or to look at the announcements again
  uint16_t port = MDNS_PORT;
  // Guards `published`, `announcing`, `heard` and `stopping`. The descriptors and the port are set
  // before the thread starts and are not replaced after that.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> published;  // name -> TXT strings
  std::map<std::string, Announcing> announcing;               // name -> its announcement
  Heard heard;
  bool stopping = false;
  std::thread thread;

  void poke() {
    // An eventfd adds up what is written, so several pokes before the thread wakes cost it one
    // wakeup.
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // The announcements due now, sent to the group on every interface; the time the next
  // one is due (max when none is).
  Steady::time_point send_due(Steady::time_point now) {
    // Messages are encoded under the lock and sent after it is released, so publish and withdraw
    // do not wait for the network.
    std::vector<std::string> due;
    Steady::time_point next = Steady::time_point::max();
    {
      std::lock_guard l(mu);
      for (auto& [name, a] : announcing) {
        if (a.left <= 0) continue;
        if (a.next <= now) {
          due.push_back(encode_response(0, name, a.txt));
          // The gap counts from this send. With three sends a second apart they go out at about 0,
          // 1 and 2 s, and then the entry no longer affects the returned time.
          a.next = now + ANNOUNCE_GAP;
          --a.left;
        }
        if (a.left > 0) next = std::min(next, a.next);
      }
    }
    if (due.empty()) return next;
    auto group = group_addr(port);
    if (!group) return next;
    // The outgoing interface is a setting of the socket, so it is chosen before each batch. The
    // thread alone sends on this socket, so no other sender can change it in between.
    for (const in_addr& ifa : multicast_interfaces()) {
      ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
      for (const auto& m : due)
        (void)::sendto(sock.get(), m.data(), m.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*group),
                       sizeof *group);
    }
    return next;
  }

  // An announcement (or any response) from another node: handed to the listener.
  void hear(const Message& m, const sockaddr_in& from) {
    for (const auto& a : m.answers) {
      if (a.type != TYPE_TXT) continue;
      auto id = node_of_name(a.name);
      if (!id) continue;
      // The listener is copied and called without the lock, so it may call publish, withdraw or
      // on_heard itself without a deadlock.
      Heard to;
      {
        std::lock_guard l(mu);
        // Our own announcements come back through multicast loop; the check against `published`
        // drops them.
        if (!heard || published.contains(a.name)) continue;
        to = heard;
      }
      auto addrs = heard_addrs(a.txt, from);
      if (!addrs.empty()) to(*id, std::move(addrs));
    }
  }

  void join_groups() {
    for (const in_addr& ifa : multicast_interfaces()) {
      ip_mreq mreq{};
      auto g = group_addr(MDNS_PORT);
      if (!g) return;
      mreq.imr_multiaddr = g->sin_addr;
      mreq.imr_interface = ifa;
      // Already a member: EADDRINUSE, which is what is wanted.
      ::setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
  }

  void answer(std::string_view datagram, const sockaddr_in& from) {
    auto m = decode(datagram);
    if (!m) return;
    if (m->response) return hear(*m, from);
    for (const auto& q : m->questions) {
      if (q.type != TYPE_TXT && q.type != 255) continue;
      std::string reply;
      {
        std::lock_guard l(mu);
        // decode has lowercased the name, so a question in any letter case finds the published
        // one.
        auto it = published.find(q.name);
        if (it == published.end()) continue;
        reply = encode_response(m->id, q.name, it->second);
      }
      (void)::sendto(sock.get(), reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                     sizeof from);
    }
  }

  void run() {
    // Due at once, so the first pass joins the group before it waits.
    auto next_join = std::chrono::steady_clock::now();
    std::string buf(MAX_DATAGRAM, '\0');
    const auto addrs = AddrWatch::open();
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      const bool moved = addrs && addrs->changed();
      if (now >= next_join || moved) {
        join_groups();
        next_join = now + (addrs ? REJOIN_EVERY : REJOIN_UNWATCHED);
      }
      const auto next_announce = send_due(now);
      // `next_announce` may be the largest time point, but `next_join` is always finite, so the
      // wait computed below is too.
      const auto until = std::min(next_join, next_announce);
      // poll skips an entry whose descriptor is negative, so -1 stands in when there is no address
      // watch.
      pollfd fds[3] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {addrs ? addrs->fd() : -1, POLLIN, 0}};
      int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
      // The cast rounds down: with 0.4 ms left it gives 0, and the loop would spin until the time
      // came. Waiting at least 1 ms prevents that.
      int n = ::poll(fds, 3, std::max(wait_ms, 1));
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        // Reading sets the eventfd back to zero; otherwise each later poll would return at once.
        uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
        std::lock_guard l(mu);
        if (stopping) return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      // Takes every waiting datagram before the next poll. The socket does not block, so an empty
      // queue ends the loop with an error from recvfrom.
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t got = ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0) break;
        if (from.sin_family == AF_INET) answer(std::string_view(buf.data(), static_cast<size_t>(got)), from);
      }
    }
  }
};

IoResult<std::unique_ptr<Responder>> Responder::start(uint16_t port) {
  auto sock = udp_socket();
  if (!sock) return std::unexpected(sock.error());
  // Both options must be set before bind, or the port cannot be shared with another responder.
  int one = 1;
  ::setsockopt(sock->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(sock->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return std::unexpected(io_error_from_errno(errno));
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return std::unexpected(io_error_from_errno(errno));
  auto impl = std::make_unique<Impl>();
  impl->sock = std::move(*sock);
  impl->wake = Fd(ev);
  impl->port = port;
  // The thread keeps a plain pointer. It stays valid because moving the unique_ptr does not move
  // the Impl, and the destructor joins the thread before the Impl goes.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      name_this_thread("qiv-mdns");
      raw->run();
    });
  } catch (const std::system_error& e) {
    return io_fail(IoKind::Other, e.what());
  }
  // The constructor is private, which make_unique cannot call.
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag is set before the poke, so the woken thread sees it and returns. This must not run on
// the responder's own thread, for example inside the listener, since a thread cannot join itself.
Responder::~Responder() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->poke();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Responder::publish(const identity::PublicKey& id, const std::vector<endpoint::TransportAddr>& addrs,
                        bool announce) {
  const std::string name = node_name(id);
  auto txt = txt_of(addrs);
  bool due = false;
  {
    std::lock_guard l(impl_->mu);
    impl_->published[name] = txt;
    if (announce && !txt.empty()) {
      auto [it, fresh] = impl_->announcing.try_emplace(name);
      // A new entry or changed addresses start the count afresh, even when earlier sends were
      // still due. The same addresses leave a running or finished announcement as it is.
      if (fresh || it->second.txt != txt) {
        it->second = Impl::Announcing{std::move(txt), ANNOUNCE_COUNT, Impl::Steady::now()};
        due = true;
      }
    }
  }
  // Without the poke the thread could sleep until its next join, up to 60 s, before the first
  // send.
  if (due) impl_->poke();
}

void Responder::withdraw(const identity::PublicKey& id) {
  // Dropping the announcement cancels the sends still due, and lets a later publish of the same
  // addresses announce them again. Nothing is sent to tell the link.
  std::lock_guard l(impl_->mu);
  impl_->published.erase(node_name(id));
  impl_->announcing.erase(node_name(id));
}

void Responder::on_heard(Heard heard) {
  std::lock_guard l(impl_->mu);
  impl_->heard = std::move(heard);
}

std::vector<endpoint::TransportAddr> query(const identity::PublicKey& id, std::chrono::milliseconds timeout,
                                           uint16_t port, const std::atomic<bool>* give_up) {
  auto sock = udp_socket();
  auto group = group_addr(port);
  if (!sock || !group) return {};
  const std::string name = node_name(id);
  // One generator per thread, so queries running at the same time need no lock for it.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const uint16_t qid = static_cast<uint16_t>(rng());
  const std::string q = encode_query(qid, name);
  auto send_all = [&] {
    for (const in_addr& ifa : multicast_interfaces()) {
      ::setsockopt(sock->get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
      (void)::sendto(sock->get(), q.data(), q.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*group),
                     sizeof *group);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + timeout;
  // Resend after 200 ms, then doubling, while time is left: a datagram may be lost.
  auto resend_at = start;
  // With no answer the sends fall at about 0, 200, 600 and 1400 ms, so a timeout of 1000 ms allows
  // three.
  auto gap = std::chrono::milliseconds(200);
  std::string buf(MAX_DATAGRAM, '\0');
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Tested before the first send: with a timeout of zero, or `give_up` already set, nothing goes
    // out.
    if (now >= end || (give_up && give_up->load())) return {};
    if (now >= resend_at) {
      send_all();
      resend_at = now + gap;
      gap *= 2;
    }
    auto until = std::min(end, resend_at);
    // An atomic flag cannot wake poll, so the wait is cut into short slices and the flag is read
    // between them.
    if (give_up) until = std::min(until, now + GIVE_UP_SEEN);
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
    pollfd p{sock->get(), POLLIN, 0};
    // A timeout and an error both go back to the top, where the deadline is tested.
    if (::poll(&p, 1, std::max(wait_ms, 1)) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(sock->get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) continue;
    auto m = decode(std::string_view(buf.data(), static_cast<size_t>(got)));
    if (!m || !m->response) continue;
    for (const auto& a : m->answers) {
      if (a.type != TYPE_TXT || a.name != name) continue;
      auto addrs = heard_addrs(a.txt, from);
      // An answer that leaves no usable address does not end the search; another node or a later
      // resend may still bring one.
      if (!addrs.empty()) return addrs;
    }
  }
}

}  // namespace qiv::mdns
