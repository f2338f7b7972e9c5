// Bounded waits for commands that ask about other nodes, so that no command hangs on a
// peer that never answers:
//   run_bounded  one operation on a thread of its own, its value or a default at a deadline;
//   probe_all    many probes at once, in batches of at most `cap`, each bounded by a
//                ceiling, one answer per item in input order;
//   poll_online  a check tried a given number of times with a pause between tries.
//
// They know nothing of nodes or sockets: the caller supplies the probe, the check and the
// pause, and every duration. An operation or probe that overruns its bound keeps running
// on its own detached thread until it returns; its late value is dropped. So whatever an
// operation captures must stay valid until the operation itself returns, not merely
// until the helper does: capture by value or through shared ownership. One that throws
// counts as a failure and yields the default.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/channel.h"

namespace qiv::probe {

// Starts op on a detached thread that sends its value into the returned receiver. The
// receiver reads Closed when op threw, or when no thread could be started.
template <class F>
auto start_detached(F op) -> channel::Receiver<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto [tx, rx] = channel::make<T>();
  try {
    std::thread([tx = std::move(tx), op = std::move(op)]() mutable {
      try {
        (void)tx.send(op());
      } catch (...) {
        // A failed operation sends nothing; the receiver sees the sender go.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the lambda (and its sender) is gone with the exception.
  }
  return std::move(rx);
}

// The operation's value when it arrives before the deadline, else `fallback`.
template <class T, class F>
T run_bounded(std::chrono::steady_clock::duration deadline, T fallback, F op) {
  auto rx = start_detached(std::move(op));
  auto got = rx.recv_timeout(deadline);
  if (auto* v = std::get_if<std::invoke_result_t<F&>>(&got)) return T(std::move(*v));
  return fallback;
}

// What a probe is handed: the node's name and whatever further text the probe needs.
using ProbeItem = std::pair<std::string, std::string>;
// True when the node answered. Shared by every probe thread of a call (and by the ones
// that outlive it), so it must be safe to call concurrently.
using Probe = std::function<bool(const std::string& name, const std::string& extra)>;

// One answer per item, in input order; false for a probe that overran the ceiling or
// failed. A cap of 0 counts as 1. With more items than the cap the batching notice goes
// to standard error first.
std::vector<bool> probe_all(const std::vector<ProbeItem>& items, std::chrono::steady_clock::duration ceiling,
                            size_t cap, Probe probe);

// True as soon as a check holds; false after `attempts` failed checks. The pause runs
// between checks, never after the last one; zero attempts run nothing.
bool poll_online(const std::function<bool()>& check, uint32_t attempts, const std::function<void()>& pause);

}  // namespace qiv::probe
