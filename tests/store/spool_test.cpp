#include "store/spool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "sqlite_fixtures.h"
#include "store/proc.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using storetest::exec;
using storetest::raw_db;

std::vector<std::string> bodies(const std::vector<spool::DrainedMsg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.body);
  return out;
}

std::vector<std::string> drain_all(const fs::path& perch) {
  auto r = spool::drain_all_at(perch);
  EXPECT_TRUE(r) << r.error().message;
  return r ? bodies(*r) : std::vector<std::string>{};
}

std::vector<std::string> drain_plain(const fs::path& perch) {
  auto r = spool::drain_non_deferred_at(perch);
  EXPECT_TRUE(r) << r.error().message;
  return r ? bodies(*r) : std::vector<std::string>{};
}

int64_t count(const fs::path& perch) {
  auto r = spool::pending_count(perch);
  EXPECT_TRUE(r) << r.error().message;
  return r.value_or(-1);
}

class SpoolTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path perch = dir.path() / "ulkery" / "wall-x";
  fs::path file() const { return perch / "spool.db"; }
};

TEST_F(SpoolTest, MessageIsDrainedOnce) {
  ASSERT_TRUE(spool::enqueue(perch, "alice", "hello"));
  auto first = spool::drain_non_deferred_at(perch);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].from, "alice");
  EXPECT_EQ((*first)[0].body, "hello");
  EXPECT_TRUE(drain_plain(perch).empty());
  EXPECT_TRUE(drain_all(perch).empty());
  EXPECT_EQ(count(perch), 0);
}

TEST_F(SpoolTest, DeferredWaitsForTheFullDrain) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "1"));
  ASSERT_TRUE(spool::enqueue_deferred(perch, "a", "2"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "3"));
  ASSERT_TRUE(spool::enqueue_deferred(perch, "a", "4"));
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(count(perch), 2);
  ASSERT_TRUE(spool::enqueue(perch, "a", "5"));
  EXPECT_EQ(drain_all(perch), (std::vector<std::string>{"2", "4", "5"}));
  EXPECT_EQ(count(perch), 0);
}

TEST_F(SpoolTest, FullDrainInterleavesInSpoolingOrder) {
  ASSERT_TRUE(spool::enqueue_deferred(perch, "a", "1"));
  ASSERT_TRUE(spool::enqueue(perch, "b", "2"));
  ASSERT_TRUE(spool::enqueue_deferred(perch, "c", "3"));
  EXPECT_EQ(drain_all(perch), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(SpoolTest, WanMessagesAreDedupedByOpId) {
  auto first = spool::enqueue_wan(perch, "bob@n2", "hi", "n2:cli:1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(spool::wan_seen(perch, "n2:cli:1").value_or(false));
  EXPECT_FALSE(spool::wan_seen(perch, "n2:cli:2").value_or(true));
  auto again = spool::enqueue_wan(perch, "bob@n2", "hi", "n2:cli:1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(count(perch), 1);

  EXPECT_TRUE(spool::mark_wan_seen(perch, "n2:cli:3").value_or(false));
  EXPECT_FALSE(spool::mark_wan_seen(perch, "n2:cli:3").value_or(true));
  EXPECT_FALSE(spool::enqueue_wan(perch, "bob@n2", "later", "n2:cli:3").value_or(true));
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"hi"}));
}

TEST_F(SpoolTest, AKeptConnectionChecksAndMarksOverAndOverAndSeesOtherWriters) {
  auto kept = spool::open(perch);
  ASSERT_TRUE(kept);
  for (int i = 0; i < 3; ++i) {
    const std::string op = "n2:cli:" + std::to_string(i);
    EXPECT_FALSE(spool::wan_seen(*kept, op).value_or(true));
    EXPECT_TRUE(spool::mark_wan_seen(*kept, op).value_or(false));
    EXPECT_FALSE(spool::mark_wan_seen(*kept, op).value_or(true));
    EXPECT_TRUE(spool::wan_seen(*kept, op).value_or(false));
    // A check leaves no read open: what another connection marks next is seen at once,
    // and the marks this one made are there for a fresh one.
    EXPECT_TRUE(spool::wan_seen(perch, op).value_or(false));
    ASSERT_TRUE(spool::mark_wan_seen(perch, op + ":other"));
    EXPECT_TRUE(spool::wan_seen(*kept, op + ":other").value_or(false));
  }
  EXPECT_FALSE(spool::enqueue_wan(perch, "bob@n2", "late", "n2:cli:1").value_or(true));
}

// A batch is one transaction: each message with its op id, in order, and the op ids
// already seen (a sender's retry after the batch was stored but before it heard so, a
// daemon killed in between included) spool nothing again, whichever batch they come in.
TEST_F(SpoolTest, AWanBatchStoresEachNewMessageOnceAndSkipsTheSeen) {
  ASSERT_TRUE(spool::enqueue_wan(perch, "bob@n2", "before", "n2:cli:0"));
  auto kept = spool::open_passing(perch);
  ASSERT_TRUE(kept);
  const spool::WanIntake first[] = {{"bob@n2", "one", "n2:cli:1", ""},
                                    {"bob@n2", "again", "n2:cli:0", ""},
                                    {"bob@n2", "two", "n2:cli:2", "0123456789abcdef0123456789abcdef"}};
  auto r = spool::enqueue_wan_batch(*kept, perch, first);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<bool>{true, false, true}));
  const spool::WanIntake retried[] = {{"bob@n2", "two", "n2:cli:2", ""}, {"bob@n2", "three", "n2:cli:3", ""}};
  r = spool::enqueue_wan_batch(*kept, perch, retried);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<bool>{false, true}));
  EXPECT_TRUE(spool::wan_seen(perch, "n2:cli:3").value_or(false));
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"before", "one", "two", "three"}));
}

