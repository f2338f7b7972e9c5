/*
 * Checks how subnet records are created, looked up, written as JSON and read back. The tests fill
 * a SubnetStore through create(), add_joined() or its subnets vector, pass it through save_at()
 * and load_at() in a temporary directory, and compare exact text, records and file modes. The
 * SubnetHome tests call save() and load() instead, whose path follows QIV_HOME. A file that cannot
 * be parsed loads as an empty store, and a later save() puts the old text aside under another
 * name. Seeds are held as hex text, which loading accepts unchecked; seed_bytes() is where it is
 * validated.
 */
#include "store/subnet.h"

#include <gtest/gtest.h>

#include "store/perch.h"
#include "store_fixture.h"
#include "testutil.h"

namespace qiv::subnet {
namespace {

namespace fs = std::filesystem;
using qiv::storetest::mode_of;
using qiv::storetest::names_with_prefix;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// The hex form of counting_seed(): 20 bytes, 00 to 13 in hex, at two digits each, so 40
// characters. The two must change together.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f10111213";

// Sets each byte to its own index, so a swapped, dropped or repeated byte in a conversion shows up
// as a mismatch.
Seed counting_seed() {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

// Upper case fails here on purpose: seeds are written in lower case even though seed_bytes() reads
// both. An empty string passes, so callers check the length as well.
bool all_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Pins the file byte for byte: key order, two-space indent and no newline after the last brace.
// "home" has no previous seed or user, and those keys are left out rather than written as null,
// while "work" shows where they go when set.
TEST(SubnetStore, GoldenFile) {
  TempDir dir;
  SubnetStore store;
  store.subnets.push_back({"home", kSeedHex, 1, std::nullopt, std::nullopt, "1765900000", false});
  store.subnets.push_back({"work", kSeedHex, 3, "ffffffffffffffffffffffffffffffffffffffff", "ana", "12", true});
  ASSERT_TRUE(store.save_at(dir.path() / "subnet.json"));
  EXPECT_EQ(read_file(dir.path() / "subnet.json"),
            "{\n"
            "  \"subnets\": [\n"
            "    {\n"
            "      \"name\": \"home\",\n"
            "      \"seed_hex\": \"000102030405060708090a0b0c0d0e0f10111213\",\n"
            "      \"epoch\": 1,\n"
            "      \"created\": \"1765900000\",\n"
            "      \"hide_new_endpoints\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"work\",\n"
            "      \"seed_hex\": \"000102030405060708090a0b0c0d0e0f10111213\",\n"
            "      \"epoch\": 3,\n"
            "      \"prev_seed_hex\": \"ffffffffffffffffffffffffffffffffffffffff\",\n"
            "      \"user\": \"ana\",\n"
            "      \"created\": \"12\",\n"
            "      \"hide_new_endpoints\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(SubnetStore::load_at(dir.path() / "subnet.json"), store);
  // Seeds are secrets, so the file must be readable and writable by its owner alone.
  EXPECT_EQ(mode_of(dir.path() / "subnet.json"), 0600u);
}

// The identity directory does not exist at first. Loading from it gives an empty store instead of
// an error, and saving creates the missing parent.
TEST(SubnetStore, EmptyStoreWritesAnEmptyList) {
  TempDir dir;
  EXPECT_TRUE(SubnetStore::load_at(dir.path() / "identity" / "subnet.json").subnets.empty());
  ASSERT_TRUE(SubnetStore{}.save_at(dir.path() / "identity" / "subnet.json"));
  EXPECT_EQ(read_file(dir.path() / "identity" / "subnet.json"), "{\n  \"subnets\": []\n}");
}

TEST(SubnetStore, CreateAndAddJoined) {
  SubnetStore store;
  auto home = store.create("home");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->name, "home");
  EXPECT_EQ(home->epoch, 1u);
  // Twenty random-looking bytes would still be wrong in another notation, so the length and the
  // digit set are checked separately.
  EXPECT_EQ(home->seed_hex.size(), 40u);
  EXPECT_TRUE(all_lower_hex(home->seed_hex));
  EXPECT_FALSE(home->prev_seed_hex);
  EXPECT_FALSE(home->user);
  EXPECT_FALSE(home->hide_new_endpoints);
  // all_of is true for an empty string, so the digit check on the next line proves something only
  // together with this one.
  EXPECT_FALSE(home->created.empty());
  EXPECT_TRUE(std::all_of(home->created.begin(), home->created.end(), ::isdigit));

  auto again = store.create("home");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "subnet already exists: home");
  // A refused create must leave the list as it was, with the one record from the first call.
  EXPECT_EQ(store.subnets.size(), 1u);

  // Case matters; fresh seeds differ.
  auto other = store.create("Home");
  ASSERT_TRUE(other);
  EXPECT_NE(other->seed_hex, home->seed_hex);

  // A joined subnet takes its seed and epoch from the caller, where create() makes a seed and
  // starts at epoch 1.
  auto joined = store.add_joined("lab", counting_seed(), 7);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->epoch, 7u);
  EXPECT_EQ(joined->seed_hex, kSeedHex);
  EXPECT_EQ(joined->seed_bytes(), counting_seed());
  // The error carries the bare name as its detail; message() adds the words around it. The second
  // call offers epoch 9, and the lookup below still finding 7 shows that the existing record was
  // not overwritten.
  EXPECT_EQ(store.add_joined("lab", Seed{}, 9).error(), (SubnetStoreError{SubnetStoreError::Kind::Exists, "lab"}));
  // The three are "home", "Home" and "lab"; neither refused call added one.
  ASSERT_EQ(store.subnets.size(), 3u);
  EXPECT_EQ(store.subnets.back().name, "lab");
  EXPECT_EQ(store.get("lab")->epoch, 7u);
  EXPECT_EQ(store.get("nope"), nullptr);
}

TEST(SubnetStore, ErrorTexts) {
  EXPECT_EQ((SubnetStoreError{SubnetStoreError::Kind::NotFound, "x"}).message(), "subnet not found: x");
  EXPECT_EQ((SubnetStoreError{SubnetStoreError::Kind::Io, "boom"}).message(), "subnet store io: boom");
}

TEST(SubnetRecord, SeedBytes) {
  struct Case {
    std::string hex;
    bool ok;
  };
  // The lengths tried are 40 characters, 38 and 42, besides the empty string. The accented case is
  // 40 bytes long, so a length check alone would let it through. Its literal is split in two
  // because a hex escape takes in as many hex digits as follow it, and the seed's digits would
  // become part of \xa9.
  const std::vector<Case> cases = {
      {kSeedHex, true},
      {"000102030405060708090A0B0C0D0E0F10111213", true},  // upper case accepted
      {kSeedHex.substr(0, 38), false},
      {kSeedHex + "14", false},
      {"0g0102030405060708090a0b0c0d0e0f10111213", false},
      {"\xc3\xa9" "0102030405060708090a0b0c0d0e0f10111213", false},  // 40 bytes, one multi-byte character
      {"", false},
  };
  for (const auto& c : cases) {
    SubnetRecord r;
    r.seed_hex = c.hex;
    auto bytes = r.seed_bytes();
    EXPECT_EQ(bytes.has_value(), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(*bytes, counting_seed());
    }
  }
  // The way back yields lower case, so an upper-case seed survives as bytes but not as the same
  // text.
  EXPECT_EQ(seed_to_hex(counting_seed()), kSeedHex);
}

TEST(SubnetStore, HandEditedFiles) {
  struct Case {
    std::string text;
    size_t subnets;
  };
  // Left without its closing brace so that each case can append members of its own before closing
  // the record.
  const std::string rec = R"({"name":"home","seed_hex":")" + kSeedHex + R"(","epoch":1,"created":"5")";
  // One unusable record empties the whole result, not just its own entry. Null stands for absent
  // in prev_seed_hex and user, but is refused for hide_new_endpoints and for the list itself. Keep
  // the two-record case last, because the checks after the loop reload the file it leaves behind.
  const std::vector<Case> cases = {
      {"{}", 0},
      {"not json", 0},
      {R"({"subnets":[{"name":"home","seed_hex":")" + kSeedHex + R"(","epoch":1}]})", 0},  // no created
      {R"({"subnets":[)" + rec + R"(,"name":"again"}]})", 0},                            // repeated key
      {R"({"subnets":[)" + rec + R"(,"epoch":18446744073709551616}]})", 0},              // past u64
      {R"({"subnets":[)" + rec + R"(,"hide_new_endpoints":null}]})", 0},
      {R"({"subnets":null})", 0},
      {R"({"subnets":[)" + rec + R"(,"prev_seed_hex":null,"user":null,"extra":[1]}]})", 1},
      {R"({"subnets":[)" + rec + "}," + rec + R"(}],"unknown":true})", 2},  // two records, one name
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir.path() / "subnet.json", c.text);
    auto store = SubnetStore::load_at(dir.path() / "subnet.json");
    EXPECT_EQ(store.subnets.size(), c.subnets) << c.text;
  }
  // The last case: the first of two same-named records is the one found, and a create
  // of that name is refused.
  auto store = SubnetStore::load_at(dir.path() / "subnet.json");
  // Comparing addresses, not values, shows which of the two equal records get() returned.
  EXPECT_EQ(store.get("home"), &store.subnets[0]);
  EXPECT_FALSE(store.create("home"));
}

