// The endpoint's machinery: one I/O thread per endpoint polls its UDP sockets and the
// transport's timers and feeds ngtcp2; callers on other threads change the same state
// under the endpoint's one mutex and wake the thread through an eventfd. Every ngtcp2
// and GnuTLS call happens under that mutex, so the library never sees two threads.
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "net/endpoint_tls.h"

namespace qiv::endpoint {

std::string EndpointError::message() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text;
}

TransportConfig transport_config() { return TransportConfig{}; }

namespace detail {

constexpr size_t CID_LEN = 16;
constexpr uint64_t STREAM_WINDOW = 1 << 20;       // initial receive window of one stream
constexpr uint64_t MAX_STREAM_WINDOW = 16 << 20;  // what auto-tuning may grow it to
constexpr uint64_t CONN_WINDOW = 4 << 20;
constexpr uint64_t MAX_CONN_WINDOW = 48 << 20;
constexpr uint64_t MAX_STREAMS_BIDI = 256;  // streams the peer may have open at once
constexpr uint64_t SEND_BUFFER = 4 << 20;   // unacknowledged bytes one writer may queue
constexpr size_t CHUNK = 64 * 1024;
constexpr size_t MAX_PENDING_INCOMING = 64;
constexpr size_t MAX_PKTS_PER_FLUSH = 64;
constexpr size_t MAX_LEARNED = 4;  // addresses kept per node
constexpr size_t MAX_LEARNED_NODES = 4096;
constexpr size_t DGRAM_MAX = 65536;
constexpr size_t RECV_BATCH = 16;
constexpr int SOCKET_BUFFER = 8 << 20;
constexpr auto NEXT_ADDRESS_AFTER = std::chrono::milliseconds(250);

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct ConnCore;
struct EndpointCore;

struct StreamCore {
  int64_t id = -1;
  ConnCore* conn = nullptr;
  // Receiving direction.
  std::string rbuf;
  size_t rpos = 0;
  bool rfin = false;      // every byte has arrived
  bool rreset = false;    // the peer abandoned its direction
  uint64_t rreset_code = 0;
  bool rstopped = false;  // we stopped reading: arrivals are dropped
  // Sending direction. Chunks stay put until acknowledged: the transport keeps
  // pointers into them for retransmission.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()
  uint64_t queued = 0;       // bytes the writer handed over
  uint64_t sent = 0;         // bytes handed to the transport
  uint64_t acked = 0;
  bool fin_req = false;
  bool fin_sent = false;
  bool wstopped = false;  // reset by us, or the peer asked us to stop
  bool blocked = false;   // flow control
  bool in_send_q = false;
  bool closed = false;  // the transport is done with the stream

  size_t unread() const { return rbuf.size() - rpos; }
  bool has_pending_send() const { return !wstopped && !closed && (sent < queued || (fin_req && !fin_sent)); }
};

enum class ConnState { Handshaking, Established, Closed };

struct ConnCore {
  EndpointCore* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  ConnState state = ConnState::Handshaking;
  std::string close_text;
  std::optional<identity::PublicKey> expected;  // a dialer's node
  identity::PublicKey remote_key{};
  bool have_key = false;
  bool handshake_done = false;  // stays true once the connection has been closed since
  std::string alpn_offered;  // a dialer's protocol
  std::string alpn;
  std::string tls_fail;
  SockAddr local;
  SockAddr remote;
  std::map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> accept_q;
  std::deque<std::shared_ptr<StreamCore>> send_q;
  std::vector<std::shared_ptr<StreamCore>> blocked;
  std::vector<std::string> cids;
  std::deque<std::vector<uint8_t>> stalled;  // datagrams the socket would not take yet
  SockAddr stalled_to;
};

struct Socket {
  Fd fd;
  SockAddr local;
};

struct EndpointCore {
  std::mutex mu;
  std::condition_variable cv;
  identity::PublicKey pub;
  std::vector<std::string> alpns;
  TransportConfig cfg;
  std::optional<endpoint_tls::Credentials> cred;
  std::vector<Socket> socks;
  Fd wake_fd;
  std::thread thread;
  bool stopping = false;
  bool closed = false;
  std::vector<std::shared_ptr<ConnCore>> conns;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  std::map<std::array<uint8_t, 32>, std::vector<SockAddr>> learned;
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(DGRAM_MAX);
  std::vector<uint8_t> burst;  // one flush's datagrams, back to back, sent in one call
  std::vector<size_t> burst_lens;
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(RECV_BATCH * DGRAM_MAX);

  ~EndpointCore() { close(); }

  void wake() {
    uint64_t one = 1;
    if (wake_fd) (void)!::write(wake_fd.get(), &one, sizeof one);
  }
  void close();
  void run();
  void read_socket(Socket& sock);
  void handle_packet(Socket& sock, const SockAddr& from, const uint8_t* data, size_t len);
  std::shared_ptr<ConnCore> new_server_conn(Socket& sock, const SockAddr& from, const ngtcp2_pkt_hd& hd);
  std::expected<std::shared_ptr<ConnCore>, std::string> new_client_conn(const SockAddr& to, const identity::PublicKey& id,
                                                                      std::string_view alpn);
  void handle_timers();
  // Writes what the transport lets go now; true when it stopped at the burst limit with
  // more to write, so the loop comes straight back.
  bool flush(ConnCore& c);
  bool send_datagram(ConnCore& c, const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t len);
  // Sends the burst's datagrams in one system call; what the socket refuses waits.
  void send_burst(ConnCore& c, const sockaddr* to, socklen_t tolen, size_t count, size_t slot);
  void retry_stalled();
  void on_error(ConnCore& c, int rv);
  void send_close(ConnCore& c, const ngtcp2_connection_close_error& ccerr);
  void close_app(ConnCore& c, uint64_t code, std::string_view reason, std::string text);
  void finish(ConnCore& c, std::string text);
  void reap();
  void add_cid(ConnCore* c, const uint8_t* data, size_t len);
  void remove_cid(const uint8_t* data, size_t len);
  void on_established(ConnCore& c);
  void queue_send(ConnCore& c, const std::shared_ptr<StreamCore>& s);
  void consumed(ConnCore& c, StreamCore& s, size_t n);
  Socket* socket_for(int family);

  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lk, Deadline d, Pred pred) {
    if (d == NO_DEADLINE) {
      cv.wait(lk, pred);
      return true;
    }
    return cv.wait_until(lk, d, pred);
  }
};

