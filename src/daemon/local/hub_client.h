// The client side of the daemon's hubs (drive, tunnel, digest): every call is one short
// exchange on a connection of its own, never pooled or reused.
//
//   dial     connect to the hub's socket and write the hello (role brain); the hub
//            answers a hello with nothing
//   request  one Envelope {kind: the operation, payload: the request record}
//   reply    for the reply operations only: exactly one frame, whose payload (its
//            kind and version are not looked at) decodes as the reply record
//
// A no-reply operation returns once the hub has applied it: the client ends its sending
// side after the request and waits for the hub to hang up, which a hub does only after
// it has handled every request before the end. So two operations made one after the
// other are applied in that order, and what a send put in is there for the next call. Errors are IoErrors: the transport's and the codec's as they
// come (a request over 16 MiB is "frame too large: {} bytes" before any byte of it is
// written), a reply that does not decode is InvalidData with the decoder's message.
// Nothing is retried and there is no time-out: a reply waits until the hub writes or
// hangs up. The calls print nothing.
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "daemon/local/transport.h"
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

// A no-reply operation: dial, one request, end of sending, wait for the hub to hang up.
// Each hub serves a connection on a thread of its own, so without the wait a later
// connection's request could be handled before this one.
template <class Req>
IoResult<> send_only(std::string_view socket_name, std::string_view kind, const Req& req) {
  auto stream = dial(socket_name);
  if (!stream) return std::unexpected(stream.error());
  if (auto w = codec::write_frame(*stream, frame::Envelope::make(kind, rec::to_json(req))); !w) return w;
  ::shutdown(stream->fd(), SHUT_WR);
  char buf[256];
  for (;;) {
    auto n = stream->read_some(buf, sizeof buf);
    if (!n || *n == 0) return {};
  }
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
