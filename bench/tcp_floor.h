// The floor of the cross-node benches: record lines over plain TCP, one connection per
// sender, to a receiver that hands each line's record on (on a thread per connection)
// and answers "ok". What our path adds to a message is measured against this.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/feed_records.h"
#include "net/ndjson.h"

namespace qiv::bench {

inline sockaddr_in ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Every byte of `bytes`, or false once the connection fails.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line from a socket (the newline dropped), what came after it kept in `buf`.
inline std::optional<std::string> read_line(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// The floor's receiver on B: a thread per connection, each record line handed to `sink`
// and answered "ok".
class FloorReceiver {
 public:
  FloorReceiver(const std::string& ip, uint16_t port, std::function<bool(const wire::WanMessage&)> sink) : sink_(std::move(sink)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4(ip, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) return;
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one_, sizeof one_);
        std::lock_guard l(mu_);
        conns_.push_back(c);
        served_.emplace_back([this, c] {
          std::string buf;
          while (auto line = read_line(c, buf)) {
            auto m = ndjson::decode_line<wire::WanMessage>(*line);
            if (!m || !sink_(*m) || !write_all(c, "ok\n")) break;
          }
        });
      }
    });
  }
  ~FloorReceiver() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard l(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : served_) t.join();
    for (int c : conns_) ::close(c);
  }

 private:
  std::function<bool(const wire::WanMessage&)> sink_;
  int fd_ = -1;
  int one_ = 1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> served_;
};

// A floor sender's connection to the receiver at ip:port, with no delay on small writes.
inline int floor_connect(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = ipv4(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qiv::bench