struct ConnUser {
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<ConnCore> core;
  ~ConnUser() {
    std::lock_guard lk(ep->mu);
    if (core->state != ConnState::Closed) {
      ep->close_app(*core, 0, {}, "closed");
      ep->wake();
    }
  }
};

struct StreamUser {
  std::shared_ptr<ConnUser> conn;
  std::shared_ptr<StreamCore> core;
  ~StreamUser();
};

namespace {

ConnCore* conn_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

std::string key_hex(const identity::PublicKey& k) { return identity::pubkey_hex(k); }

StreamCore* stream_of(ConnCore* c, int64_t id, void* stream_user_data) {
  if (stream_user_data) return static_cast<StreamCore*>(stream_user_data);
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

void free_acked(StreamCore& s) {
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  conn_of(ud)->ep->add_cid(conn_of(ud), cid->data, cid->datalen);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  conn_of(ud)->ep->remove_cid(cid->data, cid->datalen);
  return 0;
}

// Binds the peer's certificate to the node it must be. Runs inside the handshake once
// the certificate has arrived; TLS itself checks the proof of the secret key.
int cb_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnCore* c = conn_of(ref->user_data);
  auto key = endpoint_tls::peer_key(session);
  if (!key) {
    c->tls_fail = key.error();
    return -1;
  }
  if (c->expected && *key != *c->expected) {
    c->tls_fail = fmt::format("peer is node {}, not the dialled node {}", key_hex(*key), key_hex(*c->expected));
    return -1;
  }
  c->remote_key = *key;
  c->have_key = true;
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnCore* c = conn_of(ud);
  if (!c->have_key) {
    // Not expected (the certificate check runs first), but never admit an unproven peer.
    if (cb_verify(c->tls) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->alpn = endpoint_tls::selected_alpn(c->tls);
  if (!c->server && c->alpn != c->alpn_offered) {
    c->tls_fail = fmt::format("peer does not speak {}", c->alpn_offered);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c->server) c->ep->on_established(*c);
  return 0;
}

// A dialer counts as connected once the acceptor has confirmed the handshake, that is
// once it has checked the dialer's own key too; a refused dialer never sees success.
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  ConnCore* c = conn_of(ud);
  if (!c->server && c->state == ConnState::Handshaking) c->ep->on_established(*c);
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                        void* sud) {
  ConnCore* c = conn_of(ud);
  StreamCore* s = stream_of(c, id, sud);
  if (!s || s->rstopped) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  } else {
    s->rbuf.append(reinterpret_cast<const char*>(data), len);
  }
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) s->rfin = true;
  return 0;
}

int cb_stream_open(ngtcp2_conn* conn, int64_t id, void* ud) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  ConnCore* c = conn_of(ud);
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  s->conn = c;
  c->streams[id] = s;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c->accept_q.push_back(std::move(s));
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud) {
  ConnCore* c = conn_of(ud);
  if (StreamCore* s = stream_of(c, id, sud)) {
    s->closed = true;
    if (!s->rfin && !s->rreset) {
      s->rreset = true;
      s->rreset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    }
  }
  c->streams.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
  if (StreamCore* s = stream_of(conn_of(ud), id, sud); s && !s->rfin) {
    s->rreset = true;
    s->rreset_code = code;
  }
  return 0;
}

int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
  if (StreamCore* s = stream_of(conn_of(ud), id, sud)) {
    s->acked = std::max(s->acked, offset + len);
    free_acked(*s);
  }
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud) {
  ConnCore* c = conn_of(ud);
  if (StreamCore* s = stream_of(c, id, sud)) s->blocked = false;
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = cb_handshake_confirmed;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.acked_stream_data_offset = cb_acked;
  cb.extend_max_stream_data = cb_extend_stream_data;
  return cb;
}

void init_settings(ngtcp2_settings& s) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_window = MAX_CONN_WINDOW;
  s.max_stream_window = MAX_STREAM_WINDOW;
}

void init_params(ngtcp2_transport_params& p, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  p.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = CONN_WINDOW;
  p.initial_max_streams_bidi = MAX_STREAMS_BIDI;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

std::string peer_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error e{};
  ngtcp2_conn_get_connection_close_error(conn, &e);
  std::string reason(reinterpret_cast<const char*>(e.reason ? e.reason : reinterpret_cast<const uint8_t*>("")), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return reason.empty() ? fmt::format("closed by peer: {}", e.error_code)
                          : fmt::format("closed by peer: {} ({})", e.error_code, reason);
  if ((e.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(e.error_code & 0xff));
    return fmt::format("handshake refused by peer: {}", alert ? alert : "TLS alert");
  }
  if (e.error_code == NGTCP2_NO_ERROR) return "closed by peer";
  return fmt::format("closed by peer: transport error {:#x}", e.error_code);
}

// Opens a non-blocking UDP socket on `addr`; an IPv6 socket carries IPv6 only, so the
// two families can share a port.
IoResult<Socket> open_udp(const SockAddr& addr) {
  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  Socket s{Fd(fd), {}};
  int on = 1;
  if (addr.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  int size = SOCKET_BUFFER;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, addr.sa(), addr.len) != 0) return std::unexpected(io_error_from_errno(errno));
  s.local.len = sizeof s.local.ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s.local.ss), &s.local.len) != 0)
    return std::unexpected(io_error_from_errno(errno));
  return s;
}

