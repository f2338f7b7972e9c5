// Names the calling thread, so `top -H`, `perf` and /proc/<pid>/task/*/comm say which of
// a process's threads runs or wakes. The kernel keeps 15 bytes of a name: a longer one
// is cut to them rather than refused.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace qiv {

inline void name_this_thread(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace qiv