TEST_F(SpoolTest, PendingListsWithoutMarking) {
  ASSERT_TRUE(spool::enqueue(perch, "", "frame-1"));
  ASSERT_TRUE(spool::enqueue_deferred(perch, "x", "frame-2"));
  auto p = spool::pending_at(perch);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].from_id, "");
  EXPECT_EQ((*p)[0].body, "frame-1");
  EXPECT_LT((*p)[0].id, (*p)[1].id);
  EXPECT_GT((*p)[0].created_at, 1700000000);
  EXPECT_EQ(spool::pending_at(perch)->size(), 2u);

  int64_t ids[] = {(*p)[1].id, 9999};
  ASSERT_TRUE(spool::mark_delivered(perch, ids));
  auto left = spool::pending_at(perch);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].body, "frame-1");
}

TEST_F(SpoolTest, EveryOperationCreatesThePerch) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> op;
  } cases[] = {
      {"wan_seen", [](const fs::path& p) { return spool::wan_seen(p, "x").has_value(); }},
      {"pending_count", [](const fs::path& p) { return spool::pending_count(p).has_value(); }},
      {"pending_at", [](const fs::path& p) { return spool::pending_at(p).has_value(); }},
      {"drain_all_at", [](const fs::path& p) { return spool::drain_all_at(p).has_value(); }},
      {"mark_wan_seen", [](const fs::path& p) { return spool::mark_wan_seen(p, "x").has_value(); }},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path() / c.name / "deep" / "perch";
    EXPECT_TRUE(c.op(p)) << c.name;
    EXPECT_TRUE(fs::exists(p / "spool.db")) << c.name;
  }
  fs::path untouched = dir.path() / "untouched";
  EXPECT_TRUE(spool::mark_delivered(untouched, {}));
  EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(SpoolTest, PerchWhereAFileIsFailsWithTheOsError) {
  testing::write_file(dir.path() / "blocker", "");
  auto r = spool::enqueue(dir.path() / "blocker" / "perch", "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
}

TEST_F(SpoolTest, ExpiredRowsAreNotCountedAndArePurged) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "old"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "forever"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "young"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "old-delivered"));
  int64_t now = *spool::now_secs();
  {
    auto db = raw_db(file());
    ASSERT_TRUE(db.run("UPDATE messages SET ttl_seconds = 60, created_at = ?1 WHERE body = 'old'", now - 61));
    ASSERT_TRUE(db.run("UPDATE messages SET ttl_seconds = 0, created_at = 0 WHERE body = 'forever'"));
    ASSERT_TRUE(db.run("UPDATE messages SET ttl_seconds = 60, created_at = ?1 WHERE body = 'young'", now - 30));
    ASSERT_TRUE(db.run("UPDATE messages SET ttl_seconds = 60, created_at = ?1, delivered = 1 "
                       "WHERE body = 'old-delivered'", now - 61));
  }
  EXPECT_EQ(count(perch), 2);
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"forever", "young"}));
  auto db = raw_db(file());
  auto st = db.prepare("SELECT COUNT(*) FROM messages");
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->int64(0), 2);  // both expired rows are gone, delivered or not
}

