// Telling a terminal attached to another node's session that the node has gone quiet,
// long before the transport gives the connection up. The connection's keep-alives go
// every 15 s and it is let go after 30 s without a word; a node killed outright says
// nothing, so without this the attach sits silent that long. While nothing has come on
// the attach for kQuiet, the watch asks the node for a sign of life on the attach's own
// connection (its broker's net-stream-probe, a probe the transport authenticates like
// any datagram). Unanswered, it has a notice shown, once for the whole silence: each is a
// line written into the program's screen, and a notice repeated for an unchanged state
// would push a full-screen program's screen up a line every few seconds. Answered after
// one (by the probe, or by news on the attach), another. It never ends the attach: that
// stays with the connection's loss.
//
// The probes go on a broker connection of the watch's own, from a thread of its own, so
// neither the keys nor the output wait for an answer; the notices reach the attach's
// loop through fd(), which it writes where it writes the output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/io.h"

namespace qiv::rc {

// Without news for this long, the node is asked; an answer is waited for kProbeWait.
inline constexpr std::chrono::milliseconds kQuiet{3'000};
inline constexpr std::chrono::milliseconds kProbeWait{2'000};
// After an unanswered probe, the next probe goes this much later.
inline constexpr std::chrono::milliseconds kProbeAgainAfter{5'000};

// "\r\n[no answer from {node} for {secs}s — still waiting]\r\n"
std::string silent_notice(std::string_view node, uint64_t silent_ms);
// "\r\n[{node} answers again]\r\n"
std::string answers_again_notice(std::string_view node);

class SilenceWatch {
 public:
  // Watches `stream_id` (an attach to `node`, as the notices name it) through the broker
  // at `socket`. A broker without the probe, or one gone, ends the watch quietly.
  // `told`: a silence notice of a watch before this one (an attach made again) waits
  // for its answer, told with the first news of this attach.
  SilenceWatch(std::string socket, uint64_t stream_id, std::string node, bool told = false);
  ~SilenceWatch();
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  // Readable while a notice waits; -1 when none can come.
  int fd() const { return wake_.get(); }
  // The node was heard (the attach brought something): cheap, called at each event.
  void heard() {
    last_news_ms_.store(now_ms(), std::memory_order_relaxed);
    if (told_.load(std::memory_order_relaxed) && told_.exchange(false)) post(answers_again_notice(node_));
  }
  // Whether a silence notice is on the terminal, not yet followed by its answer.
  bool told() const { return told_.load(); }
  // The notices waiting, in order, each as the terminal shows it.
  std::deque<std::string> take();

 private:
  static int64_t now_ms();
  void run();
  void post(std::string notice);

  std::string socket_;
  uint64_t stream_;
  std::string node_;
  Fd wake_;
  std::atomic<int64_t> last_news_ms_;
  std::atomic<bool> told_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::string> notices_;
  // The probing connection's descriptor while the thread has one: shut down by the
  // destructor, so a probe waiting on a silent node does not hold the attach's end.
  std::mutex fd_mu_;
  int client_fd_ = -1;
  bool closing_ = false;  // under fd_mu_: the destructor has begun
  std::thread thread_;
};

}  // namespace qiv::rc
