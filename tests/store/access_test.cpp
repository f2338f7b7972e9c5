/*
 * Checks two JSON stores that together decide who may reach an endpoint: a whitelist of nodes per
 * endpoint, and a list of recent outgoing contacts that tells whether a message still counts as a
 * reply. An endpoint without an entry is open, an entry limits it to its nodes, and an entry with
 * no nodes shuts it to everything but replies. Damage grants nothing in either store, but it is
 * handled differently: a whitelist loaded from a damaged file refuses to be saved over it, while a
 * damaged contact list reads as empty and is rewritten at the next contact.
 */
#include "store/access.h"

#include <gtest/gtest.h>

#include "store/perch.h"
#include "store_fixture.h"
#include "testutil.h"

namespace qiv::access {
namespace {

namespace fs = std::filesystem;
using qiv::storetest::names_with_prefix;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// Goes through a real file so that parsing and damage detection are tested together. A second call
// with the same directory overwrites the first text, but stores already loaded keep their
// contents.
AccessStore from_text(const TempDir& dir, const std::string& text) {
  write_file(dir.path() / "access.json", text);
  return AccessStore::load_at(dir.path() / "access.json");
}

TEST(AccessStore, GoldenFile) {
  TempDir dir;
  AccessStore store;
  // The repeated allow must leave one X in the list, and the revoke below must leave F with an
  // empty list instead of dropping its entry.
  store.allow("E", "X");
  store.allow("E", "X");
  store.allow("E", "Y");
  store.allow("F", "X");
  store.revoke("F", "X");
  // Users are put in directly, since allow takes an endpoint and a node only. G shows that a
  // filled users list is written, while E and F show that an empty one is left out.
  store.entries.push_back(AccessEntry{"G", {}, {"ana"}});
  // The trust directory does not exist yet, so the save has to create it.
  ASSERT_TRUE(store.save_at(dir.path() / "trust" / "access.json"));
  EXPECT_EQ(read_file(dir.path() / "trust" / "access.json"),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"endpoint\": \"E\",\n"
            "      \"nodes\": [\n"
            "        \"X\",\n"
            "        \"Y\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"endpoint\": \"F\",\n"
            "      \"nodes\": []\n"
            "    },\n"
            "    {\n"
            "      \"endpoint\": \"G\",\n"
            "      \"nodes\": [],\n"
            "      \"users\": [\n"
            "        \"ana\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(AccessStore::load_at(dir.path() / "trust" / "access.json"), store);
}

TEST(AccessStore, MissingFileOpensEverything) {
  TempDir dir;
  auto store = AccessStore::load_at(dir.path() / "access.json");
  // An absent file is the normal first state and must stay distinct from a damaged one, which
  // would refuse everyone.
  EXPECT_FALSE(store.damage);
  EXPECT_EQ(store.entry("E"), nullptr);
  EXPECT_FALSE(store.refuses("E", "N", false));
  EXPECT_FALSE(store.remove("E"));
  // Revoking from an unknown endpoint reports no change and must not leave an empty entry behind:
  // such an entry would lock an endpoint that had been open.
  EXPECT_FALSE(store.revoke("E", "N"));
  EXPECT_TRUE(store.entries.empty());
}

TEST(AccessStore, TheAccessRule) {
  AccessStore store;
  store.allow("E", "X");
  store.allow("L", "X");
  store.revoke("L", "X");  // the last node goes: locked down, not opened
  struct Case {
    const char* endpoint;
    const char* node;
    bool reply;
    bool refused;
  };
  // E lists only X, so N is refused unless its message is a reply. L has an entry with no nodes,
  // so even X, once allowed, gets through only with a reply. "e" has no entry of its own and is
  // therefore open.
  const std::vector<Case> cases = {
      {"open", "N", false, false}, {"E", "X", false, false}, {"E", "N", false, true}, {"E", "N", true, false},
      {"L", "X", false, true},     {"L", "X", true, false},  {"e", "N", false, false},  // exact text
  };
  for (const auto& c : cases)
    EXPECT_EQ(store.refuses(c.endpoint, c.node, c.reply), c.refused) << c.endpoint << " " << c.node << " " << c.reply;
  ASSERT_NE(store.entry("L"), nullptr);
  EXPECT_TRUE(store.entry("L")->nodes.empty());
}

TEST(AccessStore, HandEditedFiles) {
  TempDir dir;
  // An entry without nodes locks its endpoint down.
  auto locked = from_text(dir, R"({"entries":[{"endpoint":"E"}]})");
  ASSERT_NE(locked.entry("E"), nullptr);
  EXPECT_TRUE(locked.refuses("E", "N", false));

  // users survive an allow and a save; an empty users list is not written.
  fs::path p = dir.path() / "access.json";
  // The unknown fields x and y are accepted on reading but lost on saving, and the fields come out
  // in a fixed order whatever order they were read in.
  auto kept = from_text(dir, R"({"x":1,"entries":[{"users":["u"],"endpoint":"E","nodes":["A"],"y":2},{"endpoint":"F","users":[]}]})");
  kept.allow("E", "B");
  ASSERT_TRUE(kept.save_at(p));
  EXPECT_EQ(read_file(p),
            "{\n  \"entries\": [\n    {\n      \"endpoint\": \"E\",\n      \"nodes\": [\n        \"A\",\n        \"B\"\n"
            "      ],\n      \"users\": [\n        \"u\"\n      ]\n    },\n    {\n      \"endpoint\": \"F\",\n"
            "      \"nodes\": []\n    }\n  ]\n}");

  // Two entries for one endpoint: the first is used, remove drops both.
  auto twice = from_text(dir, R"({"entries":[{"endpoint":"E","nodes":["A"]},{"endpoint":"E","nodes":["B"]}]})");
  // The lookup returns a pointer into the entries vector, so it points at the first match itself
  // and not at a copy.
  EXPECT_EQ(twice.entry("E"), &twice.entries[0]);
  twice.allow("E", "C");
  EXPECT_EQ(twice.entries[0].nodes, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(twice.entries[1].nodes, std::vector<std::string>{"B"});
  EXPECT_TRUE(twice.remove("E"));
  EXPECT_TRUE(twice.entries.empty());

  // A missing entries list is fine and means no restrictions; only a list of the wrong shape is
  // damage.
  EXPECT_TRUE(from_text(dir, "{}").entries.empty());
  EXPECT_FALSE(from_text(dir, "{}").damage);
}

TEST(AccessStore, DamagedWhitelistFailsClosed) {
  TempDir dir;
  // Each text would be easy to read leniently, and leniency would lose a restriction: taking the
  // last of two repeated keys, for example, silently discards the first. One bad entry therefore
  // spoils the whole file.
  const std::vector<std::string> damaged = {
      R"({"entries":[{"nodes":["A"]}]})",                   // an entry without endpoint
      R"({"entries":[{"endpoint":"E","nodes":null}]})",       // null for a list
      R"({"entries":[],"entries":[]})",                       // a repeated key
      R"({"entries":[{"endpoint":"E","endpoint":"F"}]})",
      "{\"entries\":[{\"endpoint\":\"E\",}]}",                // a hand edit's trailing comma
      "\xef\xbb\xbf{}",                                       // a byte-order mark is not JSON
  };
  for (const auto& text : damaged) {
    auto store = from_text(dir, text);
    EXPECT_TRUE(store.damage) << text;
    // No half-read entries may remain, so the refusals below come from the damage mark alone.
    EXPECT_TRUE(store.entries.empty()) << text;
    EXPECT_TRUE(store.refuses("anyone", "N", false)) << text;
    EXPECT_FALSE(store.refuses("anyone", "N", true)) << text;  // replies still pass
  }
}

TEST(AccessStore, ADamagedWhitelistIsNeverReplacedBehindItsBack) {
  TempDir dir;
  fs::path p = dir.path() / "access.json";
  const std::string damaged = R"({"entries":[{"nodes":["A"]}]})";
  // Loaded from the damaged file: saving would drop whatever it restricted.
  auto store = from_text(dir, damaged);
  // The change lands in memory only; it does not clear the damage mark, so the save below is still
  // refused.
  store.allow("E", "X");
  auto r = store.save_at(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  // Column 27 is the closing brace of the entry, the first place where the parser can know that no
  // endpoint will follow: {"entries":[ takes 12 columns and {"nodes":["A"]} the next 15.
  EXPECT_EQ(r.error().message, p.string() + " is damaged (missing field `endpoint` at line 1 column 27); fix or remove it "
                                            "before changing it");
  EXPECT_EQ(read_file(p), damaged);

  // A store built afresh (the file damaged after it was read) moves the file aside.
  AccessStore fresh;
  // This store carries no damage mark, so saving is allowed, but the file it finds in the way may
  // still hold rules somebody wants back. It is renamed and the reason goes to stderr.
  fresh.allow("E", "X");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fresh.save_at(p));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("missing field `endpoint`"), std::string::npos);
  auto aside = names_with_prefix(dir.path(), "access.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(dir.path() / aside[0]), damaged);
  auto again = AccessStore::load_at(p);
  EXPECT_FALSE(again.damage);
  // E now lists only X, so refusing N shows that the new whitelist is in force and not just
  // readable.
  EXPECT_TRUE(again.refuses("E", "N", false));
}

TEST(RecentOutbound, ReplyWindowIsInclusive) {
  RecentOutbound r;
  const uint64_t t = 10'000'000;
  r.rows.push_back({"E", "N", t});
  // With now at t, this row lies 5000 ms in the future. The times are unsigned, so a plain now
  // minus stamp would wrap to a huge age and close the window; the F case below requires it to be
  // open.
  r.rows.push_back({"F", "N", t + 5'000});  // stamped later than now
  struct Case {
    const char* endpoint;
    const char* node;
    uint64_t now;
    bool open;
  };
  // The window is 900000 ms, or 15 minutes, and its last millisecond still counts. Endpoint and
  // node must both match exactly, so neither M nor "e" profits from the row for E and N.
  const std::vector<Case> cases = {
      {"E", "N", t + 900'000, true},
      {"E", "N", t + 900'001, false},
      {"E", "N", t, true},
      {"E", "M", t + 1, false},
      {"e", "N", t + 1, false},
      {"F", "N", t, true},
      {"E", "N", t + 14 * 60'000, true},
      {"E", "N", t + 16 * 60'000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.contains(c.endpoint, c.node, c.now, REPLY_WINDOW_MS), c.open) << c.endpoint << c.node << " " << c.now - t;
  EXPECT_EQ(REPLY_WINDOW_MS, 900'000u);
}

TEST(RecentOutbound, NoteKeepsOneFreshRowPerPair) {
  RecentOutbound r;
  r.note("E", "N", 1'000'000);
  r.note("E", "M", 1'000'000);
  r.note("E", "N", 1'500'000);
  // The second contact of E with N replaces the first and moves to the end, so rows stay in order
  // of contact.
  EXPECT_EQ(r.rows, (std::vector<OutboundRow>{{"E", "M", 1'000'000}, {"E", "N", 1'500'000}}));
  // Rows past the window go at the next note.
  r.note("F", "N", 1'000'000 + 900'001);
  // At 1900001 the row of E and M is 900001 ms old, one past the window, and goes. The row of E
  // and N is 400001 ms old and stays.
  EXPECT_EQ(r.rows, (std::vector<OutboundRow>{{"E", "N", 1'500'000}, {"F", "N", 1'900'001}}));
  // A row of the pair stamped later (a clock stepped back) gives way to this contact.
  r.note("F", "N", 1'800'000);
  EXPECT_EQ(r.rows, (std::vector<OutboundRow>{{"E", "N", 1'500'000}, {"F", "N", 1'800'000}}));
}

TEST(RecentOutbound, FilesRoundTripAndDamagedOpensNothing) {
  TempDir dir;
  fs::path p = dir.path() / "recent-outbound.json";
  RecentOutbound r;
  r.note("E", "N", 42);
  ASSERT_TRUE(r.save_at(p));
  EXPECT_EQ(read_file(p),
            "{\n  \"rows\": [\n    {\n      \"endpoint\": \"E\",\n      \"node\": \"N\",\n      \"ts_ms\": 42\n    }\n  ]\n}");
  EXPECT_EQ(RecentOutbound::load_at(p), r);
  // The question is asked at 42, close to the stamps a lenient reader might make up: a missing
  // ts_ms read as 0 would be only 42 ms old and would open the window.
  for (const char* text : {R"({"rows":[{"endpoint":"E","node":"N"}]})", R"({"rows":[{"endpoint":"E","node":"N","ts_ms":-1}]})",
                           "nope"}) {
    write_file(p, text);
    EXPECT_FALSE(RecentOutbound::load_at(p).contains("E", "N", 42, REPLY_WINDOW_MS)) << text;
  }
}

// A file a crash or a stray write left behind reads as no rows, and the next contact
// writes the file whole in its place.
TEST(RecentOutbound, UnreadableFileReadsAsNoRowsAndTheNextContactWritesItWhole) {
  for (const char* text : {"", "{\n  \"rows\": [\n    {\n      \"endpoint\": \"E\",", "[1, 2]", "\xff\xfe"}) {
    TempDir dir;
    fs::path p = dir.path() / "recent-outbound.json";
    write_file(p, text);
    EXPECT_TRUE(RecentOutbound::load_at(p).rows.empty()) << text;
    // Loads, adds the contact and saves in one call, so unreadable content must not make it fail.
    ASSERT_TRUE(RecentOutbound::note_contact_at(p, "F", "M", 7)) << text;
    EXPECT_EQ(RecentOutbound::load_at(p).rows, (std::vector<OutboundRow>{{"F", "M", 7}})) << text;
    // The lock file stays behind after the call. There is no copy set aside as for the whitelist:
    // lost contacts only close reply windows early.
    EXPECT_EQ(names_with_prefix(dir.path(), ""),
              (std::vector<std::string>{"recent-outbound.json", "recent-outbound.json.lock"}))
        << text;
  }
}

// Supplies a home directory for the calls that take no path.
class AccessHome : public qiv::storetest::HomeFixture {};

TEST_F(AccessHome, DefaultPathsAreInTheTrustDirectory) {
  AccessStore a;
  a.allow("E", "X");
  ASSERT_TRUE(a.save());
  RecentOutbound r;
  r.note("E", "X", 1);
  ASSERT_TRUE(r.save());
  EXPECT_TRUE(fs::is_regular_file(home() / "identity" / "trust" / "access.json"));
  EXPECT_TRUE(fs::is_regular_file(home() / "identity" / "trust" / "recent-outbound.json"));
  // Loading without a path has to look where saving without a path wrote, or the rules would seem
  // to vanish.
  EXPECT_EQ(AccessStore::load(), a);
  EXPECT_EQ(RecentOutbound::load(), r);
}

}  // namespace
}  // namespace qiv::access
