#include "platform/batch_scope.h"

#include <utility>
#include <vector>

namespace qiv {

namespace {

struct Open {
  int depth = 0;
  std::vector<std::function<void()>> work;
};
thread_local Open here;

}  // namespace

BatchScope::BatchScope() { ++here.depth; }

BatchScope::~BatchScope() {
  if (here.depth > 1) {
    --here.depth;
    return;
  }
  // Closed before the work runs: what it asks for later runs at once.
  std::vector<std::function<void()>> work = std::exchange(here.work, {});
  here.depth = 0;
  for (auto& fn : work) fn();
}

bool BatchScope::open() { return here.depth > 0; }

void BatchScope::later(std::function<void()> fn) {
  if (here.depth == 0) return fn();
  here.work.push_back(std::move(fn));
}

}  // namespace qiv
