/*
 * Stands between a TLS session and its socket as the session's transport callbacks. Outgoing
 * records gather in out_ through push() and reach the socket only in flush(), so a caller has to
 * flush after the session writes; incoming bytes arrive in in_ by one large recv() and pull()
 * hands them out piece by piece. Drained buffers pass through one spare pair per thread, from
 * trim() to a later push() or pull().
 */
#include "net/relay_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qiv::relay {

namespace {

// A written-out buffer kept for a connection that next needs one: a busy connection
// reuses it round after round, and an idle one holds none.
constexpr size_t KEEP_OUT = 64 * 1024;
thread_local std::string relay_spare_in, relay_spare_out;

}  // namespace

void TlsIo::attach(gnutls_session_t session, int fd) {
  reset();
  fd_ = fd;
  gnutls_transport_set_ptr(session, this);
  gnutls_transport_set_vec_push_function(session, &TlsIo::push);
  gnutls_transport_set_pull_function(session, &TlsIo::pull);
  gnutls_transport_set_pull_timeout_function(session, &TlsIo::pull_timeout);
}

// Zeroing the positions first makes trim() see both buffers as drained and give them back; unsent
// bytes are dropped.
void TlsIo::reset() {
  out_.clear();
  out_pos_ = 0;
  in_pos_ = in_len_ = 0;
  trim();
  fd_ = -1;
}

ssize_t TlsIo::push(gnutls_transport_ptr_t self, const giovec_t* iov, int n) {
  auto& io = *static_cast<TlsIo*>(self);
  if (io.out_.empty() && io.out_.capacity() < KEEP_OUT && relay_spare_out.capacity() >= KEEP_OUT) io.out_.swap(relay_spare_out);
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    io.out_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    total += iov[i].iov_len;
  }
  // Reports everything as taken although nothing is sent yet, so a full or broken socket shows up
  // in flush(), not here.
  return static_cast<ssize_t>(total);
}

ssize_t TlsIo::pull(gnutls_transport_ptr_t self, void* data, size_t len) {
  auto& io = *static_cast<TlsIo*>(self);
  if (io.unread() == 0) {
    if (io.in_.size() < BATCH) {
      if (relay_spare_in.size() >= BATCH) io.in_.swap(relay_spare_in);
      if (io.in_.size() < BATCH) io.in_.resize(BATCH);
    }
    ssize_t got;
    do {
      got = ::recv(io.fd_, io.in_.data(), BATCH, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got;  // errno says why; the session reads EAGAIN as "again"
    io.in_pos_ = 0;
    io.in_len_ = static_cast<size_t>(got);
  }
  const size_t n = std::min(len, io.unread());
  std::memcpy(data, io.in_.data() + io.in_pos_, n);
  io.in_pos_ += n;
  return static_cast<ssize_t>(n);
}

int TlsIo::pull_timeout(gnutls_transport_ptr_t self, unsigned ms) {
  auto& io = *static_cast<TlsIo*>(self);
  // poll() cannot see bytes already read into in_, so it might wait while the session has data to
  // take.
  if (io.unread() > 0) return 1;
  pollfd p{io.fd_, POLLIN, 0};
  int rv;
  do {
    rv = ::poll(&p, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
  } while (rv < 0 && errno == EINTR);
  return rv > 0 ? 1 : rv;
}

bool TlsIo::flush() {
  while (unsent() > 0) {
    const ssize_t n = ::send(fd_, out_.data() + out_pos_, unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_pos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // erase() moves the remaining bytes, so it waits for a sent prefix of BATCH: after 100 KiB
      // only out_pos_ advances, after 300 KiB the prefix is cut.
      if (out_pos_ >= BATCH) {
        out_.erase(0, out_pos_);
        out_pos_ = 0;
      }
      return true;
    }
    return false;
  }
  out_.clear();
  out_pos_ = 0;
  return true;
}

void TlsIo::trim() {
  if (unread() == 0 && !in_.empty()) {
    in_pos_ = in_len_ = 0;
    if (relay_spare_in.size() < BATCH) relay_spare_in.swap(in_);
    // clear() would keep the capacity; the swap frees whatever the spare did not take.
    std::string().swap(in_);
  }
  if (unsent() == 0 && out_.capacity() > std::string().capacity()) {
    out_.clear();
    out_pos_ = 0;
    if (out_.capacity() >= KEEP_OUT && relay_spare_out.capacity() < KEEP_OUT) relay_spare_out.swap(out_);
    std::string().swap(out_);
  }
}

}  // namespace qiv::relay