SockAddr from_raw(const sockaddr* sa, socklen_t len) {
  SockAddr out;
  std::memcpy(&out.ss, sa, std::min<size_t>(len, sizeof out.ss));
  out.len = len;
  return out;
}

bool same_addr(const SockAddr& a, const SockAddr& b) { return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0; }

}  // namespace

StreamUser::~StreamUser() {
  EndpointCore& ep = *conn->ep;
  std::lock_guard lk(ep.mu);
  ConnCore& c = *conn->core;
  StreamCore& s = *core;
  if (c.state == ConnState::Closed || s.closed) return;
  if (!s.fin_req && !s.wstopped) {
    s.fin_req = true;
    ep.queue_send(c, core);
  }
  if (!s.rfin && !s.rreset && !s.rstopped) {
    s.rstopped = true;
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
    ep.consumed(c, s, s.unread());
    s.rbuf.clear();
    s.rpos = 0;
  }
  ep.wake();
}

Socket* EndpointCore::socket_for(int family) {
  for (auto& s : socks)
    if (s.local.family() == family) return &s;
  return nullptr;
}

void EndpointCore::add_cid(ConnCore* c, const uint8_t* data, size_t len) {
  std::string key(reinterpret_cast<const char*>(data), len);
  for (auto& owned : conns)
    if (owned.get() == c) {
      by_cid[key] = owned;
      c->cids.push_back(key);
      return;
    }
}

void EndpointCore::remove_cid(const uint8_t* data, size_t len) {
  by_cid.erase(std::string(reinterpret_cast<const char*>(data), len));
}

void EndpointCore::on_established(ConnCore& c) {
  c.state = ConnState::Established;
  c.handshake_done = true;
  if (learned.size() >= MAX_LEARNED_NODES && !learned.contains(c.remote_key.bytes)) learned.erase(learned.begin());
  auto& seen = learned[c.remote_key.bytes];
  bool known = std::any_of(seen.begin(), seen.end(), [&](const SockAddr& a) { return same_addr(a, c.remote); });
  if (!known) {
    seen.insert(seen.begin(), c.remote);
    if (seen.size() > MAX_LEARNED) seen.pop_back();
  }
}

void EndpointCore::queue_send(ConnCore& c, const std::shared_ptr<StreamCore>& s) {
  if (s->in_send_q || s->blocked || !s->has_pending_send()) return;
  s->in_send_q = true;
  c.send_q.push_back(s);
}

// The reader took n bytes: give the peer that much more room.
void EndpointCore::consumed(ConnCore& c, StreamCore& s, size_t n) {
  if (n == 0 || c.state == ConnState::Closed) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

void EndpointCore::send_close(ConnCore& c, const ngtcp2_connection_close_error& ccerr) {
  if (!c.conn || ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &ccerr, now_ts());
  if (n > 0) send_datagram(c, c.remote.sa(), c.remote.len, txbuf.data(), static_cast<size_t>(n));
}

void EndpointCore::close_app(ConnCore& c, uint64_t code, std::string_view reason, std::string text) {
  if (c.state == ConnState::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(c, ccerr);
  finish(c, std::move(text));
}

// The connection is over: every waiter learns why; the loop frees it.
void EndpointCore::finish(ConnCore& c, std::string text) {
  if (c.state == ConnState::Closed) return;
  c.state = ConnState::Closed;
  c.close_text = std::move(text);
  for (auto& [id, s] : c.streams) s->closed = true;
  for (auto& s : c.accept_q) s->closed = true;
  c.send_q.clear();
  c.blocked.clear();
  cv.notify_all();
}

void EndpointCore::on_error(ConnCore& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      finish(c, peer_close_text(c.conn));
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(c, "connection dropped");
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      finish(c, "timed out");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish(c, "handshake timed out");
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    text = "handshake failed: " + (c.tls_fail.empty() ? std::string(name ? name : "TLS error") : c.tls_fail);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = c.tls_fail.empty() ? std::string(ngtcp2_strerror(rv)) : "handshake failed: " + c.tls_fail;
  }
  send_close(c, ccerr);
  finish(c, std::move(text));
}

bool EndpointCore::send_datagram(ConnCore& c, const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t len) {
  Socket* sock = socket_for(to->sa_family);
  if (!sock) return true;  // no socket of that family: the datagram is lost like any other
  for (;;) {
    ssize_t n = ::sendto(sock->fd.get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.stalled.emplace_back(data, data + len);
      c.stalled_to = from_raw(to, tolen);
      return false;
    }
    return true;  // unreachable and the like: the transport's loss recovery copes
  }
}

void EndpointCore::retry_stalled() {
  for (auto& c : conns) {
    while (!c->stalled.empty()) {
      std::vector<uint8_t> pkt = std::move(c->stalled.front());
      c->stalled.pop_front();
      if (!send_datagram(*c, c->stalled_to.sa(), c->stalled_to.len, pkt.data(), pkt.size())) {
        // send_datagram queued it again at the back: put it first.
        c->stalled.push_front(std::move(c->stalled.back()));
        c->stalled.pop_back();
        break;
      }
    }
  }
}

void EndpointCore::send_burst(ConnCore& c, const sockaddr* to, socklen_t tolen, size_t count, size_t slot) {
  Socket* sock = socket_for(to->sa_family);
  if (!sock || count == 0) return;
  std::array<mmsghdr, MAX_PKTS_PER_FLUSH> msgs{};
  std::array<iovec, MAX_PKTS_PER_FLUSH> iovs{};
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{burst.data() + i * slot, burst_lens[i]};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    msgs[i].msg_hdr.msg_namelen = tolen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < count) {
    int n = ::sendmmsg(sock->fd.get(), msgs.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      for (size_t i = done; i < count; ++i) {
        const uint8_t* p = burst.data() + i * slot;
        c.stalled.emplace_back(p, p + burst_lens[i]);
      }
      c.stalled_to = from_raw(to, tolen);
      return;
    }
    // Unreachable and the like: skip the datagram; loss recovery copes.
    ++done;
  }
}

