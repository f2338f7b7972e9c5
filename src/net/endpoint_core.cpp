#include "net/endpoint_core.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qiv::endpoint::detail {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

namespace {

ConnCore* conn_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

std::string key_hex(const identity::PublicKey& k) { return identity::pubkey_hex(k); }

std::string_view cid_key(const uint8_t* data, size_t len) { return {reinterpret_cast<const char*>(data), len}; }

StreamCore* stream_of(ConnCore* c, int64_t id, void* stream_user_data) {
  if (stream_user_data) return static_cast<StreamCore*>(stream_user_data);
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

void free_acked(StreamCore& s) {
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
    if (s.send_at > 0) --s.send_at;
  }
}

bool same_addr(const SockAddr& a, const SockAddr& b) { return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0; }
bool same_addr(const SockAddr& a, const ngtcp2_addr& b) {
  return a.len == b.addrlen && std::memcmp(&a.ss, b.addr, a.len) == 0;
}

SockAddr from_raw(const sockaddr* sa, socklen_t len) {
  SockAddr out;
  std::memcpy(&out.ss, sa, std::min<size_t>(len, sizeof out.ss));
  out.len = len;
  return out;
}

ngtcp2_path path_of(const SockAddr& local, const SockAddr& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len},
                     nullptr};
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnCore* c = conn_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ep->add_cid(c, cid->data, cid->datalen);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  conn_of(ud)->ep->remove_cid(cid->data, cid->datalen);
  return 0;
}

int cb_dcid_status(ngtcp2_conn*, int type, uint64_t, const ngtcp2_cid*, const uint8_t* token, void* ud) {
  ConnCore* c = conn_of(ud);
  if (token && type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) c->ep->add_token(c, token);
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

int cb_handshake_completed(ngtcp2_conn* conn, void* ud) {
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
  if (!c->server) {
    // The acceptor's token for the id it answered from: a reset from its next run ends us.
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn);
    if (p && p->stateless_reset_token_present) c->ep->add_token(c, p->stateless_reset_token);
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
    rbuf_append(s->rbuf, data, len);
  }
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) s->rfin = true;
  if (s) c->ep->fire(s->readers);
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
  c->ep->fire(c->accepters);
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
    c->ep->fire(s->readers);
    c->ep->fire(s->writers);
  }
  c->streams.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
  if (StreamCore* s = stream_of(conn_of(ud), id, sud); s && !s->rfin) {
    s->rreset = true;
    s->rreset_code = code;
    conn_of(ud)->ep->fire(s->readers);
  }
  return 0;
}

int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
  if (StreamCore* s = stream_of(conn_of(ud), id, sud)) {
    s->acked = std::max(s->acked, offset + len);
    free_acked(*s);
    if (!s->writers.empty() && s->queued - s->acked <= SEND_BUFFER - SEND_REFILL) conn_of(ud)->ep->fire(s->writers);
  }
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud) {
  ConnCore* c = conn_of(ud);
  if (StreamCore* s = stream_of(c, id, sud)) s->blocked = false;
  return 0;
}

int cb_extend_local_streams(ngtcp2_conn*, uint64_t, void* ud) {
  conn_of(ud)->ep->fire(conn_of(ud)->openers);
  return 0;
}

// The keys of each encryption level go to the transport as the TLS library makes them;
// the 1-RTT sending key is kept as well, so that a batch can be sealed off this thread.
int cb_secret(gnutls_session_t session, gnutls_record_encryption_level_t tls_level, const void* rx_secret,
              const void* tx_secret, size_t len) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnCore* c = conn_of(ref->user_data);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(tls_level);
  if (rx_secret && ngtcp2_crypto_derive_and_install_rx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                           static_cast<const uint8_t*>(rx_secret), len) != 0)
    return -1;
  if (!tx_secret) return 0;
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION)
    return ngtcp2_crypto_derive_and_install_tx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                   static_cast<const uint8_t*>(tx_secret), len) == 0
               ? 0
               : -1;
  std::array<uint8_t, 64> key{}, iv{}, hp{};
  if (ngtcp2_crypto_derive_and_install_tx_key(c->conn, key.data(), iv.data(), hp.data(), level,
                                              static_cast<const uint8_t*>(tx_secret), len) != 0)
    return -1;
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(c->conn);
  const size_t keylen = ngtcp2_crypto_aead_keylen(&ctx->aead);
  c->tx_keys.first = seal::make_key(ctx->aead, ctx->hp, ngtcp2_crypto_packet_protection_ivlen(&ctx->aead), key.data(),
                                    keylen, hp.data(), keylen);
  c->tx_keys.unclaimed = c->tx_keys.first;
  sodium_memzero(key.data(), key.size());
  sodium_memzero(hp.data(), hp.size());
  return 0;
}

// A key update: the next keys, the sending one kept by the handle the transport will seal with.
int cb_update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                  uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
                  const uint8_t* current_tx_secret, size_t secretlen, void* ud) {
  std::array<uint8_t, 64> rx_key{}, tx_key{};
  if (ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_key.data(), rx_iv, tx_aead_ctx, tx_key.data(),
                               tx_iv, current_rx_secret, current_tx_secret, secretlen) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ConnCore* c = conn_of(ud);
  if (const auto& first = c->tx_keys.first) {
    const size_t keylen = ngtcp2_crypto_aead_keylen(&first->aead);
    if (auto k = seal::make_key(first->aead, first->hp, first->noncelen, tx_key.data(), keylen, first->hp_key.data(), keylen))
      c->tx_keys.add(tx_aead_ctx->native_handle, std::move(k));
  }
  sodium_memzero(rx_key.data(), rx_key.size());
  sodium_memzero(tx_key.data(), tx_key.size());
  return 0;
}

void cb_delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* ud) {
  conn_of(ud)->tx_keys.drop(ctx->native_handle);
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, ud);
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
  cb.encrypt = seal::encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = seal::hp_mask_cb;
  cb.update_key = cb_update_key;
  cb.delete_crypto_aead_ctx = cb_delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.dcid_status = cb_dcid_status;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.acked_stream_data_offset = cb_acked;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_local_streams;
  return cb;
}

}  // namespace

