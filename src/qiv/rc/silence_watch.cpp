#include "qiv/rc/silence_watch.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <utility>

#include "daemon/local/brain.h"

namespace qiv::rc {

using Clock = std::chrono::steady_clock;

std::string silent_notice(std::string_view node, uint64_t silent_ms) {
  return fmt::format("\r\n[no answer from {} for {}s — still waiting]\r\n", node, (silent_ms + 500) / 1000);
}

std::string answers_again_notice(std::string_view node) { return fmt::format("\r\n[{} answers again]\r\n", node); }

SilenceWatch::SilenceWatch(std::string socket, uint64_t stream_id, std::string node, bool told)
    : socket_(std::move(socket)),
      stream_(stream_id),
      node_(std::move(node)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      last_news_ms_(now_ms()),
      told_(told) {
  if (wake_) thread_ = std::thread([this] { run(); });
}

SilenceWatch::~SilenceWatch() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard l(fd_mu_);
    closing_ = true;
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

int64_t SilenceWatch::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::deque<std::string> SilenceWatch::take() {
  uint64_t n = 0;
  (void)!::read(wake_.get(), &n, sizeof n);
  std::lock_guard l(mu_);
  return std::exchange(notices_, {});
}

void SilenceWatch::post(std::string notice) {
  {
    std::lock_guard l(mu_);
    notices_.push_back(std::move(notice));
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void SilenceWatch::run() {
  std::optional<brain::BrainClient> client;
  struct Forget {  // before the client goes, so its descriptor is never shut down once reused
    SilenceWatch* w;
    ~Forget() {
      std::lock_guard l(w->fd_mu_);
      w->client_fd_ = -1;
    }
  } forget{this};
  std::unique_lock l(mu_);
  for (;;) {
    // Until the attach has been quiet for kQuiet (each piece of news puts that back).
    for (;;) {
      const auto quiet_at = Clock::time_point(std::chrono::milliseconds(last_news_ms_.load() + kQuiet.count()));
      if (stop_ || Clock::now() >= quiet_at) break;
      cv_.wait_until(l, quiet_at);
    }
    if (stop_) return;
    l.unlock();
    if (!client) {
      auto c = brain::BrainClient::connect_bounded(socket_, brain::now_stamp(), kProbeWait + std::chrono::seconds(5));
      if (!c) return;
      client.emplace(std::move(*c));
      std::lock_guard f(fd_mu_);
      if (closing_) return;
      client_fd_ = client->fd();
    }
    auto probed = client->probe_stream(stream_, kProbeWait);
    if (!probed) return;  // an older broker, the stream gone: the attach's own end says the rest
    if (probed->answered) {
      heard();
      l.lock();
      continue;
    }
    // Unanswered: said once for the silence, however long it lasts (the line lands in
    // whatever the program has on the screen, a full-screen one's too), and asked again
    // after a pause (the attach may end meanwhile) for the answer that ends it.
    if (!told_.exchange(true)) post(silent_notice(node_, probed->silent_ms));
    l.lock();
    cv_.wait_for(l, kProbeAgainAfter - kProbeWait, [this] { return stop_; });
    if (stop_) return;
  }
}

}  // namespace qiv::rc
