// The host's task threads. The peer endpoint's calls block, so each of the host's tasks
// (the accept loop, one handshake, one connection's stream acceptor or close watcher,
// one stream's reader) runs on a thread of its own, named "qiv-broker-net". Threads
// that ended are joined when the next one starts; the rest when the set is dropped,
// after whatever they wait on has been closed.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qiv::nethost {

inline constexpr const char* TASK_THREAD_NAME = "qiv-broker-net";

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { join_all(); }

  // Starts `fn` on a new thread; does nothing once join_all has begun.
  void spawn(std::function<void()> fn);
  // Waits for every thread, those started meanwhile included.
  void join_all();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closing_ = false;
};

}  // namespace qiv::nethost
