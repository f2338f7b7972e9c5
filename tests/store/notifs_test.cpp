/*
 * Checks the notification store through its own calls: ids drawn from a saved counter, listing,
 * seen marks, surfacing stamps, dismissal and merging of received rows. The fixture's helpers
 * write and read through one connection, so a typical test posts or merges a row and then gets it
 * back to compare. The rule behind many cases is that a row's state only grows: the seen set gains
 * members, the stamp moves forward and a dismissal stays. The final test needs no database and
 * covers the JSON forms of a row.
 */
#include "store/notifs.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "sqlite_fixtures.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using notif::MergeOutcome;
using notif::NotifRow;
using storetest::exec;

// Members are initialised in the order declared: file needs dir, and open() needs file, so db must
// stay below both. Destruction runs the other way, which closes the connection before the
// directory goes.
class NotifTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path file = dir.path() / "identity" / "notifs.db";
  sqlite::Db db = open();
  epoch::EpochCounter counter = epoch::EpochCounter::open_at(dir.path() / "identity" / "epoch");

  sqlite::Db open() {
    auto d = notif::open_at(file);
    EXPECT_TRUE(d) << d.error().message;
    return std::move(*d);
  }
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the caller goes on with an empty row.
  NotifRow post(std::string_view subnet = "home", std::string_view body = "b") {
    auto r = notif::post(db, "N", counter, subnet, "consent", "alice", body);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(NotifRow{});
  }
  // A missing row is an empty optional and no failure; only an error from the store fails the
  // test.
  std::optional<NotifRow> get(std::string_view id) {
    auto r = notif::get(db, id);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::nullopt);
  }
  // The fields that can grow start at their lowest: not dismissed, seen by nobody, stamp 0. Merged
  // over a row already stored, such a row has nothing to add.
  static NotifRow row(std::string id, uint64_t created, std::string subnet = "home") {
    return NotifRow{std::move(id), std::move(subnet), "k", "f", "b", created, false, {}, 0};
  }
  // An error also returns Unchanged, but the recorded failure keeps it from passing for a real
  // one.
  MergeOutcome merge(const NotifRow& r) {
    auto m = notif::merge_remote(db, r);
    EXPECT_TRUE(m) << m.error().message;
    return m.value_or(MergeOutcome::Unchanged);
  }
};

TEST_F(NotifTest, PostedIdsFollowTheEpochCounter) {
  NotifRow a = post();
  NotifRow b = post();
  // The id is the prefix given to post, a colon and the next counter value; a new counter gives 1
  // first.
  EXPECT_EQ(a.notif_id, "N:1");
  EXPECT_EQ(b.notif_id, "N:2");
  EXPECT_EQ(a.subnet, "home");
  EXPECT_EQ(a.kind, "consent");
  EXPECT_EQ(a.from_id, "alice");
  EXPECT_FALSE(a.dismissed);
  EXPECT_TRUE(a.seen.empty());
  EXPECT_EQ(a.last_surfaced_ms, 0u);
  // The bound has thirteen digits, so a stamp taken in seconds by mistake, with ten, would fail.
  EXPECT_GT(a.created_ms, 1700000000000u);
  EXPECT_EQ(get("N:1"), a);
}

TEST_F(NotifTest, PostStopsWhenTheCounterCannotBeSaved) {
  // A plain file stands where the counter's directory would be, so its value cannot be saved.
  testing::write_file(dir.path() / "blocker", "");
  auto broken = epoch::EpochCounter::open_at(dir.path() / "blocker" / "epoch");
  auto r = notif::post(db, "N", broken, "home", "k", "f", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, sqlite::Error::kForeign);
  // No row may be stored under an unsaved value, because the same id could then be given out again
  // after a restart.
  EXPECT_TRUE(notif::list_open(db, "home")->empty());
}

TEST_F(NotifTest, RepeatedIdFailsAndUsesTheValue) {
  ASSERT_TRUE(notif::post(db, "N", counter, "home", "k", "f", "b"));
  // A row already holds the next id: the key error, and the value stays used.
  ASSERT_TRUE(notif::merge_remote(db, row("N:2", 1)));
  auto r = notif::post(db, "N", counter, "home", "k", "f", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "UNIQUE constraint failed: notifs.notif_id");
  EXPECT_EQ(counter.value(), 2u);
  // Value 2 was spent on the failed insert, so this post gets 3 and does not meet the same clash
  // again.
  EXPECT_EQ(post().notif_id, "N:3");
}

