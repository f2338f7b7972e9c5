// A mutex that spins a moment before it sleeps: a thread that finds it held by another
// thread running a short critical section (microseconds) takes it as soon as it is let
// go of, instead of sleeping in the kernel and being woken, a context switch each way and
// a wake-up that costs tens of microseconds on a busy or virtual machine. A holder that
// keeps it longer than the spin (glibc's adaptive mutex, about a hundred pauses) is
// waited for asleep, as with a plain mutex.
//
// It is a std::mutex (the same lock, the same native handle of another type), so
// std::condition_variable waits with it through std::unique_lock<std::mutex>; name that
// lock's type where it is waited on, since deduction would name this one.
#pragma once

#include <pthread.h>

#include <mutex>

namespace qiv {

class AdaptiveMutex : public std::mutex {
 public:
  AdaptiveMutex() {
    // The base's static initializer made a plain mutex nobody has used yet: it is made
    // again as an adaptive one before any thread can see it.
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) {
      pthread_mutex_t* m = native_handle();
      (void)pthread_mutex_destroy(m);
      if (pthread_mutex_init(m, &attr) != 0) *m = PTHREAD_MUTEX_INITIALIZER;
    }
    (void)pthread_mutexattr_destroy(&attr);
  }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
};

}  // namespace qiv
