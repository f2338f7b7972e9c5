// An endpoint's loopback listener: a TCP listener on 127.0.0.1 at a port the system
// picks, registered under the endpoint id in the registry of live listeners so senders
// can find it. One thread holds it. Connections are read side by side, each given up on
// when its frame has not come whole within FRAME_IO_TIMEOUT: a silent or slow peer
// costs one of MAX_PENDING slots for that long, never the channel.
//
// Only connections owned by the listener's own user or by root are read: the kernel's
// socket diagnostics name the owner of the connecting socket, and any other is closed
// unread.
//
// A received frame comes with its connection (Incoming): a sender that asked for an
// acknowledgement waits on it until the holder has handed the message on and calls ack(),
// or until it is dropped without one, when that sender spools the message instead.
//
// Dropping the listener removes its registry row, but only while the row is still its
// own (same pid and address): an endpoint that has bound again keeps its newer row.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include "msg/frame.h"
#include "msg/render.h"
#include "platform/io.h"
#include "platform/sockdiag.h"
#include "store/sqlite.h"

namespace qiv::msg {

// How long recv_poll waits for a connection when the listener was bound without a wait.
inline constexpr int32_t DEFAULT_POLL_MS = 500;
inline constexpr int LISTEN_BACKLOG = 128;
// Connections read at once; more wait in the backlog until a slot frees.
inline constexpr size_t MAX_PENDING = 512;

// One frame and the connection it came on.
class Incoming {
 public:
  MsgFrame frame;

  // The sender asked to hear that the message was handed on, and counts it delivered
  // only then.
  bool wants_ack() const { return wants_ack_; }
  // The sender's id of the message (hex), empty when it gave none.
  const std::string& msg_id() const { return msg_id_; }
  // The envelope text render_delivery_text gives for the frame, when its listener made it
  // while a long frame came (see MsgListener::render_ahead); none otherwise, and after the
  // first call.
  std::optional<std::string> take_rendered() { return std::exchange(rendered_, std::nullopt); }
  // Whether a sender that asked for the acknowledgement still waits for it. One that has
  // hung up gave up on this listener and keeps the message itself (in the spool), so
  // the holder must not hand it on as well.
  bool sender_waiting() const;
  // Tells the sender the message is delivered, then hands the connection back to its
  // listener for the sender's next frame (closed when the listener is gone); false when
  // the sender can no longer be told (it then spools its copy). True at once for a sender
  // that asked for nothing. The one-byte answer goes out with one system call unless the
  // connection's send buffer is full.
  bool ack();
  // sender_waiting for each of a burst, in order, with one wait for all of them.
  static std::vector<bool> senders_waiting(std::span<const Incoming> burst);
  // The message could not be handed on: a waiting sender is let go to spool it; for one
  // that asked for nothing (it already counts the message delivered) it is spooled here,
  // into `perch_dir`.
  void give_back(const std::filesystem::path& perch_dir);

 private:
  friend class MsgListener;
  Fd conn_;
  bool wants_ack_ = false;
  std::string msg_id_;
  std::optional<std::string> rendered_;
  // Where an acknowledged connection goes back to: its listener's kept connections.
  std::weak_ptr<std::vector<Fd>> keep_;
};

class MsgListener {
 public:
  // No wait: a non-blocking listening socket.
  static std::expected<MsgListener, std::string> bind(std::string_view id);
  // recv_poll waits `wait` (whole milliseconds, capped at 2147483647).
  static std::expected<MsgListener, std::string> bind_with_poll(std::string_view id, std::chrono::nanoseconds wait);
  // The constructor behind both, with the ulkery root named. Failures:
  // "Failed to bind TCP listener: {}", "Failed to set non-blocking: {}",
  // "Failed to get local address: {}", "Failed to register address: {}"; an id that is
  // not an endpoint id is refused before anything is bound.
  static std::expected<MsgListener, std::string> bind_in(std::string_view id, const std::filesystem::path& root,
                                                         std::optional<int32_t> poll_ms);

  MsgListener(MsgListener&&) noexcept = default;
  MsgListener& operator=(MsgListener&&) noexcept;
  MsgListener(const MsgListener&) = delete;
  MsgListener& operator=(const MsgListener&) = delete;
  ~MsgListener();

  // A frame already whole (or made whole by what is pending now), without waiting.
  std::optional<Incoming> try_recv();
  // The first frame to come whole within poll_ms (DEFAULT_POLL_MS when none).
  std::optional<Incoming> recv_poll();
  // The frames that came whole along with the last one returned, without waiting or
  // asking the system for more: a holder that hands on a burst at once (one spool
  // transaction for all of it) takes them with the first.
  std::vector<Incoming> take_ready();
  // A descriptor the holder wants to hear from (a change watch on its spool): recv_poll
  // also returns, with nothing, as soon as it is readable. The holder reads it; -1 for
  // none.
  void set_wake_fd(int fd) { wake_fd_ = fd; }
  // Connections accepted and not yet read whole.
  size_t pending() const { return pending_.size(); }

  const std::string& id() const { return id_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& perch_dir() const { return perch_dir_; }
  const std::string& address() const { return address_; }
  std::optional<int32_t> poll_ms() const { return poll_ms_; }
  bool keep_registration = false;  // when set, dropping leaves the registry row in place
  // When set, a long frame's body is rendered as its delivery's envelope text (and
  // checked for UTF-8) between its reads, while the rest still comes: a holder that prints
  // it takes the text with the frame (Incoming::take_rendered) instead of making it after.
  bool render_ahead = false;

 private:
  // A connection being read: what has come so far, and when it must be whole. A long
  // frame's head (its lengths and `from`) is set apart once it came whole, and `bytes`
  // then holds the body from its first byte on (and the trailer): the body is read into
  // the buffer it is handed on in. With render_ahead, such a body is rendered as it comes,
  // and `checked` of its bytes are known to be UTF-8.
  struct Conn {
    Fd fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
    std::string head;
    std::unique_ptr<DeliveryRenderer> ahead;
    size_t checked = 0;
    bool bad_text = false;  // a byte that is no UTF-8 came: nothing more is rendered
  };
  void render_more(Conn& c) const;
  MsgListener() = default;
  // Accepts and reads what is there, waiting up to `wait` for a frame to come whole.
  std::optional<Incoming> receive(std::chrono::milliseconds wait);
  void accept_pending();
  void release();

  std::string id_;
  std::filesystem::path home_;
  std::filesystem::path perch_dir_;
  std::string address_;
  std::optional<int32_t> poll_ms_;
  Fd fd_;
  sockaddr_in self_{};  // the listening address, the own end of every accepted connection
  // The owner lookup of accepted connections, over one netlink socket for the listener's
  // life (each connection is still looked up, before a byte of it is read).
  std::optional<sockdiag::PeerLookup> peers_;
  int wake_fd_ = -1;
  // Held open for the listener's life, so a sender's lookup is never the registry's last
  // connection (which would fold and delete its journal files on every send).
  std::optional<sqlite::Db> registry_;
  // The registry state of the last note of this endpoint's row (liveregistry::note_row),
  // made when bound and looked at again whenever a wait ends with nothing: senders then
  // find the row without opening the registry.
  std::string noted_;
  std::vector<Conn> pending_;
  std::deque<Incoming> ready_;
  // Acknowledged connections handed back, read again from the next receive on.
  std::shared_ptr<std::vector<Fd>> kept_ = std::make_shared<std::vector<Fd>>();
};

}  // namespace qiv::msg
