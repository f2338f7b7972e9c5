#include "platform/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/io.h"
#include "platform/thread_name.h"

namespace qiv {

namespace {
constexpr uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
}

struct DirWatch::State {
  std::vector<std::filesystem::path> dirs;
  std::vector<int> wd;  // per dir; -1 while not watched
  std::function<void(uint64_t)> ring;
  Fd inotify;
  Fd wake;
  std::thread thread;

  // Watches what is not watched yet; true when every directory is.
  bool add_missing() {
    bool all = true;
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (wd[i] >= 0) continue;
      wd[i] = ::inotify_add_watch(inotify.get(), dirs[i].c_str(), kMask | IN_ONLYDIR);
      all = all && wd[i] >= 0;
    }
    return all;
  }

  // The events of one read, as the directories they touched; a watch the kernel dropped
  // (its directory removed) is watched again once the directory is back.
  uint64_t drain() {
    alignas(inotify_event) char buf[8192];
    uint64_t touched = 0;
    for (;;) {
      ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n <= 0) return touched;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) touched = ~uint64_t{0};
        for (size_t i = 0; i < wd.size(); ++i) {
          if (wd[i] != ev->wd) continue;
          if (i < 64) touched |= uint64_t{1} << i;
          if (ev->mask & IN_IGNORED) wd[i] = -1;
        }
      }
    }
  }

  void run() {
    bool all = add_missing();
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      uint64_t touched = drain();
      if (!all) {
        // A directory watched from now on may have had entries made before its watch.
        const std::vector<int> before = wd;
        all = add_missing();
        for (size_t i = 0; i < wd.size() && i < 64; ++i)
          if (before[i] < 0 && wd[i] >= 0) touched |= uint64_t{1} << i;
      }
      ring(touched);
    }
  }
};

std::unique_ptr<DirWatch> DirWatch::start(std::vector<std::filesystem::path> dirs, std::function<void()> ring) {
  return start(std::move(dirs), [ring = std::move(ring)](uint64_t) { ring(); });
}

std::unique_ptr<DirWatch> DirWatch::start(std::vector<std::filesystem::path> dirs,
                                          std::function<void(uint64_t dirs)> ring) {
  auto s = std::make_unique<State>();
  s->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  s->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->inotify || !s->wake) return nullptr;
  s->dirs = std::move(dirs);
  s->wd.assign(s->dirs.size(), -1);
  // With no directory watched at all (none is there, and none of their parents is
  // given) nothing would ever ring: the loop keeps its pace instead.
  s->add_missing();
  bool any = false;
  for (int w : s->wd) any = any || w >= 0;
  if (!any) return nullptr;
  s->ring = std::move(ring);
  State* raw = s.get();
  s->thread = std::thread([raw] {
    name_this_thread("qiv-dirwatch");
    raw->run();
  });
  return std::unique_ptr<DirWatch>(new DirWatch(std::move(s)));
}

DirWatch::DirWatch(std::unique_ptr<State> s) : s_(std::move(s)) {}

DirWatch::~DirWatch() {
  const uint64_t one = 1;
  (void)!::write(s_->wake.get(), &one, sizeof one);
  if (s_->thread.joinable()) s_->thread.join();
}

}  // namespace qiv
