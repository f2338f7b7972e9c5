#include "net/endpoint_core.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "net/endpoint_core_util.h"

namespace qiv::endpoint::detail {

ngtcp2_tstamp ts_of(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

ngtcp2_tstamp now_ts() { return ts_of(Clock::now()); }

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
    if (s.send_at > 0) --s.send_at;
  }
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
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    if (s) s->rfin = true;
    ++c->fins_heard;
  }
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
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    // The credit for the peer's closed streams goes back a batch at a time: given back
    // for each, it went in a datagram of its own after every message, and the peer
    // answered that with another. A peer that comes near its limit gets it back at every
    // close, so it waits for credit only with as many streams open as before (the count
    // of open streams holds this side's too, and errs toward giving back).
    ++c->unreturned_streams;
    if (c->unreturned_streams >= STREAM_CREDIT_BATCH ||
        c->streams.size() + c->unreturned_streams + STREAM_CREDIT_BATCH > MAX_STREAMS_BIDI) {
      ngtcp2_conn_extend_max_streams_bidi(conn, std::exchange(c->unreturned_streams, 0));
    }
  }
  if (c->streams.empty()) c->ep->fire(c->quiet);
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
  if (rx_secret) {
    if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) {
      if (ngtcp2_crypto_derive_and_install_rx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                  static_cast<const uint8_t*>(rx_secret), len) != 0)
        return -1;
    } else {
      std::array<uint8_t, 64> key{}, iv{}, hp{};
      if (ngtcp2_crypto_derive_and_install_rx_key(c->conn, key.data(), iv.data(), hp.data(), level,
                                                  static_cast<const uint8_t*>(rx_secret), len) != 0)
        return -1;
      const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(c->conn);
      const size_t keylen = ngtcp2_crypto_aead_keylen(&ctx->aead);
      c->rx_keys.first = seal::make_key(ctx->aead, ctx->hp, ngtcp2_crypto_packet_protection_ivlen(&ctx->aead), key.data(),
                                        keylen, hp.data(), keylen);
      c->rx_keys.unclaimed = c->rx_keys.first;
      sodium_memzero(key.data(), key.size());
      sodium_memzero(hp.data(), hp.size());
    }
  }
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
  if (const auto& first = c->rx_keys.first) {
    const size_t keylen = ngtcp2_crypto_aead_keylen(&first->aead);
    if (auto k = seal::make_key(first->aead, first->hp, first->noncelen, rx_key.data(), keylen, first->hp_key.data(), keylen))
      c->rx_keys.add(rx_aead_ctx->native_handle, std::move(k));
  }
  sodium_memzero(rx_key.data(), rx_key.size());
  sodium_memzero(tx_key.data(), tx_key.size());
  return 0;
}

void cb_delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* ud) {
  conn_of(ud)->tx_keys.drop(ctx->native_handle);
  conn_of(ud)->rx_keys.drop(ctx->native_handle);
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, ud);
}

void cb_delete_cipher_ctx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* ud) {
  auto& keys = conn_of(ud)->rx_keys;
  if (keys.hp_handle == ctx->native_handle) keys.hp_handle = nullptr;
  if (keys.hp_seen == ctx->native_handle) keys.hp_seen = nullptr, keys.hp_matches = 0;
  ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, ctx, ud);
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
  cb.decrypt = seal::decrypt_cb;
  cb.hp_mask = seal::hp_mask_cb;
  cb.update_key = cb_update_key;
  cb.delete_crypto_aead_ctx = cb_delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = cb_delete_cipher_ctx;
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

// `network`: the path may leave this machine. Such a connection may change paths several
// times (relay, a punched direct path, the relay again when that dies), and each side
// needs an unused id of the other's for every new path it answers on (the transport
// drops a path change it has no id for); the default two are used up by the first move.
void init_params(ngtcp2_transport_params& p, const TransportConfig& cfg, bool network) {
  ngtcp2_transport_params_default(&p);
  if (network) p.active_connection_id_limit = MIGRATION_CIDS;
  p.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  p.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = CONN_WINDOW;
  p.initial_max_streams_bidi = MAX_STREAMS_BIDI;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

}  // namespace

std::shared_ptr<ConnCore> EndpointCore::new_server_conn(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_pkt_hd& hd,
                                                        const ngtcp2_cid* odcid) {
  auto c = std::make_shared<ConnCore>();
  c->ep = this;
  c->created = now_ts();
  c->rtt_floor = rtt_floor_start(c->created);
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
  mark_relay_backed(*c);
  ngtcp2_settings settings;
  init_settings(settings, c->path_payload);
  ngtcp2_transport_params params;
  init_params(params, cfg, !c->machine_local);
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
  if (const ngtcp2_duration k = idle_keep_alive(*c); k > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn, k);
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
  c->rtt_floor = rtt_floor_start(c->created);
  c->sock = sock;
  c->local = sock->local();
  // Through the relay from a socket bound to one address: the relay's path names it in
  // its wildcard form, so a direct path from that same address is another local address
  // to the transport, which moves a connection only to one.
  if (!sock->wildcard() && relayed(to)) c->local = wildcard_of(c->local);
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
  mark_relay_backed(*c);
  ngtcp2_settings settings;
  init_settings(settings, c->path_payload);
  ngtcp2_transport_params params;
  init_params(params, cfg, !c->machine_local);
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
  if (const ngtcp2_duration k = idle_keep_alive(*c); k > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn, k);
  conns.push_back(c);
  c->self = c;
  add_cid(c.get(), scid.data, scid.datalen);
  return c;
}

}  // namespace qiv::endpoint::detail
