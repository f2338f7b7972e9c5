// Local sockets: Unix stream sockets in Linux's abstract namespace, addressed by a
// plain name (no file, so nothing stale is left behind when a holder dies).
//
// Abstract sockets carry no file permissions, so the peer's credentials are checked
// on both ends: a listener serves only connections of its own effective user or of
// root, and closes any other before reading a byte; a client refuses a listener held
// by anyone but the user it expects (or root), so a name squatted by someone else
// never receives our traffic.
//
// A sender may attach one open descriptor to a write (write_with_fd); the receiving
// half keeps what arrives with the bytes it reads until the caller takes it, so a
// client can hand the daemon a file it opened instead of its contents.
//
// Every descriptor is close-on-exec; writes never raise SIGPIPE. A read that has to wait
// is woken only by input (or the end, or an error), never by the peer making room for
// this end's writes, so a connection written flat out does not keep waking its reader.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/io.h"

namespace qiv::local_socket {

// The credentials of the process on the other end, as the kernel recorded them when
// it connected (or, seen from a client, when the listener started listening).
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

IoResult<PeerCred> peer_cred(int fd);

// Whether a peer of uid `peer` may talk to a process whose effective uid is `self`:
// the same user, or root.
inline bool peer_allowed(uid_t self, uid_t peer) { return peer == self || peer == 0; }

// Lets the kernel hold up to `bytes` written to `fd` that its reader has not taken yet,
// so a long frame goes out in one write instead of a wait for the reader at every
// couple of hundred KiB. The kernel caps it at net.core.wmem_max; a smaller buffer than
// asked is no failure.
void widen_send_buffer(int fd, size_t bytes);

class RecvHalf;
class SendHalf;

// One connection: a full-duplex blocking byte stream. Dropping it closes the
// connection. split() gives a receiving and a sending half that different threads may
// own; the connection closes when both are gone. No lock is added: callers that write
// from several threads serialise whole frames themselves.
class Stream {
 public:
  Stream() = default;
  explicit Stream(Fd fd) : fd_(std::make_shared<Fd>(std::move(fd))) {}

  IoResult<> write_all(std::string_view bytes);
  // Writes a, b and c one after the other as one run of bytes (gathered, not joined).
  IoResult<> write_parts(std::string_view a, std::string_view b, std::string_view c = {});
  // Writes `bytes` (not empty) with `fd` attached to their first byte.
  IoResult<> write_with_fd(std::string_view bytes, int fd);
  IoResult<> flush() { return {}; }
  IoResult<> read_exact(char* data, size_t len);
  // One read; 0 at the end of the stream.
  IoResult<size_t> read_some(char* data, size_t len);
  int fd() const { return fd_ ? fd_->get() : -1; }
  IoResult<PeerCred> peer() const { return peer_cred(fd()); }

  std::pair<RecvHalf, SendHalf> split() &&;

 private:
  std::shared_ptr<Fd> fd_;
};

class RecvHalf {
 public:
  RecvHalf() = default;
  // Reads go through a buffer of kReadAhead bytes: a short frame comes in with its length
  // prefix in one read, and the socket is waited on only when a read found nothing. A
  // read of kReadAhead or more past what is buffered goes straight into the caller's
  // memory. Only this half reads the socket: bytes read ahead are not in the kernel.
  IoResult<> read_exact(char* data, size_t len);
  IoResult<size_t> read_some(char* data, size_t len);
  // Waits up to `ms` for something to read: true at once when bytes are buffered here,
  // true when the socket has some (or its end or an error, which the next read meets),
  // false when the time ran out first.
  IoResult<bool> wait_for(int ms);
  int fd() const { return fd_ ? fd_->get() : -1; }
  // Descriptors that came with the bytes are kept (at most kMaxPassed; more are closed)
  // until taken. Each belongs to the bytes it came with: these two see only those that
  // came with bytes already read out, never one of a frame read ahead.
  // The oldest descriptor kept, if any.
  std::optional<Fd> take_passed_fd();
  // Closes every descriptor kept.
  void drop_passed_fds();

  static constexpr size_t kMaxPassed = 4;
  static constexpr size_t kReadAhead = 16 * 1024;

 private:
  friend class Stream;
  explicit RecvHalf(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  // One read of what is there into `data`, waiting for it when there is nothing.
  IoResult<size_t> receive(char* data, size_t len);
  IoResult<> wait_readable();

  struct Passed {
    uint64_t at = 0;  // the stream offset of the last byte of the read it came with
    Fd fd;
  };
  std::shared_ptr<Fd> fd_;
  std::deque<Passed> passed_;
  std::unique_ptr<char[]> ahead_;  // kReadAhead bytes once a read needed them
  size_t ahead_from_ = 0, ahead_to_ = 0;
  uint64_t received_ = 0;  // bytes read from the socket
  uint64_t taken_ = 0;     // bytes handed to the caller
  // The socket's receive timeout (SO_RCVTIMEO) in ms, -1 for none: asked at the first
  // wait, since nothing sets it on a connection once reading has begun. -2: not yet.
  int wait_ms_ = -2;
  // The last read took less than it had room for: the socket was empty then.
  bool drained_ = false;
};

class SendHalf {
 public:
  SendHalf() = default;
  IoResult<> write_all(std::string_view bytes);
  // As Stream::write_parts.
  IoResult<> write_parts(std::string_view a, std::string_view b, std::string_view c = {});
  // As write_parts, waiting for room only until the deadline: TimedOut then, and part
  // of the bytes may have gone out (the stream of frames is broken).
  IoResult<> write_parts_until(std::chrono::steady_clock::time_point deadline, std::string_view a,
                               std::string_view b = {});
  // Any number of pieces one after the other as one run of bytes (gathered, not
  // joined); with a deadline as write_parts_until.
  IoResult<> write_gathered(std::span<const std::string_view> parts,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // As write_gathered with a deadline, except that a socket which takes none of the bytes
  // at the first try is not waited on: WouldBlock then, nothing written. The send itself
  // tells whether there was room, with no question to the kernel before it.
  IoResult<> write_gathered_now(std::span<const std::string_view> parts,
                                std::chrono::steady_clock::time_point deadline);
  // As Stream::write_with_fd.
  IoResult<> write_with_fd(std::string_view bytes, int fd);
  IoResult<> flush() { return {}; }
  int fd() const { return fd_ ? fd_->get() : -1; }

 private:
  friend class Stream;
  explicit SendHalf(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<Fd> fd_;
};

// A bound listener; it holds the name until it is dropped.
class Listener {
 public:
  Listener() = default;
  explicit Listener(Fd fd) : fd_(std::move(fd)) {}

  // Blocks until a permitted peer connects. Connections of other users are closed
  // unread and the wait goes on.
  IoResult<Stream> accept();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Claims the name and listens. A name held by a live listener fails with AddrInUse; a
// name that is too long, empty or holds a NUL byte fails with InvalidInput before
// anything is created.
IoResult<Listener> bind(std::string_view name);

// One attempt: fails at once (ConnectionRefused) when nothing listens under the name,
// and with PermissionDenied "local socket {name} is held by uid {u}, not by uid {owner}
// or root" when the listener belongs to anyone but `owner` or root. A listener that
// does not take the connection within CONNECT_WAIT (its queue is full) is TimedOut.
inline constexpr int CONNECT_WAIT_MS = 2000;
IoResult<Stream> connect(std::string_view name, uid_t owner);
// connect with the caller's own effective uid as the owner.
IoResult<Stream> connect(std::string_view name);

}  // namespace qiv::local_socket
