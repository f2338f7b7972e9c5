// Sending to an endpoint of this machine: live over its loopback listener when one is
// registered and takes the connection within CONNECT_TIMEOUT, else into its spool.
//
// Every target id is checked as an endpoint id before any path is built from it; an id
// that fails is an unknown target. `root` is the ulkery directory that holds the
// perches and the registry of live listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tcp.h"

namespace qiv::msg {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// How long a sender waits for the listener to say it handed the message on; past it the
// message is spooled. It covers the senders queued before this one.
inline constexpr std::chrono::milliseconds ACK_TIMEOUT{5000};

enum class DeliverOutcome : uint8_t {
  Sent,           // written to the target's live listener
  Queued,         // appended to the target's spool
  UnknownTarget,  // neither a ready live perch nor a perch at all; nothing written
  EmptyBody,      // nothing left after trimming; nothing written
};

// "Sent", "Queued", "UnknownTarget", "EmptyBody".
std::string_view outcome_name(DeliverOutcome o);

// The spool append that should have kept a message failed: the message is lost, and the
// caller must report a failure.
struct SendError {
  std::string message;  // "spool append failed: {store error}"
};
using SendResult = std::expected<DeliverOutcome, SendError>;

// Someone who keeps the target's spool open (the daemon) spooling a message for the
// sender: true once it is committed and synced there. False when it may not have been
// (refused, failed, no answer): the sender then spools it itself with the same message
// id, so a copy that did land as well is printed once.
using SpoolRelay = std::function<bool(std::string_view target, std::string_view sender, std::string_view body,
                                      std::string_view msg_id)>;

// Trims the body (Unicode white space), refuses an empty one and an unknown target,
// then delivers the trimmed body.
SendResult send(std::string_view target, std::string_view sender, std::string_view body,
                const std::filesystem::path& root, const SpoolRelay& relay = {});
// Live, else spooled as an ordinary (non-deferred) message (through `relay` first, when
// given); checks nothing else.
SendResult deliver(std::string_view target, std::string_view sender, std::string_view body,
                   const std::filesystem::path& root, const SpoolRelay& relay = {});
// True when a live listener acknowledged the message as handed on; never spools. Without
// that acknowledgement (no listener, a refused or dropped connection, a listener killed
// before it answered, ACK_TIMEOUT passed) the connection is closed first, so a listener
// that reads the frame late sees the sender gone and leaves it alone. A registered
// listener whose process is gone loses its row.
bool send_live(std::string_view target, std::string_view sender, std::string_view body,
               const std::filesystem::path& root);
// send_live of a message with its id (MSG_ID_LEN bytes) given: a listener that printed
// that id before answers at once without printing it again, so a hand-off repeated (its
// first answer lost, or not known to have come) reaches the reader once.
bool send_live_as(std::string_view target, std::string_view sender, std::string_view body,
                  const std::filesystem::path& root, std::string_view msg_id);
// The live listener of `target` as its registry row names it; none for an id that is
// not an endpoint id, no row, an address that does not parse, or a process gone (whose
// row is then removed).
struct LiveListener {
  std::string address;  // as the row has it
  tcp::Addr4 addr;
  uint32_t pid = 0;
};
std::optional<LiveListener> live_listener(std::string_view target, const std::filesystem::path& root);
// After a connection to it was refused: removes the row when its process is gone.
void forget_if_gone(std::string_view target, const LiveListener& listener, const std::filesystem::path& root);
// One message's frame and the trailer that asks for the acknowledgement under its id
// (MSG_ID_LEN bytes), in one buffer.
std::string frame_with_id(std::string_view sender, std::string_view body, std::string_view msg_id);

// Spools a deferred message (held back until the endpoint wakes); never tries live.
SendResult queue_deferred(std::string_view target, std::string_view sender, std::string_view body,
                          const std::filesystem::path& root);

// The ready marker exists and the perch counts as online.
bool is_ready(std::string_view target, const std::filesystem::path& root);
// The perch has an info.json.
bool has_perch(std::string_view target, const std::filesystem::path& root);

}  // namespace qiv::msg