TEST_F(NotifTest, ListOpenOrderAndFilter) {
  merge(row("N:9", 100));
  merge(row("N:10", 100));
  merge(row("N:1", 200));
  merge(row("N:0", 50, "other"));
  NotifRow gone = row("N:2", 10);
  gone.dismissed = true;
  merge(gone);
  auto open = notif::list_open(db, "home");
  ASSERT_TRUE(open);
  std::vector<std::string> ids;
  for (const auto& r : *open) ids.push_back(r.notif_id);
  // Oldest first, and ids of equal age compare as text: "N:10" comes before "N:9" because '1'
  // sorts before '9'. N:0 belongs to another subnet and N:2 is dismissed, so neither is listed
  // although both are older.
  EXPECT_EQ(ids, (std::vector<std::string>{"N:10", "N:9", "N:1"}));
}

TEST_F(NotifTest, MarkSeenAddsOnce) {
  post();
  // The fallback in value_or is the opposite of the answer expected, so an error fails the check
  // just as a wrong answer does.
  EXPECT_TRUE(notif::mark_seen(db, "N:1", "zed").value_or(false));
  EXPECT_FALSE(notif::mark_seen(db, "N:1", "zed").value_or(true));
  EXPECT_TRUE(notif::mark_seen(db, "N:1", "amy").value_or(false));
  // An unknown id is answered with false, not with an error.
  EXPECT_FALSE(notif::mark_seen(db, "N:404", "amy").value_or(true));
  EXPECT_EQ(get("N:1")->seen, (std::set<std::string>{"amy", "zed"}));
  auto st = db.prepare("SELECT seen FROM notifs WHERE notif_id = 'N:1'");
  ASSERT_EQ(st->step().value_or(false), true);
  // The column holds the sorted set, not the order of arrival: zed was added first but stands
  // second.
  EXPECT_EQ(st->text(0), R"(["amy","zed"])");
}

TEST_F(NotifTest, MalformedSeenReadsEmptyAndIsRepaired) {
  post();
  // This is valid JSON but not a list. It reads as an empty set, and the next mark writes a proper
  // list over it.
  exec(db, "UPDATE notifs SET seen = '{\"not\":\"a list\"}'");
  EXPECT_TRUE(get("N:1")->seen.empty());
  EXPECT_TRUE(notif::mark_seen(db, "N:1", "amy").value_or(false));
  EXPECT_EQ(get("N:1")->seen, (std::set<std::string>{"amy"}));
  // One element that is not a string empties the whole result; the good "a" is not kept.
  EXPECT_TRUE(notif::parse_seen("[\"a\", 1]").empty());
  EXPECT_EQ(notif::parse_seen("[\"b\",\"a\",\"a\"]"), (std::set<std::string>{"a", "b"}));
}

TEST_F(NotifTest, MarkSurfacedOnlyMovesForward) {
  post();
  EXPECT_TRUE(notif::mark_surfaced(db, "N:1", 500).value_or(false));
  // The stamp must be strictly greater to count: after 500, both 500 and 400 change nothing and
  // 501 does.
  EXPECT_FALSE(notif::mark_surfaced(db, "N:1", 500).value_or(true));
  EXPECT_FALSE(notif::mark_surfaced(db, "N:1", 400).value_or(true));
  EXPECT_EQ(get("N:1")->last_surfaced_ms, 500u);
  EXPECT_TRUE(notif::mark_surfaced(db, "N:1", 501).value_or(false));
}

TEST_F(NotifTest, MergeInsertsAsReceivedThenOnlyGrows) {
  NotifRow in = row("M:3", 42);
  in.dismissed = true;
  in.seen = {"b"};
  in.last_surfaced_ms = 900;
  EXPECT_EQ(merge(in), MergeOutcome::Inserted);
  EXPECT_EQ(get("M:3"), in);
  EXPECT_EQ(merge(in), MergeOutcome::Unchanged);

  // Every field but the id differs, yet only seen may change the stored row: {"b"} and {"a"} join
  // to {"a", "b"}. The texts and created_ms stay as first inserted, dismissed stays true, and 900
  // outlasts 100.
  NotifRow older = in;
  older.subnet = "elsewhere";
  older.kind = "changed";
  older.from_id = "mallory";
  older.body = "rewritten";
  older.created_ms = 1;
  older.dismissed = false;
  older.seen = {"a"};
  older.last_surfaced_ms = 100;
  EXPECT_EQ(merge(older), MergeOutcome::Updated);
  NotifRow want = in;
  want.seen = {"a", "b"};
  EXPECT_EQ(get("M:3"), want);

  // Surfacing stamps compare as unsigned numbers.
  NotifRow huge = want;
  // Read as a signed number this would be -1 and lose to 900. The later 5 would then beat it, so
  // both directions are tried.
  huge.last_surfaced_ms = UINT64_MAX;
  EXPECT_EQ(merge(huge), MergeOutcome::Updated);
  EXPECT_EQ(get("M:3")->last_surfaced_ms, UINT64_MAX);
  huge.last_surfaced_ms = 5;
  EXPECT_EQ(merge(huge), MergeOutcome::Unchanged);
}

