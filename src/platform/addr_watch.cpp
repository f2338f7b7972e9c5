/*
 * Subscribes a non-blocking netlink socket to the kernel's IPv4 and IPv6 address groups, then
 * answers each question by emptying it. Messages are dropped unparsed, since their arrival alone
 * is the answer.
 */
#include "platform/addr_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace qiv {

std::unique_ptr<AddrWatch> AddrWatch::open() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return nullptr;
  return std::unique_ptr<AddrWatch>(new AddrWatch(std::move(fd)));
}

bool AddrWatch::changed() {
  // Starts true once, so the caller makes its first listing; the socket is drained all the same.
  bool any = std::exchange(first_, false);
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Events were lost: whatever they said, the addresses may differ now.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}

}  // namespace qiv
