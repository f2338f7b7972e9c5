/*
 * Checks the file that remembers one JSON address value per peer id. Each change goes through
 * record, which loads the store, compares the new value with the old one and saves only on a
 * difference; load_at reads the file back for comparison. The cases cover the exact text written,
 * files edited by hand or damaged, and a save that fails. The last test covers same_value, the
 * comparison of JSON values by structure.
 */
#include "store/peeraddrs.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "testutil.h"

namespace qiv::peeraddrs {
namespace {

namespace fs = std::filesystem;
using qiv::storetest::inode_of;
using qiv::storetest::names_with_prefix;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

Json parse(std::string_view text) { return Json::parse(text); }

class PeerAddrs : public qiv::storetest::HomeFixture {};

TEST_F(PeerAddrs, FirstRecordCreatesTheFileAndDirectory) {
  EXPECT_EQ(path(), identity() / "peer-addrs.json");
  ASSERT_TRUE(record(path(), "bb", parse(R"({"id":"bb","addrs":[{"Relay":"https://r/"},{"Ip":"127.0.0.1:4"}]})")));
  // Inside a peer's value the members keep the order they were given, id before addrs, and no
  // newline ends the file.
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"addrs\": {\n"
            "    \"bb\": {\n"
            "      \"id\": \"bb\",\n"
            "      \"addrs\": [\n"
            "        {\n"
            "          \"Relay\": \"https://r/\"\n"
            "        },\n"
            "        {\n"
            "          \"Ip\": \"127.0.0.1:4\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(PeerAddrs, EqualValueWritesNothing) {
  ASSERT_TRUE(record(path(), "aa", parse(R"({"id":"aa","addrs":[1,{"x":1,"y":[true,null]}]})")));
  std::string before = read_file(path());
  ino_t inode = inode_of(path());
  // The same value with its object members in another order.
  ASSERT_TRUE(record(path(), "aa", parse(R"({"addrs":[1,{"y":[true,null],"x":1}],"id":"aa"})")));
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(inode_of(path()), inode);  // an atomic save would have replaced the file
}

TEST_F(PeerAddrs, DifferentValueReplacesOnlyItsEntryAndKeysAreOrdered) {
  ASSERT_TRUE(record(path(), "cc", parse(R"({"id":"cc","addrs":[1]})")));
  ASSERT_TRUE(record(path(), "aa", parse(R"({"id":"aa","addrs":[1]})")));
  ASSERT_TRUE(record(path(), "cc", parse(R"({"id":"cc","addrs":[2,3]})")));
  auto store = PeerAddrStore::load_at(path());
  ASSERT_EQ(store.addrs.size(), 2u);
  EXPECT_EQ(store.addrs.at("aa"), parse(R"({"id":"aa","addrs":[1]})"));
  EXPECT_EQ(store.addrs.at("cc"), parse(R"({"id":"cc","addrs":[2,3]})"));
  std::string text = read_file(path());
  // cc was recorded first, yet aa stands first in the file: peers are sorted by key, so the text
  // does not depend on the order of recording.
  EXPECT_LT(text.find("\"aa\""), text.find("\"cc\""));
}

TEST_F(PeerAddrs, HandEditedFiles) {
  fs::create_directories(identity());
  write_file(path(), "{}");
  EXPECT_TRUE(PeerAddrStore::load_at(path()).addrs.empty());
  // With addrs given twice, the aa entry of the first does not survive.
  write_file(path(), R"({"addrs":{"aa":1},"addrs":{}})");
  EXPECT_TRUE(PeerAddrStore::load_at(path()).addrs.empty());
  // An array where an object belongs reads as an empty store, not as an error.
  write_file(path(), R"({"addrs":[]})");
  EXPECT_TRUE(PeerAddrStore::load_at(path()).addrs.empty());

  write_file(path(), R"({"other":true,"addrs":{"zz":{"id":"zz"},"aa":null}})");
  auto store = PeerAddrStore::load_at(path());
  ASSERT_EQ(store.addrs.size(), 2u);
  // A null value is still an entry and is written back as null by the next change.
  EXPECT_TRUE(store.addrs.at("aa").is_null());
  ASSERT_TRUE(record(path(), "mm", parse("{}")));
  // The save writes only the store's own member: "other" is gone, and mm takes its sorted place
  // between aa and zz.
  EXPECT_EQ(read_file(path()),
            "{\n  \"addrs\": {\n    \"aa\": null,\n    \"mm\": {},\n    \"zz\": {\n      \"id\": \"zz\"\n    }\n  }\n}");
}

TEST_F(PeerAddrs, NotJsonIsMovedAsideByTheNextChange) {
  fs::create_directories(identity());
  write_file(path(), "garbage");
  // Loading alone gives an empty store; the bad file is moved only once a change has to be saved.
  EXPECT_TRUE(PeerAddrStore::load_at(path()).addrs.empty());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(record(path(), "aa", parse(R"({"id":"aa"})")));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(PeerAddrStore::load_at(path()).addrs.size(), 1u);
  // The suffix varies, so the copy is found by its prefix. Its content must be intact for anyone
  // who wants to recover it by hand.
  auto aside = names_with_prefix(identity(), "peer-addrs.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(identity() / aside[0]), "garbage");
}

TEST_F(PeerAddrs, SaveFailureKeepsTheOldFile) {
  // A plain file takes the name of the directory, so nothing can be created below it and the
  // system's own error comes back.
  write_file(home() / "identity", "x");
  auto r = record(path(), "aa", parse("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
}

TEST(SameValue, Structural) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Member order does not matter, but array order, the kind of number and a null member against an
  // absent one do. -1 and 18446744073709551615 share the same 64 bits, so comparing bits alone
  // would wrongly call them equal.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"1", "1.0", false},
      {"-1", "18446744073709551615", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":{"x":[1]}})", R"({"a":{"x":[1]}})", true},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_value(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
  // Signed or unsigned storage makes no difference when the number is the same, so a value built
  // in code can equal a parsed one.
  EXPECT_TRUE(same_value(Json(1), Json(uint64_t{1})));
  EXPECT_FALSE(same_value(Json(-1), Json(uint64_t{1})));
}

}  // namespace
}  // namespace qiv::peeraddrs