// Pacing starts with the handshake done: before any round trip is measured the
// transport paces by its conservative initial estimate, which would hold each handshake
// flight back by tens of milliseconds on a fast path. Handshake flights are small and
// the congestion window bounds them anyway.
void paced(ConnCore& c, ngtcp2_tstamp ts) {
  if (c.state != ConnState::Closed && ngtcp2_conn_get_handshake_completed(c.conn)) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

bool EndpointCore::flush(ConnCore& c) {
  if (c.state == ConnState::Closed || !c.stalled.empty()) return false;
  // Streams held back by flow control go again once the peer has made room.
  for (auto it = c.blocked.begin(); it != c.blocked.end();) {
    auto& s = *it;
    if (!s->blocked || s->closed ||
        (ngtcp2_conn_get_max_stream_data_left(c.conn, s->id) > 0 && ngtcp2_conn_get_max_data_left(c.conn) > 0)) {
      s->blocked = false;
      queue_send(c, s);
      it = c.blocked.erase(it);
    } else {
      ++it;
    }
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(c.conn) / max_udp, 1, MAX_PKTS_PER_FLUSH);
  if (burst.size() < max_pkts * max_udp) burst.resize(max_pkts * max_udp);
  burst_lens.assign(max_pkts, 0);
  SockAddr to = c.remote;
  ngtcp2_tstamp ts = now_ts();
  size_t pkts = 0;
  bool full = false;
  for (;;) {
    std::shared_ptr<StreamCore> s;
    while (!c.send_q.empty()) {
      s = c.send_q.front();
      if (s->has_pending_send() && !s->blocked) break;
      s->in_send_q = false;
      c.send_q.pop_front();
      s.reset();
    }
    int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec{};
    size_t nvec = 0;
    uint64_t remaining = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      uint64_t off = s->chunks_base;
      for (auto& ch : s->chunks) {
        uint64_t end = off + ch.size();
        if (end > s->sent && nvec < vec.size()) {
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vec[nvec++] = ngtcp2_vec{ch.data() + skip, ch.size() - skip};
        }
        off = end;
      }
      remaining = s->queued - s->sent;
      uint64_t covered = 0;
      for (size_t i = 0; i < nvec; ++i) covered += vec[i].len;
      // The end of the stream goes only with its last bytes.
      if (s->fin_req && covered == remaining) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, burst.data() + pkts * max_udp, max_udp, &ndatalen, flags, sid,
                                       vec.data(), nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == remaining) s->fin_sent = true;
      // Round robin: the stream goes to the back while it has more.
      c.send_q.pop_front();
      s->in_send_q = false;
      queue_send(c, s);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        c.blocked.push_back(s);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->wstopped = true;
        cv.notify_all();
        continue;
      }
      send_burst(c, to.sa(), to.len, pkts, max_udp);
      on_error(c, static_cast<int>(n));
      return false;
    }
    if (n == 0) break;
    if (pkts == 0) to = from_raw(ps.path.remote.addr, ps.path.remote.addrlen);
    burst_lens[pkts] = static_cast<size_t>(n);
    if (++pkts >= max_pkts) {
      full = true;
      break;
    }
  }
  send_burst(c, to.sa(), to.len, pkts, max_udp);
  paced(c, ts);
  return full && c.stalled.empty();
}

void EndpointCore::handle_timers() {
  ngtcp2_tstamp now = now_ts();
  for (auto& c : conns) {
    if (c->state == ConnState::Closed || ngtcp2_conn_get_expiry(c->conn) > now) continue;
    int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rv != 0) on_error(*c, rv);
  }
}

std::shared_ptr<ConnCore> EndpointCore::new_server_conn(Socket& sock, const SockAddr& from, const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<ConnCore>();
  c->ep = this;
  c->server = true;
  c->local = sock.local;
  c->remote = from;
  c->ref = ngtcp2_crypto_conn_ref{get_conn, c.get()};
  ngtcp2_cid scid;
  scid.datalen = CID_LEN;
  randombytes_buf(scid.data, CID_LEN);
  ngtcp2_settings settings;
  init_settings(settings);
  ngtcp2_transport_params params;
  init_params(params, cfg);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_path path{{const_cast<sockaddr*>(c->local.sa()), c->local.len}, {const_cast<sockaddr*>(c->remote.sa()), c->remote.len},
                   nullptr};
  ngtcp2_callbacks cb = callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) != 0)
    return nullptr;
  auto tls = endpoint_tls::new_session(endpoint_tls::Role::Server, *cred, alpns, cb_verify);
  if (!tls) {
    ngtcp2_conn_del(c->conn);
    return nullptr;
  }
  c->tls = *tls;
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  if (cfg.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
  conns.push_back(c);
  add_cid(c.get(), scid.data, scid.datalen);
  add_cid(c.get(), hd.dcid.data, hd.dcid.datalen);
  incoming.push_back(c);
  cv.notify_all();
  return c;
}

