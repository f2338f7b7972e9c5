// Two ends of a real TCP connection on 127.0.0.1, for running both sides of a peer
// conversation on two threads.
#pragma once

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "platform/tcp.h"

namespace qiv::testing_net {

inline std::pair<Fd, Fd> loopback_pair() {
  auto listener = tcp::listen_loopback(1);
  EXPECT_TRUE(listener.has_value());
  auto addr = tcp::parse_addr(tcp::local_address(listener->get()).value());
  auto dialed = tcp::connect(*addr, std::chrono::milliseconds(5000));
  EXPECT_TRUE(dialed.has_value());
  auto accepted = tcp::accept(listener->get());
  EXPECT_TRUE(accepted.has_value());
  EXPECT_TRUE(tcp::set_nonblocking(dialed->get(), false).has_value());
  EXPECT_TRUE(tcp::set_nonblocking(accepted->get(), false).has_value());
  return {std::move(*dialed), std::move(*accepted)};
}

}  // namespace qiv::testing_net