// Records stay in file order, "b" before "a", while the keys inside each are put in the writer's
// order. The flag missing from the input comes out as false, and "x" is gone.
TEST(SubnetStore, KeepsWhatItDoesNotChangeAndDropsUnknownKeys) {
  TempDir dir;
  fs::path p = dir.path() / "subnet.json";
  write_file(p, R"({"subnets":[{"user":"ana","name":"b","seed_hex":")" + kSeedHex +
                    R"(","epoch":2,"prev_seed_hex":"aa","created":"9","x":1},)"
                    R"({"name":"a","seed_hex":"zz","epoch":1,"created":"3"}]})");
  auto store = SubnetStore::load_at(p);
  ASSERT_EQ(store.subnets.size(), 2u);
  ASSERT_TRUE(store.save_at(p));
  EXPECT_EQ(read_file(p),
            "{\n  \"subnets\": [\n    {\n      \"name\": \"b\",\n      \"seed_hex\": \"" + kSeedHex +
                "\",\n      \"epoch\": 2,\n      \"prev_seed_hex\": \"aa\",\n      \"user\": \"ana\",\n"
                "      \"created\": \"9\",\n      \"hide_new_endpoints\": false\n    },\n"
                "    {\n      \"name\": \"a\",\n      \"seed_hex\": \"zz\",\n      \"epoch\": 1,\n"
                "      \"created\": \"3\",\n      \"hide_new_endpoints\": false\n    }\n  ]\n}");
  // "zz" went through load and save untouched; it fails only on conversion to bytes.
  EXPECT_FALSE(store.subnets[1].seed_bytes());
}

