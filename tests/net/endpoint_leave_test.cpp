// Work left to the endpoint lock's busy holder: it runs before that holder lets go (on
// its thread), a holder that takes no work is waited for as before, no work is lost or
// run twice however many threads leave it at once, one thread's work runs in the order
// it was left and is let go of only once the lock is, and requests opened from many
// threads at once (the opens and the answers left to whoever holds the lock) each get
// their own answer, once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "endpoint_testing.h"
#include "net/endpoint.h"
#include "net/endpoint_core.h"

namespace qiv::endpoint_testing::leave {

// A thread that holds the endpoint's lock, taking work, from its making until release();
// `let_go` turns true once it let go of the lock, before what it ran for others is.
class TakingHolder {
 public:
  explicit TakingHolder(detail::EndpointCore& core)
      : thread_([this, &core] {
          detail::EndpointCore::Ran ran;  // let go of after the lock
          std::unique_lock<std::mutex> lk(core.mu);
          core.start_taking(ran);
          holding_.set_value();
          release_.get_future().wait();
          core.stop_taking(ran);
          lk.unlock();
          let_go = true;
        }) {
    holding_.get_future().wait();
  }
  ~TakingHolder() {
    if (thread_.joinable()) release();
  }
  void release() {
    release_.set_value();
    thread_.join();
  }
  std::atomic<bool> let_go{false};

 private:
  std::promise<void> holding_, release_;
  std::thread thread_;
};

TEST(EndpointLeave, WorkLeftToATakingHolderRunsOnItsThreadBeforeItLetsGo) {
  auto core = std::make_shared<detail::EndpointCore>();
  for (const bool takes : {true, false}) {
    std::promise<void> holding, release;
    std::atomic<bool> let_go{false};
    std::thread::id ran_on;
    std::thread holder([&] {
      detail::EndpointCore::Ran ran;
      std::unique_lock<std::mutex> lk(core->mu);
      if (takes) core->start_taking(ran);
      holding.set_value();
      release.get_future().wait();
      if (takes) core->stop_taking(ran);
      let_go = true;
      lk.unlock();
    });
    holding.get_future().wait();
    const auto caller = std::this_thread::get_id();
    auto left = std::async(std::launch::async, [&] {
      core->run_or_leave([&] { ran_on = std::this_thread::get_id(); });
      return std::this_thread::get_id();
    });
    if (takes) {
      // It returned at once, the work not yet run: the holder still holds the lock.
      ASSERT_EQ(left.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(ran_on, std::thread::id());
      const auto holder_id = holder.get_id();
      release.set_value();
      holder.join();
      EXPECT_EQ(ran_on, holder_id);
    } else {
      // A holder that takes no work is waited for; the work runs on the caller's thread.
      EXPECT_EQ(left.wait_for(200ms), std::future_status::timeout);
      release.set_value();
      const auto by = left.get();
      holder.join();
      EXPECT_TRUE(let_go);
      EXPECT_EQ(ran_on, by);
      EXPECT_NE(by, caller);
    }
  }
}

TEST(EndpointLeave, NoWorkIsLostOrRunTwiceWhenManyThreadsLeaveItAtOnce) {
  auto core = std::make_shared<detail::EndpointCore>();
  constexpr int kThreads = 8, kEach = 20000;
  uint64_t count = 0;  // under the lock only
  std::atomic<uint64_t> elsewhere{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const auto me = std::this_thread::get_id();
        core->run_or_leave([&, me] {
          ++count;
          if (std::this_thread::get_id() != me) elsewhere.fetch_add(1, std::memory_order_relaxed);
        });
      }
    });
  for (auto& t : threads) t.join();
  // Every thread returned: whatever it left ran before its holder let go.
  std::lock_guard lk(core->mu);
  EXPECT_EQ(count, uint64_t(kThreads) * kEach);
  EXPECT_EQ(core->left_q.load(), nullptr);
  EXPECT_FALSE(core->taking.load());
  std::printf("work run by another thread: %llu of %llu\n", static_cast<unsigned long long>(elsewhere.load()),
              static_cast<unsigned long long>(count));
}

