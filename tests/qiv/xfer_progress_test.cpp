#include "qiv/send/xfer_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// What `write` makes a ProgressLine write to a pipe.
std::string piped(bool terminal, const std::function<void(ProgressLine&)>& write) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Fd rd(fds[0]), wr(fds[1]);
  ProgressLine line(wr.get(), terminal);
  write(line);
  wr.reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What scripts read, every kProgressEvery bytes.
std::string run_lines(bool terminal) {
  return piped(terminal, [](ProgressLine& line) {
    for (uint64_t done = 0; done <= 3 * kProgressEvery; done += kProgressEvery / 4)
      line.update("id", done, 3 * kProgressEvery);
    line.break_line();
    line.finish("id", 3 * kProgressEvery);
  });
}

TEST(XferProgress, APipeGetsWholeLinesATerminalOneLineRewritten) {
  const std::string every = std::to_string(kProgressEvery);
  // The end falls on a step: its line is written once, not again by finish.
  EXPECT_EQ(run_lines(false), "XFER_PROGRESS:id " + every + "/" + std::to_string(3 * kProgressEvery) + "\n" +
                                  "XFER_PROGRESS:id " + std::to_string(2 * kProgressEvery) + "/" +
                                  std::to_string(3 * kProgressEvery) + "\n" + "XFER_PROGRESS:id " +
                                  std::to_string(3 * kProgressEvery) + "/" + std::to_string(3 * kProgressEvery) + "\n");
  // On a terminal: drawn once (the next draws come too soon), ended before another
  // line, then the whole line at the end.
  const std::string tty = run_lines(true);
  EXPECT_EQ(tty, "\rXFER_PROGRESS:id 0 B/24.0 MiB (0%)\x1b[K\n\rXFER_PROGRESS:id 24.0 MiB/24.0 MiB\x1b[K\n");
}

// The lines of a pipe for updates at `steps` of `total` (the total told when `known`),
// then the end: the last line comes once, whatever the last update said.
TEST(XferProgress, APipeGetsTheEndOnce) {
  const uint64_t e = kProgressEvery;
  struct Case {
    const char* name;
    std::vector<uint64_t> steps;
    uint64_t total;
    bool known;
    std::string want;
  };
  const std::string E = std::to_string(e), E2 = std::to_string(2 * e), E1 = std::to_string(e + 1);
  const Case cases[] = {
      {"the end on a step", {0, e, 2 * e}, 2 * e, true,
       "XFER_PROGRESS:id " + E + "/" + E2 + "\n" + "XFER_PROGRESS:id " + E2 + "/" + E2 + "\n"},
      {"the end between steps", {0, e, e + 1}, e + 1, true,
       "XFER_PROGRESS:id " + E + "/" + E1 + "\n" + "XFER_PROGRESS:id " + E1 + "/" + E1 + "\n"},
      {"the total not known before the end", {0, e}, e, false,
       "XFER_PROGRESS:id " + E + "/?\n" + "XFER_PROGRESS:id " + E + "/" + E + "\n"},
      {"nothing to send", {}, 0, true, "XFER_PROGRESS:id 0/0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(piped(false,
                    [&](ProgressLine& line) {
                      for (uint64_t done : c.steps)
                        line.update("id", done, c.known ? std::optional<uint64_t>(c.total) : std::nullopt);
                      line.finish("id", c.total);
                    }),
              c.want);
  }
}

}  // namespace
}  // namespace qiv::xfercli
