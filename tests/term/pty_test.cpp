#include "term/pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

#include "term/pty_input.h"
#include "testutil.h"

namespace qiv::term {
namespace {

std::unique_ptr<PtySurface> spawn_sh(const std::string& script, PtyCommand base = {}) {
  base.program = "/bin/sh";
  base.args = {"-c", script};
  auto s = pty_spawn(std::move(base), pty_size(24, 80));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return s ? std::move(*s) : nullptr;
}

// Everything the child writes, until the end of its output.
std::string read_all(PtySurface& s) {
  auto r = s.take_reader();
  EXPECT_TRUE(r.has_value());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r->read(buf, sizeof buf);
    if (!n && n.error().kind == IoKind::Interrupted) continue;
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(PtySize, KeepsRowsAndColsAndZeroesPixels) {
  struct Case {
    uint16_t rows, cols;
  } cases[] = {{24, 80}, {0, 0}, {65535, 1}};
  for (auto c : cases) {
    TermSize t = pty_size(c.rows, c.cols);
    EXPECT_EQ(t.rows, c.rows);
    EXPECT_EQ(t.cols, c.cols);
    EXPECT_EQ(t.pixel_width, 0);
    EXPECT_EQ(t.pixel_height, 0);
  }
}

TEST(TermErrorText, DisplaysEachVariant) {
  EXPECT_EQ(TermError::open("x").display(), "failed to open a pty: x");
  EXPECT_EQ(TermError::spawn("y").display(), "failed to spawn a child under the pty: y");
  EXPECT_EQ(TermError::from_io(IoError{IoKind::Other, "z"}).display(), "surface i/o failed: z");
  EXPECT_EQ(TermError::reader_taken().display(), "the surface reader was already taken");
}

TEST(PtySpawn, RunsUnderAControllingTerminalAndReportsTheExitCode) {
  // /dev/tty opens only for a process with a controlling terminal.
  auto s = spawn_sh("test -t 0 && test -t 1 && printf ok >/dev/tty; exit 3");
  ASSERT_TRUE(s);
  auto pid = s->process_id();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(read_all(*s), "ok");
  auto st = s->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3u);
  auto again = s->wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 3u);
  EXPECT_EQ(s->process_id(), pid);
}

TEST(PtySpawn, LeadsItsOwnSession) {
  auto s = spawn_sh("test \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ && printf leader");
  ASSERT_TRUE(s);
  EXPECT_EQ(read_all(*s), "leader");
  EXPECT_EQ(s->wait()->code, 0u);
}

TEST(PtySpawn, SetsEnvironmentOverTheDaemonsAndTheWorkingDirectory) {
  testing::TempDir dir;
  ::setenv("QIV_PTY_TEST_INHERITED", "from-daemon", 1);
  ::setenv("QIV_PTY_TEST_REPLACED", "old", 1);
  PtyCommand c;
  c.cwd = dir.str();
  c.set_env("QIV_PTY_TEST_REPLACED", "new").set_env("QIV_PTY_TEST_ADDED", "a b");
  auto s = spawn_sh("printf '%s|%s|%s|%s' \"$QIV_PTY_TEST_INHERITED\" \"$QIV_PTY_TEST_REPLACED\" "
                    "\"$QIV_PTY_TEST_ADDED\" \"$(pwd -P)\"",
                    c);
  ASSERT_TRUE(s);
  auto real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(read_all(*s), "from-daemon|new|a b|" + real);
  s->wait();
}

TEST(PtySpawn, MissingWorkingDirectoryStartsInHome) {
  testing::TempDir home;
  PtyCommand c;
  c.cwd = (home.path() / "missing").string();
  c.set_env("HOME", home.str());
  auto s = spawn_sh("pwd -P", c);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_all(*s), std::filesystem::canonical(home.path()).string() + "\r\n");
  s->wait();
}

TEST(PtySpawn, BareNameIsSearchedInTheCommandsPath) {
  testing::TempDir bin;
  testing::write_file(bin.path() / "qiv-pty-probe", "#!/bin/sh\nprintf probe\n");
  std::filesystem::permissions(bin.path() / "qiv-pty-probe", std::filesystem::perms::owner_all);
  PtyCommand c;
  c.program = "qiv-pty-probe";
  c.set_env("PATH", "/nonexistent-dir:" + bin.str());
  auto s = pty_spawn(c, pty_size(24, 80));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(read_all(**s), "probe");
  EXPECT_EQ((*s)->wait()->code, 0u);
}