void init_settings(ngtcp2_settings& s, size_t local_payload) {
  ngtcp2_settings_default(&s);
  if (local_payload > 0) {
    s.max_tx_udp_payload_size = local_payload;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  } else {
    s.cc_algo = NETWORK_CC;
  }
  s.initial_ts = now_ts();
  s.max_window = MAX_CONN_WINDOW;
  s.max_stream_window = MAX_STREAM_WINDOW;
  // Every packet that asks for an acknowledgement gets one at the connection's next
  // flush, and the endpoint's flushes space them: one per receive batch, or the answer
  // the application writes. Left to the transport's own delay (an eighth of the round
  // trip, microseconds on a fast path), a reply written a little later went out without
  // the acknowledgement, which then took a datagram of its own.
  s.ack_thresh = ACK_THRESHOLD;
}

namespace {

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

// Pacing starts with the handshake done: before any round trip is measured the
// transport paces by its conservative initial estimate, which would hold each handshake
// flight back by tens of milliseconds on a fast path. Handshake flights are small and
// the congestion window bounds them anyway. A path inside this machine is never paced:
// it has no bottleneck link whose queue pacing would spare, only the peer's socket
// buffer, and pacing there cost a timer wake per burst (a third of a transfer's speed).
bool unpaced(const ConnCore& c) { return c.machine_local && c.path_payload > 0; }

void paced(ConnCore& c, ngtcp2_tstamp ts) {
  if (unpaced(c)) return;
  if (c.state != ConnState::Closed && ngtcp2_conn_get_handshake_completed(c.conn)) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

}  // namespace

// ---- waking ----

void EndpointCore::wake() {
  uint64_t one = 1;
  if (wake_fd) (void)!::write(wake_fd.get(), &one, sizeof one);
}

void EndpointCore::receive_all(udp::Socket& sock) {
  for (int round = 0; round < 8; ++round) {
    size_t msgs = sock.receive(in);
    for (auto& p : in) handle_packet(sock, p);
    if (msgs < udp::RECV_BATCH) break;  // drained: spare the call that would say so
  }
}

void EndpointCore::fire(WakeList& list) {
  if (list.empty()) return;
  WakeList l;
  l.swap(list);
  bool queued = false;
  const int mine = own_eventfd();
  for (auto& k : l) {
    if (k->fired) continue;
    k->fired = true;
    if (k->cv) {
      k->cv->notify_all();
    } else if (k->efd >= 0) {
      // A caller that read its own wake needs no signal: it looks at `fired` next.
      if (k->efd != mine) {
        uint64_t one = 1;
        (void)!::write(k->efd, &one, sizeof one);
        k->signalled = true;
      }
    } else {
      ready.push_back(std::move(k->fn));
      queued = true;
    }
  }
  if (queued && !on_io_thread()) wake();
}

namespace {

struct OwnedEventfd {
  Fd fd;
};
thread_local OwnedEventfd thread_efd;

}  // namespace

int caller_eventfd() {
  if (!thread_efd.fd) thread_efd.fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return thread_efd.fd ? thread_efd.fd.get() : -1;
}

int own_eventfd() { return thread_efd.fd ? thread_efd.fd.get() : -1; }

bool EndpointCore::open_polls() {
  io_poll = Fd(::epoll_create1(EPOLL_CLOEXEC));
  timer_fd = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!io_poll || !timer_fd) return false;
  // Tags: 0 the eventfd, 1 the timer, 2 + i socket i.
  auto add = [&](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(io_poll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(wake_fd.get(), 0) || !add(timer_fd.get(), 1)) return false;
  for (size_t i = 0; i < socks.size(); ++i)
    if (!add(socks[i]->fd(), 2 + i)) return false;
  sock_events.assign(socks.size(), EPOLLIN);
  sock_full.assign(socks.size(), 0);
  watching = true;
  return true;
}

void EndpointCore::sync_timer() {
  if (!timer_fd || on_io_thread()) return;
  ngtcp2_tstamp want = UINT64_MAX;
  if (sleeping && !timers.empty() && timers.begin()->first < sleep_until)
    want = std::max(timers.begin()->first, now_ts() + TIMER_SLACK);
  if (sleeping && !work.empty()) want = std::min(want, work_due);
  if (sleeping && lent && !lender_polling) want = std::min(want, lent_until);
  if (want >= sleep_until) want = UINT64_MAX;  // the I/O thread wakes by then by itself
  // Only ever earlier: a caller that answers and waits again pushes its hold (and its
  // deferred flush) later on every round trip, and moving the timer after it would cost
  // a system call each time; the timer left where it was wakes the I/O thread a little
  // early instead, which finds nothing due and sleeps on.
  if (want == armed || (armed != UINT64_MAX && want > armed)) return;
  itimerspec its{};
  if (want != UINT64_MAX) {
    its.it_value.tv_sec = static_cast<time_t>(want / NGTCP2_SECONDS);
    its.it_value.tv_nsec = static_cast<long>(want % NGTCP2_SECONDS);
  }
  if (::timerfd_settime(timer_fd.get(), TFD_TIMER_ABSTIME, &its, nullptr) == 0) {
    armed = want;
  } else {
    wake();
  }
}

void EndpointCore::disarm_timer() {
  if (armed == UINT64_MAX) return;
  itimerspec its{};
  (void)::timerfd_settime(timer_fd.get(), TFD_TIMER_ABSTIME, &its, nullptr);
  armed = UINT64_MAX;
}

void EndpointCore::watch_sockets(bool on) {
  if (on == watching) return;
  watching = on;
  update_sock_events();
}

void EndpointCore::update_sock_events() {
  if (!io_poll) return;
  for (size_t i = 0; i < socks.size(); ++i) {
    uint32_t want = (watching ? uint32_t{EPOLLIN} : 0u) | (sock_full[i] ? uint32_t{EPOLLOUT} : 0u);
    if (sock_events[i] == want) continue;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = 2 + i;
    if (::epoll_ctl(io_poll.get(), EPOLL_CTL_MOD, socks[i]->fd(), &ev) == 0) sock_events[i] = want;
  }
}

void EndpointCore::caller_wait(std::unique_lock<std::mutex>& lk, const WakerPtr& k, Deadline until, Lend lend) {
  // Borrow the sockets unless another caller is polling them or a socket is full (the
  // I/O thread then waits for room on it and must see it). Sockets a caller holds while
  // back in its application pass to this one as they are, and so do those of a polling
  // caller that yields them: it is woken and waits on its eventfd alone.
  bool borrow = false;
  if (io_poll && !refused) {
    if (!lent) {
      lent = true;
      watch_sockets(false);
      borrow = true;
    } else if (!lender_polling) {
      borrow = true;
    } else if (lender_yields && lend == Lend::Own && lender && lender->efd >= 0) {
      uint64_t one = 1;
      (void)!::write(lender->efd, &one, sizeof one);
      lender->signalled = true;
      borrow = true;
    }
  }
  uint64_t turn = 0;
  if (borrow) {
    lender_polling = true;
    lent_until = UINT64_MAX;
    lender = k;
    lender_yields = lend == Lend::Yield;
    turn = ++lend_turn;
  }
  std::array<pollfd, 4> pfds{};
  size_t n = 0;
  pfds[n++] = {k->efd, POLLIN, 0};
  if (borrow)
    for (auto& sock : socks)
      if (n < pfds.size()) pfds[n++] = {sock->fd(), POLLIN, 0};
  timespec ts{};
  timespec* tsp = nullptr;
  if (until != NO_DEADLINE) {
    auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
    ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
    tsp = &ts;
  }
  lk.unlock();
  int rv = k->fired ? 0 : ::ppoll(pfds.data(), n, tsp, nullptr);
  lk.lock();
  // Sockets taken over meanwhile are the new borrower's to read and give back.
  if (borrow && lend_turn != turn) borrow = false;
  const uint64_t received_before = st.datagrams_received;
  if (rv > 0 && borrow && !stopping && !closed) {
    // Read as the I/O thread would: connections touched by the batch flush once after it.
    batching = true;
    for (size_t i = 1; i < n; ++i)
      if (pfds[i].revents & POLLIN) receive_all(*socks[i - 1]);
    batching = false;
  }
  // A caller whose wait is over goes back to its application, which most often answers
  // at once: what the batch made due (an acknowledgement) then leaves with that answer.
  // The flush waits a little, on the I/O thread's timer, unless the answer comes first.
  bool more = false;
  const ngtcp2_tstamp soon = now_ts() + TIMER_SLACK;
  if (!stopping && !closed) {
    // Only a small batch waits: a large one is a transfer, whose acknowledgements clock
    // the sender.
    if (k->fired && !work.empty() && st.datagrams_received - received_before <= DEFER_BATCH) {
      if (work_due == UINT64_MAX) work_due = soon;
    } else {
      more = flush_work();
    }
  }
  if (borrow) {
    lender_polling = false;
    lender.reset();
    if (!stopping && !closed) {
      // One time for both, so the caller's answer that makes the flush moot leaves the
      // timer as it is.
      lent_until = soon;
    } else {
      lent = false;
      lent_until = UINT64_MAX;
      watch_sockets(true);
    }
  }
  sync_timer();
  // The signal another thread wrote for this wait, read back so the next one sleeps.
  if (k->signalled) {
    uint64_t v;
    (void)!::read(k->efd, &v, sizeof v);
    k->signalled = false;
  }
  k->fired = true;
  // More than a burst left, or a socket is full: the I/O thread carries on.
  if (more || refused) wake();
}

void EndpointCore::fire_all(ConnCore& c) {
  for (auto& [id, s] : c.streams) {
    fire(s->readers);
    fire(s->writers);
  }
  for (auto& s : c.accept_q) {
    fire(s->readers);
    fire(s->writers);
  }
  fire(c.accepters);
  fire(c.openers);
  fire(c.handshake);
  fire(c.closing);
}

void EndpointCore::fire_deadlines() {
  auto now = Clock::now();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    auto k = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    if (!k || k->fired) continue;
    k->fired = true;
    ready.push_back(std::move(k->fn));
  }
}