TEST_F(SpoolTest, PurgedIdsAreNeverReused) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "1"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "2"));
  int64_t last = spool::pending_at(perch)->back().id;
  {
    auto db = raw_db(file());
    ASSERT_TRUE(db.run("UPDATE messages SET ttl_seconds = 1, created_at = 0 WHERE id = ?1", last));
  }
  ASSERT_EQ(spool::pending_at(perch)->size(), 1u);  // the listing purged it
  ASSERT_TRUE(spool::enqueue(perch, "a", "3"));
  EXPECT_GT(spool::pending_at(perch)->back().id, last);
}

TEST_F(SpoolTest, OldSchemaGainsItsColumns) {
  fs::create_directories(perch);
  {
    auto db = raw_db(file());
    exec(db,
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    ASSERT_TRUE(db.run("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)", "old", "kept", 5));
  }
  EXPECT_EQ(count(perch), 1);
  auto db = raw_db(file());
  auto st = db.prepare("SELECT delivered, deferred FROM messages");
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->int64(0), 0);
  EXPECT_EQ(st->int64(1), 0);
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"kept"}));
}

// A sender's insert over a connection it holds to another file: the spool is attached
// for it and detached after; a spool not there yet, or one whose table lacks a column
// the insert names, is left to enqueue and nothing is made or written.
TEST_F(SpoolTest, AnAttachedInsertIsSpooledLikeAnyOther) {
  auto other = raw_db(dir.path() / "other.db");
  EXPECT_FALSE(spool::enqueue_attached(other, perch, "a", "early", "id-0").value_or(true));
  EXPECT_FALSE(fs::exists(perch));

  ASSERT_TRUE(spool::enqueue(perch, "a", "first"));
  fs::remove(perch / ".has-messages");
  EXPECT_TRUE(spool::enqueue_attached(other, perch, "b", "second", "id-2").value_or(false));
  EXPECT_TRUE(spool::enqueue_attached(other, perch, "c", "third", "").value_or(false));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  // Detached again: the connection holds no second schema.
  auto attached = other.prepare("SELECT count(*) FROM pragma_database_list");
  ASSERT_TRUE(attached);
  ASSERT_TRUE(attached->step().value_or(false));
  EXPECT_EQ(attached->int64(0), 1);
  auto claimed = [&] {
    auto db = spool::open(perch);
    EXPECT_TRUE(db);
    auto rows = spool::claim(*db, false);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& m : *rows) out.push_back(m.from + ":" + m.body + ":" + m.msg_id);
    return out;
  }();
  EXPECT_EQ(claimed, (std::vector<std::string>{"a:first:", "b:second:id-2", "c:third:"}));

  const fs::path old = dir.path() / "ulkery" / "old-x";
  fs::create_directories(old);
  {
    auto db = raw_db(old / "spool.db");
    exec(db,
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
  }
  EXPECT_FALSE(spool::enqueue_attached(other, old, "a", "b", "id").value_or(true));
  EXPECT_EQ(count(old), 0);
  testing::write_file(old / "spool.db", "not a database at all, but long enough to be looked at");
  EXPECT_FALSE(spool::enqueue_attached(other, old, "a", "b", "id").value_or(true));
}