TEST(PtySpawn, ProgramThatCannotStartIsASpawnError) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "not-executable", "data");
  const std::string cases[] = {"/nonexistent", "qiv-no-such-program-anywhere", (dir.path() / "not-executable").string(),
                               dir.str()};
  for (const auto& program : cases) {
    PtyCommand c;
    c.program = program;
    auto s = pty_spawn(c, pty_size(24, 80));
    ASSERT_FALSE(s.has_value()) << program;
    EXPECT_EQ(s.error().kind, TermErrorKind::Spawn);
    EXPECT_TRUE(s.error().display().starts_with("failed to spawn a child under the pty: ")) << s.error().display();
    EXPECT_NE(s.error().display().find(program), std::string::npos) << s.error().display();
    // The child that failed to exec was reaped: this process has no child left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(PtySpawn, CommandTextsThatWouldBeCutShortAreRefused) {
  using namespace std::string_literals;
  PtyCommand base;
  base.program = "/bin/true";
  struct Case {
    PtyCommand c;
    const char* says;
  } cases[] = {
      {PtyCommand{}, "the program is empty"},
      {PtyCommand{"/bin/true\0x"s}, "the program holds a NUL byte"},
      {PtyCommand(base).arg("a\0b"s), "an argument holds a NUL byte"},
      {PtyCommand(base).set_env("A=B", "1"), "invalid environment variable name \"A=B\""},
      {PtyCommand(base).set_env("", "1"), "invalid environment variable name \"\""},
      {PtyCommand(base).set_env("A", "x\0y"s), "the value of A holds a NUL byte"},
  };
  for (auto& c : cases) {
    auto s = pty_spawn(c.c, pty_size(24, 80));
    ASSERT_FALSE(s.has_value()) << c.says;
    EXPECT_EQ(s.error().kind, TermErrorKind::Spawn);
    EXPECT_TRUE(s.error().display().ends_with(c.says)) << s.error().display();
  }
}

TEST(PtySurface, ReaderIsHandedOutOnce) {
  auto s = spawn_sh("exit 0");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->take_reader().has_value());
  auto second = s->take_reader();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, TermErrorKind::ReaderTaken);
  EXPECT_EQ(second.error().display(), "the surface reader was already taken");
  s->wait();
}

TEST(PtySurface, KillDoesNotWaitBehindABlockedWait) {
  auto s = spawn_sh("exec sleep 1000");
  ASSERT_TRUE(s);
  auto pid = s->process_id();
  TermResult<ExitStatus> waited = std::unexpected(TermError::reader_taken());
  std::thread watcher([&] { waited = s->wait(); });
  // process_id takes no lock, even while the watcher holds the child's.
  EXPECT_EQ(s->process_id(), pid);
  s->kill();
  watcher.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().display();
  EXPECT_EQ(waited->code, 128u + SIGKILL);
  EXPECT_EQ(waited->signal, SIGKILL);
  // After the end (and the reaping) kill is a no-op that still succeeds.
  s->kill();
  EXPECT_EQ(s->wait()->code, 128u + SIGKILL);
}

