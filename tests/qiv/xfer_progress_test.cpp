#include "qiv/send/xfer_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/io.h"

namespace qiv::xfercli {
namespace {

TEST(XferProgress, HumanFigures) {
  EXPECT_EQ(human_bytes(0), "0 B");
  EXPECT_EQ(human_bytes(1023), "1023 B");
  EXPECT_EQ(human_bytes(1536), "1.50 KiB");
  EXPECT_EQ(human_bytes(uint64_t{12} << 20), "12.0 MiB");
  EXPECT_EQ(human_bytes(uint64_t{300} << 20), "300 MiB");
  EXPECT_EQ(human_bytes(uint64_t{3} << 30), "3.00 GiB");
  EXPECT_EQ(human_duration(std::chrono::seconds(42)), "42s");
  EXPECT_EQ(human_duration(std::chrono::seconds(185)), "3m05s");
  EXPECT_EQ(human_duration(std::chrono::seconds(3720)), "1h02m");
  EXPECT_EQ(terminal_line("x1", uint64_t{50} << 20, uint64_t{100} << 20, double(uint64_t{10} << 20)),
            "XFER_PROGRESS:x1 50.0 MiB/100 MiB (50%, 10.0 MiB/s, 5s left)");
  EXPECT_EQ(terminal_line("x1", 2048, std::nullopt, 0), "XFER_PROGRESS:x1 2.00 KiB/?");
}

// What a ProgressLine writes to a pipe: what scripts read, every kProgressEvery bytes.
std::string run_lines(bool terminal) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Fd rd(fds[0]), wr(fds[1]);
  ProgressLine line(wr.get(), terminal);
  for (uint64_t done = 0; done <= 3 * kProgressEvery; done += kProgressEvery / 4) line.update("id", done, 3 * kProgressEvery);
  line.break_line();
  line.finish("id", 3 * kProgressEvery);
  wr.reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(XferProgress, APipeGetsWholeLinesATerminalOneLineRewritten) {
  const std::string every = std::to_string(kProgressEvery);
  EXPECT_EQ(run_lines(false), "XFER_PROGRESS:id " + every + "/" + std::to_string(3 * kProgressEvery) + "\n" +
                                  "XFER_PROGRESS:id " + std::to_string(2 * kProgressEvery) + "/" +
                                  std::to_string(3 * kProgressEvery) + "\n" + "XFER_PROGRESS:id " +
                                  std::to_string(3 * kProgressEvery) + "/" + std::to_string(3 * kProgressEvery) + "\n" +
                                  "XFER_PROGRESS:id " + std::to_string(3 * kProgressEvery) + "/" +
                                  std::to_string(3 * kProgressEvery) + "\n");
  // On a terminal: drawn once (the next draws come too soon), ended before another
  // line, then the whole line at the end.
  const std::string tty = run_lines(true);
  EXPECT_EQ(tty, "\rXFER_PROGRESS:id 0 B/24.0 MiB (0%)\x1b[K\n\rXFER_PROGRESS:id 24.0 MiB/24.0 MiB\x1b[K\n");
}

}  // namespace
}  // namespace qiv::xfercli
