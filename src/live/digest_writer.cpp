/*
 * Queues batches under a mutex and lets one worker thread append them to the digest log in order.
 * record pushes a batch and starts the worker when none is running; flush waits on the condition
 * variable, the destructor sets stop and joins. The one condition variable serves both sides, new
 * work or stop for the worker and a finished queue for flush.
 */
#include "live/digest_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"
#include "store/history.h"
#include "store/timefmt.h"

namespace qiv::live {

struct DigestWriter::State {
  explicit State(std::filesystem::path dir) : log(std::move(dir), history::DIGEST_LOG) {}

  struct Batch {
    std::string kind, ts;
    std::vector<std::string> bodies;
  };
  history::HeldLog log;  // the thread's alone
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Batch> queue;
  // writing covers the time when a batch has left the queue but its append has not returned; on an
  // empty queue alone flush would return too early.
  bool writing = false, stop = false;
  std::thread thread;

  void run() {
    name_this_thread("qiv-digest");
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stop || !queue.empty(); });
      // The wait ended with nothing queued, so stop is set; batches still queued at stop are
      // written before this is reached.
      if (queue.empty()) return;
      Batch b = std::move(queue.front());
      queue.pop_front();
      writing = true;
      // The append runs unlocked, so record can queue more batches meanwhile.
      lock.unlock();
      (void)history::append_mirrored_entries(log, b.kind, b.bodies, b.ts);
      lock.lock();
      writing = false;
      changed.notify_all();
    }
  }
};

DigestWriter::DigestWriter(std::filesystem::path perch_dir) : state_(std::make_unique<State>(std::move(perch_dir))) {}

DigestWriter::~DigestWriter() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) state_->thread.join();  // it empties the queue first
}

void DigestWriter::record(std::string_view context_kind, std::vector<std::string> bodies) {
  if (bodies.empty()) return;
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(State::Batch{std::string(context_kind), timefmt::now_utc(), std::move(bodies)});
  if (!state_->thread.joinable()) {
    try {
      state_->thread = std::thread([s = state_.get()] { s->run(); });
    } catch (const std::system_error&) {  // no thread to be had: written here and now
      // With no worker running, this thread may use log itself; mu stays held, so no other record
      // can start one meanwhile.
      State::Batch b = std::move(state_->queue.back());
      state_->queue.pop_back();
      (void)history::append_mirrored_entries(state_->log, b.kind, b.bodies, b.ts);
      return;
    }
  }
  state_->changed.notify_all();
}

void DigestWriter::flush() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->queue.empty() && !state_->writing; });
}

}  // namespace qiv::live