TEST_F(SpoolTest, MarkerFollowsSuccessfulSpooling) {
  fs::path marker = perch / ".has-messages";
  ASSERT_TRUE(spool::mark_wan_seen(perch, "dup"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(spool::enqueue_wan(perch, "a", "b", "dup").value_or(true));
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(spool::enqueue(perch, "a", "b"));
  EXPECT_TRUE(fs::exists(marker));
  testing::write_file(marker, "stale");
  ASSERT_TRUE(spool::enqueue_deferred(perch, "a", "c"));
  EXPECT_EQ(fs::file_size(marker), 0u);
  drain_all(perch);
  EXPECT_TRUE(fs::exists(marker));

  fs::remove(marker);
  {
    auto db = raw_db(file());
    exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto r = spool::enqueue(perch, "a", "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_FALSE(fs::exists(marker));
}

// Rows with the body "refuse-me" fail to be marked (the trigger stands for any failure
// in the middle of a change).
void refuse_marking(const fs::path& file) {
  auto db = raw_db(file);
  exec(db, "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.body = 'refuse-me' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
}

TEST_F(SpoolTest, FailedDrainMarksNothing) {
  for (auto b : {"1", "2", "refuse-me"}) ASSERT_TRUE(spool::enqueue(perch, "a", b));
  refuse_marking(file());
  auto r = spool::drain_non_deferred_at(perch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(count(perch), 3);
  EXPECT_EQ(spool::pending_at(perch)->size(), 3u);
}

TEST_F(SpoolTest, MarkDeliveredIsAllOrNone) {
  for (auto b : {"1", "2", "refuse-me"}) ASSERT_TRUE(spool::enqueue(perch, "a", b));
  auto p = *spool::pending_at(perch);
  refuse_marking(file());
  int64_t ids[] = {p[0].id, p[2].id};
  ASSERT_FALSE(spool::mark_delivered(perch, ids));
  EXPECT_EQ(count(perch), 3);
}

TEST_F(SpoolTest, FailedWanSpoolingKeepsNoOpId) {
  ASSERT_TRUE(spool::wan_seen(perch, "op"));
  {
    auto db = raw_db(file());
    exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  ASSERT_FALSE(spool::enqueue_wan(perch, "a", "b", "op"));
  EXPECT_FALSE(spool::wan_seen(perch, "op").value_or(true));
}

TEST_F(SpoolTest, ClockBeforeEpochIsAnError) {
  auto before = std::chrono::system_clock::time_point{} - std::chrono::seconds(1);
  auto s = spool::secs_since_epoch(before);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "system clock before UNIX epoch");
  EXPECT_FALSE(spool::ms_since_epoch(before));
  EXPECT_EQ(spool::secs_since_epoch(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(2500)), 2);
  EXPECT_EQ(spool::ms_since_epoch(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(2500)), 2500);
}

// Producers and drainers at once, over a backlog: every message comes out exactly once,
// and each producer's messages in the order they were spooled.
TEST_F(SpoolTest, ConcurrentDrainsDeliverEachMessageOnce) {
  constexpr int kProducers = 2, kDrainers = 4, kBacklog = 400, kPerProducer = 150;
  for (int i = 0; i < kBacklog; ++i) ASSERT_TRUE(spool::enqueue(perch, "p", "b:" + std::to_string(i)));
  std::atomic<int> produced{0};
  std::latch start(kProducers + kDrainers);
  std::vector<std::vector<std::string>> got(kDrainers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) {
        auto r = spool::enqueue(perch, "p", std::to_string(p) + ":" + std::to_string(i));
        EXPECT_TRUE(r) << r.error().message;
        ++produced;
      }
    });
  for (int d = 0; d < kDrainers; ++d)
    threads.emplace_back([&, d] {
      start.arrive_and_wait();
      for (;;) {
        bool done = produced.load() == kProducers * kPerProducer;
        auto r = spool::drain_non_deferred_at(perch);
        EXPECT_TRUE(r) << r.error().message;
        if (r)
          for (auto& m : *r) got[d].push_back(m.body);
        if (done) break;
      }
    });
  for (auto& t : threads) t.join();

  std::map<std::string, int> seen;
  for (const auto& g : got)
    for (const auto& b : g) ++seen[b];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kBacklog + kProducers * kPerProducer));
  for (const auto& [b, n] : seen) EXPECT_EQ(n, 1) << b;
  for (const auto& g : got) {
    std::map<std::string, int> last;
    for (const auto& b : g) {
      auto colon = b.find(':');
      int i = std::stoi(b.substr(colon + 1));
      auto [it, fresh] = last.emplace(b.substr(0, colon), i);
      if (!fresh) {
        EXPECT_LT(it->second, i);
        it->second = i;
      }
    }
  }
}

// A competing writer is waited for up to the busy timeout, and past it the change fails
// as "database is locked" without a trace.
TEST_F(SpoolTest, CompetingWriterIsWaitedForThenReported) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "first"));
  auto holder = raw_db(file());
  exec(holder, "BEGIN IMMEDIATE");
  {
    storetest::ScopedEnv env("QIV_REGISTRY_BUSY_TIMEOUT_MS", "20");
    auto r = spool::enqueue(perch, "a", "blocked");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "database is locked");
    EXPECT_FALSE(spool::drain_all_at(perch));
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exec(holder, "COMMIT");
  });
  auto r = spool::enqueue(perch, "a", "waited");
  release.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(drain_all(perch), (std::vector<std::string>{"first", "waited"}));
}