// The older generations are written only when there are any, and read back as written.
TEST(SubnetStore, OlderSeedsGoOnlyWhereThereAreAny) {
  TempDir dir;
  fs::path p = dir.path() / "subnet.json";
  SubnetStore store;
  store.add_joined("a", counting_seed(), 3).value();
  store.add_joined("b", counting_seed(), 1).value();
  // Only "a" gets an older generation, so "b" shows the key being left out.
  store.subnets[0].older_seeds = {{kSeedHex, 1}};
  ASSERT_TRUE(store.save_at(p));
  const std::string text = read_file(p);
  EXPECT_NE(text.find("\"older_seeds\": [\n        {\n          \"seed_hex\": \"" + kSeedHex + "\",\n          \"epoch\": 1"),
            std::string::npos) << text;
  // The first and last match being the same place means the key occurs once. The check above has
  // already ruled out no match at all.
  EXPECT_EQ(text.find("older_seeds"), text.rfind("older_seeds")) << text;
  EXPECT_EQ(SubnetStore::load_at(p), store);
}

// Names a suite of its own; the base constructor sets QIV_HOME before a test body runs.
class SubnetHome : public qiv::storetest::HomeFixture {};

TEST_F(SubnetHome, SaveKeepsSeedsPrivate) {
  // Another store created identity/ with an open mode first.
  fs::create_directories(identity());
  ::chmod(identity().c_str(), 0755);
  SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.save());
  EXPECT_EQ(perch::subnet_path(), identity() / "subnet.json");
  // save() narrows a directory that already exists, from 0755 to 0700, and does not just pick the
  // mode of one it creates.
  EXPECT_EQ(mode_of(identity()), 0700u);
  EXPECT_EQ(mode_of(identity() / "subnet.json"), 0600u);
  EXPECT_EQ(SubnetStore::load(), store);
}

TEST_F(SubnetHome, DamagedFileCostsNoSeed) {
  // A hand edit left a trailing comma: the seeds in it must survive the next create.
  fs::create_directories(identity());
  std::string damaged = R"({"subnets":[{"name":"home","seed_hex":")" + kSeedHex + R"(","epoch":4,"created":"1",}]})";
  write_file(identity() / "subnet.json", damaged);
  auto store = SubnetStore::load();
  // The parse failure is not reported here; the caller sees a store with no subnets and can go on
  // to create one.
  EXPECT_TRUE(store.subnets.empty());
  ASSERT_TRUE(store.create("lab"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.save());
  std::string err = ::testing::internal::GetCapturedStderr();
  auto aside = names_with_prefix(identity(), "subnet.json.corrupt-");
  // Exactly one copy is set aside, holding the damaged text unchanged, so the seed can still be
  // recovered by hand.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(identity() / aside[0]), damaged);
  // The copy holds the same seeds as the store, so it needs the same private mode.
  EXPECT_EQ(mode_of(identity() / aside[0]), 0600u);
  EXPECT_NE(err.find("CORRUPT_STORE:" + (identity() / "subnet.json").string() + ": "), std::string::npos) << err;
  // The one record is "lab"; nothing from the damaged file is merged into the new one.
  EXPECT_EQ(SubnetStore::load().subnets.size(), 1u);
}

TEST_F(SubnetHome, SaveErrorIsIo) {
  // A regular file in the directory's place makes the system call fail with ENOTDIR, which is
  // error 20 in the message below.
  write_file(home() / "identity", "a file where the directory belongs");
  auto r = SubnetStore{}.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SubnetStoreError::Kind::Io);
  EXPECT_EQ(r.error().message(), "subnet store io: Not a directory (os error 20)");
}

}  // namespace
}  // namespace qiv::subnet
