/*
 * Turns envelopes into framed bytes and writes them to one connection shared by several threads.
 * encode_frame runs the body through the codec into an immutable string, so many queues can hold
 * the same frame without copying it. Writers hold the lock for a whole frame, which keeps frames
 * from mixing, while the two shutdown calls do not take it and so can act while a write is
 * blocked.
 */
#include "daemon/broker_conn.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/codec.h"
#include "platform/json.h"
#include "platform/record.h"

namespace qiv::broker {

namespace {

// Collects a frame's bytes so the codec's own framing is reused.
struct StringSink {
  std::string out;
  IoResult<> write_all(std::string_view bytes) {
    out.append(bytes);
    return {};
  }
  IoResult<> flush() { return {}; }
};

[[noreturn]] void broken(std::string_view what) {
  std::fprintf(stderr, "%.*s serializes\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

Frame encode_frame(const frame::Envelope& env, std::string_view what) {
  auto body = json_compact(rec::to_json(env));
  if (!body) broken(what);
  StringSink sink;
  sink.out.reserve(body->size() + 4);
  if (!codec::write_body(sink, *body)) broken(what);
  return Frame{std::make_shared<const std::string>(std::move(sink.out))};
}

IoResult<> ConnWriter::write(const Frame& frame) {
  std::lock_guard lock(mu_);
  return half_.write_all(*frame.wire);
}

IoResult<> ConnWriter::write(const frame::Envelope& env) { return write(encode_frame(env, "Envelope")); }

IoResult<bool> ConnWriter::write_while(const std::function<bool()>& still, const Frame& frame) {
  std::lock_guard lock(mu_);
  // The test runs with the lock already held, so no other writer can slip in between it and the
  // frame; false means nothing was written.
  if (!still()) return false;
  if (auto r = half_.write_all(*frame.wire); !r) return std::unexpected(r.error());
  return true;
}

void ConnWriter::stop_reading() {
  if (half_.fd() >= 0) ::shutdown(half_.fd(), SHUT_RD);
}

void ConnWriter::shut_down() {
  if (half_.fd() >= 0) ::shutdown(half_.fd(), SHUT_RDWR);
}

}  // namespace qiv::broker
