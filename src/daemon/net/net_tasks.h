// The host's runtime: a small fixed pool of worker threads named "qiv-broker-net" that
// run the host's tasks, however many peers and streams there are. The peer endpoint's
// asynchronous calls wait without a thread; their completions post the work that
// follows (registering a connection or a stream, storing a chunk, a close, a step of a
// seed proof) here. A task never waits on a peer; it may block briefly on the disk (the
// gate's stores). An idle worker may lend itself to the endpoint meanwhile (set_idle):
// the completions of what it reads then post their work to that same worker, which runs
// it without another thread being woken.
//
// A loopback pipe's reader blocks on the pipe, so it gets a thread of its own (spawn);
// threads that ended are joined when the next one starts, the rest by join_all. With a
// linger, a spawned thread that finished waits that long for the next spawn before it
// ends: a burst of blocking jobs (a restarted mesh's dials) reuses the threads of the
// last burst instead of starting and ending one each, which costs every core of the
// machine a TLB flush when the thread's stack is unmapped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qiv::nethost {

inline constexpr const char* TASK_THREAD_NAME = "qiv-broker-net";
inline constexpr size_t TASK_WORKERS = 4;

class Tasks {
 public:
  // `workers` threads for post, each named `name`, as is every thread spawn starts (a
  // user that only spawns needs none waiting).
  explicit Tasks(const char* name = TASK_THREAD_NAME, size_t workers = TASK_WORKERS,
                 std::chrono::milliseconds linger = std::chrono::milliseconds{0});
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { join_all(); }

  // Queues `fn` for the next free worker; does nothing once join_all has begun. From
  // inside `idle` (see set_idle), the first task its worker posts is left for that
  // worker, which runs it once `idle` returns: no other thread is woken for it.
  void post(std::function<void()> fn);
  // While the queue is empty, one worker at a time runs `idle` instead of sleeping (the
  // host's lends itself to the peer endpoint, whose datagrams then become tasks on the
  // thread that read them); `idle` returns true to be run again at once, false to let
  // the worker sleep until the next task. A task posted while no other worker sleeps
  // ends the idle run through `wake`, and so does join_all. Set once, before any post.
  void set_idle(std::function<bool()> idle, std::function<void()> wake);
  // Starts `fn` on a thread of its own (one lingering, if any waits); does nothing once
  // join_all has begun.
  void spawn(std::function<void()> fn);
  // Runs out the queue (tasks posted meanwhile included), then joins every thread.
  void join_all();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void work();
  // A spawned thread's life: `fn`, then each job handed to it while it lingers.
  void run_spawned(std::function<void()> fn, std::shared_ptr<std::atomic<bool>> done);

  const char* name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::list<Task> threads_;
  const std::chrono::milliseconds linger_;
  std::condition_variable spawn_cv_;
  std::deque<std::function<void()>> spawned_;  // handed to lingering threads
  size_t lingering_ = 0;
  size_t busy_ = 0;
  bool closing_ = false;
  std::function<bool()> idle_;
  std::function<void()> wake_idle_;
  bool idling_ = false;  // a worker runs idle_
  size_t sleeping_ = 0;  // workers waiting on cv_
};

}  // namespace qiv::nethost
