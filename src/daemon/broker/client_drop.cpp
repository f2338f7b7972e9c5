/*
 * Sorts the request bodies read from a client's connection into those to apply now and those to
 * keep back because the client hung up. A body is decoded just far enough to learn its stream and
 * whether it finishes it. Kept bodies wait per stream until a finish moves them to one queue,
 * which the caller drains with take_again before reading on.
 */
#include "daemon/broker/client_drop.h"

#include "daemon/local/codec.h"
#include "daemon/local/msg.h"
#include "daemon/local/net_msg.h"

namespace qiv::broker {

std::optional<BodySend> body_send(std::string_view body) {
  if (auto raw = msg::read_raw_send_body(body)) return BodySend{raw->stream_id, raw->finish};
  // Only a JSON object can be the other form of a send, so anything else is turned away without a
  // decode.
  if (body.empty() || body[0] != '{') return std::nullopt;
  auto env = codec::decode_body<frame::Envelope>(std::string(body));
  if (!env || msg::request_of(env->kind) != msg::BrokerRequest::NetStreamSend) return std::nullopt;
  auto req = rec::from_json<msg::NetStreamSendReq>(env->payload);
  if (!req) return std::nullopt;
  return BodySend{req->stream_id, req->finish};
}

bool asks_abandon_if_dropped(const Json& open_payload) {
  auto req = rec::from_json<msg::NetStreamOpenReq>(open_payload);
  return req && req->abandon_if_dropped;
}

bool DropWatch::hold(std::string& body, const ConnWriter& conn) {
  if (watched_.empty()) return false;
  if (!gone_ && !(gone_ = conn.hung_up())) return false;
  auto send = body_send(body);
  if (!send || !watched_.contains(send->stream_id)) return false;
  // With A and B held, a finishing body F queues A, B, F; `held` refers into held_, so the entry
  // is erased only after its bodies have moved out.
  auto& held = held_[send->stream_id];
  if (!send->finish) {
    held.push_back(std::move(body));
    return true;
  }
  // Ended in order after all: everything it wrote goes, as it came.
  for (auto& b : held) again_.push_back(std::move(b));
  again_.push_back(std::move(body));
  held_.erase(send->stream_id);
  watched_.erase(send->stream_id);
  return true;
}

void DropWatch::hold_rest(uint64_t stream_id, std::string body) {
  gone_ = true;
  held_[stream_id].push_back(std::move(body));
}

std::optional<std::string> DropWatch::take_again() {
  if (again_.empty()) return std::nullopt;
  std::string b = std::move(again_.front());
  again_.pop_front();
  return b;
}

}  // namespace qiv::broker