std::expected<std::shared_ptr<ConnCore>, std::string> EndpointCore::new_client_conn(const SockAddr& to,
                                                                                   const identity::PublicKey& id,
                                                                                   std::string_view alpn) {
  Socket* sock = socket_for(to.family());
  if (!sock)
    return std::unexpected(fmt::format("no {} socket bound for {}", to.family() == AF_INET ? "IPv4" : "IPv6",
                                       format_sockaddr(to.sa())));
  auto c = std::make_shared<ConnCore>();
  c->ep = this;
  c->local = sock->local;
  c->remote = to;
  c->expected = id;
  c->alpn_offered = std::string(alpn);
  c->ref = ngtcp2_crypto_conn_ref{get_conn, c.get()};
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = CID_LEN;
  randombytes_buf(dcid.data, CID_LEN);
  randombytes_buf(scid.data, CID_LEN);
  ngtcp2_settings settings;
  init_settings(settings);
  ngtcp2_transport_params params;
  init_params(params, cfg);
  ngtcp2_path path{{const_cast<sockaddr*>(c->local.sa()), c->local.len}, {const_cast<sockaddr*>(c->remote.sa()), c->remote.len},
                   nullptr};
  ngtcp2_callbacks cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, c.get());
  if (rv != 0) return std::unexpected(std::string(ngtcp2_strerror(rv)));
  auto tls = endpoint_tls::new_session(endpoint_tls::Role::Client, *cred, {std::string(alpn)}, cb_verify);
  if (!tls) {
    ngtcp2_conn_del(c->conn);
    return std::unexpected(tls.error());
  }
  c->tls = *tls;
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  if (cfg.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
  conns.push_back(c);
  add_cid(c.get(), scid.data, scid.datalen);
  return c;
}

void EndpointCore::handle_packet(Socket& sock, const SockAddr& from, const uint8_t* data, size_t len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  std::shared_ptr<ConnCore> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    if (stopping || incoming.size() >= MAX_PENDING_INCOMING || ngtcp2_accept(&hd, data, len) != 0) return;
    c = new_server_conn(sock, from, hd);
    if (!c) return;
  }
  if (c->state == ConnState::Closed) return;
  ngtcp2_path path{{const_cast<sockaddr*>(sock.local.sa()), sock.local.len}, {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    on_error(*c, rv);
    return;
  }
  if (!same_addr(c->remote, from)) c->remote = from;
}

void EndpointCore::read_socket(Socket& sock) {
  std::array<mmsghdr, RECV_BATCH> msgs{};
  std::array<iovec, RECV_BATCH> iovs{};
  std::array<SockAddr, RECV_BATCH> from{};
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < RECV_BATCH; ++i) {
      iovs[i] = iovec{rxbuf.data() + i * DGRAM_MAX, DGRAM_MAX};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i].ss;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].ss;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(sock.fd.get(), msgs.data(), RECV_BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      from[i].len = msgs[i].msg_hdr.msg_namelen;
      handle_packet(sock, from[i], rxbuf.data() + static_cast<size_t>(i) * DGRAM_MAX, msgs[i].msg_len);
    }
    if (static_cast<size_t>(n) < RECV_BATCH) return;
  }
}

void EndpointCore::reap() {
  auto dead = [](const std::shared_ptr<ConnCore>& c) { return c->state == ConnState::Closed; };
  for (auto& c : conns) {
    if (!dead(c)) continue;
    for (auto& id : c->cids) {
      auto it = by_cid.find(id);
      if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    if (c->conn) ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    c->streams.clear();
    c->send_q.clear();
    if (c->tls) gnutls_deinit(c->tls);
    c->tls = nullptr;
  }
  std::erase_if(conns, dead);
  // A refused or failed handshake is dropped without the acceptor ever seeing it.
  std::erase_if(incoming, [&](const std::shared_ptr<ConnCore>& c) { return dead(c) && !c->handshake_done; });
}

void EndpointCore::run() {
  std::unique_lock lk(mu);
  std::vector<pollfd> pfds;
  bool more = false;
  while (!stopping) {
    ngtcp2_tstamp now = now_ts(), next = more ? now : UINT64_MAX;
    for (auto& c : conns)
      if (c->state != ConnState::Closed) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
    timespec ts{};
    timespec* tsp = nullptr;
    if (next != UINT64_MAX) {
      uint64_t wait = next > now ? next - now : 0;
      wait = std::min<uint64_t>(wait, 60ull * NGTCP2_SECONDS);
      ts.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
      ts.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
      tsp = &ts;
    }
    pfds.clear();
    pfds.push_back({wake_fd.get(), POLLIN, 0});
    bool stalled = false;
    for (auto& s : socks) {
      // Wait for room only on a socket that refused a datagram.
      bool full = std::any_of(conns.begin(), conns.end(),
                              [&](auto& c) { return !c->stalled.empty() && c->stalled_to.family() == s.local.family(); });
      stalled = stalled || full;
      pfds.push_back({s.fd.get(), static_cast<short>(POLLIN | (full ? POLLOUT : 0)), 0});
    }
    lk.unlock();
    int rv = ::ppoll(pfds.data(), pfds.size(), tsp, nullptr);
    lk.lock();
    if (stopping) break;
    if (rv < 0 && errno != EINTR) break;
    if (pfds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd.get(), &v, sizeof v);
    }
    if (stalled) retry_stalled();
    for (size_t i = 0; i < socks.size(); ++i)
      if (pfds[i + 1].revents & POLLIN) read_socket(socks[i]);
    handle_timers();
    more = false;
    for (size_t i = 0; i < conns.size(); ++i) more = flush(*conns[i]) || more;
    reap();
    cv.notify_all();
  }
}

