/*
 * Runs the broker, the drive hub and the seed map of one home root side by side until something
 * ends them. All three sockets are bound before any thread is started; the calling thread then
 * sleeps on a pipe that a stop signal or the end of the seed map's loop writes to. Teardown joins
 * the threads before returning, because they use a listener and signal state that live in this
 * call's frame.
 */
#include "daemon/daemon_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "daemon/broker_perch.h"
#include "daemon/drivehub.h"
#include "daemon/seedmap.h"
#include "daemon/transport.h"
#include "daemon/transport_names.h"

namespace qiv::daemon {

namespace {

// The write end of the wake-up pipe, for the signal handler.
std::atomic<int> g_wake_fd{-1};

// Can interrupt any code, so it does no more than load an atomic and write one byte, and it puts
// errno back for whatever it interrupted.
extern "C" void on_stop_signal(int) {
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    int saved = errno;
    char b = 's';
    (void)!::write(fd, &b, 1);
    errno = saved;
  }
}

// SIGINT and SIGTERM write to a pipe while it is installed; the previous handlers
// come back when it is dropped.
class StopSignals {
 public:
  static IoResult<std::unique_ptr<StopSignals>> install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error_from_errno(errno));
    auto s = std::unique_ptr<StopSignals>(new StopSignals(Fd(fds[0]), Fd(fds[1])));
    // Set before the handlers are installed, so that the very first signal finds the pipe.
    g_wake_fd.store(s->write_.get());
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &s->old_int_);
    ::sigaction(SIGTERM, &sa, &s->old_term_);
    return s;
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    // Cleared only once the old handlers are back; the pipe itself closes later, when the members
    // are destroyed.
    g_wake_fd.store(-1);
  }
  // Wakes wait() from another thread.
  void wake() { on_stop_signal(0); }
  // A byte written before this call stays in the pipe, so an early signal is not lost.
  void wait() {
    char b;
    while (::read(read_.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  StopSignals(Fd r, Fd w) : read_(std::move(r)), write_(std::move(w)) {}
  Fd read_, write_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

IoResult<> run_foreground(const std::filesystem::path& home_root, ForegroundOptions options) {
  const std::string home = home_root.string();
  auto signals = StopSignals::install();
  if (!signals) return std::unexpected(signals.error());

  if (!options.broker.perch.input_backpressure)
    options.broker.perch.input_backpressure = broker::publish_input_backpressure;
  auto broker = broker::Broker::bind_with(broker_socket_name(home), home_root / kEffectsLog, std::move(options.broker));
  if (!broker) return std::unexpected(broker.error());
  const std::string seed_name = seed_socket_name(home);
  auto seed_listener = transport::bind(seed_name);
  if (!seed_listener) {
    (*broker)->shutdown();
    return std::unexpected(seed_listener.error());
  }

  auto drive_listener = transport::bind(drive_socket_name(home));
  if (!drive_listener) {
    (*broker)->shutdown();
    return std::unexpected(drive_listener.error());
  }

  std::thread accept_thread;
  std::thread seed_thread;
  std::thread drive_thread;
  // Also used when starting a thread failed, hence the joinable test.
  auto stop_drive = [&] {
    ::shutdown(drive_listener->fd(), SHUT_RDWR);  // wakes its accept loop
    if (drive_thread.joinable()) drive_thread.join();
  };
  try {
    accept_thread = std::thread([b = *broker] { (void)b->serve(); });
    drive_thread = std::thread([l = &*drive_listener] {
      (void)drivehub::serve_listener(*l, std::make_shared<drivehub::DriveHub>());
    });
    // Started last, so the catch block never has a seed thread to join.
    seed_thread = std::thread([l = std::move(*seed_listener), seed_name, s = signals->get()]() mutable {
      (void)seedmap::serve_listener(std::move(l), std::make_shared<seedmap::SeedMap>(), seed_name);
      s->wake();  // a stop request ends the daemon
    });
  } catch (const std::system_error& e) {
    stop_drive();
    (*broker)->shutdown();
    if (accept_thread.joinable()) accept_thread.join();
    return io_fail(IoKind::Other, e.what());
  }

  (*signals)->wait();

  (void)seedmap::stop(seed_name);  // no effect when it already stopped
  // This thread calls wake() on the signal object, so it must have ended before that object is
  // destroyed.
  seed_thread.join();
  stop_drive();
  (*broker)->shutdown();
  accept_thread.join();
  return {};
}

}  // namespace qiv::daemon