void EndpointCore::drain_ready(std::unique_lock<std::mutex>& lk) {
  while (!ready.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(ready);
    // A completion may drop the last handle: the endpoint then outlives the batch and
    // closes once the loop is out of the way.
    auto self = weak_from_this().lock();
    lk.unlock();
    for (auto& fn : batch) fn();
    batch.clear();
    lk.lock();
    if (self && self.use_count() == 1) {
      self_keep = std::move(self);
      begin_close();
    }
  }
}

// ---- connection bookkeeping ----

size_t EndpointCore::datagram_room(ConnCore& c) {
  if (!c.machine_local) return ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  // Unshaped, the transport pads some datagrams to the buffer it is given (a dialer's
  // Initial, a close during the handshake): until the handshake is confirmed the buffer
  // is the size every path carries, from then on what the path does.
  return c.state == ConnState::Established && c.path_payload > 0 ? c.path_payload : size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE};
}

size_t EndpointCore::local_payload(const SockAddr& remote) const {
  if (cfg.local_datagram <= NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE) return 0;
  return udp::machine_local_payload(remote, cfg.local_datagram);
}

udp::Socket* EndpointCore::socket_for(int family) {
  for (auto& s : socks)
    if (s->local().family() == family) return s.get();
  return nullptr;
}

std::shared_ptr<ConnCore> EndpointCore::owned(ConnCore* c) { return c->self.lock(); }

void EndpointCore::add_cid(ConnCore* c, const uint8_t* data, size_t len) {
  std::string key(cid_key(data, len));
  if (auto o = owned(c)) {
    by_cid[key] = std::move(o);
    c->cids.push_back(std::move(key));
  }
}

void EndpointCore::remove_cid(const uint8_t* data, size_t len) {
  if (auto it = by_cid.find(cid_key(data, len)); it != by_cid.end()) by_cid.erase(it);
}