void EndpointCore::close() {
  std::unique_lock lk(mu);
  if (stopping) {
    cv.wait(lk, [&] { return closed; });
    return;
  }
  stopping = true;
  for (auto& c : conns) close_app(*c, 0, "endpoint closed", "endpoint closed");
  wake();
  lk.unlock();
  if (thread.joinable()) thread.join();
  lk.lock();
  reap();
  incoming.clear();
  socks.clear();
  wake_fd.reset();
  closed = true;
  cv.notify_all();
}

struct Access {
  static Endpoint endpoint(std::shared_ptr<EndpointCore> core) {
    Endpoint e;
    e.e_ = std::move(core);
    return e;
  }
  static const std::shared_ptr<EndpointCore>& core(const Endpoint& e) { return e.e_; }
  static Connection connection(std::shared_ptr<ConnUser> u) { return Connection(std::move(u)); }
  static Incoming incoming(std::shared_ptr<ConnUser> u) { return Incoming(std::move(u)); }
  static Stream stream(std::shared_ptr<StreamUser> u) { return Stream(std::move(u)); }
};

}  // namespace detail

using detail::Access;
using detail::ConnState;
using detail::EndpointCore;

namespace {

std::unexpected<IoError> timed_out(std::string what) { return std::unexpected(IoError{IoKind::TimedOut, std::move(what)}); }
std::unexpected<IoError> lost(const detail::ConnCore& c) {
  return std::unexpected(IoError{IoKind::ConnectionReset, "connection lost: " + c.close_text});
}

}  // namespace

// ---- Stream ----

int64_t Stream::id() const { return s_->core->id; }

IoResult<std::string> Stream::read(size_t max, Deadline deadline) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  std::unique_lock lk(ep.mu);
  if (max == 0) return std::string();
  bool ready = ep.wait(lk, deadline, [&] {
    return s.unread() > 0 || s.rfin || s.rreset || s.rstopped || c.state == ConnState::Closed;
  });
  if (s.unread() > 0) {
    size_t n = std::min(max, s.unread());
    std::string out = s.rbuf.substr(s.rpos, n);
    s.rpos += n;
    if (s.rpos == s.rbuf.size()) {
      s.rbuf.clear();
      s.rpos = 0;
    } else if (s.rpos >= detail::CHUNK && s.rpos * 2 >= s.rbuf.size()) {
      s.rbuf.erase(0, s.rpos);
      s.rpos = 0;
    }
    ep.consumed(c, s, n);
    ep.wake();
    return out;
  }
  if (s.rfin) return std::string();
  if (s.rreset) return std::unexpected(IoError{IoKind::ConnectionReset, fmt::format("stream reset by peer: {}", s.rreset_code)});
  if (s.rstopped) return std::unexpected(IoError{IoKind::BrokenPipe, "stream reading was stopped"});
  if (c.state == ConnState::Closed) return lost(c);
  (void)ready;
  return timed_out("timed out reading the stream");
}

IoResult<> Stream::write(std::string_view bytes, Deadline deadline) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  auto& core = s_->core;
  detail::StreamCore& s = *core;
  std::unique_lock lk(ep.mu);
  size_t done = 0;
  while (done < bytes.size() || bytes.empty()) {
    if (c.state == ConnState::Closed) return lost(c);
    if (s.fin_req) return std::unexpected(IoError{IoKind::BrokenPipe, "stream already finished"});
    if (s.wstopped || s.closed) return std::unexpected(IoError{IoKind::BrokenPipe, "stream stopped by peer"});
    if (bytes.empty()) return {};
    uint64_t held = s.queued - s.acked;
    if (held >= detail::SEND_BUFFER) {
      bool ok = ep.wait(lk, deadline, [&] {
        return s.queued - s.acked < detail::SEND_BUFFER || s.wstopped || s.closed || c.state == ConnState::Closed;
      });
      if (!ok) return timed_out("timed out writing the stream");
      continue;
    }
    size_t take = std::min<size_t>({bytes.size() - done, static_cast<size_t>(detail::SEND_BUFFER - held), detail::CHUNK});
    auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + done;
    s.chunks.emplace_back(p, p + take);
    s.queued += take;
    done += take;
    ep.queue_send(c, core);
    ep.wake();
  }
  return {};
}

IoResult<> Stream::finish() {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  std::lock_guard lk(ep.mu);
  if (s.fin_req) return {};
  if (c.state == ConnState::Closed) return lost(c);
  if (s.wstopped || s.closed) return std::unexpected(IoError{IoKind::BrokenPipe, "stream stopped by peer"});
  s.fin_req = true;
  ep.queue_send(c, s_->core);
  ep.wake();
  return {};
}

void Stream::reset(uint64_t code) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  std::lock_guard lk(ep.mu);
  if (c.state == ConnState::Closed || s.closed || s.wstopped) return;
  s.wstopped = true;
  ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  ep.cv.notify_all();
  ep.wake();
}

void Stream::stop(uint64_t code) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  std::lock_guard lk(ep.mu);
  if (c.state == ConnState::Closed || s.closed || s.rstopped) return;
  s.rstopped = true;
  ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  ep.consumed(c, s, s.unread());
  s.rbuf.clear();
  s.rpos = 0;
  ep.cv.notify_all();
  ep.wake();
}

// ---- Connection ----

const identity::PublicKey& Connection::remote_key() const { return c_->core->remote_key; }
std::string Connection::remote_id_hex() const { return identity::pubkey_hex(c_->core->remote_key); }
const std::string& Connection::alpn() const { return c_->core->alpn; }

