// Tells a loop whether the machine's interface addresses may have changed since it last
// asked, so it can list them again only then instead of at every turn (a listing walks
// every interface in the kernel).
//
// A routing socket of the process's network namespace hears every address added or
// removed; nothing runs beside the loop, which may sleep on fd(). An overflowed socket
// counts as a change.
#pragma once

#include <memory>

#include "platform/io.h"

namespace qiv {

class AddrWatch {
 public:
  // None when the kernel gives no such socket: the loop lists the addresses each time.
  static std::unique_ptr<AddrWatch> open();
  // True at the first call and whenever an address came or went since the previous one.
  bool changed();
  // Readable while a change is waiting for changed(): a loop may sleep on it in poll.
  int fd() const { return fd_.get(); }

 private:
  explicit AddrWatch(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  bool first_ = true;
};

}  // namespace qiv
