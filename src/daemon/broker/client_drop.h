// A client that drops its connection without ending the streams it asked to have
// abandoned then (net-stream-open's `abandon_if_dropped`: a terminal attached to a session
// on another node). Killed mid-paste, such a client leaves keys in the connection that
// the broker has not read yet; applied in order and followed by the usual finish, every
// one of them would reach the far end's program after the terminal was gone. Instead,
// once the client has hung up, what it wrote on those streams is held back as it is
// read: a stream whose finish comes among those frames ended in order after all, and
// gets its frames, then its finish, as they came; the others are abandoned
// (NetHostOps::abandon_stream), their held frames going nowhere. Frames on other
// streams, and other requests, are applied as ever.
//
// A send on a watched stream that waits for the far end's room (its program is not
// reading) looks at the socket too, every NetHostOps::kGoneAsk: the client hung up, it
// stops waiting, and the part not yet sent is held like the frames after it, so the
// stream is abandoned at once, not after the wait.
//
// Watching costs nothing until a watched stream is opened; then one poll of the socket
// per frame read, until the client's end is seen.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/broker_conn.h"

namespace qiv::broker {

// The stream a request body sends on and whether the send finishes it; none for any
// other body (or one that does not decode).
struct BodySend {
  uint64_t stream_id = 0;
  bool finish = false;
};
std::optional<BodySend> body_send(std::string_view body);

// Whether a net-stream-open payload asks for its stream to be abandoned if the client drops.
bool asks_abandon_if_dropped(const Json& open_payload);

class DropWatch {
 public:
  // A stream the client opened asking it; forgotten once finished.
  void watch(uint64_t stream_id) { watched_.insert(stream_id); }
  void finished(uint64_t stream_id) { watched_.erase(stream_id); }
  bool watching(uint64_t stream_id) const { return watched_.contains(stream_id); }

  // Takes `body` (true) when the client has gone and it sends on a watched stream: held
  // back, or, with the stream's finish, handed back with what was held for it before it
  // (take_again). False: apply it now.
  bool hold(std::string& body, const ConnWriter& conn);
  // A body handed back, to be applied before the next one is read from the socket.
  std::optional<std::string> take_again();
  // What a send on a watched stream had not handed over when it stopped waiting for the
  // far end's room because the client hung up (NetHostOps::send_unless_gone), as a send
  // body: held first, as if it were read now, the client known gone.
  void hold_rest(uint64_t stream_id, std::string body);

 private:
  std::set<uint64_t> watched_;
  bool gone_ = false;
  std::map<uint64_t, std::vector<std::string>> held_;
  std::deque<std::string> again_;
};

}  // namespace qiv::broker
