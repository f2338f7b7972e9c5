// A small tmpfs over a directory, seen only by the processes a test enters into a mount
// namespace of the tmpfs's own: a disk that fills up after a few hundred KiB, for the
// tests of a full disk, with the host's own mounts untouched.
//
// A holder process makes the namespace (private propagation, so nothing mounted in it
// reaches the host) and mounts the tmpfs there, then waits to be killed. Commands run in
// the namespace through `nsenter`; a daemon started by one stays in it. The tmpfs goes
// with the last process in the namespace: the holder is killed when the mount is dropped,
// and the daemons go when the test stops them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qiv::testing {

class PrivateMount {
 public:
  PrivateMount(const std::filesystem::path& dir, const std::string& size) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string opts = "size=" + size + ",mode=0700";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the test process has threads.
      char ok = 0;
      if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0)
        ok = 1;
      (void)!::write(fds[1], &ok, 1);
      if (!ok) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    ok_ = pid_ > 0 && ::read(fds[0], &ok, 1) == 1 && ok == 1;
    ::close(fds[0]);
  }
  ~PrivateMount() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;

  bool ok() const { return ok_; }
  // The command line that runs argv inside the namespace.
  std::vector<std::string> enter(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"nsenter", "-t", std::to_string(pid_), "-m", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qiv::testing