void EndpointCore::add_token(ConnCore* c, const uint8_t* token) {
  std::string key(cid_key(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  if (auto o = owned(c)) {
    by_token[key] = o;
    c->reset_tokens.push_back(std::move(key));
  }
}

void EndpointCore::leave_handshake(ConnCore& c) {
  if (!c.counted) return;
  c.counted = false;
  --handshaking;
}

void EndpointCore::on_established(ConnCore& c) {
  c.state = ConnState::Established;
  c.handshake_done = true;
  leave_handshake(c);
  if (learned.size() >= MAX_LEARNED_NODES && !learned.contains(c.remote_key.bytes)) learned.erase(learned.begin());
  auto& seen = learned[c.remote_key.bytes];
  bool known = std::any_of(seen.begin(), seen.end(), [&](const SockAddr& a) { return same_addr(a, c.remote); });
  if (!known) {
    seen.insert(seen.begin(), c.remote);
    if (seen.size() > MAX_LEARNED) seen.pop_back();
  }
  // The same node again: an earlier connection may be what its previous run left here.
  // One round of probes per node at a time, so a node that opens many connections at
  // once costs each older one a probe per grace period, not one per newcomer.
  auto older = [&](const std::shared_ptr<ConnCore>& o) {
    return o.get() != &c && o->state == ConnState::Established && o->have_key && o->remote_key == c.remote_key;
  };
  if (std::any_of(conns.begin(), conns.end(), older)) {
    ngtcp2_tstamp now = now_ts();
    if (probe_rounds.size() >= MAX_LEARNED_NODES)
      std::erase_if(probe_rounds, [&](const auto& r) { return now >= r.second + STALE_PROBE_GRACE; });
    auto [round, fresh] = probe_rounds.try_emplace(c.remote_key.bytes, now);
    if (fresh || now >= round->second + STALE_PROBE_GRACE) {
      round->second = now;
      const ngtcp2_duration grace = std::max<ngtcp2_duration>(STALE_PROBE_GRACE, 4 * (now - std::min(now, c.created)));
      for (auto& o : conns)
        if (older(o)) probe_stale(*o, grace);
    }
  }
  fire(c.handshake);
}

void EndpointCore::probe_stale(ConnCore& c, ngtcp2_duration grace) {
  if (c.probe_since != 0) return;
  c.probe_since = now_ts();
  c.probe_grace = std::max<ngtcp2_duration>(grace, 3 * ngtcp2_conn_get_pto(c.conn));
  // Keep-alive due at once: the transport sends its probe, which a live peer acknowledges.
  ngtcp2_conn_set_keep_alive_timeout(c.conn, STALE_PROBE_PING);
  touched(c);
  rearm(c);
}

bool EndpointCore::end_if_stale(ConnCore& c, ngtcp2_tstamp now) {
  if (c.probe_since == 0 || now < c.probe_since + c.probe_grace) return false;
  ++st.stale_connections_ended;
  close_app(c, 0, "stale", "stale: the peer connected again and this connection no longer answers");
  return true;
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
  c.credit_unflushed += n;
}

void EndpointCore::rearm(ConnCore& c) {
  if (c.timed) {
    timers.erase(c.timer);
    c.timed = false;
  }
  if (c.state == ConnState::Closed || !c.conn) return;
  ngtcp2_tstamp at = ngtcp2_conn_get_expiry(c.conn);
  if (c.probe_since != 0) at = std::min(at, c.probe_since + c.probe_grace);
  if (at == UINT64_MAX) return;
  c.timer = timers.emplace(at, &c);
  c.timed = true;
  // The I/O thread sleeps past this: have it wake in time.
  if (!on_io_thread()) sync_timer();
}

void EndpointCore::touched(ConnCore& c) {
  if (c.state == ConnState::Closed) return;
  if (on_io_thread() || batching) {
    if (!c.dirty) {
      c.dirty = true;
      if (auto o = owned(&c)) work.push_back(std::move(o));
    }
    return;
  }
  if (c.dirty) {
    // Flushed here and now: a deferred flush of it has nothing left to do.
    std::erase_if(work, [&](const std::shared_ptr<ConnCore>& o) { return o.get() == &c; });
    c.dirty = false;
    if (work.empty()) work_due = UINT64_MAX;
  }
  if (flush(c)) {
    // More than one burst: the I/O thread carries on.
    if (!c.dirty) {
      c.dirty = true;
      if (auto o = owned(&c)) work.push_back(std::move(o));
    }
    wake();
  } else if (!c.stalled.empty()) {
    wake();  // the socket is full: the I/O thread waits for room
  }
  rearm(c);
}

void EndpointCore::send_close(ConnCore& c, const ngtcp2_connection_close_error& ccerr) {
  if (!c.conn || ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, txbuf.data(), std::min(txbuf.size(), datagram_room(c)),
                                              &ccerr, now_ts());
  if (n > 0 && c.sock) {
    SockAddr to = from_raw(ps.path.remote.addr, ps.path.remote.addrlen);
    SockAddr local = from_raw(ps.path.local.addr, ps.path.local.addrlen);
    udp::OutPkt p{txbuf.data(), static_cast<size_t>(n), &to, &local, static_cast<uint8_t>(pi.ecn)};
    tx.send_one(*c.sock, p);  // after the connection's datagrams still queued
  }
}

void EndpointCore::close_app(ConnCore& c, uint64_t code, std::string_view reason, std::string text) {
  if (c.state == ConnState::Closed) return;
  // What is already due leaves before the close: the handshake's last flight, bytes the
  // application wrote just before it let go of the connection.
  if (c.conn && !c.close_flushed) {
    c.close_flushed = true;
    tx.wait_for_room();  // this flush may not be left for later
    flush(c);
  }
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
  reap_due = true;
  leave_handshake(c);
  for (auto& [id, s] : c.streams) s->closed = true;
  for (auto& s : c.accept_q) s->closed = true;
  c.send_q.clear();
  c.blocked.clear();
  c.stalled.clear();
  if (c.timed) {
    timers.erase(c.timer);
    c.timed = false;
  }
  fire_all(c);
  if (!on_io_thread()) wake();  // the loop reaps it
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

// ---- sending ----

// Hands the staged datagrams to the socket; what it refuses waits for room, in order.
// A batch handed to the sending thread counts as sent: that thread waits for room
// itself.
bool EndpointCore::send_out(ConnCore& c, tx::Batch* b, bool hand_over) {
  auto& out = b->pkts;
  for (const auto& p : out) st.largest_datagram_sent = std::max<uint64_t>(st.largest_datagram_sent, p.len);
  if (!out.empty()) ++st.send_calls;
  b->sock = c.sock;
  const auto r = tx.submit(b, hand_over);
  st.datagrams_sent += r.sent;
  if (r.queued) return true;
  bool all = r.sent == out.size();
  if (!all) refused = true;
  for (size_t i = r.sent; i < out.size(); ++i)
    c.stalled.push_back(Stalled{std::vector<uint8_t>(out[i].data, out[i].data + out[i].len), *out[i].to, *out[i].local,
                                out[i].ecn});
  tx.release(b);
  return all;
}

void EndpointCore::retry_stalled(ConnCore& c) {
  while (!c.stalled.empty() && c.sock) {
    auto& p = c.stalled.front();
    udp::OutPkt o{p.data.data(), p.data.size(), &p.to, &p.local, p.ecn};
    if (c.sock->send({&o, 1}) == 0) return;
    ++st.datagrams_sent;
    c.stalled.pop_front();
  }
}

bool EndpointCore::flush(ConnCore& c) {
  if (c.state == ConnState::Closed || !c.stalled.empty()) return false;
  tx::Batch* b = tx.try_take(wake_fd.get());
  if (!b) {
    // The sending thread is that far behind: the I/O thread flushes c again once it
    // has sent a batch, instead of this thread waiting for it.
    if (std::none_of(tx_waiting.begin(), tx_waiting.end(), [&](auto& o) { return o.get() == &c; }))
      if (auto o = owned(&c)) tx_waiting.push_back(std::move(o));
    return false;
  }
  c.credit_unflushed = 0;
  c.rx_unflushed = 0;
  c.rx_bytes_unflushed = 0;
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
  const size_t max_udp = datagram_room(c);
  // A burst is what the transport's send quantum allows in bytes (or 64 datagrams),
  // packed one datagram after the other: a small reply is no burst of its own however
  // large the path's datagrams are. An unpaced path takes the 64 datagrams.
  const size_t quantum = std::clamp<size_t>(unpaced(c) ? SIZE_MAX : ngtcp2_conn_get_send_quantum(c.conn), max_udp,
                                            MAX_PKTS_PER_FLUSH * max_udp);
  b->reset(c.sock, quantum + max_udp, MAX_PKTS_PER_FLUSH);
  size_t used = 0;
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
      if (s->send_at == 0) s->send_at_off = s->chunks_base;
      while (s->send_at < s->chunks.size() && s->send_at_off + s->chunks[s->send_at].size() <= s->sent)
        s->send_at_off += s->chunks[s->send_at++].size();
      uint64_t off = s->send_at_off;
      for (size_t i = s->send_at; i < s->chunks.size() && nvec < vec.size(); ++i) {
        auto& ch = s->chunks[i];
        size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
        // The transport only reads the bytes it is handed.
        vec[nvec++] = ngtcp2_vec{const_cast<uint8_t*>(ch.data()) + skip, ch.size() - skip};
        off += ch.size();
      }
      remaining = s->queued - s->sent;
      uint64_t covered = 0;
      for (size_t i = 0; i < nvec; ++i) covered += vec[i].len;
      // The end of the stream goes only with its last bytes.
      if (s->fin_req && covered == remaining) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    uint8_t* slot = b->buf.data() + used;
    ngtcp2_ssize n;
    {
      seal::Deferral defer(c.tx_keys, b->seal, b->buf.data(), b->buf.data() + b->buf.size());
      n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, slot, max_udp, &ndatalen, flags, sid, vec.data(), nvec, ts);
    }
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
        fire(s->writers);
        continue;
      }
      send_out(c, b, false);
      on_error(c, static_cast<int>(n));
      return false;
    }
    if (n == 0) break;
    b->to[pkts] = from_raw(ps.path.remote.addr, ps.path.remote.addrlen);
    b->local[pkts] = from_raw(ps.path.local.addr, ps.path.local.addrlen);
    b->pkts.push_back(udp::OutPkt{slot, static_cast<size_t>(n), &b->to[pkts], &b->local[pkts], static_cast<uint8_t>(pi.ecn)});
    seal::publish(b->seal);
    used += static_cast<size_t>(n);
    if (++pkts >= MAX_PKTS_PER_FLUSH || used >= quantum) {
      full = true;
      break;
    }
  }
  // More than a lone datagram goes to the sending thread, which seals and sends it while
  // the next batch is written; a lone one (a reply, an acknowledgement) goes out in
  // place, sooner than through a hand-off.
  send_out(c, b, full || pkts >= HAND_OVER_PKTS);
  // Pacing spaces the bursts of a transfer that has more to send; a flush that wrote
  // all there was sets no pacing time, which would only wake the I/O thread for a
  // timer with nothing to do.
  if (full) paced(c, ts);
  return full && c.stalled.empty();
}