TEST(EndpointLeave, LeftWorkRunsInTheOrderItWasLeftAndIsDroppedOnlyOnceTheLockIsLetGo) {
  auto core = std::make_shared<detail::EndpointCore>();
  // Nodes in the leaving thread's own objects (here the test's), as a request's are in
  // its own: each records when it ran and when it was let go of.
  struct Node : detail::LeftWork {
    int n = 0;
    std::vector<int>* ran = nullptr;         // under the lock
    const std::atomic<bool>* let_go = nullptr;
    std::atomic<int> dropped{0};
    bool ran_after_let_go = false, dropped_before_let_go = false;
  };
  constexpr int kLeft = 64;
  std::vector<Node> nodes(kLeft);
  std::vector<int> order;
  TakingHolder holder(*core);
  for (int i = 0; i < kLeft; ++i) {
    Node& node = nodes[i];
    node.n = i;
    node.ran = &order;
    node.let_go = &holder.let_go;
    node.run = [](detail::LeftWork& w) {
      auto& me = static_cast<Node&>(w);
      me.ran->push_back(me.n);
      me.ran_after_let_go = me.let_go->load();
    };
    node.drop = [](detail::LeftWork& w) {
      auto& me = static_cast<Node&>(w);
      me.dropped_before_let_go = !me.let_go->load();
      me.dropped.fetch_add(1);
    };
    bool made = false;
    core->run_or_leave([] { ADD_FAILURE() << "run here while the holder takes work"; },
                       [&]() -> detail::LeftWork& {
                         made = true;
                         return node;
                       });
    EXPECT_TRUE(made);
  }
  holder.release();
  std::vector<int> want(kLeft);
  for (int i = 0; i < kLeft; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  for (const Node& node : nodes) {
    EXPECT_EQ(node.dropped.load(), 1) << node.n;
    EXPECT_FALSE(node.ran_after_let_go) << node.n;
    EXPECT_FALSE(node.dropped_before_let_go) << node.n;
  }
  EXPECT_EQ(core->left_q.load(), nullptr);
}

// Two endpoints on loopback and the dialer's connection to the acceptor.
struct Requests : ::testing::Test, Connected {
  void SetUp() override { ASSERT_TRUE(dial()); }
};

TEST_F(Requests, OpenedFromManyThreadsAtOnceEachGetsItsOwnAnswerOnce) {
  constexpr int kThreads = 16, kEach = 60;
  constexpr int kAll = kThreads * kEach;
  // The acceptor answers each request on one of several threads, its answer and end
  // left to whoever holds its endpoint's lock.
  std::atomic<int> accepted{0};
  std::vector<std::thread> answerers;
  for (int t = 0; t < 4; ++t)
    answerers.emplace_back([&] {
      while (accepted.fetch_add(1) < kAll) {
        auto s = server.accept_bi(in(20s));
        if (!s) return ADD_FAILURE() << s.error().message;
        std::string req;
        for (;;) {
          auto r = s->read(4096, in(20s));
          if (!r) return ADD_FAILURE() << r.error().message;
          if (r->empty()) break;
          req += *r;
        }
        EXPECT_TRUE(s->write_and_finish_or_leave("re " + req, in(20s)));
      }
    });
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> answers;
  int heard = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto req = std::make_shared<const std::string>("request " + std::to_string(t) + "." + std::to_string(i));
        IoResult<> written;
        auto s = client.open_bi_sending(
            *req, req, 4096,
            [&, req](Stream st, IoResult<std::string> r, bool ended) {
              std::string got = r ? *r : "error: " + r.error().message;
              // An answer in more than one read: the rest follows on the stream.
              while (r && !ended) {
                auto more = st.read(4096, in(20s));
                if (!more || more->empty()) break;
                got += *more;
              }
              std::lock_guard l(mu);
              EXPECT_EQ(got, "re " + *req);
              ++answers[*req];
              ++heard;
              cv.notify_all();
            },
            written, in(20s));
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_TRUE(written) << written.error().message;
      }
    });
  for (auto& t : senders) t.join();
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return heard >= kAll; })) << heard << " of " << kAll;
  EXPECT_EQ(answers.size(), size_t(kAll));
  for (const auto& [req, n] : answers) EXPECT_EQ(n, 1) << req;
  l.unlock();
  for (auto& t : answerers) t.join();
}

TEST_F(Requests, OpenedWhileTheConnectionClosesEachHearOnce) {
  // The acceptor answers a few, then closes the connection under the senders' feet:
  // every request the dialer opened (its open left to the lock's holder or not) is told
  // once, with its answer or with the connection's loss; none is told twice or never.
  constexpr int kThreads = 8, kEach = 200;
  std::thread closer([&] {
    for (int i = 0; i < 20; ++i) {
      auto s = server.accept_bi(in(20s));
      if (!s) return;
      while (true) {
        auto r = s->read(4096, in(20s));
        if (!r || r->empty()) break;
      }
      (void)s->write_and_finish_or_leave("re", in(20s));
    }
    server.close(7, "enough");
  });
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0, refused = 0, heard = 0;
  std::map<int, int> told;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        auto req = std::make_shared<const std::string>("request");
        IoResult<> written;
        auto s = client.open_bi_sending(
            *req, req, 4096,
            [&, n](Stream, IoResult<std::string>, bool) {
              std::lock_guard l(mu);
              ++told[n];
              ++heard;
              cv.notify_all();
            },
            written, in(20s));
        std::lock_guard l(mu);
        ++(s ? opened : refused);
      }
    });
  for (auto& t : senders) t.join();
  closer.join();
  std::unique_lock l(mu);
  EXPECT_EQ(opened + refused, kThreads * kEach);
  EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return heard >= opened; })) << heard << " of " << opened;
  EXPECT_EQ(int(told.size()), heard);
  for (const auto& [n, times] : told) EXPECT_EQ(times, 1) << n;
}

TEST_F(Requests, ALeftRequestWhoseBytesNothingKeepsSendsThemAsTheyWereAtTheCall) {
  // The dialer's lock is held by a thread that takes work, so the open is left to it and
  // runs only after the call returned and the caller reused its buffer.
  const std::shared_ptr<detail::EndpointCore> core = detail::Access::core(a);
  TakingHolder holder(*core);
  std::string buf = "the request as it was";
  IoResult<> written;
  auto s = client.open_bi_sending(buf, nullptr, 4096, [](Stream, IoResult<std::string>, bool) {}, written, in(20s));
  buf.assign(buf.size(), 'x');
  holder.release();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(written);
  auto req = server.accept_bi(in(20s));
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(read_all(*req), "the request as it was");
}

}  // namespace qiv::endpoint_testing::leave
