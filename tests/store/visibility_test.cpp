/*
 * Checks which endpoints are hidden from which subnets, which subnets an endpoint syncs to, and
 * how those settings are stored. A VisibilityStore holds three maps keyed by endpoint:
 * default_hide, overrides and the sync lists. is_hidden() combines the first two with the subnet's
 * own flag, and syncs_to() needs both a listed subnet and a visible endpoint. A missing file is an
 * ordinary empty store, but a malformed one sets damage, after which the store hides and refuses
 * to sync or save. Errors from saving use the subnet store's error type.
 */
#include "store/visibility.h"

#include <gtest/gtest.h>

#include "store/perch.h"
#include "store_fixture.h"
#include "testutil.h"

namespace qiv::visibility {
namespace {

namespace fs = std::filesystem;
using qiv::storetest::names_with_prefix;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// Overwrites the same visibility.json on each call, so a test can load several texts in turn from
// one directory.
VisibilityStore from_text(const TempDir& dir, const std::string& text) {
  write_file(dir.path() / "visibility.json", text);
  return VisibilityStore::load_at(dir.path() / "visibility.json");
}

// Map keys are written in byte order, so "Home" comes before "work" because H is 0x48 and w is
// 0x77. Sync lists are not sorted: "work", "home" stays as given.
TEST(VisibilityStore, GoldenFileInByteOrder) {
  TempDir dir;
  VisibilityStore store;
  store.set_sync_subnets("zed", {"work", "home"});
  // An empty list is still an entry and is written as [], distinct from an endpoint that has no
  // list.
  store.set_sync_subnets("ann", {});
  store.default_hide["zed"] = true;
  store.overrides["zed"]["work"] = false;
  store.overrides["zed"]["Home"] = true;
  store.overrides["\xc3\xa9"]["home"] = false;  // sorts after every ASCII id
  ASSERT_TRUE(store.save_at(dir.path() / "visibility.json"));
  EXPECT_EQ(read_file(dir.path() / "visibility.json"),
            "{\n"
            "  \"default_hide\": {\n"
            "    \"zed\": true\n"
            "  },\n"
            "  \"overrides\": {\n"
            "    \"zed\": {\n"
            "      \"Home\": true,\n"
            "      \"work\": false\n"
            "    },\n"
            "    \"\xc3\xa9\": {\n"
            "      \"home\": false\n"
            "    }\n"
            "  },\n"
            "  \"sync_subnets\": {\n"
            "    \"ann\": [],\n"
            "    \"zed\": [\n"
            "      \"work\",\n"
            "      \"home\"\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(VisibilityStore::load_at(dir.path() / "visibility.json"), store);

  // All three sections are written even when empty, as {}.
  ASSERT_TRUE(VisibilityStore{}.save_at(dir.path() / "empty.json"));
  EXPECT_EQ(read_file(dir.path() / "empty.json"),
            "{\n  \"default_hide\": {},\n  \"overrides\": {},\n  \"sync_subnets\": {}\n}");
}

// An override for the endpoint and subnet decides first. Without one, hide_new hides, and if that
// is false the endpoint's own default applies. So "shown" on "t" is visible with hide_new false
// and hidden with it true, although its default is false.
TEST(VisibilityStore, OverrideThenHideNewThenDefault) {
  VisibilityStore store;
  store.default_hide["hidden"] = true;
  store.default_hide["shown"] = false;
  store.overrides["hidden"]["s"] = false;
  store.overrides["shown"]["s"] = true;
  struct Case {
    const char* endpoint;
    const char* subnet;
    bool hide_new;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"none", "s", false, false}, {"none", "s", true, true},
      {"hidden", "s", true, false},  // override shows despite both defaults
      {"shown", "s", false, true},   // override hides despite both defaults
      {"hidden", "t", false, true},  {"hidden", "t", true, true},
      {"shown", "t", false, false},  {"shown", "t", true, true},
      {"Hidden", "s", false, false},  // exact text
  };
  for (const auto& c : cases)
    EXPECT_EQ(store.is_hidden(c.endpoint, c.subnet, c.hide_new), c.hidden)
        << c.endpoint << " " << c.subnet << " " << c.hide_new;
  EXPECT_TRUE(store.default_hidden("hidden"));
  EXPECT_FALSE(store.default_hidden("none"));
  // The result is optional: comparing with true checks that an override exists and what it says,
  // and the next line is the case with none.
  EXPECT_EQ(store.override_for("shown", "s"), true);
  EXPECT_EQ(store.override_for("shown", "t"), std::nullopt);
}

TEST(VisibilityStore, SyncNeedsTheListAndVisibility) {
  VisibilityStore store;
  store.set_sync_subnets("e", {"s"});
  store.overrides["e"]["hid"] = true;
  // Replaces the list rather than adding to it: appending would give "s", "s", "hid", which the
  // comparison below would reject.
  store.set_sync_subnets("e", {"s", "hid"});
  EXPECT_TRUE(store.syncs_to("e", "s", false));
  EXPECT_FALSE(store.syncs_to("e", "s", true));      // the subnet hides new endpoints
  EXPECT_FALSE(store.syncs_to("e", "hid", false));   // listed but hidden
  EXPECT_FALSE(store.syncs_to("e", "other", false));  // shown but not listed
  EXPECT_FALSE(store.syncs_to("f", "s", false));
  ASSERT_NE(store.sync_subnets_of("e"), nullptr);
  EXPECT_EQ(*store.sync_subnets_of("e"), (std::vector<std::string>{"s", "hid"}));
  // After this the endpoint has an empty list, not a missing one, so the pointer stays non-null.
  // "f", which was not given a list, yields null.
  store.set_sync_subnets("e", {});
  ASSERT_NE(store.sync_subnets_of("e"), nullptr);
  EXPECT_TRUE(store.sync_subnets_of("e")->empty());
  EXPECT_EQ(store.sync_subnets_of("f"), nullptr);
}

TEST(VisibilityStore, RemoveClearsAllThreeMaps) {
  TempDir dir;
  VisibilityStore store;
  store.set_sync_subnets("e", {"s"});
  store.set_sync_subnets("keep", {"s"});
  store.default_hide["keep"] = true;
  // True means something was removed, so the repeat returns false. "e" is present only in the sync
  // lists and "x" only in the other two maps; an entry in any one of them is enough.
  EXPECT_TRUE(store.remove("e"));
  EXPECT_FALSE(store.remove("e"));
  store.default_hide["x"] = true;
  store.overrides["x"]["s"] = true;
  EXPECT_TRUE(store.remove("x"));
  ASSERT_TRUE(store.save_at(dir.path() / "v.json"));
  std::string text = read_file(dir.path() / "v.json");
  // The quotes are part of the search, so the letter e inside "keep" or a section name does not
  // count.
  EXPECT_EQ(text.find("\"e\""), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_NE(text.find("\"keep\""), std::string::npos);
}

TEST(VisibilityStore, MissingFileHidesOnlyByTheSubnetFlag) {
  TempDir dir;
  auto store = VisibilityStore::load_at(dir.path() / "visibility.json");
  // No file is the normal first-run state and must not be taken for damage, or everything would be
  // hidden.
  EXPECT_FALSE(store.damage);
  EXPECT_FALSE(store.is_hidden("e", "s", false));
  EXPECT_TRUE(store.is_hidden("e", "s", true));
  EXPECT_FALSE(store.syncs_to("e", "s", false));
  EXPECT_FALSE(store.remove("e"));
}

TEST(VisibilityStore, HandEditedFiles) {
  TempDir dir;
  // Sections that are absent read as empty, and unknown ones are skipped without marking damage.
  auto partial = from_text(dir, R"({"sync_subnets":{"e":["s"]},"unknown":1})");
  EXPECT_FALSE(partial.damage);
  EXPECT_TRUE(partial.syncs_to("e", "s", false));
  // A repeated endpoint inside a map: the later value wins.
  auto later = from_text(dir, R"({"default_hide":{"e":false,"e":true}})");
  EXPECT_FALSE(later.damage);
  EXPECT_TRUE(later.default_hidden("e"));

  // A wrong value type, a null section or a section given twice marks the store as damaged. The
  // repeat is judged differently from a repeated endpoint inside a map, which is accepted above.
  for (const char* text : {R"({"default_hide":{"e":"yes"}})", R"({"overrides":{"e":true}})",
                           R"({"sync_subnets":{"e":"s"}})", R"({"default_hide":{},"default_hide":{}})",
                           R"({"overrides":null})", "not json"}) {
    auto store = from_text(dir, text);
    EXPECT_TRUE(store.damage) << text;
  }
}

// When the settings cannot be read, showing an endpoint might expose one the user had hidden, so
// each query answers hidden, even for an endpoint the file does not name.
TEST(VisibilityStore, DamagedFileFailsClosed) {
  TempDir dir;
  auto store = from_text(dir, R"({"default_hide":{"e":1}})");
  ASSERT_TRUE(store.damage);
  EXPECT_TRUE(store.is_hidden("e", "s", false));
  EXPECT_TRUE(store.is_hidden("anyone", "s", false));
  EXPECT_TRUE(store.default_hidden("anyone"));
  EXPECT_FALSE(store.syncs_to("e", "s", false));
  // Even a sync list set since the load syncs nowhere while the damage stands.
  store.set_sync_subnets("e", {"s"});
  EXPECT_FALSE(store.syncs_to("e", "s", false));

  // Saving now would replace the user's settings with a nearly empty store, so it is refused.
  // SubnetStore::save() behaves differently: it moves the damaged file aside and writes a new one.
  auto r = store.save_at(dir.path() / "visibility.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, subnet::SubnetStoreError::Kind::Io);
  // rfind with position 0 tests for a prefix; the reason inside the parentheses is left open.
  EXPECT_EQ(r.error().message().rfind("subnet store io: " + (dir.path() / "visibility.json").string() + " is damaged (", 0), 0u)
      << r.error().message();
  EXPECT_EQ(read_file(dir.path() / "visibility.json"), R"({"default_hide":{"e":1}})");
  // The original stays in place under its own name, and no copy is made.
  EXPECT_TRUE(names_with_prefix(dir.path(), "visibility.json.corrupt-").empty());
}

class VisibilityHome : public qiv::storetest::HomeFixture {};

TEST_F(VisibilityHome, SaveErrorsAreSubnetStoreIo) {
  VisibilityStore store;
  store.set_sync_subnets("e", {"s"});
  // The home directory starts empty, so this save also has to create identity/.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(VisibilityStore::load(), store);
  EXPECT_EQ(perch::visibility_path(), identity() / "visibility.json");

  fs::remove_all(identity());
  // Puts a regular file where the directory was, so the next save fails with ENOTDIR.
  write_file(identity(), "x");
  auto r = store.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, subnet::SubnetStoreError::Kind::Io);
  EXPECT_EQ(r.error().message(), "subnet store io: Not a directory (os error 20)");
}

}  // namespace
}  // namespace qiv::visibility
