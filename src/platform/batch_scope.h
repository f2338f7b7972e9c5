// A scope on the calling thread that gathers work meant to follow each of several calls
// and does it once, when the scope closes: an endpoint that would flush a connection
// after every write a thread makes holds the flush instead, so several answers written
// back to back leave in one datagram, not one each.
//
// `later(fn)` runs fn when the outermost scope open on this thread closes, in the order
// the calls were made; with none open it runs fn at once. What runs at the close may
// itself call `later`: that runs at once. Scopes nest; only the outermost runs the work.
// A unit that holds work this way must not wait on the thread with it held (a write that
// waits for room flushes what it held first): nothing else runs it before the close.
#pragma once

#include <functional>

namespace qiv {

class BatchScope {
 public:
  BatchScope();
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  // Whether a scope is open on this thread (work given to `later` waits for its close).
  static bool open();
  static void later(std::function<void()> fn);
};

}  // namespace qiv
