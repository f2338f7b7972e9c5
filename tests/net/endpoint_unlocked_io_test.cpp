// The endpoint's system calls outside its lock: answers a lent thread's round writes
// leave once it has let go of the lock (a drain), and datagrams read by whichever thread holds the
// sockets at that moment (the I/O thread, lent threads, blocked readers, each reading
// before it takes the lock) are each taken in once, whoever has the sockets after.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qiv::endpoint {
namespace unlocked_io_test {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }
constexpr auto WAIT = 20s;

Endpoint bind_here(const identity::SecretKey& key) {
  auto ep = endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, {std::string(ALPN_NET)},
                           BindMode{BIND_LOOPBACK, 0});
  if (!ep) ADD_FAILURE() << ep.error().message();
  return ep ? *ep : Endpoint();
}

struct Pair {
  Endpoint a, b;
  std::optional<Connection> client, server;
  Pair() {
    a = bind_here(identity::generate_secret());
    b = bind_here(identity::generate_secret());
    if (!a || !b) return;
    auto inc = std::async(std::launch::async, [&] { return accept(b, in(WAIT)); });
    auto c = connect(a, own_addr(b), in(WAIT));
    auto incoming = inc.get();
    if (!c || !incoming) return;
    auto s = incoming->complete(in(WAIT));
    if (!s) return;
    client = std::move(*c);
    server = std::move(*s);
  }
  bool ok() const { return client && server; }
};

// Reads `s` to its end.
std::string read_all(Stream& s) {
  std::string bytes;
  for (;;) {
    auto r = s.read(256, in(WAIT));
    if (!r || r->empty()) return bytes;
    bytes += *r;
  }
}

// B answers each stream in its completions alone, which run on the thread that read the
// request: for a lent thread, its round's flush sends the answer after its lock.
void answer_on_completions(Connection server, std::shared_ptr<std::atomic<int>> answered) {
  server.accept_bi_async([server, answered](IoResult<Stream> s) mutable {
    if (!s) return;
    auto stream = std::make_shared<Stream>(std::move(*s));
    stream->read_async(256, [stream, answered](IoResult<std::string> got) {
      if (got && !got->empty() && stream->write_and_finish_or_leave("re:" + *got)) answered->fetch_add(1);
    });
    answer_on_completions(std::move(server), std::move(answered));
  });
}

TEST(EndpointUnlockedIo, AnswersALentRoundWritesLeaveAfterItLetsGoOfTheLock) {
  Pair p;
  ASSERT_TRUE(p.ok());
  const uint64_t drained_before = stats(p.b).batches_drained;
  auto answered = std::make_shared<std::atomic<int>>(0);
  answer_on_completions(*p.server, answered);
  std::atomic<bool> lending{true}, polling{false};
  std::thread lender([&] {
    while (lending.load()) {
      polling = true;
      (void)lend(p.b, in(50ms));
    }
  });
  while (!polling.load()) std::this_thread::yield();
  // The lender polls by now, most often: a request that came before it did went by the
  // I/O thread, which sends in place, so several are made.
  constexpr int N = 20;
  for (int i = 0; i < N; ++i) {
    std::this_thread::sleep_for(2ms);
    auto s = p.client->open_bi(in(WAIT));
    ASSERT_TRUE(s);
    const std::string ask = "q" + std::to_string(i);
    ASSERT_TRUE(s->write_and_finish(ask, in(WAIT)));
    EXPECT_EQ(read_all(*s), "re:" + ask);
  }
  lending = false;
  lender.join();
  EXPECT_EQ(answered->load(), N);
  EXPECT_GE(stats(p.b).lent_rounds, 1u);
  EXPECT_GT(stats(p.b).batches_drained, drained_before);
}

TEST(EndpointUnlockedIo, EveryDatagramIsTakenInOnceWhoeverReadsTheSockets) {
  Pair p;
  ASSERT_TRUE(p.ok());
  constexpr int WRITERS = 4, EACH = 40, READERS = 4, LENDERS = 3;
  std::mutex mu;
  std::multiset<std::string> got;
  std::atomic<bool> lending{true};
  std::vector<std::thread> threads;
  // Idle threads lent to B, and blocked readers on B, take the sockets from one another
  // and from the I/O thread while the streams come.
  for (int i = 0; i < LENDERS; ++i)
    threads.emplace_back([&] {
      while (lending.load()) (void)lend(p.b, in(20ms));
    });
  std::atomic<int> taken{0};
  for (int i = 0; i < READERS; ++i)
    threads.emplace_back([&] {
      while (taken.fetch_add(1) < WRITERS * EACH) {
        auto s = p.server->accept_bi(in(WAIT));
        if (!s) {
          ADD_FAILURE() << s.error().message;
          return;
        }
        std::string bytes = read_all(*s);
        std::lock_guard lk(mu);
        got.insert(std::move(bytes));
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < EACH; ++i) {
        auto s = p.client->open_bi(in(WAIT));
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->write_and_finish(std::string(100 + i * 37, char('a' + w)) + std::to_string(i), in(WAIT)));
      }
    });
  for (auto& t : writers) t.join();
  for (size_t i = LENDERS; i < threads.size(); ++i) threads[i].join();
  lending = false;
  for (int i = 0; i < LENDERS; ++i) threads[i].join();
  std::multiset<std::string> want;
  for (int w = 0; w < WRITERS; ++w)
    for (int i = 0; i < EACH; ++i) want.insert(std::string(100 + i * 37, char('a' + w)) + std::to_string(i));
  EXPECT_EQ(got, want);
}

}  // namespace unlocked_io_test
}  // namespace qiv::endpoint