void EndpointCore::handle_timers() {
  // Each due connection once per round; its flush sets its next expiry.
  ngtcp2_tstamp now = now_ts();
  std::vector<ConnCore*> due;
  while (!timers.empty() && timers.begin()->first <= now) {
    ConnCore* c = timers.begin()->second;
    timers.erase(timers.begin());
    c->timed = false;
    due.push_back(c);
  }
  for (ConnCore* c : due) {
    if (c->state == ConnState::Closed || end_if_stale(*c, now)) continue;
    int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rv != 0) {
      on_error(*c, rv);
      continue;
    }
    touched(*c);
  }
}

// ---- receiving ----

void EndpointCore::send_raw(udp::Socket& sock, const uint8_t* data, size_t len, const udp::InPkt& to) {
  udp::OutPkt p{data, len, to.from, to.local, 0};
  if (tx.send_one(sock, p)) ++st.datagrams_sent;
  ++st.send_calls;
}

void EndpointCore::send_version_negotiation(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid& vc) {
  // Only a datagram the size of a first flight earns an answer: no amplification.
  if (pkt.len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t r = 0;
  randombytes_buf(&r, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(txbuf.data(), txbuf.size(), r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, 1);
  if (n <= 0) return;
  ++st.version_negotiations_sent;
  send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
}

void EndpointCore::send_stateless_reset(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid& vc) {
  // Smaller than what it answers, so two endpoints cannot keep resetting each other,
  // and within a budget per second.
  constexpr size_t MIN_LEN = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (pkt.len <= MIN_LEN + 1 || vc.dcidlen != CID_LEN) return;
  ngtcp2_tstamp now = now_ts();
  if (now - reset_refill >= NGTCP2_SECONDS) {
    reset_refill = now;
    reset_budget = RESETS_PER_SECOND;
  }
  if (reset_budget == 0) return;
  --reset_budget;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  size_t len = std::min<size_t>(pkt.len - 1, 64);
  std::array<uint8_t, 64> rand;
  randombytes_buf(rand.data(), rand.size());
  auto n = ngtcp2_pkt_write_stateless_reset(txbuf.data(), len, token.data(), rand.data(),
                                            len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  ++st.stateless_resets_sent;
  send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
}

std::shared_ptr<ConnCore> EndpointCore::new_server_conn(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_pkt_hd& hd,
                                                        const ngtcp2_cid* odcid) {
  auto c = std::make_shared<ConnCore>();
  c->ep = this;
  c->created = now_ts();
  c->server = true;
  c->sock = &sock;
  c->local = *pkt.local;
  c->remote = *pkt.from;
  c->ref = ngtcp2_crypto_conn_ref{get_conn, c.get()};
  ngtcp2_cid scid;
  scid.datalen = CID_LEN;
  randombytes_buf(scid.data, CID_LEN);
  c->path_payload = local_payload(c->remote);
  c->machine_local = c->path_payload > 0;
  ngtcp2_settings settings;
  init_settings(settings, c->path_payload);
  ngtcp2_transport_params params;
  init_params(params, cfg);
  if (odcid) {
    // Validated by a Retry: the original id is the one in the token, the Retry's own the
    // one this Initial was sent to.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(), reset_secret.size(),
                                                   &scid) != 0)
    return nullptr;
  ngtcp2_path path = path_of(c->local, c->remote);
  ngtcp2_callbacks cb = callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) != 0)
    return nullptr;
  auto tls = endpoint_tls::new_session(endpoint_tls::Role::Server, *cred, alpns, cb_verify);
  if (!tls) {
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return nullptr;
  }
  c->tls = *tls;
  gnutls_session_set_ptr(c->tls, &c->ref);
  gnutls_handshake_set_secret_function(c->tls, cb_secret);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  if (cfg.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
  conns.push_back(c);
  c->self = c;
  add_cid(c.get(), scid.data, scid.datalen);
  add_cid(c.get(), hd.dcid.data, hd.dcid.datalen);
  c->counted = true;
  ++handshaking;
  incoming.push_back(c);
  fire(incoming_waiters);
  return c;
}

std::expected<std::shared_ptr<ConnCore>, std::string> EndpointCore::new_client_conn(const SockAddr& to,
                                                                                   const identity::PublicKey& id,
                                                                                   std::string_view alpn) {
  udp::Socket* sock = socket_for(to.family());
  if (!sock)
    return std::unexpected(fmt::format("no {} socket bound for {}", to.family() == AF_INET ? "IPv4" : "IPv6",
                                       format_sockaddr(to.sa())));
  auto c = std::make_shared<ConnCore>();
  c->ep = this;
  c->created = now_ts();
  c->sock = sock;
  c->local = sock->local();
  c->remote = to;
  c->expected = id;
  c->alpn_offered = std::string(alpn);
  c->ref = ngtcp2_crypto_conn_ref{get_conn, c.get()};
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = CID_LEN;
  randombytes_buf(dcid.data, CID_LEN);
  randombytes_buf(scid.data, CID_LEN);
  c->path_payload = local_payload(c->remote);
  c->machine_local = c->path_payload > 0;
  ngtcp2_settings settings;
  init_settings(settings, c->path_payload);
  ngtcp2_transport_params params;
  init_params(params, cfg);
  ngtcp2_path path = path_of(c->local, c->remote);
  ngtcp2_callbacks cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, c.get());
  if (rv != 0) return std::unexpected(std::string(ngtcp2_strerror(rv)));
  auto tls = endpoint_tls::new_session(endpoint_tls::Role::Client, *cred, {std::string(alpn)}, cb_verify);
  if (!tls) {
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return std::unexpected(tls.error());
  }
  c->tls = *tls;
  gnutls_session_set_ptr(c->tls, &c->ref);
  gnutls_handshake_set_secret_function(c->tls, cb_secret);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  if (cfg.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
  conns.push_back(c);
  c->self = c;
  add_cid(c.get(), scid.data, scid.datalen);
  return c;
}

// A first flight from a new peer: admitted at once while the endpoint is not busy,
// after a Retry round while it is, held off (the peer repeats it) past the cap.
void EndpointCore::accept_initial(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid&) {
  ngtcp2_pkt_hd hd;
  if (stopping || ngtcp2_accept(&hd, pkt.data, pkt.len) != 0) return;
  size_t in_flight = handshaking + incoming.size();
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
                                         hd.version, pkt.from->sa(), pkt.from->len, &hd.dcid,
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(RETRY_TOKEN_LIFE).count(),
                                         now_ts()) != 0) {
      // A stale or forged token: tell the peer to start over.
      auto n = ngtcp2_crypto_write_connection_close(txbuf.data(), txbuf.size(), hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0) send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
      return;
    }
    validated = true;
  }
  if (in_flight >= MAX_HANDSHAKES) return;
  if (!validated && in_flight >= RETRY_ABOVE) {
    ngtcp2_cid scid;
    scid.datalen = CID_LEN;
    randombytes_buf(scid.data, CID_LEN);
    std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    auto tlen = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version,
                                                   pkt.from->sa(), pkt.from->len, &scid, &hd.dcid, now_ts());
    if (tlen < 0) return;
    auto n = ngtcp2_crypto_write_retry(txbuf.data(), txbuf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<size_t>(tlen));
    if (n <= 0) return;
    ++st.retries_sent;
    send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
    return;
  }
  auto c = new_server_conn(sock, pkt, hd, validated ? &odcid : nullptr);
  if (!c) return;
  ngtcp2_path path = path_of(c->local, *pkt.from);
  ngtcp2_pkt_info pi{pkt.ecn};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, pkt.data, pkt.len, now_ts());
  if (rv != 0) {
    on_error(*c, rv);
    return;
  }
  touched(*c);
  rearm(*c);
}

