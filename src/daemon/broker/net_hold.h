// The broker's hold on the network host, which may come after the broker: the daemon
// serves its local sockets first and starts the host behind them, so local commands
// answer at once. A network request that arrives while the host is starting waits for
// it, up to kNetHostStartWait, instead of being refused as if the daemon had none; once
// the host runs (or failed to start) every request sees it at once, without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "daemon/broker/broker_net.h"

namespace qiv::broker {

// How long a network request waits for a host that is still starting.
inline constexpr std::chrono::milliseconds kNetHostStartWait{10'000};
inline constexpr std::string_view kNetHostStarting =
    "net starting: the network host has not come up yet; try again in a moment";

// A host to come. Kept once: with the host, or with none when it failed to start.
class NetHostPromise {
 public:
  void keep(std::shared_ptr<NetHostOps> host) {
    {
      std::lock_guard l(mu_);
      if (kept_.load(std::memory_order_relaxed)) return;
      host_ = std::move(host);
      kept_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool kept() const { return kept_.load(std::memory_order_acquire); }
  // The host once kept (null: none), waiting up to `bound` while it is not; null too
  // when the bound passed first.
  NetHostOps* wait(std::chrono::milliseconds bound) const {
    if (kept()) return host_.get();  // never written again once kept
    std::unique_lock l(mu_);
    cv_.wait_for(l, bound, [&] { return kept(); });
    return kept() ? host_.get() : nullptr;
  }
  std::shared_ptr<NetHostOps> shared() const { return kept() ? host_ : nullptr; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> kept_{false};
  std::shared_ptr<NetHostOps> host_;
};

// Either a host given at bind time (or none), or a promise of one.
class NetHostHold {
 public:
  NetHostHold() = default;
  explicit NetHostHold(std::shared_ptr<NetHostOps> host) : now_(std::move(host)) {}
  explicit NetHostHold(std::shared_ptr<NetHostPromise> promise) : promise_(std::move(promise)) {}

  // The host; a promise not yet kept is waited for first.
  NetHostOps* get() const { return promise_ ? promise_->wait(kNetHostStartWait) : now_.get(); }
  std::shared_ptr<NetHostOps> shared() const {
    if (!promise_) return now_;
    (void)get();
    return promise_->shared();
  }
  explicit operator bool() const { return get() != nullptr; }
  NetHostOps* operator->() const { return get(); }
  NetHostOps& operator*() const { return *get(); }
  // Whether a request would find the host at once (given, or the promise kept), without waiting.
  bool settled() const { return !promise_ || promise_->kept(); }
  // Why a request found no host: `usual`, or that it is still starting.
  std::string_view why_none(std::string_view usual) const { return settled() ? usual : kNetHostStarting; }

 private:
  std::shared_ptr<NetHostOps> now_;
  std::shared_ptr<NetHostPromise> promise_;
};

}  // namespace qiv::broker
