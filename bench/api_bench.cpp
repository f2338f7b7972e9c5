// What every harness hook pays: one gated `qiv api` verb as a whole process (start,
// parse, daemon check, gate, exit) beside /bin/true as the floor; and the loopback
// channel: one frame's round trip into a listener, and messages per second into one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "msg/listener.h"
#include "msg/send.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A home root with one bound perch and its token, made once.
struct Home {
  fs::path dir;
  std::string token = "0123456789abcdef0123456789abcdef";
  Home() {
    char tmpl[] = "/tmp/qiv-api-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::path perch = dir / "ulkery" / "agent-1";
    fs::create_directories(perch);
    std::ofstream(perch / "info.json")
        << fmt::format(R"({{"id":"agent-1","started":"0","pid":{},"session_id":"s","state":"live_agent"}})", ::getpid());
    std::ofstream(perch / "api.token") << token;
    ::setenv("QIV_HOME", dir.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Home& home() {
  static Home h;
  return h;
}

void spawn_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_ProcessTrue(benchmark::State& state) {
  for (auto _ : state) spawn_wait({"/bin/true"});
}
BENCHMARK(BM_ProcessTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The gate passes and the verb (not built yet) answers at once: the per-call floor of a hook.
void BM_ProcessGatedVerb(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) spawn_wait({QIV_BINARY, "api", "state", "busy", "agent-1", "--token", h.token});
}
BENCHMARK(BM_ProcessGatedVerb)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoopbackRoundTrip(benchmark::State& state) {
  fs::path root = home().dir / "ulkery";
  auto l = qiv::msg::MsgListener::bind_in("agent-1", root, 2000);
  if (!l) {
    state.SkipWithError(l.error().c_str());
    return;
  }
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  // The listener answers on its own thread, as the listener process would.
  std::atomic<bool> done{false};
  std::thread answer([&] {
    while (!done)
      if (auto f = l->recv_poll()) f->ack();
  });
  for (auto _ : state)
    if (!qiv::msg::send_live("agent-1", "north", body, root)) state.SkipWithError("send failed");
  done = true;
  answer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LoopbackRoundTrip)->Arg(64)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Four senders at once into one listener; items per second is messages per second.
void BM_MessagesIntoOneListener(benchmark::State& state) {
  fs::path root = home().dir / "ulkery";
  auto l = qiv::msg::MsgListener::bind_in("agent-1", root, 2000);
  if (!l) {
    state.SkipWithError(l.error().c_str());
    return;
  }
  constexpr int kSenders = 4, kPerSender = 50;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&] {
        for (int i = 0; i < kPerSender; ++i) (void)qiv::msg::send_live("agent-1", "north", "hello", root);
      });
    for (int got = 0; got < kSenders * kPerSender;) {
      auto f = l->recv_poll();
      if (!f) break;
      f->ack();
      ++got;
    }
    for (auto& t : senders) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSenders * kPerSender);
}
BENCHMARK(BM_MessagesIntoOneListener)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