void EndpointCore::handle_packet(udp::Socket& sock, const udp::InPkt& pkt) {
  ++st.datagrams_received;
  ngtcp2_version_cid vc;
  int dv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data, pkt.len, CID_LEN);
  if (dv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(sock, pkt, vc);
    return;
  }
  if (dv != 0) return;
  // A connection found by its id is among `conns` (its ids are only added while the
  // endpoint holds it), which nothing here reaps: no reference of our own is needed.
  ConnCore* c = nullptr;
  std::shared_ptr<ConnCore> by_token_ref;
  bool by_reset_token = false;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    c = it->second.get();
  } else if (pkt.data[0] & 0x80) {
    if (!vc.version) return;
    accept_initial(sock, pkt, vc);
    return;
  } else {
    // No connection by that id: perhaps the peer's reset of one of ours, else a peer
    // that still holds a connection this endpoint no longer has.
    if (pkt.len >= 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) {
      auto t = by_token.find(cid_key(pkt.data + pkt.len - NGTCP2_STATELESS_RESET_TOKENLEN, NGTCP2_STATELESS_RESET_TOKENLEN));
      if (t != by_token.end()) by_token_ref = t->second.lock();
      c = by_token_ref.get();
      by_reset_token = c != nullptr;
    }
    if (!c) {
      send_stateless_reset(sock, pkt, vc);
      return;
    }
  }
  if (c->state == ConnState::Closed || !c->conn) return;
  // A dialer's connection keeps the local address it was made on; an accepted one
  // answers from the address each datagram came to.
  const SockAddr& local = c->server ? *pkt.local : c->local;
  ngtcp2_path path = path_of(local, *pkt.from);
  ngtcp2_pkt_info pi{pkt.ecn};
  const ngtcp2_tstamp now = now_ts();
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, pkt.data, pkt.len, now);
  if (rv != 0) {
    if (by_reset_token && rv == NGTCP2_ERR_DRAINING) {
      finish(*c, "reset by peer: it no longer holds this connection");
      return;
    }
    on_error(*c, rv);
    return;
  }
  c->last_rx = now;
  if (c->probe_since != 0 && c->last_rx > c->probe_since) {
    // A sign of life: the connection is the peer's current one, keep-alive as before.
    c->probe_since = 0;
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, cfg.keep_alive.count() > 0 ? static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS
                                            : 0);
  }
  if (const ngtcp2_path* cur = ngtcp2_conn_get_path(c->conn))
    if (!same_addr(c->remote, cur->remote)) {
      c->remote = from_raw(cur->remote.addr, cur->remote.addrlen);
      if (c->machine_local) c->path_payload = local_payload(c->remote);
    }
  touched(*c);
  // A long batch (a transfer's burst arriving coalesced) is acknowledged as it is read,
  // not only once it is all read: a sender on a path inside the machine (Cubic) caps its
  // window near three times what the path delivers per smallest round trip, and on a
  // network path acknowledgements held for a whole batch stretch the round trip the
  // sender's bandwidth model sees; either way the window would shrink.
  if (on_io_thread() || batching) {
    ++c->rx_unflushed;
    c->rx_bytes_unflushed += pkt.len;
    const bool due = unpaced(*c) ? c->rx_unflushed >= ACK_EVERY_LOCAL || c->rx_bytes_unflushed >= ACK_EVERY_LOCAL_BYTES
                                 : c->rx_unflushed >= ACK_EVERY;
    if (due) flush(*c);
  }
}

