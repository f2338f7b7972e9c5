#include "store/liveregistry.h"

#include <unistd.h>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "sqlite_fixtures.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
namespace reg = liveregistry;
using storetest::dead_pid;
using storetest::raw_db;

class LiveRegistryTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "ulkery";
  uint32_t me = static_cast<uint32_t>(::getpid());

  void status(std::string_view id, std::string_view text) {
    fs::create_directories(dir / std::string(id));
    testing::write_file(dir / std::string(id) / "info.json", R"({"id":"x","status":")" + std::string(text) + "\"}");
  }
  void reg_ok(std::string_view id, std::string_view addr, uint32_t pid) {
    auto r = reg::register_agent_with_pid(id, addr, pid, dir);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(LiveRegistryTest, RegisterLookupRemove) {
  ASSERT_TRUE(reg::register_agent("wall-x", "127.0.0.1:6553", dir));
  EXPECT_EQ(reg::agent_address("wall-x", dir), "127.0.0.1:6553");
  EXPECT_EQ(reg::agent_pid("wall-x", dir), me);
  EXPECT_EQ(reg::lookup_live("wall-x", dir), "127.0.0.1:6553");
  ASSERT_TRUE(reg::remove_agent("wall-x", dir));
  EXPECT_EQ(reg::agent_address("wall-x", dir), std::nullopt);
  EXPECT_EQ(reg::agent_pid("wall-x", dir), std::nullopt);
  EXPECT_TRUE(reg::remove_agent("never-registered", dir));
  // Ids, ports and pids: readable by the owner alone.
  EXPECT_EQ(fs::status(dir / std::string(reg::kDbFile)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A send's lookup only reads: no registry is made where there is none, and closing the
// lookup (at the end of its thread) leaves the journal files for the next sender to open.
TEST_F(LiveRegistryTest, LookupsMakeNoFileAndLeaveTheJournalInPlace) {
  fs::path unmade = tmp.path() / "unmade" / "ulkery";
  std::thread([&] { EXPECT_EQ(reg::agent_row("a", unmade), std::nullopt); }).join();
  EXPECT_FALSE(fs::exists(unmade));
  reg_ok("a", "127.0.0.1:1", me);
  EXPECT_FALSE(fs::exists(dir / ".registry-wal"));  // the writer was last and checkpointed
  std::thread([&] {
    auto row = reg::agent_row("a", dir);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->address, "127.0.0.1:1");
  }).join();
  EXPECT_TRUE(fs::exists(dir / ".registry-wal"));
  EXPECT_TRUE(fs::exists(dir / ".registry-shm"));
  EXPECT_EQ(reg::agent_address("a", dir), "127.0.0.1:1");
}

TEST_F(LiveRegistryTest, RegisteringAgainReplacesTheWholeRow) {
  reg_ok("a", "127.0.0.1:1000", 11);
  reg_ok("a", "[::1]:2000", 22);
  auto row = reg::agent_row("a", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "[::1]:2000");
  EXPECT_EQ(row->pid, 22u);
  auto db = raw_db(dir / ".registry");
  auto st = db.prepare("SELECT COUNT(*), started FROM agents");
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->int64(0), 1);
  std::string started = st->text(1).value_or("");
  EXPECT_FALSE(started.empty());
  EXPECT_EQ(started.find_first_not_of("0123456789"), std::string::npos) << started;
  EXPECT_NE(started[0], '0');
}

TEST_F(LiveRegistryTest, FirstLookupCreatesTheDirectory) {
  fs::path fresh = tmp.path() / "new" / "ulkery";
  EXPECT_EQ(reg::lookup_live("nobody", fresh), std::nullopt);
  EXPECT_TRUE(fs::exists(fresh / ".registry"));
}

TEST_F(LiveRegistryTest, LiveLookupFollowsStatusThenProcess) {
  uint32_t gone = dead_pid();
  struct Case {
    const char* id;
    std::optional<const char*> status;
    uint32_t pid;
    bool live;
  } cases[] = {
      {"off-running", "offline", me, false},   {"on-dead", "online", gone, true},
      {"cased", "Online", me, false},          {"bare-running", std::nullopt, me, true},
      {"bare-dead", std::nullopt, gone, false}, {"zero", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    if (c.status) status(c.id, *c.status);
    reg_ok(c.id, "127.0.0.1:7000", c.pid);
  }
  for (const auto& c : cases) {
    auto got = reg::lookup_live(c.id, dir);
    EXPECT_EQ(got.has_value(), c.live) << c.id;
    EXPECT_EQ(reg::agent_address(c.id, dir).has_value(), c.live) << c.id << ": a dead row is deleted";
  }
}

TEST_F(LiveRegistryTest, LookupOfOneIdPrunesEveryOther) {
  uint32_t gone = dead_pid();
  reg_ok("alive", "127.0.0.1:1", me);
  reg_ok("stale-1", "127.0.0.1:2", gone);
  reg_ok("stale-2", "127.0.0.1:3", me);
  status("stale-2", "offline");
  EXPECT_EQ(reg::lookup_live("alive", dir), "127.0.0.1:1");
  EXPECT_EQ(reg::agent_address("stale-1", dir), std::nullopt);
  EXPECT_EQ(reg::agent_address("stale-2", dir), std::nullopt);
}

TEST_F(LiveRegistryTest, PruneSparesARowRegisteredAgainMeanwhile) {
  uint32_t gone = dead_pid();
  reg_ok("ep", "127.0.0.1:1", gone);
  // The listener comes back between the scan and the delete.
  auto racing = [&](std::string_view id, uint32_t pid, const fs::path& root) {
    if (id == "ep") reg_ok("ep", "127.0.0.1:2", me);
    return info::endpoint_is_online(id, pid, root);
  };
  ASSERT_TRUE(reg::prune_dead(dir, racing));
  EXPECT_EQ(reg::agent_address("ep", dir), "127.0.0.1:2");
}

TEST_F(LiveRegistryTest, RemovalOfAStaleRegistrationSparesTheNewOne) {
  reg_ok("ep", "127.0.0.1:1", 11);
  reg_ok("ep", "127.0.0.1:2", 22);
  EXPECT_FALSE(reg::remove_registration("ep", 11, "127.0.0.1:1", dir).value_or(true));
  EXPECT_FALSE(reg::remove_registration("ep", 22, "127.0.0.1:1", dir).value_or(true));
  EXPECT_EQ(reg::agent_address("ep", dir), "127.0.0.1:2");
  EXPECT_TRUE(reg::remove_registration("ep", 22, "127.0.0.1:2", dir).value_or(false));
  EXPECT_EQ(reg::agent_address("ep", dir), std::nullopt);
}

TEST_F(LiveRegistryTest, PidOutsideU32IsUnreadableAndSkipped) {
  ASSERT_TRUE(reg::open(dir));
  {
    auto db = raw_db(dir / ".registry");
    ASSERT_TRUE(db.run("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", "neg",
                       "127.0.0.1:1", int64_t{-1}, "0"));
    ASSERT_TRUE(db.run("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", "big",
                       "127.0.0.1:2", int64_t{4294967296}, "0"));
  }
  ASSERT_TRUE(reg::register_agent_with_pid("max", "127.0.0.1:3", 4294967295u, dir));
  EXPECT_EQ(reg::agent_pid("neg", dir), std::nullopt);
  EXPECT_EQ(reg::agent_pid("big", dir), std::nullopt);
  EXPECT_EQ(reg::agent_pid("max", dir), 4294967295u);
  EXPECT_EQ(reg::agent_row("neg", dir), std::nullopt);
  ASSERT_TRUE(reg::prune_dead(dir));
  EXPECT_EQ(reg::agent_address("neg", dir), "127.0.0.1:1");  // skipped, not deleted
  EXPECT_EQ(reg::agent_address("max", dir), std::nullopt);   // no such process
}

TEST_F(LiveRegistryTest, UnusableFileFailsChangesAndEmptiesLookups) {
  // A file that is no database is kept aside and replaced (the damaged-store tests);
  // a directory in its place cannot be opened or moved for one.
  fs::create_directories(dir / ".registry");
  auto r = reg::register_agent("a", "127.0.0.1:1", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unable to open database file");
  EXPECT_FALSE(reg::remove_agent("a", dir));
  EXPECT_FALSE(reg::prune_dead(dir));
  EXPECT_EQ(reg::agent_address("a", dir), std::nullopt);
  EXPECT_EQ(reg::lookup_live("a", dir), std::nullopt);
}

TEST_F(LiveRegistryTest, ConcurrentRegistrationsAllLand) {
  constexpr int kThreads = 4, kEach = 20;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        std::string id = "ep-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = reg::register_agent(id, "127.0.0.1:" + std::to_string(1000 + i), dir);
        EXPECT_TRUE(r) << r.error().message;
        EXPECT_TRUE(reg::lookup_live(id, dir)) << id;
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(reg::agent_address("ep-" + std::to_string(t) + "-" + std::to_string(i), dir),
                "127.0.0.1:" + std::to_string(1000 + i));
}

}  // namespace
}  // namespace qiv

namespace qiv {
namespace {

namespace fs = std::filesystem;
namespace reg = liveregistry;

// A listener's note answers a lookup while the registry is as it was noted; any commit
// since sends the lookup to the database.
TEST(RegistryNote, AnswersWhileTheRegistryIsUnchangedAndNeverAfterACommit) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "ulkery";
  const uint32_t me = static_cast<uint32_t>(::getpid());
  // The listener's own connection, held as a listener (or the daemon) holds it, so the
  // registration's journal stays (a journal without a frame tells no state).
  auto held = reg::open(dir);
  ASSERT_TRUE(held);
  std::string seen;
  EXPECT_FALSE(reg::note_row(*held, "c", dir, seen));
  ASSERT_TRUE(reg::register_agent("c", "127.0.0.1:7001", dir));
  fs::create_directories(dir / "c");
  ASSERT_TRUE(reg::note_row(*held, "c", dir, seen));
  const fs::path note = dir / "c" / ".listener";
  ASSERT_TRUE(fs::exists(note));
  // Nothing changed: nothing to read or write again.
  EXPECT_FALSE(reg::note_row(*held, "c", dir, seen));
  auto row = reg::agent_row("c", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:7001");
  EXPECT_EQ(row->pid, me);

  // The note is what answered: one that says otherwise for the same state is believed.
  std::string text = testing::read_file(note);
  auto cut = text.find(' ', text.find(' ') + 1);
  testing::write_file(note, text.substr(0, cut) + " 127.0.0.1:7999\n");
  row = reg::agent_row("c", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:7999");

  // Any commit, even of another row, makes the note say nothing.
  ASSERT_TRUE(reg::register_agent("d", "127.0.0.1:7002", dir));
  row = reg::agent_row("c", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:7001");

  // The next note follows the registry; a row removed is noted as none, and believed.
  ASSERT_TRUE(reg::note_row(*held, "c", dir, seen));
  EXPECT_NE(testing::read_file(note).find(" 127.0.0.1:7001\n"), std::string::npos);
  ASSERT_TRUE(reg::remove_agent("c", dir));
  EXPECT_FALSE(reg::note_row(*held, "c", dir, seen));
  ASSERT_TRUE(fs::exists(note));
  EXPECT_TRUE(testing::read_file(note).ends_with(" none\n"));
  EXPECT_FALSE(reg::agent_row("c", dir));
  // A registration since makes that note say nothing.
  ASSERT_TRUE(reg::register_agent("c", "127.0.0.1:7003", dir));
  row = reg::agent_row("c", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:7003");
}

// A lookup that finds no row notes so for its state: the next lookup in that state
// opens nothing, and one after any commit reads the registry again.
TEST(RegistryNote, ALookupThatFindsNoRowNotesIt) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "ulkery";
  auto held = reg::open(dir);
  ASSERT_TRUE(held);
  ASSERT_TRUE(reg::register_agent("d", "127.0.0.1:7002", dir));
  const fs::path note = dir / "c" / ".listener";
  // No perch: none is made for the note.
  EXPECT_FALSE(reg::agent_row("c", dir));
  EXPECT_FALSE(fs::exists(dir / "c"));
  fs::create_directories(dir / "c");
  EXPECT_FALSE(reg::agent_row("c", dir));
  ASSERT_TRUE(fs::exists(note));
  EXPECT_TRUE(testing::read_file(note).ends_with(" none\n"));
  // The note is what answers: one that says a row for the same state is believed.
  std::string text = testing::read_file(note);
  testing::write_file(note, text.substr(0, text.find(' ')) + " 1 127.0.0.1:7999\n");
  auto row = reg::agent_row("c", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:7999");
  testing::write_file(note, text);
  EXPECT_FALSE(reg::agent_row("c", dir));
  ASSERT_TRUE(reg::register_agent("c", "127.0.0.1:7001", dir));
  row = reg::agent_row("c", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:7001");
}

// A row the note cannot spell is never noted as none: the database answers for it.
TEST(RegistryNote, ARowTheNoteCannotSpellIsLeftToTheDatabase) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "ulkery";
  auto held = reg::open(dir);
  ASSERT_TRUE(held);
  fs::create_directories(dir / "c");
  ASSERT_TRUE(reg::register_agent("c", "127.0.0.1 7001", dir));
  std::string seen;
  EXPECT_FALSE(reg::note_row(*held, "c", dir, seen));
  EXPECT_FALSE(fs::exists(dir / "c" / ".listener"));
  auto row = reg::agent_row("c", dir);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1 7001");
}

// A note in a form it does not know, or of another state, is passed over.
TEST(RegistryNote, ADamagedNoteIsPassedOver) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "ulkery";
  auto held = reg::open(dir);
  ASSERT_TRUE(held);
  ASSERT_TRUE(reg::register_agent("c", "127.0.0.1:7001", dir));
  fs::create_directories(dir / "c");
  for (const std::string& text : std::vector<std::string>{"", "garbage", "00 1 127.0.0.1:1\n", std::string(600, 'a')}) {
    testing::write_file(dir / "c" / ".listener", text);
    auto row = reg::agent_row("c", dir);
    ASSERT_TRUE(row) << text;
    EXPECT_EQ(row->address, "127.0.0.1:7001") << text;
  }
}

}  // namespace
}  // namespace qiv
