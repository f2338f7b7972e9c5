// A relay connection's TLS session on its non-blocking TCP socket, moving bytes in large
// pieces: the records the session makes are gathered and written to the socket together
// (one system call for many records, so the kernel sends large segments where one
// record each would make many small ones), and a read takes what the socket holds at
// once, the session taking its records from that (instead of two reads per record).
// What goes on the wire is the same TLS stream.
//
// The session never meets a full socket: what it writes waits here until flush() moves
// it on, and its reads say "again" only once everything read here is used up. So a
// caller waits for the socket to be writable while unsent() is not 0, and readable
// otherwise; buffers are given back while idle, so thousands of quiet connections cost
// little.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <string>

namespace qiv::relay {

class TlsIo {
 public:
  // Most bytes one read takes from the socket; also about how much a writer gathers
  // before it flushes.
  static constexpr size_t BATCH = 256 * 1024;

  TlsIo() = default;
  TlsIo(const TlsIo&) = delete;
  TlsIo& operator=(const TlsIo&) = delete;

  // Carries `session`'s bytes over `fd` from now on (this object must outlive the
  // session and stay where it is); starts empty.
  void attach(gnutls_session_t session, int fd);
  // Writes what is gathered as far as the socket takes it; false when the connection
  // is broken.
  bool flush();
  size_t unsent() const { return out_.size() - out_pos_; }
  // Bytes read from the socket the session has not taken yet.
  size_t unread() const { return in_len_ - in_pos_; }
  // Gives drained buffers back (to be reused by the next connection that needs one).
  void trim();
  void reset();

 private:
  static ssize_t push(gnutls_transport_ptr_t self, const giovec_t* iov, int n);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t len);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned ms);

  int fd_ = -1;
  std::string out_;
  size_t out_pos_ = 0;
  std::string in_;
  size_t in_pos_ = 0, in_len_ = 0;
};

}  // namespace qiv::relay
