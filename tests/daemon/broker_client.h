// A small framing client of the broker socket for tests and benchmarks: connect with
// the hello, send envelopes, read frames with a deadline (so a missing frame fails the
// test instead of hanging it).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "daemon/local/transport.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace qiv::testing {

class FrameClient {
 public:
  explicit FrameClient(transport::LocalStream s) : stream_(std::move(s)) {}

  // Connects and sends the hello; retries for a while when nothing listens yet.
  static std::optional<FrameClient> connect(const std::string& name, int attempts = 200) {
    for (int i = 0; i < attempts; ++i) {
      if (auto s = transport::connect_brain(name)) return FrameClient(std::move(*s));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Connects without any hello.
  static std::optional<FrameClient> connect_raw(const std::string& name) {
    auto s = transport::connect(name);
    if (!s) return std::nullopt;
    return FrameClient(std::move(*s));
  }

  bool send(std::string_view kind, Json payload = nullptr) {
    return codec::write_frame(stream_, frame::Envelope::make(kind, std::move(payload))).has_value();
  }

  // The next frame, or none at the end of the stream or after the deadline.
  std::optional<frame::Envelope> read(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    pollfd p{stream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    auto env = codec::read_frame<frame::Envelope>(stream_);
    if (!env) return std::nullopt;
    return std::move(*env);
  }

  // The next frame's body as it came (a raw frame is no envelope), or none.
  std::optional<std::string> read_body(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    pollfd p{stream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    auto body = codec::read_body(stream_);
    if (!body) return std::nullopt;
    return std::move(*body);
  }
  // Writes a whole frame as given (its length prefix included).
  bool send_wire(std::string_view wire) { return stream_.write_all(wire).has_value(); }

  // Reads until a frame of `kind`; the frames passed over are kept in `skipped`.
  std::optional<frame::Envelope> read_kind(std::string_view kind,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    for (;;) {
      auto env = read(deadline);
      if (!env) return std::nullopt;
      if (env->kind == kind) return env;
      skipped.push_back(std::move(*env));
    }
  }

  // True when the broker closed the connection (end of stream) within the deadline.
  bool closed(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    pollfd p{stream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char c;
    return ::recv(stream_.fd(), &c, 1, MSG_PEEK) == 0;
  }

  int fd() const { return stream_.fd(); }
  std::vector<frame::Envelope> skipped;

 private:
  transport::LocalStream stream_;
};

inline std::string output_bytes(const frame::Envelope& env) {
  auto b = base64::decode(env.payload.at("data_b64").get<std::string>());
  return b ? *b : std::string();
}

}  // namespace qiv::testing
