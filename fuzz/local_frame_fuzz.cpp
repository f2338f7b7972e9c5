// The daemon's local sockets: a byte stream of length-prefixed frames, each an Envelope
// whose payload is a request (broker side), a Hello (handshake) or an event (client
// side). Every frame that reads writes back to a frame that reads as the same record,
// and every request or event that decodes encodes to a payload that decodes the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "daemon/local/msg.h"
#include "fuzz_check.h"
#include "platform/json.h"
#include "platform/record.h"

namespace {

using namespace qiv;

// A stream over fixed bytes, and one that collects what is written.
struct Bytes {
  // Unread remainder of the input. It is only a view, so the bytes it points at must outlive the
  // reads.
  std::string_view in;
  std::string out;
  IoResult<> read_exact(char* p, size_t n) {
    // A short read takes nothing: with 3 bytes left, asking for 4 fails and leaves all 3, while
    // asking for 3 succeeds and leaves the view empty.
    if (n > in.size()) return io_fail(IoKind::UnexpectedEof, "early eof");
    std::memcpy(p, in.data(), n);
    in.remove_prefix(n);
    return {};
  }
  IoResult<> write_all(std::string_view s) {
    out.append(s);
    return {};
  }
  // Nothing is buffered, since write_all has already appended the bytes to out.
  IoResult<> flush() { return {}; }
};

std::string compact(const Json& j) { return json_compact_lossy(j); }

// R must be the record type that belongs to kind; the switch in request() keeps the two paired.
// The way back uses R alone, without kind. Both sides are compared as compact text, so R needs no
// equality operator.
template <class R>
void request_round_trip(msg::BrokerRequest kind, const Json& payload) {
  auto req = msg::decode_request<R>(kind, payload);
  // A payload that does not decode is a normal outcome for arbitrary input, not a failed property.
  if (!req) return;
  Json written = rec::to_json(*req);
  auto back = rec::from_json<R>(written);
  QIV_FUZZ_CHECK(back.has_value(), "a decoded request reads back");
  QIV_FUZZ_CHECK(compact(rec::to_json(*back)) == compact(written), "a request writes the same after reading back");
}

void request(const frame::Envelope& env) {
  auto kind = msg::request_of(env.kind);
  if (!kind) return;
  using R = msg::BrokerRequest;
  switch (*kind) {
    case R::Spawn: return request_round_trip<msg::SpawnReq>(*kind, env.payload);
    case R::Subscribe: return request_round_trip<msg::SubscribeReq>(*kind, env.payload);
    case R::Unsubscribe: return request_round_trip<msg::UnsubscribeReq>(*kind, env.payload);
    case R::Input: return request_round_trip<msg::InputReq>(*kind, env.payload);
    case R::Resize: return request_round_trip<msg::ResizeReq>(*kind, env.payload);
    case R::Kill: return request_round_trip<msg::KillReq>(*kind, env.payload);
    case R::NetDial: return request_round_trip<msg::NetDialReq>(*kind, env.payload);
    case R::PairJoin: return request_round_trip<msg::PairJoinReq>(*kind, env.payload);
    case R::NetStreamOpen: return request_round_trip<msg::NetStreamOpenReq>(*kind, env.payload);
    case R::NetStreamSend: return request_round_trip<msg::NetStreamSendReq>(*kind, env.payload);
    case R::EndpointInput: return request_round_trip<msg::EndpointInputReq>(*kind, env.payload);
    case R::NetStreamSubscribe: return request_round_trip<msg::NetStreamSubscribeReq>(*kind, env.payload);
    case R::NetPresenceSubscribe: return request_round_trip<msg::NetPresenceSubscribeReq>(*kind, env.payload);
    // Kinds without a case above are skipped silently, so a new request record is round-tripped
    // only once it has its own case.
    default: return;
  }
}

void event(const frame::Envelope& env) {
  auto ev = msg::decode_event(env);
  if (!ev) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The variant can also hold a bare Envelope, which is not put through the record round
        // trip.
        if constexpr (!std::is_same_v<E, frame::Envelope>) {
          Json written = rec::to_json(e);
          // Reusing env.kind makes the second decode choose by the same kind as the first.
          auto back = msg::decode_event(frame::Envelope::make(env.kind, written));
          QIV_FUZZ_CHECK(back.has_value(), "a decoded event reads back");
          // This has to come before the std::get below, which would throw on a different
          // alternative.
          QIV_FUZZ_CHECK(std::holds_alternative<E>(*back), "an event reads back as its own kind");
          QIV_FUZZ_CHECK(compact(rec::to_json(std::get<E>(*back))) == compact(written),
                         "an event writes the same after reading back");
        }
      },
      *ev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{qiv::fuzz::bytes(data, size), {}};
  // At most 64 frames are read from one input; whatever follows them is ignored.
  for (int frames = 0; frames < 64; ++frames) {
    auto env = codec::read_frame<frame::Envelope>(in);
    if (!env) break;
    Bytes out;
    QIV_FUZZ_CHECK(codec::write_frame(out, *env).has_value(), "a frame that reads can be written");
    // The view points into out's own string, so it is set only after writing is done: a later
    // append could reallocate and leave it dangling.
    out.in = out.out;
    auto back = codec::read_frame<frame::Envelope>(out);
    QIV_FUZZ_CHECK(back.has_value(), "a written frame reads back");
    // Bytes left over would mean the writer produced more than the reader consumes for one frame.
    QIV_FUZZ_CHECK(out.in.empty(), "a written frame is read whole");
    QIV_FUZZ_CHECK(back->kind == env->kind && back->protocol_version == env->protocol_version &&
                       compact(back->payload) == compact(env->payload),
                   "a frame reads back as the same envelope");
    // Every payload is tried as a Hello, whatever the envelope's kind. Either verdict of the check
    // is acceptable, so its result is dropped.
    if (auto hello = rec::from_json<frame::Hello>(env->payload)) (void)hello->check(frame::Role::Broker);
    request(*env);
    event(*env);
  }
  return 0;
}
