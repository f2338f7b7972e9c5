// The client side of the daemon's hubs (drive, tunnel, digest): every call is one short
// exchange on a connection of its own, never pooled or reused.
//
//   dial     connect to the hub's socket and write the hello (role brain); the hub
//            answers a hello with nothing
//   request  one Envelope {kind: the operation, payload: the request record}
//   reply    for the reply operations only: exactly one frame, whose payload (its
//            kind and version are not looked at) decodes as the reply record
//
// A no-reply operation succeeds once its request is written: the hub got it, not
// necessarily applied it. Errors are IoErrors: the transport's and the codec's as they
// come (a request over 16 MiB is "frame too large: {} bytes" before any byte of it is
// written), a reply that does not decode is InvalidData with the decoder's message.
// Nothing is retried and there is no time-out: a reply waits until the hub writes or
// hangs up. The calls print nothing.
#pragma once

#include <string_view>

#include "daemon/codec.h"
#include "daemon/frame.h"
#include "daemon/transport.h"
#include "platform/io.h"
#include "platform/record.h"

namespace qiv::hub {

// Connects and says hello; the connect error is returned unchanged.
inline IoResult<transport::LocalStream> dial(std::string_view socket_name) {
  return transport::connect_brain(socket_name);
}

// The payload of a reply frame as the reply record.
template <class Reply>
IoResult<Reply> decode_reply(const frame::Envelope& env) {
  auto r = rec::from_json<Reply>(env.payload);
  if (!r) return io_fail(IoKind::InvalidData, std::move(r.error()));
  return std::move(*r);
}

// A no-reply operation: dial, one request, close.
template <class Req>
IoResult<> send_only(std::string_view socket_name, std::string_view kind, const Req& req) {
  auto stream = dial(socket_name);
  if (!stream) return std::unexpected(stream.error());
  return codec::write_frame(*stream, frame::Envelope::make(kind, rec::to_json(req)));
}

// A reply operation: dial, one request, one reply frame decoded as Reply, close.
template <class Reply, class Req>
IoResult<Reply> exchange(std::string_view socket_name, std::string_view kind, const Req& req) {
  auto stream = dial(socket_name);
  if (!stream) return std::unexpected(stream.error());
  if (auto w = codec::write_frame(*stream, frame::Envelope::make(kind, rec::to_json(req))); !w)
    return std::unexpected(w.error());
  auto env = codec::read_frame<frame::Envelope>(*stream);
  if (!env) return std::unexpected(env.error());
  return decode_reply<Reply>(*env);
}

}  // namespace qiv::hub