// Drainers in other processes see the same guarantee.
TEST_F(SpoolTest, DrainsInSeveralProcessesDeliverEachMessageOnce) {
  constexpr int kMessages = 200, kChildren = 3;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(spool::enqueue(perch, "p", std::to_string(i)));
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::ofstream out(dir.path() / ("got-" + std::to_string(c)));
      for (int round = 0; round < 50; ++round) {
        auto r = spool::drain_non_deferred_at(perch);
        if (!r) ::_exit(2);
        for (auto& m : *r) out << m.body << "\n";
      }
      out.close();
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // The parent keeps spooling while the children drain.
  for (int i = kMessages; i < 2 * kMessages; ++i) ASSERT_TRUE(spool::enqueue(perch, "p", std::to_string(i)));
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, int> seen;
  for (int c = 0; c < kChildren; ++c) {
    std::ifstream in(dir.path() / ("got-" + std::to_string(c)));
    for (std::string line; std::getline(in, line);) ++seen[line];
  }
  for (auto& b : drain_plain(perch)) ++seen[b];
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kMessages));
  for (const auto& [b, n] : seen) EXPECT_EQ(n, 1) << b;
}

// A claim is ownership: rows another live process holds are left to it, a dead
// claimer's rows are free again, and a message whose id was printed is never handed out.
TEST_F(SpoolTest, ClaimsLeaveLiveOwnersRowsAndFreeDeadOnes) {
  for (auto b : {"held", "orphaned", "free"}) ASSERT_TRUE(spool::enqueue(perch, "a", b));
  ASSERT_TRUE(spool::enqueue(perch, "a", "printed elsewhere", "id-1"));
  auto init = proc::start_ticks(1);
  ASSERT_TRUE(init.has_value());
  {
    auto db = spool::open(perch);
    ASSERT_TRUE(db);
    const std::string live_other = "1/" + std::to_string(*init);
    ASSERT_TRUE(db->run("UPDATE messages SET claimed_by = ?1 WHERE body = 'held'", live_other));
    ASSERT_TRUE(db->run("UPDATE messages SET claimed_by = '1/0' WHERE body = 'orphaned'"));  // pid reused: dead
    ASSERT_EQ(*spool::claim_id(*db, "id-1"), spool::IdClaim::Claimed);
    ASSERT_TRUE(spool::finish_id(*db, "id-1"));
    EXPECT_EQ(*spool::claim_id(*db, "id-1"), spool::IdClaim::Printed);
  }
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  size_t held = 0;
  auto rows = spool::claim(*db, false, &held);
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& m : *rows) got.push_back(m.body);
  EXPECT_EQ(got, (std::vector<std::string>{"orphaned", "free"}));
  EXPECT_EQ(held, 1u);
  // Released, they come out to the next consumer.
  ASSERT_TRUE(spool::release(*db, *rows));
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"orphaned", "free"}));
  EXPECT_EQ(count(perch), 1);  // "held" stays with its owner
}

// A batch of claimed rows is finished in one go; rows between them that another live
// process holds, or that were never claimed, are left as they were.
TEST_F(SpoolTest, ABatchFinishDeliversItsRowsAndNoneBetweenThem) {
  for (auto b : {"p1", "held", "p2"}) ASSERT_TRUE(spool::enqueue(perch, "a", b));
  ASSERT_TRUE(spool::enqueue(perch, "a", "with id", "id-9"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "p3"));
  auto init = proc::start_ticks(1);
  ASSERT_TRUE(init.has_value());
  {
    auto db = spool::open(perch);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->run("UPDATE messages SET claimed_by = ?1 WHERE body = 'held'", "1/" + std::to_string(*init)));
  }
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  size_t held = 0;
  auto rows = spool::claim(*db, false, &held);
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& m : *rows) got.push_back(m.body);
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p2", "with id", "p3"}));
  EXPECT_EQ(held, 1u);
  // The first two finished, the rest released: those come out again, once.
  ASSERT_TRUE(spool::finish(*db, std::span<const spool::ClaimedMsg>(*rows).first(2)));
  ASSERT_TRUE(spool::release(*db, std::span<const spool::ClaimedMsg>(*rows).subspan(2)));
  auto again = spool::claim(*db, false);
  ASSERT_TRUE(again);
  got.clear();
  for (const auto& m : *again) got.push_back(m.body);
  EXPECT_EQ(got, (std::vector<std::string>{"with id", "p3"}));
  ASSERT_TRUE(spool::finish(*db, *again));
  EXPECT_EQ(count(perch), 1);  // "held" stays with its owner
  EXPECT_EQ(*spool::claim_id(*db, "id-9"), spool::IdClaim::Printed);
  auto last = spool::claim(*db, false);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
}

