// A UDP relay on loopback between dialers and one upstream endpoint: it drops datagrams
// on request (a lossy path), moves its upstream side to a fresh port (a NAT rebinding)
// and can be pointed at another upstream (a peer that restarted elsewhere). And a
// loopback port that takes datagrams and never answers (a node's former run).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "net/endpoint_addr.h"
#include "platform/io.h"

namespace qiv::testing_udp {

class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof at_;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&at_), &len);
  }
  endpoint::TransportAddr addr() const { return endpoint::ip_addr(reinterpret_cast<const sockaddr*>(&at_)); }
  // Whether a datagram came within `wait` (taking it).
  bool heard(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1500];
    return ::recv(fd_.get(), buf, sizeof buf, 0) > 0;
  }
  // Takes what came, until nothing more does for a moment.
  void drain() {
    while (heard(std::chrono::milliseconds(300))) {
    }
  }

 private:
  Fd fd_;
  sockaddr_in at_{};
};

class UdpProxy {
 public:
  // drop(to_upstream) is asked for each datagram; true drops it.
  explicit UdpProxy(endpoint::SockAddr upstream, std::function<bool(bool)> drop = {})
      : upstream_(upstream), drop_(std::move(drop)) {
    front_ = open_loopback();
    back_ = open_loopback();
    thread_ = std::thread([this] { run(); });
  }
  ~UdpProxy() {
    stop_ = true;
    thread_.join();
  }

  // Where dialers send.
  endpoint::SockAddr front() const { return local_of(front_.get()); }
  // Where upstream sees the traffic come from.
  endpoint::SockAddr back() const {
    std::lock_guard l(mu_);
    return local_of(back_.get());
  }
  void rebind() {
    Fd fresh = open_loopback();
    std::lock_guard l(mu_);
    back_ = std::move(fresh);
  }
  void retarget(endpoint::SockAddr upstream) {
    std::lock_guard l(mu_);
    upstream_ = upstream;
  }
  uint64_t dropped() const { return dropped_; }

 private:
  static Fd open_loopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return Fd(fd);
  }
  static endpoint::SockAddr local_of(int fd) {
    endpoint::SockAddr out;
    out.len = sizeof out.ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.ss), &out.len);
    return out;
  }
  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      int back;
      endpoint::SockAddr up;
      {
        std::lock_guard l(mu_);
        back = back_.get();
        up = upstream_;
      }
      pollfd p[2] = {{front_.get(), POLLIN, 0}, {back, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      std::lock_guard l(mu_);
      if (back != back_.get()) continue;  // rebound meanwhile
      // Retargeted while polling: what arrived since goes to the new upstream, so a
      // datagram sent after retarget() returns never reaches the old one.
      up = upstream_;
      for (;;) {
        endpoint::SockAddr from;
        from.len = sizeof from.ss;
        ssize_t n = ::recvfrom(front_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
        if (n < 0) break;
        client_ = from;
        if (drop_ && drop_(true)) {
          ++dropped_;
          continue;
        }
        ::sendto(back, buf.data(), static_cast<size_t>(n), 0, up.sa(), up.len);
      }
      for (;;) {
        ssize_t n = ::recv(back, buf.data(), buf.size(), 0);
        if (n < 0) break;
        if (client_.len == 0) continue;
        if (drop_ && drop_(false)) {
          ++dropped_;
          continue;
        }
        ::sendto(front_.get(), buf.data(), static_cast<size_t>(n), 0, client_.sa(), client_.len);
      }
    }
  }

  Fd front_;
  Fd back_;
  endpoint::SockAddr upstream_, client_;
  std::function<bool(bool)> drop_;
  mutable std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace qiv::testing_udp
