// The daemon of $QIV_HOME in the foreground, for end-to-end tests and the demo while
// the command line has no `qiv daemon run` of its own.
#include <cstdio>

#include "daemon/run/daemon_run.h"
#include "store/perch.h"

int main() {
  auto r = qiv::daemon::run_foreground(qiv::perch::home_root());
  if (!r) {
    std::fprintf(stderr, "DAEMON_FAIL: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