IoResult<Stream> Connection::open_bi(Deadline deadline) {
  EndpointCore& ep = *c_->ep;
  detail::ConnCore& c = *c_->core;
  std::unique_lock lk(ep.mu);
  for (;;) {
    if (c.state == ConnState::Closed) return lost(c);
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<detail::StreamCore>();
      s->id = id;
      s->conn = &c;
      c.streams[id] = s;
      ngtcp2_conn_set_stream_user_data(c.conn, id, s.get());
      lk.unlock();
      return Access::stream(std::make_shared<detail::StreamUser>(c_, std::move(s)));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(IoError{IoKind::Other, ngtcp2_strerror(rv)});
    bool ok = ep.wait(lk, deadline, [&] {
      return c.state == ConnState::Closed || ngtcp2_conn_get_streams_bidi_left(c.conn) > 0;
    });
    if (!ok) return timed_out("timed out waiting for the peer to allow another stream");
  }
}

IoResult<Stream> Connection::accept_bi(Deadline deadline) {
  EndpointCore& ep = *c_->ep;
  detail::ConnCore& c = *c_->core;
  std::unique_lock lk(ep.mu);
  bool ok = ep.wait(lk, deadline, [&] { return !c.accept_q.empty() || c.state == ConnState::Closed; });
  if (!c.accept_q.empty()) {
    auto s = std::move(c.accept_q.front());
    c.accept_q.pop_front();
    lk.unlock();
    return Access::stream(std::make_shared<detail::StreamUser>(c_, std::move(s)));
  }
  if (c.state == ConnState::Closed) return lost(c);
  (void)ok;
  return timed_out("timed out waiting for a stream");
}

void Connection::close(uint64_t code, std::string_view reason) {
  EndpointCore& ep = *c_->ep;
  std::lock_guard lk(ep.mu);
  ep.close_app(*c_->core, code, reason, "closed");
  ep.wake();
}

bool Connection::is_closed() const {
  std::lock_guard lk(c_->ep->mu);
  return c_->core->state == ConnState::Closed;
}

std::optional<std::string> Connection::wait_closed(Deadline deadline) const {
  EndpointCore& ep = *c_->ep;
  std::unique_lock lk(ep.mu);
  if (!ep.wait(lk, deadline, [&] { return c_->core->state == ConnState::Closed; })) return std::nullopt;
  return c_->core->close_text;
}

// ---- Incoming ----

std::expected<Connection, std::string> Incoming::complete(Deadline deadline) {
  EndpointCore& ep = *c_->ep;
  detail::ConnCore& c = *c_->core;
  std::unique_lock lk(ep.mu);
  bool ok = ep.wait(lk, deadline, [&] { return c.state != ConnState::Handshaking; });
  if (!ok) {
    ep.finish(c, "handshake timed out");
    ep.wake();
  }
  if (c.handshake_done) {
    lk.unlock();
    return Access::connection(c_);
  }
  return std::unexpected(c.close_text);
}

std::string Incoming::remote_socket() const {
  std::lock_guard lk(c_->ep->mu);
  return format_sockaddr(c_->core->remote.sa());
}

// ---- Endpoint ----

void Endpoint::close() {
  if (e_) e_->close();
}

bool Endpoint::is_closed() const {
  std::lock_guard lk(e_->mu);
  return e_->stopping;
}

std::vector<SockAddr> Endpoint::local_sockets() const {
  std::lock_guard lk(e_->mu);
  std::vector<SockAddr> out;
  for (auto& s : e_->socks) out.push_back(s.local);
  return out;
}

std::expected<Endpoint, EndpointError> bind(const identity::SecretKey& secret, const RelayChoice& relay, bool no_local_discovery,
                                            const std::vector<std::string>& alpns, BindMode mode,
                                            const TransportConfig& transport) {
  // Relays and local discovery are not part of this transport; Disabled and
  // no_local_discovery are what it always does.
  (void)relay;
  (void)no_local_discovery;
  auto fail = [](std::string text) { return std::unexpected(EndpointError{EndpointError::Kind::Bind, std::move(text)}); };
  if (alpns.empty()) return fail("no protocol identifiers to offer");
  std::string v4, v6;
  switch (mode.tag) {
    case BIND_DEFAULT: v4 = "0.0.0.0:0", v6 = "[::]:0"; break;
    case BIND_LOOPBACK: v4 = "127.0.0.1:0", v6 = "[::1]:0"; break;
    case BIND_PORT: v4 = fmt::format("0.0.0.0:{}", mode.port), v6 = fmt::format("[::]:{}", mode.port); break;
    default: return fail(fmt::format("unknown bind mode {}", mode.tag));
  }
  if (sodium_init() < 0) return fail("the random source is unavailable");

  auto core = std::make_shared<EndpointCore>();
  core->pub = identity::public_key(secret);
  core->alpns = alpns;
  core->cfg = transport;
  auto cred = endpoint_tls::Credentials::create(secret);
  if (!cred) return fail(cred.error());
  core->cred.emplace(std::move(*cred));

  auto s4 = detail::open_udp(*parse_sockaddr(v4));
  if (!s4) return fail(fmt::format("{}: {}", v4, s4.error().message));
  core->socks.push_back(std::move(*s4));
  auto s6 = detail::open_udp(*parse_sockaddr(v6));
  if (s6) {
    core->socks.push_back(std::move(*s6));
  } else if (s6.error().code != EAFNOSUPPORT && s6.error().code != EADDRNOTAVAIL) {
    // A host without IPv6 keeps its IPv4 socket; any other refusal is the bind's.
    return fail(fmt::format("{}: {}", v6, s6.error().message));
  }
  int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) return fail(io_error_from_errno(errno).message);
  core->wake_fd = Fd(wfd);
  EndpointCore* raw = core.get();
  core->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "qiv-peer-ep");
    raw->run();
  });
  return Access::endpoint(std::move(core));
}

std::optional<Incoming> accept(const Endpoint& ep, Deadline deadline) {
  const auto& core = Access::core(ep);
  std::unique_lock lk(core->mu);
  core->wait(lk, deadline, [&] { return !core->incoming.empty() || core->stopping; });
  if (core->stopping || core->incoming.empty()) return std::nullopt;
  auto c = std::move(core->incoming.front());
  core->incoming.pop_front();
  lk.unlock();
  return Access::incoming(std::make_shared<detail::ConnUser>(core, std::move(c)));
}