// ---- the loop ----

void EndpointCore::reap() {
  reap_due = false;
  auto dead = [](const std::shared_ptr<ConnCore>& c) { return c->state == ConnState::Closed; };
  for (auto& c : conns) {
    if (!dead(c)) continue;
    c->self.reset();
    for (auto& id : c->cids) {
      auto it = by_cid.find(id);
      if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    for (auto& t : c->reset_tokens) {
      auto it = by_token.find(t);
      if (it != by_token.end() && it->second.lock() == c) by_token.erase(it);
    }
    c->reset_tokens.clear();
    if (c->timed) {
      timers.erase(c->timer);
      c->timed = false;
    }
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

bool EndpointCore::flush_work() {
  bool more = false;
  std::vector<std::shared_ptr<ConnCore>> batch;
  batch.swap(work);
  work_due = UINT64_MAX;
  for (auto& c : batch) {
    c->dirty = false;
    if (c->state == ConnState::Closed) continue;
    if (flush(*c)) {
      more = true;
      c->dirty = true;
      work.push_back(c);
    }
    rearm(*c);
  }
  return more;
}

void EndpointCore::io_main(EndpointCore* core) {
  pthread_setname_np(pthread_self(), "qiv-peer-ep");
  std::thread before;
  {
    std::lock_guard lk(core->mu);
    before = std::move(core->retired);
  }
  if (before.joinable()) before.join();
  if (!core->run()) return;
  // Closed because a completion dropped the last handle: the endpoint goes now.
  std::shared_ptr<EndpointCore> last;
  {
    std::lock_guard lk(core->mu);
    last = std::move(core->self_keep);
  }
}

bool EndpointCore::hand_over() {
  std::thread next;
  try {
    next = std::thread(&EndpointCore::io_main, this);  // it waits for `mu`
  } catch (const std::system_error&) {
    return false;  // no thread to be had: this one goes on
  }
  retired = std::move(thread);
  thread = std::move(next);
  return true;
}

bool EndpointCore::run() {
  io_id.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::unique_lock lk(mu);
  std::vector<epoll_event> evs(2 + socks.size());
  bool more = false;
  int renew_rounds = 0;  // rounds after a long sleep still looked at for a burst
  while (!stopping) {
    ngtcp2_tstamp now = now_ts();
    // Sockets a caller held past its hold come back.
    if (lent && !lender_polling && now >= lent_until) {
      lent = false;
      lent_until = UINT64_MAX;
    }
    ngtcp2_tstamp next = more || !ready.empty() || !work.empty() ? now : UINT64_MAX;
    if (lent && !lender_polling) next = std::min(next, lent_until);
    if (!timers.empty()) next = std::min(next, timers.begin()->first);
    if (!deadlines.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines.begin()->first - Clock::now()).count();
      next = std::min<ngtcp2_tstamp>(next, now + static_cast<ngtcp2_tstamp>(std::max<int64_t>(left, 0)));
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (next != UINT64_MAX) {
      uint64_t wait = next > now ? next - now : 0;
      wait = std::min<uint64_t>(wait, 60ull * NGTCP2_SECONDS);
      ts.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
      ts.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
      tsp = &ts;
    }
    // Wait for room only on a socket that refused a datagram.
    bool stalled = false;
    if (refused || std::any_of(sock_full.begin(), sock_full.end(), [](uint8_t f) { return f != 0; })) {
      for (size_t i = 0; i < socks.size(); ++i) {
        bool full =
            std::any_of(conns.begin(), conns.end(), [&](auto& c) { return !c->stalled.empty() && c->sock == socks[i].get(); });
        stalled = stalled || full;
        sock_full[i] = full;
      }
      refused = stalled;
    }
    // A socket waiting for room stays watched; otherwise a borrowing caller has them.
    watching = !lent || stalled;
    update_sock_events();
    sleep_until = next;
    sleeping = true;
    lk.unlock();
    int rv = ::epoll_pwait2(io_poll.get(), evs.data(), static_cast<int>(evs.size()), tsp, nullptr);
    if (rv < 0 && errno == ENOSYS) {
      // An older kernel: whole milliseconds, rounded up so a timer is never early.
      int ms = tsp ? static_cast<int>((static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec) +
                                       NGTCP2_MILLISECONDS - 1) /
                                      NGTCP2_MILLISECONDS)
                   : -1;
      rv = ::epoll_wait(io_poll.get(), evs.data(), static_cast<int>(evs.size()), ms);
    }
    // Only a wait allowed to last that long can have: a busy loop reads no clock here.
    constexpr auto renew_ns = static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(RENEW_AFTER).count());
    if ((next == UINT64_MAX || (next > now && next - now >= renew_ns)) && now_ts() - now >= renew_ns)
      renew_rounds = RENEW_ROUNDS;
    lk.lock();
    sleeping = false;
    disarm_timer();  // awake: the loop looks at every timer itself
    if (stopping) break;
    if (rv < 0 && errno != EINTR) break;
    const uint64_t moved_before = st.datagrams_sent + st.datagrams_received;
    bool room = false;
    for (int i = 0; i < rv; ++i) {
      const auto& e = evs[static_cast<size_t>(i)];
      if (e.data.u64 == 0) {
        uint64_t v;
        (void)!::read(wake_fd.get(), &v, sizeof v);
      } else if (e.data.u64 >= 2 && (e.events & EPOLLOUT)) {
        room = true;
      }
      // The timer (1) that woke us was disarmed above, which also cleared its expiry.
    }
    if (room)
      for (auto& c : conns)
        if (!c->stalled.empty()) {
          retry_stalled(*c);
          if (c->stalled.empty()) touched(*c);
        }
    for (int i = 0; i < rv; ++i) {
      const auto& e = evs[static_cast<size_t>(i)];
      if (e.data.u64 >= 2 && e.data.u64 - 2 < socks.size() && (e.events & (EPOLLIN | EPOLLERR)))
        receive_all(*socks[e.data.u64 - 2]);
    }
    // Flushes that found every batch queued go again now that one is back.
    if (!tx_waiting.empty() && tx.has_room()) {
      std::vector<std::shared_ptr<ConnCore>> waiting;
      waiting.swap(tx_waiting);
      for (auto& c : waiting) touched(*c);
    }
    handle_timers();
    fire_deadlines();
    if (reap_due) reap();
    // The completions run before the round's flush: a reply they write carries the
    // acknowledgement of what it answers, in one datagram instead of two.
    drain_ready(lk);
    more = flush_work();
    // A burst soon after a long sleep hands over; lone exchanges keep this thread.
    if (renew_rounds > 0) {
      --renew_rounds;
      if (st.datagrams_sent + st.datagrams_received - moved_before >= RENEW_BURST) {
        renew_rounds = 0;
        if (!stopping && hand_over()) return false;
      }
    }
  }
  end_close(lk);
  return true;
}

void EndpointCore::begin_close() {
  if (stopping) return;
  stopping = true;
  for (auto& c : conns) close_app(*c, 0, "endpoint closed", "endpoint closed");
  fire(incoming_waiters);
  wake();
}

// On the I/O thread once its loop is over: completions still owed run here, once each.
void EndpointCore::end_close(std::unique_lock<std::mutex>& lk) {
  reap();
  incoming.clear();
  for (auto& [at, w] : deadlines)
    if (auto& k = w; k && !k->fired) {
      k->fired = true;
      ready.push_back(std::move(k->fn));
    }
  deadlines.clear();
  closed = true;
  drain_ready(lk);
  reap();
  // The closes are out: the sending thread has nothing more to do.
  tx.stop();
  tx_waiting.clear();
}

void EndpointCore::close() {
  {
    std::lock_guard lk(mu);
    begin_close();
  }
  // From a completion the loop ends after it; from anywhere else wait for it.
  if (on_io_thread()) return;
  std::call_once(joined, [&] {
    if (thread.joinable()) thread.join();
  });
}

EndpointCore::~EndpointCore() {
  {
    std::lock_guard lk(mu);
    begin_close();
  }
  if (on_io_thread()) {
    thread.detach();
  } else {
    std::call_once(joined, [&] {
      if (thread.joinable()) thread.join();
    });
  }
  tx.stop();  // it sends on the sockets
  socks.clear();
}

ConnUser::~ConnUser() {
  std::lock_guard lk(ep->mu);
  if (core->state != ConnState::Closed) ep->close_app(*core, 0, {}, "closed");
}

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
    rbuf_clear(s.rbuf);
  }
  ep.touched(c);
}

}  // namespace qiv::endpoint::detail