// A long backlog of rows carrying message ids, as local senders spool them, among rows
// with none: each id is claimed for this process as it is handed out, a second copy of
// one stands for nothing, an id printed before and one another live process holds are
// not handed out; finished a batch at a time, every id counts as printed.
TEST_F(SpoolTest, ALongBacklogOfIdsIsClaimedWithItsIdsAndFinishedOnce) {
  constexpr int kRows = 3000;
  auto init = proc::start_ticks(1);
  ASSERT_TRUE(init.has_value());
  const std::string other = "1/" + std::to_string(*init);
  std::vector<std::string> want;
  {
    auto db = spool::open(perch);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->run("INSERT INTO printed (msg_id, owner, done, at) VALUES ('done-x', ?1, 1, 0), "
                        "('held-x', ?2, 0, 0)",
                        other, other));
    auto tx = db->begin_immediate();
    ASSERT_TRUE(tx);
    for (int i = 0; i < kRows; ++i) {
      const std::string body = std::to_string(i);
      if (i % 7 == 3) {
        ASSERT_TRUE(db->run("INSERT INTO messages (from_id, body, created_at) VALUES ('a', ?1, 0)", body));
      } else {
        std::string id = "m" + body;
        if (i == 1500) id = "m11";     // a second copy of an earlier message
        if (i == 2000) id = "done-x";  // printed already
        if (i == 2500) id = "held-x";  // being printed by another live process
        ASSERT_TRUE(db->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', ?1, 0, ?2)", body, id));
        if (i == 1500 || i == 2000 || i == 2500) continue;
      }
      want.push_back(body);
    }
    ASSERT_TRUE(tx->commit());
  }
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  size_t held = 0;
  auto rows = spool::claim(*db, false, &held);
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& m : *rows) got.push_back(m.body);
  EXPECT_EQ(got, want);
  EXPECT_EQ(held, 1u);
  for (const auto& m : *rows) EXPECT_EQ(m.msg_id.empty(), std::stoi(m.body) % 7 == 3) << m.body;
  // Each id is claimed: by a printed record of this process's, or as one of its spans' rows.
  auto mine = db->prepare(
      "SELECT (SELECT COUNT(*) FROM printed WHERE owner = ?1 AND done = 0) + (SELECT COUNT(*) FROM spans s "
      "JOIN messages m ON m.id BETWEEN s.lo AND s.hi WHERE s.owner = ?1 AND m.delivered = 0 AND m.deferred = 0 "
      "AND m.msg_id IS NOT NULL AND m.msg_id != '')");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->bind(1, proc::self_token()));
  ASSERT_TRUE(mine->step());
  EXPECT_EQ(mine->int64(0).value_or(-1), static_cast<int64_t>(want.size() - (kRows + 3) / 7));
  mine = sqlite::Stmt();
  std::span<const spool::ClaimedMsg> all(*rows);
  for (size_t at = 0; at < all.size(); at += 1024)
    ASSERT_TRUE(spool::finish(*db, all.subspan(at, std::min<size_t>(1024, all.size() - at))));
  EXPECT_EQ(count(perch), 1);  // the held copy stays with its owner
  for (const char* id : {"m0", "m11", "m2998", "done-x"}) EXPECT_EQ(*spool::claim_id(*db, id), spool::IdClaim::Printed) << id;
  auto open = db->prepare("SELECT COUNT(*) FROM printed WHERE done = 0");
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->step());
  EXPECT_EQ(open->int64(0).value_or(-1), 1);  // held-x alone
  open = sqlite::Stmt();
  auto last = spool::claim(*db, false);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
}