TEST(PtySurface, KillTakesTheWholeProcessGroup) {
  // The background sleeps keep the slave side open: the output ends only if they die too.
  auto s = spawn_sh("sleep 1000 & sleep 1000 & printf started; wait");
  ASSERT_TRUE(s);
  auto r = s->take_reader();
  ASSERT_TRUE(r.has_value());
  std::string out;
  char buf[256];
  while (out.find("started") == std::string::npos) {
    auto n = r->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    out.append(buf, *n);
  }
  s->kill();
  for (;;) {
    auto n = r->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  EXPECT_EQ(s->wait()->code, 128u + SIGKILL);
}

TEST(PtySurface, KillAfterTheChildWasReapedSignalsNothing) {
  // The child leaves a member of its group behind and ends. Once it is reaped its pid
  // (and so its group id) may be reused, so kill must not signal that group any more.
  // As a subreaper this test inherits the orphan and learns which signal ended it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto s = spawn_sh("trap '' HUP; sleep 1000 </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(s);
  std::string out = read_all(*s);
  pid_t left = static_cast<pid_t>(std::stol(out));
  EXPECT_EQ(s->wait()->code, 0u);
  s->kill();
  ::kill(left, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(left, &status, 0), left);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "kill signalled the group of a reaped child";
}

TEST(PtySurface, ResizeReachesTheChild) {
  auto s = spawn_sh("stty size; read x; stty size");
  ASSERT_TRUE(s);
  auto r = s->take_reader();
  ASSERT_TRUE(r.has_value());
  std::string out;
  char buf[256];
  while (out.find("24 80") == std::string::npos) {
    auto n = r->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    out.append(buf, *n);
  }
  ASSERT_TRUE(s->resize(pty_size(30, 100)).has_value());
  ASSERT_TRUE(s->write_input("\n").has_value());
  for (;;) {
    auto n = r->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  s->wait();
}

TEST(PtySurface, WriteInputReachesTheChildAndEmptyInputSucceeds) {
  auto s = spawn_sh("read line; printf 'got:%s' \"$line\"");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->write_input("").has_value());
  ASSERT_TRUE(s->write_input("hello\n").has_value());
  EXPECT_TRUE(read_all(*s).ends_with("\r\ngot:hello"));
  s->wait();
}

TEST(PtyReader, ReadWrittenTakesWhatWasWrittenAndNeverWaitsForMore) {
  // The child says it is ready, writes only once it has a line, then waits for another.
  auto s = spawn_sh("stty raw -echo; printf R; read x; printf 'out:%s' \"$x\"; read y; exit 0");
  ASSERT_TRUE(s);
  auto r = s->take_reader();
  ASSERT_TRUE(r.has_value());
  char buf[256];
  for (std::string ready; ready != "R";) {
    auto n = r->read(buf, 1);
    if (!n && n.error().kind == IoKind::Interrupted) continue;
    ASSERT_TRUE(n.has_value() && *n == 1);
    ready.assign(buf, 1);
  }
  // Nothing written since: no bytes, and no wait (the child waits for its line forever).
  auto none = r->read_written(buf, sizeof buf);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(s->write_input("go\n").has_value());
  std::string out;
  while (out.size() < 6) {
    auto n = r->read(buf, sizeof buf);
    if (!n && n.error().kind == IoKind::Interrupted) continue;
    ASSERT_TRUE(n.has_value() && *n > 0);
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "out:go");
  auto after = r->read_written(buf, sizeof buf);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  // Once the child is gone its output has ended: 0, as a read says it.
  ASSERT_TRUE(s->write_input("\n").has_value());
  EXPECT_EQ(s->wait()->code, 0u);
  for (;;) {
    auto end = r->read_written(buf, sizeof buf);
    ASSERT_TRUE(end.has_value()) << end.error().message;
    if (!end->has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    EXPECT_EQ(**end, 0u);
    break;
  }
}

TEST(PtyWriter, TryWriteInputTakesWhatFitsNowAndNeverWaits) {
  // A child that reads nothing: the pty's input fills and the rest is left unwritten.
  auto s = spawn_sh("stty raw -echo; printf ready; sleep 600");
  ASSERT_TRUE(s);
  auto r = s->take_reader();
  ASSERT_TRUE(r.has_value());
  std::string out;
  char buf[64];
  while (out.find("ready") == std::string::npos) {
    auto n = r->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    out.append(buf, *n);
  }
  auto w = s->shared_writer();
  const std::string big(1 << 20, 'x');
  auto first = w->try_write_input(big);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());
  // The kernel's worker may still move a little on meanwhile; once the pty is full a call
  // writes nothing and still comes back.
  size_t total = *first;
  for (int i = 0; i < 10'000; ++i) {
    auto again = w->try_write_input(big);
    ASSERT_TRUE(again.has_value());
    if (*again == 0) break;
    total += *again;
  }
  EXPECT_LT(total, big.size());
  auto full = w->try_write_input(big);
  ASSERT_TRUE(full.has_value());
  EXPECT_LT(*full, big.size());
  s->kill();
  s->wait();
}

TEST(PtyWriter, TryWriteInputReachesTheChildWhole) {
  auto s = spawn_sh("read line; printf 'got:%s' \"$line\"");
  ASSERT_TRUE(s);
  auto n = s->shared_writer()->try_write_input("hello\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_TRUE(read_all(*s).ends_with("\r\ngot:hello"));
  s->wait();
}

TEST(PtySurface, WriteAfterTheChildEndedFailsAndTheSurfaceStaysUsable) {
  auto s = spawn_sh("exit 0");
  ASSERT_TRUE(s);
  read_all(*s);
  s->wait();
  // The pty's input takes a few kilobytes before it refuses; the end shows as a failure.
  // The master's reader sees the end as soon as the slave side starts closing, and the
  // kernel may swallow input until that close is through, so the write is repeated (a
  // bounded number of times) until it is refused.
  std::string big(1 << 20, 'x');
  auto w = s->write_input(big);
  for (int i = 0; i < 100 && w.has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w = s->write_input(big);
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, TermErrorKind::Io);
  EXPECT_TRUE(w.error().display().starts_with("surface i/o failed: ")) << w.error().display();
  EXPECT_TRUE(s->resize(pty_size(10, 10)).has_value());
  EXPECT_EQ(s->wait()->code, 0u);
}

TEST(InputChannel, HoldsItsCapacityInOrderAndClosesWithItsSenders) {
  auto [tx, rx] = input_channel(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  EXPECT_FALSE(tx.try_send("c"));
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_TRUE(tx.try_send("d"));
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "d");

  std::vector<std::string> got;
  std::thread receiver([&, &rx = rx] {
    while (auto b = rx.recv()) got.push_back(*b);
  });
  {
    InputSender copy = tx;
    EXPECT_TRUE(copy.try_send("e"));
    InputSender gone = std::move(tx);
  }
  receiver.join();
  // The receiver ended once every sender was gone and nothing was left.
  EXPECT_EQ(got, std::vector<std::string>{"e"});
}

TEST(InputChannel, BlockedReceiveTakesBuffersInOrder) {
  auto [tx, rx] = input_channel(0);  // raised to 1
  std::vector<std::string> got;
  std::thread receiver([&, &rx = rx] {
    while (auto b = rx.recv()) got.push_back(*b);
  });
  for (const char* b : {"1", "2", "3"})
    while (!tx.try_send(b)) std::this_thread::yield();
  { InputSender done = std::move(tx); }
  receiver.join();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(InputChannel, OfferAfterTheReceiverIsGoneIsRefused) {
  auto [tx, rx] = input_channel(4);
  { InputReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.try_send("x"));
}

}  // namespace
}  // namespace qiv::term
