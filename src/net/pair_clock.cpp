/*
 * Works out how far the system clock is from a time server and hands out corrected time. A request
 * for ceremony time reads the local clock, then asks an OffsetCache, which runs a new measurement
 * only when its last one has expired. A measurement walks the server list, sending one datagram
 * per server until one answers. Failures travel upwards as empty optionals and become an offset of
 * 0 in the cache. The shared state is an atomic on/off flag and one process-wide cache behind a
 * mutex.
 */
#include "net/pair_clock.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "net/pair_bytes.h"
#include "platform/io.h"
#include "platform/utf8.h"

namespace qiv::pairing {

namespace {

// Looked at only when a measurement starts, so switching it off leaves an offset that is already
// cached in use until that expires. Relaxed order is enough because no other data is published
// through the flag.
std::atomic<bool> g_ntp_enabled{true};

// Public servers asked when QIV_NTP_SERVER is unset, in this order.
constexpr const char* kDefaultServers[] = {"time.cloudflare.com:123", "pool.ntp.org:123"};

constexpr size_t kPacketLen = 48;
// The seconds field read from the reply lies at bytes 40 to 43, so 44 bytes are the least that
// holds it; the last four bytes of a full packet are not used.
constexpr size_t kMinReplyLen = 44;

// Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000. A
// zero timeval would mean waiting without limit.
bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// "host:port", split at the last colon; an IPv4 socket reaches IPv4 addresses only.
std::optional<sockaddr_in> resolve(std::string_view server) {
  const size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(server.substr(0, colon));
  const std::string port(server.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  // The result list belongs to getaddrinfo, so its first address is copied out before the list is
  // freed.
  sockaddr_in out{};
  std::memcpy(&out, res->ai_addr, sizeof out);
  freeaddrinfo(res);
  return out;
}

// Built on first use, with thread-safe initialisation, and shared by the overloads that take no
// cache.
OffsetCache& process_cache() {
  static OffsetCache cache;
  return cache;
}

}  // namespace

uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a huge time, so it reads as 0.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

void set_ntp_enabled(bool on) { g_ntp_enabled.store(on, std::memory_order_relaxed); }
bool ntp_enabled() { return g_ntp_enabled.load(std::memory_order_relaxed); }

std::vector<std::string> ntp_servers(std::optional<std::string_view> env_value) {
  if (!env_value) return {std::begin(kDefaultServers), std::end(kDefaultServers)};
  // The match is exact: "OFF" would be taken as a server name, and resolve refuses it for want of
  // a colon.
  if (*env_value == "off") return {};
  return {std::string(*env_value)};
}

std::vector<std::string> ntp_servers_from_env() {
  const char* v = std::getenv("QIV_NTP_SERVER");
  // A value that is not UTF-8 counts as unset.
  if (v == nullptr || !utf8::valid(v)) return ntp_servers(std::nullopt);
  return ntp_servers(std::string_view(v));
}

std::optional<uint64_t> ntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (!set_timeouts(sock.get(), timeout)) return std::nullopt;
  auto addr = resolve(server);
  if (!addr) return std::nullopt;
  // Connected, so the kernel passes on datagrams from the server's address only.
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return std::nullopt;

  unsigned char packet[kPacketLen] = {};
  packet[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  ssize_t sent;
  do sent = send(sock.get(), packet, sizeof packet, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof packet)) return std::nullopt;

  unsigned char reply[kPacketLen] = {};
  ssize_t got;
  do got = recv(sock.get(), reply, sizeof reply, 0);
  while (got < 0 && errno == EINTR);
  // The limit is cast to signed so that -1 from a time-out or error compares as too short, not as
  // a huge length.
  if (got < static_cast<ssize_t>(kMinReplyLen)) return std::nullopt;
  const uint64_t secs = pairbytes::get_u32(reply + 40);  // transmit timestamp, seconds
  // Checked before subtracting, as the unsigned result would wrap. A field of 2208988900 gives
  // Unix time 100.
  if (secs < NTP_UNIX_EPOCH_DELTA) return std::nullopt;
  return secs - NTP_UNIX_EPOCH_DELTA;
}

std::optional<int64_t> ntp_offset_from(const std::vector<std::string>& servers,
                                       const std::function<uint64_t()>& now) {
  for (const std::string& server : servers) {
    auto t = ntp_query(server, NTP_TIMEOUT);
    if (!t) continue;
    // Read after the reply so the wait for the server does not count as skew. Server 1000 and
    // local 1090 give -90, hence the signed casts.
    const uint64_t local = now();
    return static_cast<int64_t>(*t) - static_cast<int64_t>(local);
  }
  return std::nullopt;
}

std::optional<int64_t> ntp_offset() {
  if (!ntp_enabled()) return std::nullopt;
  return ntp_offset_from(ntp_servers_from_env(), now_unix);
}

OffsetCache::Reading OffsetCache::get(Clock::time_point now,
                                      const std::function<std::optional<int64_t>()>& measure) {
  // Held through the measurement, so waiting callers then find a fresh reading. The measure
  // callback must not call get on the same cache, as the mutex is not recursive.
  std::lock_guard lock(mu_);
  if (fetched_at_ && now - *fetched_at_ < NTP_CACHE_LIFETIME) return {offset_, false};
  fetched_at_ = now;
  // A failed measurement replaces an earlier offset with 0 for a whole lifetime; the old value is
  // not kept.
  offset_ = measure().value_or(0);
  return {offset_, true};
}

int64_t ceremony_clock_offset() { return ceremony_clock_offset(process_cache()); }

int64_t ceremony_clock_offset(OffsetCache& cache) {
  auto reading = cache.get(OffsetCache::Clock::now(), ntp_offset);
  // Tied to the call that measured, so cached readings do not repeat the message.
  if (reading.measured && reading.offset != 0)
    fmt::print(stderr, "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)\n",
               reading.offset);
  return reading.offset;
}

uint64_t apply_offset(uint64_t now, int64_t offset) {
  if (offset >= 0) {
    const uint64_t up = static_cast<uint64_t>(offset);
    // Compares against the room left below the maximum, because now + up could itself wrap.
    return now > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max() : now + up;
  }
  // The magnitude of the most negative value still fits in u64.
  const uint64_t down = static_cast<uint64_t>(-(offset + 1)) + 1;
  // With offset -30, down is 29 + 1 = 30: a now of 100 becomes 70, and a now of 20 becomes 0
  // instead of wrapping.
  return now < down ? 0 : now - down;
}

CeremonyTime ceremony_now() { return ceremony_now(process_cache()); }

CeremonyTime ceremony_now(OffsetCache& cache) {
  const uint64_t now = now_unix();
  const int64_t offset = ceremony_clock_offset(cache);
  return {apply_offset(now, offset), offset};
}

}  // namespace qiv::pairing