// A backlog far larger than one batch is handed out whole and in order, and a drain
// after it finds nothing.
TEST_F(SpoolTest, ALargeBacklogIsClaimedInOrderAndFinishedOnce) {
  constexpr int kRows = 5000;
  {
    auto db = spool::open(perch);
    ASSERT_TRUE(db);
    auto tx = db->begin_immediate();
    ASSERT_TRUE(tx);
    for (int i = 0; i < kRows; ++i)
      ASSERT_TRUE(db->run("INSERT INTO messages (from_id, body, created_at) VALUES ('a', ?1, 0)", std::to_string(i)));
    ASSERT_TRUE(tx->commit());
  }
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  auto rows = spool::claim(*db, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ((*rows)[static_cast<size_t>(i)].body, std::to_string(i));
  std::span<const spool::ClaimedMsg> all(*rows);
  for (size_t at = 0; at < all.size(); at += 1024) ASSERT_TRUE(spool::finish(*db, all.subspan(at, std::min<size_t>(1024, all.size() - at))));
  EXPECT_EQ(count(perch), 0);
  EXPECT_TRUE(drain_all(perch).empty());
}

TEST_F(SpoolTest, FinishedRowsAreDeliveredAndTheirIdsSkipTheirCopies) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "one", "id-1"));
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  auto rows = spool::claim(*db, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].msg_id, "id-1");
  ASSERT_TRUE(spool::finish(*db, (*rows)[0]));
  ASSERT_TRUE(spool::enqueue(perch, "a", "one again", "id-1"));  // a sender's late copy
  EXPECT_TRUE(drain_all(perch).empty());
  EXPECT_EQ(count(perch), 0);
  ASSERT_TRUE(spool::forget_ids(*db, std::chrono::seconds(-10)));
  EXPECT_EQ(*spool::claim_id(*db, "id-1"), spool::IdClaim::Claimed);  // forgotten
}

// A sender that cannot tell whether its first copy landed spools the same id again:
// one scan hands out one of them and counts the other delivered.
TEST_F(SpoolTest, TwoCopiesOfOneIdArePrintedOnce) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "once", "id-2"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "once", "id-2"));
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  auto rows = spool::claim(*db, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(spool::finish(*db, (*rows)[0]));
  EXPECT_EQ(count(perch), 0);

  ASSERT_TRUE(spool::enqueue(perch, "a", "twice", "id-3"));
  auto first = spool::claim(*db, false);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(spool::enqueue(perch, "a", "twice", "id-3"));  // lands while the first is printed
  // The consumer's own unfinished claim comes back to it, the copy does not.
  auto second = spool::claim(*db, false);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].row, (*first)[0].row);
  ASSERT_TRUE(spool::finish(*db, (*first)[0]));
  auto third = spool::claim(*db, false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(count(perch), 0);
}

// A live message this consumer is printing is not printed again from its spooled copy.
TEST_F(SpoolTest, ASpooledCopyOfAnIdBeingPrintedWaitsForItsFinish) {
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  ASSERT_EQ(*spool::claim_id(*db, "id-5"), spool::IdClaim::Claimed);
  ASSERT_TRUE(spool::enqueue(perch, "a", "live", "id-5"));
  auto rows = spool::claim(*db, false);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  ASSERT_TRUE(spool::finish_id(*db, "id-5"));
  rows = spool::claim(*db, false);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(count(perch), 0);
}

// Released unprinted, a message with two copies still comes out once.
TEST_F(SpoolTest, AReleasedCopyStillComesOutOnce) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "kept", "id-4"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "kept", "id-4"));
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  auto rows = spool::claim(*db, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(spool::release(*db, *rows));
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(count(perch), 0);
}

