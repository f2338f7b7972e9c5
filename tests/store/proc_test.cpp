#include "store/proc.h"

#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::proc {
namespace {

uint32_t self() { return static_cast<uint32_t>(::getpid()); }

TEST(Proc, Liveness) {
  EXPECT_FALSE(pid_alive(0));
  EXPECT_TRUE(pid_alive(self()));
  EXPECT_TRUE(pid_alive(1));  // init, whoever owns it
  // Above INT_MAX kill() would address a process group.
  EXPECT_FALSE(pid_alive(static_cast<uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(pid_alive(UINT32_MAX));
  // Pids stay below pid_max, so pid_max itself was never used.
  std::ifstream max_file("/proc/sys/kernel/pid_max");
  uint32_t pid_max = 0;
  ASSERT_TRUE(max_file >> pid_max);
  EXPECT_FALSE(pid_alive(pid_max));
}

TEST(Proc, ReapedChildIsDead) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(pid_alive(static_cast<uint32_t>(child)));
  EXPECT_EQ(process_image_name(static_cast<uint32_t>(child)), std::nullopt);
}

// An ended child its parent has not reaped yet still has its pid, but runs nothing.
TEST(Proc, AnUnreapedChildExistsButIsNotRunning) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // ended, left a zombie
  EXPECT_TRUE(pid_alive(static_cast<uint32_t>(child)));
  EXPECT_FALSE(pid_running(static_cast<uint32_t>(child)));
  EXPECT_TRUE(pid_running(self()));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(pid_running(static_cast<uint32_t>(child)));
}

// Signal 0 to another user's process fails with EPERM: it exists all the same. Its
// executable is not ours to read.
TEST(Proc, OtherUsersProcessFromAnUnprivilegedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t root_process = static_cast<uint32_t>(::getppid());
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    bool ok = pid_alive(root_process) && !process_image_name(root_process) && process_image_name(self());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Proc, ParentIsAlive) {
  auto parent = current_parent_pid();
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent, static_cast<uint32_t>(::getppid()));
  EXPECT_TRUE(pid_alive(*parent));
}

TEST(Proc, ImageName) {
  std::string self_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(process_image_name(self()), self_name);
  EXPECT_EQ(self_name, "qiv_store_tests");
  EXPECT_EQ(process_image_name(0), std::nullopt);
  EXPECT_EQ(process_image_name(UINT32_MAX), std::nullopt);
}

// A daemon keeps its name after its binary is replaced or removed, and a name that is
// not UTF-8 comes back lossily.
TEST(Proc, ImageNameOfARemovedOrOddlyNamedBinary) {
  testing::TempDir dir;
  struct Case {
    std::string file, name;
    bool remove;
  } cases[] = {
      {"my sleep", "my sleep", true},
      {"sl\xff" "eep", "sl\uFFFDeep", false},
  };
  for (const auto& c : cases) {
    auto exe = dir.path() / c.file;
    std::filesystem::copy_file("/bin/sleep", exe);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl(exe.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The image is the copy once exec has happened.
    for (int i = 0; i < 10000 && process_image_name(static_cast<uint32_t>(child)) == "qiv_store_tests"; ++i)
      ::usleep(1000);
    if (c.remove) std::filesystem::remove(exe);
    EXPECT_EQ(process_image_name(static_cast<uint32_t>(child)), c.name) << c.file;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

}  // namespace
}  // namespace qiv::proc
