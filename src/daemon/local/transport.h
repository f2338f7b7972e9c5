// The daemon's local sockets: the one place where a socket name meets the operating
// system (Linux abstract-namespace stream sockets, see platform/local_socket.h), and
// the hello that opens every connection.
//
// A client: connect, send_hello(Brain), then its requests. A listener: bind once,
// then per accepted stream expect_hello(Brain) before reading any request; the
// listener sends nothing in answer to a hello. No operation retries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "platform/io.h"
#include "platform/local_socket.h"

namespace qiv::transport {

using LocalListener = local_socket::Listener;
using LocalStream = local_socket::Stream;
using RecvHalf = local_socket::RecvHalf;
using SendHalf = local_socket::SendHalf;

// Claims the name exclusively: a name held by a live listener fails (AddrInUse, its
// text naming the holder's uid when that is another user).
// The listener serves only peers of its own user or root.
IoResult<LocalListener> bind(std::string_view name);

// The user whose daemon this process may talk to: itself; for root, the owner of the
// home root (when that does not exist yet, the user a sudo or pkexec caller's daemon
// is dropped to, else root). A daemon of any other user, one that took the predictable
// names first, is never spoken to.
uid_t daemon_owner();

// One attempt; fails at once when nothing listens, and with PermissionDenied when the
// listener runs as neither daemon_owner() nor root. A caller that has just started the
// daemon waits until it is up first.
inline IoResult<LocalStream> connect(std::string_view name) { return local_socket::connect(name, daemon_owner()); }

// The first of `names` that a listener of another user holds (PermissionDenied, naming
// it and its uid) or that takes no connection (TimedOut); success when none does.
IoResult<> check_names_free(const std::vector<std::string>& names);

// Writes the hello frame {protocol_version 1, kind "hello", payload Hello{1, role}}.
template <class S>
IoResult<> send_hello(S& stream, frame::Role role) {
  return codec::write_frame(stream, frame::hello_envelope(role));
}

IoError hello_kind_error(std::string_view kind);

// Reads the first frame and checks it: kind "hello" exactly, a Hello payload, then
// Hello::check against the role this side serves. Every refusal is InvalidData; a
// read failure is returned as the codec gave it.
template <class S>
IoResult<frame::Hello> expect_hello(S& stream, frame::Role expected) {
  auto env = codec::read_frame<frame::Envelope>(stream);
  if (!env) return std::unexpected(env.error());
  if (env->kind != "hello") return std::unexpected(hello_kind_error(env->kind));
  auto hello = rec::from_json<frame::Hello>(env->payload);
  if (!hello) return io_fail(IoKind::InvalidData, std::move(hello.error()));
  if (auto ok = hello->check(expected); !ok) return io_fail(IoKind::InvalidData, ok.error().message());
  return *hello;
}

// connect, then send_hello with the role brain: how every client of the daemon opens.
IoResult<LocalStream> connect_brain(std::string_view name);

}  // namespace qiv::transport
