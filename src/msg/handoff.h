// Hand-offs to live listeners that do not hold the caller while the listener prints.
// The frame (with its id, as send_live_as writes it) goes out on the caller's thread; the
// listener's acknowledgement is taken by the pipe's own thread, which runs the
// hand-off's `done` as it comes, so one thread can hand off message after message while
// the answers to earlier ones are still on their way. An acknowledgement that came while
// the caller was still writing the frame is taken by the caller, before send returns.
// Each hand-off in flight has a connection of its own (a listener reads its connections
// side by side, one frame at a time on each, as every sender speaks to it; nothing is
// written to a connection before its last frame was answered), and the connections are
// kept for the next hand-offs to the same listener.
//
// What a listener is told and what `done` is told are send_live_as's: done(true) once the
// listener acknowledged the message; done(false) when it did not (no listener, a refused
// or dropped connection, ACK_TIMEOUT passed, the pipe ended), with the connection closed
// first, so a listener that reads the frame late sees the sender gone and leaves it
// alone. A kept connection the listener closed while idle is tried again once on a
// fresh one (the id makes a second copy harmless).
//
// Order: hand-offs in flight at once reach the listener in any order; a caller that
// needs its messages in order waits for each one's `done` before it hands off the next.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qiv::msg {

class HandoffPipe {
 public:
  using Done = std::function<void(bool acknowledged)>;

  // Starts the pipe's thread ("qiv-handoff"); none when the system gives it no epoll or
  // eventfd.
  static std::unique_ptr<HandoffPipe> start();
  // Ends the thread; every hand-off still waiting is closed unanswered and told false.
  // Never from inside a `done`.
  ~HandoffPipe();
  HandoffPipe(const HandoffPipe&) = delete;
  HandoffPipe& operator=(const HandoffPipe&) = delete;

  // Hands the message (`msg_id` MSG_ID_LEN bytes) to `target`'s live listener under
  // `root`. `done` runs once: on the calling thread, before this returns, when the
  // hand-off could not begin (or the pipe is ending) or was answered while its frame was
  // being written; else on the pipe's thread.
  void send(const std::filesystem::path& root, std::string_view target, std::string_view sender,
            std::string_view body, std::string_view msg_id, Done done);

  struct Impl;

 private:
  explicit HandoffPipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::msg