std::expected<Connection, EndpointError> connect_alpn(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn,
                                                      Deadline deadline) {
  auto fail = [](std::string text) { return std::unexpected(EndpointError{EndpointError::Kind::Connect, std::move(text)}); };
  const auto& core = Access::core(ep);
  std::unique_lock lk(core->mu);
  if (core->stopping) return fail("endpoint closed");
  std::vector<SockAddr> targets;
  for (const auto& t : addr.addrs) {
    if (t.kind != TransportAddr::Kind::Ip) continue;
    auto sa = parse_sockaddr(t.value);
    if (!sa) continue;
    bool dup = std::any_of(targets.begin(), targets.end(), [&](const SockAddr& o) { return detail::same_addr(o, *sa); });
    if (!dup) targets.push_back(*sa);
  }
  if (targets.empty()) {
    auto it = core->learned.find(addr.id.bytes);
    if (it != core->learned.end()) targets = it->second;
  }
  if (targets.empty()) return fail(fmt::format("no direct address known for node {}", identity::pubkey_hex(addr.id)));

  // Addresses are tried in order, a next one joining when the earlier ones have failed
  // or are slow to answer; the first handshake wins and the others are called off.
  std::vector<std::shared_ptr<detail::ConnCore>> attempts;
  std::string first_error;
  size_t next = 0;
  auto start_next = [&] {
    auto c = core->new_client_conn(targets[next++], addr.id, alpn);
    if (!c) {
      if (first_error.empty()) first_error = c.error();
      return;
    }
    core->flush(**c);
    attempts.push_back(std::move(*c));
    core->wake();
  };
  auto winner = [&]() -> std::shared_ptr<detail::ConnCore> {
    for (auto& a : attempts)
      if (a->handshake_done) return a;
    return nullptr;
  };
  auto all_closed = [&] {
    return std::all_of(attempts.begin(), attempts.end(), [](auto& a) { return a->state == ConnState::Closed; });
  };
  bool timed_out = false;
  Deadline next_at = Clock::now();
  for (;;) {
    if (winner()) break;
    if (next < targets.size() && (all_closed() || Clock::now() >= next_at)) {
      start_next();
      next_at = Clock::now() + detail::NEXT_ADDRESS_AFTER;
      continue;
    }
    if (all_closed()) break;
    Deadline until = next < targets.size() ? std::min(deadline, next_at) : deadline;
    core->wait(lk, until, [&] { return winner() || all_closed(); });
    if (!winner() && Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
  }
  auto won = winner();
  for (auto& a : attempts)
    if (a != won) core->close_app(*a, 0, {}, a->state == ConnState::Closed ? a->close_text : "timed out");
  core->wake();
  if (!won) {
    if (timed_out) return fail("timed out");
    return fail(attempts.empty() ? first_error : attempts.front()->close_text);
  }
  lk.unlock();
  return Access::connection(std::make_shared<detail::ConnUser>(core, std::move(won)));
}

std::expected<Connection, EndpointError> connect(const Endpoint& ep, const EndpointAddr& addr, Deadline deadline) {
  return connect_alpn(ep, addr, ALPN_NET, deadline);
}

identity::PublicKey own_pubkey(const Endpoint& ep) { return Access::core(ep)->pub; }

std::string own_id_hex(const Endpoint& ep) { return identity::pubkey_hex(own_pubkey(ep)); }

EndpointAddr own_addr(const Endpoint& ep) {
  const auto& core = Access::core(ep);
  EndpointAddr out{core->pub, {}};
  std::vector<SockAddr> socks = ep.local_sockets();
  auto add = [&](const sockaddr* sa) {
    TransportAddr t = ip_addr(sa);
    if (std::find(out.addrs.begin(), out.addrs.end(), t) == out.addrs.end()) out.addrs.push_back(std::move(t));
  };
  for (const auto& s : socks) {
    bool wildcard = false;
    if (s.family() == AF_INET)
      wildcard = reinterpret_cast<const sockaddr_in*>(s.sa())->sin_addr.s_addr == htonl(INADDR_ANY);
    else
      wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(s.sa())->sin6_addr);
    if (!wildcard) {
      add(s.sa());
      continue;
    }
    // Every interface: list the machine's addresses of that family on the socket's port.
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) continue;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != s.family()) continue;
      SockAddr a;
      if (s.family() == AF_INET) {
        auto in = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        in.sin_port = reinterpret_cast<const sockaddr_in*>(s.sa())->sin_port;
        add(reinterpret_cast<const sockaddr*>(&in));
      } else {
        auto in6 = *reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) continue;  // needs a scope no peer can know
        in6.sin6_port = reinterpret_cast<const sockaddr_in6*>(s.sa())->sin6_port;
        in6.sin6_scope_id = 0;
        add(reinterpret_cast<const sockaddr*>(&in6));
      }
    }
    ::freeifaddrs(ifs);
  }
  return out;
}

EndpointAddr remote_addr(const Connection& conn) {
  std::lock_guard lk(conn.c_->ep->mu);
  const auto& c = *conn.c_->core;
  EndpointAddr out{c.remote_key, {}};
  if (c.state != ConnState::Closed) out.addrs.push_back(ip_addr(c.remote.sa()));
  return out;
}

std::optional<EndpointAddr> endpoint_id_from_hex(std::string_view hex) {
  auto key = identity::pubkey_from_hex(hex);
  if (!key) return std::nullopt;
  return EndpointAddr{*key, {}};
}

}  // namespace qiv::endpoint