TEST_F(NotifTest, DismissLatches) {
  post();
  EXPECT_TRUE(notif::dismiss(db, "N:1").value_or(false));
  EXPECT_FALSE(notif::dismiss(db, "N:1").value_or(true));
  EXPECT_FALSE(notif::dismiss(db, "N:404").value_or(true));
  EXPECT_TRUE(get("N:1")->dismissed);
  // A peer that has not heard of the dismissal sends the row as open; merging it must not reopen
  // the notification.
  NotifRow undo = *get("N:1");
  undo.dismissed = false;
  EXPECT_EQ(merge(undo), MergeOutcome::Unchanged);
  EXPECT_TRUE(notif::list_open(db, "home")->empty());
}

TEST_F(NotifTest, UnreadableRowIsSkippedByListingAndAnErrorForGet) {
  post();
  post();
  // SQLite keeps text in an integer column when it cannot convert it, so one row can be damaged
  // while its neighbour stays good.
  exec(db, "UPDATE notifs SET created_ms = 'soon' WHERE notif_id = 'N:2'");
  auto g = notif::get(db, "N:2");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "Invalid column type Text at index: 5, name: created_ms");
  // The result itself is tested here, not the bool inside it: an unreadable row is an error,
  // whereas an absent one would give false.
  EXPECT_FALSE(notif::mark_seen(db, "N:2", "a"));
  EXPECT_FALSE(notif::merge_remote(db, row("N:2", 1)));
  // Listing passes over the damaged row so that it does not hide the readable ones.
  auto open = notif::list_open(db, "home");
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].notif_id, "N:1");
}

TEST_F(NotifTest, EndpointThatIsNotUtf8IsRefusedNotFatal) {
  post();
  // The seen set is stored as JSON text, which cannot carry this byte, so the call must return an
  // error and leave the set as it was.
  auto r = notif::mark_seen(db, "N:1", "\xff");
  EXPECT_FALSE(r);
  EXPECT_TRUE(get("N:1")->seen.empty());
}

TEST_F(NotifTest, ConcurrentSeenAdditionsAllSurvive) {
  post();
  constexpr int kThreads = 4, kEach = 25;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own connection, so the database must order the writers. Adding to a
      // list means reading it and writing it back; if two threads overlapped there, one name would
      // be lost and the total would miss 4 * 25 = 100.
      auto conn = notif::open_at(file);
      ASSERT_TRUE(conn);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto r = notif::mark_seen(*conn, "N:1", "ep-" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_TRUE(r && *r) << (r ? "" : r.error().message);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get("N:1")->seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(NotifRowJson, BothFormsAndTheirErrors) {
  NotifRow r{"N:1", "home", "consent", "alice", "hi", 5, true, {"b", "a"}, 7};
  EXPECT_EQ(json_compact(rec::to_json(r)).value(),
            R"({"notif_id":"N:1","subnet":"home","kind":"consent","from_id":"alice","body":"hi",)"
            R"("created_ms":5,"dismissed":true,"seen":["a","b"],"last_surfaced_ms":7})");
  auto back = rec::from_text<NotifRow>(json_compact(rec::to_json(r)).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);

  // The same row as an array, its values matched to the fields by position.
  auto arr = rec::from_text<NotifRow>(R"(["N:1","home","consent","alice","hi",5,true,["b","a"],7])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, r);

  // An unknown member is ignored, so a row with fields added by another node can still be read.
  auto extra = rec::from_text<NotifRow>(
      R"({"notif_id":"N:1","subnet":"home","kind":"k","from_id":"f","body":"b","created_ms":1,)"
      R"("dismissed":false,"seen":[],"last_surfaced_ms":0,"more":1})");
  EXPECT_TRUE(extra) << extra.error();

  // A missing list is an error and is not taken for an empty one.
  auto no_seen = rec::from_json<NotifRow>(Json::parse(
      R"({"notif_id":"N:1","subnet":"home","kind":"k","from_id":"f","body":"b","created_ms":1,)"
      R"("dismissed":false,"last_surfaced_ms":0})"));
  ASSERT_FALSE(no_seen);
  EXPECT_EQ(no_seen.error(), "missing field `seen`");

  auto negative = rec::from_json<NotifRow>(Json::parse(
      R"({"notif_id":"N:1","subnet":"home","kind":"k","from_id":"f","body":"b","created_ms":-1,)"
      R"("dismissed":false,"seen":[],"last_surfaced_ms":0})"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), "invalid value: integer `-1`, expected u64");

  // Text is parsed directly here because a Json object would already have merged the repeated
  // name. Only the start of the message is compared, which leaves free what follows it.
  auto twice = rec::from_text<NotifRow>(
      R"({"notif_id":"N:1","notif_id":"N:2","subnet":"home","kind":"k","from_id":"f","body":"b",)"
      R"("created_ms":1,"dismissed":false,"seen":[],"last_surfaced_ms":0})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().rfind("duplicate field `notif_id`", 0), 0u) << twice.error();
}

}  // namespace
}  // namespace qiv
