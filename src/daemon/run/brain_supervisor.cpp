#include "daemon/run/brain_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "daemon/local/config.h"
#include "daemon/local/transport.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace qiv::daemon {

namespace {

using namespace std::chrono_literals;

// A brain that dies at once is not restarted faster than this.
constexpr auto kRestartPause = 200ms;
constexpr auto kBrokerWait = 5s;

// Through the C library's stderr, which the daemon stamps in its log (log_stamp.h).
void print_err(const std::string& s) { (void)std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace

std::vector<std::string> brain_args(uint64_t generation, std::string_view start_reason) {
  return {"daemon", "brain", "--generation", std::to_string(generation), "--start-reason", std::string(start_reason)};
}

BrainSupervisor::BrainSupervisor(std::string exe, std::string broker_socket,
                                 std::optional<std::filesystem::path> home_root)
    : exe_(std::move(exe)), broker_socket_(std::move(broker_socket)), home_root_(std::move(home_root)) {}

BrainSupervisor::~BrainSupervisor() { stop(); }

IoResult<> BrainSupervisor::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error_from_errno(errno));
  wake_read_ = Fd(fds[0]);
  wake_write_ = Fd(fds[1]);
  {
    std::lock_guard l(restart_->mu);
    restart_->wake.reset(::fcntl(wake_write_.get(), F_DUPFD_CLOEXEC, 0));
  }
  try {
    thread_ = std::thread([this] {
      name_this_thread("qiv-brainwatch");
      run();
    });
  } catch (const std::system_error& e) {
    return io_fail(IoKind::Other, e.what());
  }
  return {};
}

std::function<void()> BrainSupervisor::restart_request() const {
  return [r = restart_] {
    r->asked.store(true);
    std::lock_guard l(r->mu);
    char b = 'r';
    if (r->wake) (void)!::write(r->wake.get(), &b, 1);
  };
}

void BrainSupervisor::stop() {
  {
    std::lock_guard l(restart_->mu);
    restart_->wake.reset();
  }
  if (!thread_.joinable()) return;
  stopping_.store(true);
  char b = 's';
  (void)!::write(wake_write_.get(), &b, 1);
  thread_.join();
}

void BrainSupervisor::run() {
  // Wait for the broker to listen, so the first brain finds it.
  auto until = std::chrono::steady_clock::now() + kBrokerWait;
  while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
    if (transport::connect(broker_socket_)) break;
    pollfd p{wake_read_.get(), POLLIN, 0};
    (void)::poll(&p, 1, 10);
  }
  uint64_t generation = 1;
  std::string reason = "cold";
  while (!stopping_.load()) {
    process::Command cmd;
    cmd.argv = {exe_};
    for (auto& a : brain_args(generation, reason)) cmd.argv.push_back(std::move(a));
    cmd.in = process::Stdio::null();
    cmd.out = cmd.err = process::Stdio::inherit();
    cmd.new_process_group = true;
    auto started_at = std::chrono::steady_clock::now();
    restart_->asked.store(false);  // a restart asked for while no brain ran is this start
    auto child = process::Child::spawn(cmd);
    if (!child) {
      print_err(fmt::format("BRAIN_SPAWN_FAILED: {}\n", child.error().message));
    } else {
      print_err(fmt::format("BRAIN_SPAWNED: pid {} generation {} start-reason {}\n", child->pid(), generation, reason));
      // Wait for the brain's end, for stop, or for a restart request.
      bool restart = false;
      for (;;) {
        // Woken by the brain's end, a stop or a restart request; the timed wait is only
        // for a kernel that gives no descriptor for a child's end.
        pollfd p[2] = {{wake_read_.get(), POLLIN, 0}, {child->exit_fd(), POLLIN, 0}};
        int n = ::poll(p, child->exit_fd() >= 0 ? 2 : 1, child->exit_fd() >= 0 ? -1 : 50);
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (p[0].revents & POLLIN)) {
          char b;
          (void)!::read(wake_read_.get(), &b, 1);
        }
        if (stopping_.load()) break;
        if (restart_->asked.exchange(false)) {
          restart = true;
          break;
        }
        auto st = child->try_wait();
        if (!st || *st) break;
      }
      if (stopping_.load() || restart) {
        (void)child->kill(SIGTERM);
        (void)child->wait();
        if (!restart) return;
        print_err(fmt::format("BRAIN_RESTARTING: pid {} generation {} on request\n", child->pid(), generation));
        generation += 1;
        reason = "update";
        continue;
      }
      auto st = child->status();
      print_err(fmt::format("BRAIN_EXITED: pid {} code {}\n", child->pid(), st ? st->shell_code() : -1));
    }
    generation += 1;
    reason = "crash";
    auto next = started_at + kRestartPause;
    if (home_root_) {
      const uint64_t grace_ms = std::min<uint64_t>(config::DaemonConfig::load(*home_root_).crash_grace.count(),
                                                   86'400'000);  // a day at most: the clock must not overflow
      next = std::max(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms));
    }
    while (!stopping_.load() && std::chrono::steady_clock::now() < next) {
      pollfd p{wake_read_.get(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) > 0 && (p.revents & POLLIN)) {
        char b;
        (void)!::read(wake_read_.get(), &b, 1);
      }
    }
  }
}

}  // namespace qiv::daemon