int64_t size_of(const fs::path& file) {
  std::error_code ec;
  auto n = fs::file_size(file, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// The frames of the journal's current run: those that carry the salts of its header.
int journal_frames(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kHeader = 32, kFrame = 24 + 4096;
  if (bytes.size() < kHeader) return 0;
  const std::string salts = bytes.substr(16, 8);
  int n = 0;
  for (size_t at = kHeader; at + kFrame <= bytes.size() && bytes.compare(at + 8, 8, salts) == 0; at += kFrame) ++n;
  return n;
}

// A journal that grew while nobody consumed it is folded to one frame of its own, and
// only there: a quiet perch gets no spool, a small journal is left alone. The file is
// trimmed to the size at which the next fold comes, not emptied.
TEST_F(SpoolTest, GrownJournalsAreFoldedToOneFrame) {
  const fs::path root = dir.path() / "ulkery";
  const fs::path nested = root / "wall-x" / "nested" / "wall-x-w1";
  const fs::path small = root / "small";
  const fs::path quiet = root / "quiet";
  fs::create_directories(quiet);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(spool::enqueue(perch, "a", "m" + std::to_string(i)));
    ASSERT_TRUE(spool::enqueue(nested, "a", "n" + std::to_string(i)));
  }
  ASSERT_TRUE(spool::enqueue(small, "a", "one"));
  const fs::path wal = file().string() + "-wal";
  ASSERT_GT(size_of(wal), spool::kFoldAboveBytes);
  const int64_t small_wal = size_of(small / "spool.db-wal");
  ASSERT_LT(small_wal, spool::kFoldAboveBytes);

  const int small_frames = journal_frames(small / "spool.db-wal");
  EXPECT_EQ(spool::fold_grown_journals(root), 2u);
  // One page with its frame header after the journal's header, in a file trimmed to
  // the fold's size.
  EXPECT_EQ(journal_frames(wal), 1);
  EXPECT_EQ(journal_frames(nested / "spool.db-wal"), 1);
  EXPECT_EQ(size_of(wal), spool::kFoldAboveBytes);
  EXPECT_EQ(size_of(nested / "spool.db-wal"), spool::kFoldAboveBytes);
  EXPECT_EQ(size_of(small / "spool.db-wal"), small_wal);
  EXPECT_EQ(journal_frames(small / "spool.db-wal"), small_frames);
  EXPECT_FALSE(fs::exists(quiet / "spool.db"));
  // Nothing to fold now; the next sender writes over the file in place.
  EXPECT_EQ(spool::fold_grown_journals(root), 0u);
  ASSERT_TRUE(spool::enqueue(perch, "a", "after"));
  EXPECT_EQ(size_of(wal), spool::kFoldAboveBytes);
  EXPECT_EQ(journal_frames(wal), 3);  // the fold's frame and the sender's two pages
  EXPECT_EQ(count(perch), 41);
  EXPECT_EQ(count(nested), 40);
  EXPECT_EQ(drain_plain(perch).size(), 41u);
}

// With nobody to fold it (no daemon), the senders' journal stays bounded: the sender
// that finds it grown past its limit folds it, and nothing spooled is lost.
TEST_F(SpoolTest, ASenderFoldsAJournalNobodyElseFolded) {
  const fs::path wal = file().string() + "-wal";
  int64_t largest = 0;
  const int n = static_cast<int>(3 * spool::kSenderFoldAboveBytes / (2 * (24 + 4096)));
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(spool::enqueue(perch, "a", "m" + std::to_string(i)));
    largest = std::max(largest, size_of(wal));
  }
  EXPECT_LE(largest, spool::kSenderFoldAboveBytes);
  EXPECT_GE(size_of(wal), spool::kFoldAboveBytes);
  EXPECT_EQ(count(perch), n);
}

// A connection inside a transaction keeps the journal as it is; nothing is lost.
TEST_F(SpoolTest, FoldWaitsOutNoTransaction) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(spool::enqueue(perch, "a", "m" + std::to_string(i)));
  auto reader = spool::open_consumer(perch);
  ASSERT_TRUE(reader);
  exec(*reader, "BEGIN");
  {
    auto st = reader->prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->step().value_or(false), true);
  }
  const fs::path wal = file().string() + "-wal";
  const int64_t before = size_of(wal);
  EXPECT_EQ(spool::fold_grown_journals(dir.path() / "ulkery", std::chrono::milliseconds(0)), 0u);
  EXPECT_EQ(size_of(wal), before);
  exec(*reader, "COMMIT");
  EXPECT_EQ(spool::fold_grown_journals(dir.path() / "ulkery", std::chrono::milliseconds(0)), 1u);
  EXPECT_EQ(count(perch), 40);
  // The consumer's own fold, and its close, leave the journal in place for the senders.
  ASSERT_TRUE(spool::enqueue(perch, "a", "late"));
  EXPECT_TRUE(spool::fold_journal(*reader).value_or(false));
  reader = std::unexpected(sqlite::Error{});
  EXPECT_EQ(journal_frames(wal), 1);
  EXPECT_EQ(size_of(wal), spool::kFoldAboveBytes);
  EXPECT_EQ(count(perch), 41);
}

// A spool from before has its message-id index dropped: a spooling writes one page less.
TEST_F(SpoolTest, MessageIdIndexIsDropped) {
  ASSERT_TRUE(spool::enqueue(perch, "a", "kept", "id-1"));
  {
    auto db = raw_db(file());
    exec(db, "CREATE INDEX messages_msg_id ON messages (msg_id) WHERE msg_id IS NOT NULL");
    exec(db, "PRAGMA user_version = 2");
  }
  EXPECT_EQ(count(perch), 1);
  auto db = raw_db(file());
  auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'messages_msg_id'");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->int64(0), 0);
  EXPECT_EQ(drain_plain(perch), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace qiv
