/*
 * Exercises shell instances, each a directory under its owner's shells directory with an info.json
 * describing it. create_instance cuts the option at the colon to get the name's stem, adds the
 * smallest number no directory holds, and writes the record with the full option.
 * resolve_shell_ref, set_alias and remove_instance take either a directory name or an alias, and
 * the directory name wins when both match. The fixture gives every test its own root, and its
 * helpers act for the owner boss unless told otherwise.
 */
#include "store/shellinfo.h"

#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "store/perch.h"
#include "testutil.h"

namespace qiv::shellinfo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = ShellInfoError::Kind;

class ShellInfoTest : public ::testing::Test {
 protected:
  fs::path shells(std::string_view owner = "boss") const { return perch::shells_dir(root(), owner); }
  const fs::path& root() const { return dir_.path(); }

  // A failed creation is recorded but does not stop the test. The empty string returned then fails
  // any comparison with an expected name too.
  std::string create(std::string_view option, std::optional<std::string> alias = {},
                     std::string_view owner = "boss") {
    auto r = create_instance(root(), owner, option, alias);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }

  // Names keep the order list_shells gave them, so tests can check the ordering as well as the
  // content.
  std::vector<std::string> names(std::string_view owner = "boss") const {
    std::vector<std::string> out;
    for (const auto& [name, info] : list_shells(root(), owner)) out.push_back(name);
    return out;
  }

 private:
  TempDir dir_;
};

TEST_F(ShellInfoTest, MintsFromZeroAndWritesTheRecord) {
  EXPECT_EQ(create("mock-shell"), "mock-shell-0");
  EXPECT_EQ(create("mock-shell"), "mock-shell-1");
  EXPECT_EQ(testing::read_file(shells() / "mock-shell-0" / "info.json"),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"boss\",\n  \"adapter_name\": \"mock-shell\",\n"
            "  \"status\": \"offline\"\n}");
}

TEST_F(ShellInfoTest, ProfileSuffixIsKeptInTheRecordButNotTheName) {
  EXPECT_EQ(create("profcap:tight", "Tight"), "profcap-0");
  auto info = read_shell_info(shells() / "profcap-0");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->adapter_name, "profcap:tight");
  EXPECT_EQ(testing::read_file(shells() / "profcap-0" / "info.json"),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"boss\",\n  \"adapter_name\": \"profcap:tight\",\n"
            "  \"status\": \"offline\",\n  \"alias\": \"Tight\"\n}");
}

TEST_F(ShellInfoTest, SmallestFreeNumberIsMinted) {
  create("sh");
  create("sh");
  create("sh");
  create("sh");
  ASSERT_TRUE(remove_instance(root(), "boss", "sh-2"));
  EXPECT_EQ(create("sh"), "sh-2");  // 0, 1, 3 present
  ASSERT_TRUE(remove_instance(root(), "boss", "sh-0"));
  // Numbers 1, 2 and 3 are taken at this point, so the gap at the bottom is filled rather than 4
  // being minted.
  EXPECT_EQ(create("sh"), "sh-0");
}

// A name counts only as the exact stem, one hyphen, then nothing but ASCII digits that fit in a
// u32. Leading zeros are allowed, so sh-0012 gives 12, while 4294967296, one past the largest u32,
// gives none. The last row uses a digit from outside ASCII.
TEST(InstanceNumber, Table) {
  struct Case {
    const char* dir;
    std::optional<uint32_t> n;
  } cases[] = {
      {"sh-0", 0},           {"sh-7", 7},        {"sh-0012", 12},   {"sh-4294967295", 4294967295u},
      {"sh-4294967296", {}}, {"sh-", {}},        {"sh--1", {}},     {"sh-1a", {}},
      {"sh-+1", {}},         {"sh-1 ", {}},      {"sh", {}},        {"shx-1", {}},
      {"xsh-1", {}},         {"sh-١", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_number(c.dir, "sh"), c.n) << c.dir;
  // The stem may itself hold a hyphen, so the name cannot simply be split at its first one.
  EXPECT_EQ(instance_number("a-b-3", "a-b"), 3u);
  EXPECT_EQ(instance_number("-3", ""), 3u);
}

TEST_F(ShellInfoTest, DirectoriesHoldNumbersFilesAndLinksDoNot) {
  fs::create_directories(shells() / "sh-0");         // no record: holds 0, not listed
  fs::create_directories(shells() / "sh-0001");      // counts as 1
  testing::write_file(shells() / "sh-2", "plain file");
  fs::create_directory_symlink(shells() / "sh-0", shells() / "sh-3");
  // The profile is cut off first. Directories hold 0 and 1, and the plain file named sh-2 holds
  // nothing, so 2 is still free.
  auto next = next_instance_name(root(), "boss", "sh:profile");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "sh-2");
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(ShellInfoTest, ListsInByteOrderAndSkipsInvalidRecords) {
  // Eleven creations reach sh-10, which byte order places between sh-1 and sh-2.
  for (int i = 0; i < 11; ++i) create("sh");
  // Three ways for a record to be invalid: a type other than Shell, missing fields, and broken
  // JSON. Each hides its own instance without ending the listing.
  testing::write_file(shells() / "sh-5" / "info.json", R"({"type":"Other","owner":"boss","adapter_name":"sh","status":"offline"})");
  testing::write_file(shells() / "sh-6" / "info.json", R"({"type":"Shell","owner":"boss"})");
  testing::write_file(shells() / "sh-7" / "info.json", "{");
  // The link leads to a directory with a valid record, yet it must not appear as an instance of
  // its own.
  fs::create_directory_symlink(shells() / "sh-1", shells() / "linked");
  EXPECT_EQ(names(), (std::vector<std::string>{"sh-0", "sh-1", "sh-10", "sh-2", "sh-3", "sh-4", "sh-8", "sh-9"}));
}

TEST_F(ShellInfoTest, UnknownKeysAreIgnoredAndOwnerIsNotCompared) {
  fs::create_directories(shells() / "x-0");
  testing::write_file(shells() / "x-0" / "info.json",
                      R"({"type":"Shell","owner":"someone","adapter_name":"x","status":"online","pid":5})");
  // The instance is found under boss although its record names someone else: the directory it lies
  // in decides whose it is.
  auto inst = resolve_shell_ref(root(), "boss", "x-0");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->second.owner, "someone");
  EXPECT_EQ(inst->second.status, "online");
  EXPECT_FALSE(inst->second.alias);
}

TEST_F(ShellInfoTest, AliasesAreUniquePerOwner) {
  create("sh", "Scout");
  auto again = create_instance(root(), "boss", "sh", std::string("Scout"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::AliasTaken);
  EXPECT_EQ(again.error().message(), "alias already in use: Scout");
  // The refused creation leaves no listed instance behind.
  EXPECT_EQ(names(), std::vector<std::string>{"sh-0"});

  EXPECT_EQ(create("sh", "Scout", "other"), "sh-0");

  // An alias equal to an existing directory name is refused too, since it could never be reached:
  // the name would match first.
  auto as_name = create_instance(root(), "boss", "sh", std::string("sh-0"));
  ASSERT_FALSE(as_name);
  EXPECT_EQ(as_name.error().kind, Kind::AliasTaken);
}

TEST_F(ShellInfoTest, Resolution) {
  create("sh", "Scout");
  create("sh");
  create("other", "Scout", "bob");
  // No sh-2 exists yet, so the alias is allowed. Minting does not look at aliases, which is how
  // the clash tested below can arise.
  ASSERT_TRUE(set_alias(root(), "boss", "sh-1", "sh-2"));
  create("sh");  // minted sh-2, equal to sh-1's alias
  struct Case {
    const char* owner;
    const char* ref;
    std::optional<std::string> found;
  } cases[] = {
      {"boss", "sh-0", "sh-0"},   {"boss", "Scout", "sh-0"}, {"boss", "scout", {}},
      {"boss", "sh-2", "sh-2"},   {"boss", "other-0", {}},   {"bob", "Scout", "other-0"},
      {"bob", "sh-0", {}},        {"boss", "", {}},          {"boss", ".", {}},
      {"boss", "..", {}},         {"boss", "../bob/shells/other-0", {}},
      {"../bob", "shells/other-0", {}},
  };
  // Matching is case-sensitive, so scout finds nothing. Empty, dotted and path-shaped references
  // match nothing, and neither does a path split between owner and reference.
  for (const auto& c : cases) {
    auto inst = resolve_shell_ref(root(), c.owner, c.ref);
    EXPECT_EQ(inst ? std::optional(inst->first) : std::nullopt, c.found) << c.owner << " " << c.ref;
  }
  // The explicit length keeps the bytes after the NUL. Cut at that NUL, the reference would read
  // as sh-0 and match.
  EXPECT_FALSE(resolve_shell_ref(root(), "boss", std::string_view("sh-0\0/x", 8)));
}

TEST_F(ShellInfoTest, ReferencesNeverLeaveTheShellsDirectory) {
  // A record that a path-shaped reference would reach if it were joined as given.
  fs::create_directories(root() / "x");
  testing::write_file(root() / "x" / "info.json", R"({"type":"Shell","owner":"boss","adapter_name":"x","status":"offline"})");
  fs::create_directories(shells());
  fs::create_directory_symlink(root() / "x", shells() / "link");
  for (const char* ref : {"../../x", "../../../x", "/x", "link"}) {
    EXPECT_FALSE(resolve_shell_ref(root(), "boss", ref)) << ref;
    // Removal has to refuse the same references, or it would delete a directory outside the
    // owner's shells. The record checked after the loop shows the target survived, even for the
    // link.
    auto rm = remove_instance(root(), "boss", ref);
    ASSERT_FALSE(rm);
    EXPECT_EQ(rm.error().message(), std::string("no shell instance matches: ") + ref);
  }
  EXPECT_TRUE(fs::exists(root() / "x" / "info.json"));

  auto bad_stem = create_instance(root(), "boss", "../../x:p", std::nullopt);
  ASSERT_FALSE(bad_stem);
  // The message shows the order of work: the profile is cut off and the number added before the
  // name is checked.
  EXPECT_EQ(bad_stem.error().message(), "invalid shell instance name: ../../x-0");

  auto bad_owner = create_instance(root(), "..", "sh", std::nullopt);
  ASSERT_FALSE(bad_owner);
  EXPECT_EQ(bad_owner.error().kind, Kind::InvalidOwner);
  EXPECT_TRUE(list_shells(root(), "../x").empty());
  EXPECT_FALSE(fs::exists(root() / "shells"));
}

TEST_F(ShellInfoTest, SetAlias) {
  create("sh", "Scout");
  create("sh", "Ranger");
  std::string before = testing::read_file(shells() / "sh-0" / "info.json");
  // Giving an instance the alias it already has is no clash with itself. It succeeds and leaves
  // the record's text as it was.
  auto same = set_alias(root(), "boss", "Scout", "Scout");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "sh-0");
  EXPECT_EQ(testing::read_file(shells() / "sh-0" / "info.json"), before);

  auto taken = set_alias(root(), "boss", "sh-0", "Ranger");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "alias already in use: Ranger");
  auto name_taken = set_alias(root(), "boss", "sh-0", "sh-1");
  ASSERT_FALSE(name_taken);
  EXPECT_EQ(name_taken.error().kind, Kind::AliasTaken);

  // An instance has one alias, so the new one replaces Scout, which then resolves to nothing.
  ASSERT_TRUE(set_alias(root(), "boss", "sh-0", "Lead"));
  EXPECT_EQ(resolve_shell_ref(root(), "boss", "Lead")->first, "sh-0");
  EXPECT_FALSE(resolve_shell_ref(root(), "boss", "Scout"));

  auto missing = set_alias(root(), "boss", "ghost", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no shell instance matches: ghost");
  // An owner with no directory is an error, and asking must not create that directory as a side
  // effect.
  EXPECT_FALSE(set_alias(root(), "nobody", "sh-0", "x"));
  EXPECT_FALSE(fs::exists(shells("nobody")));
  testing::write_file(root() / "blocked", "x");
  // With a file where the owner's directory belongs, removal reports that nothing matches, whereas
  // create_instance reports an io error for the same layout.
  auto blocked = remove_instance(root(), "blocked", "sh-0");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::NotFound);
}

TEST_F(ShellInfoTest, RemoveByAliasTakesTheWholeDirectory) {
  create("sh", "Scout");
  // A file other than the record, to show that removal clears the directory's contents and not
  // just info.json.
  testing::write_file(shells() / "sh-0" / "link-token", "secret");
  auto r = remove_instance(root(), "boss", "Scout");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "sh-0");
  EXPECT_FALSE(fs::exists(shells() / "sh-0"));
  auto again = remove_instance(root(), "boss", "Scout");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no shell instance matches: Scout");
}

TEST_F(ShellInfoTest, StatusRoundTripAndIoErrors) {
  create("sh");
  fs::path inst = shells() / "sh-0";
  auto info = read_shell_info(inst);
  ASSERT_TRUE(info);
  info->status = std::string(STATUS_ONLINE);
  ASSERT_TRUE(write_shell_info(inst, *info));
  EXPECT_EQ(read_shell_info(inst)->status, "online");

  // A file where the owner's directory belongs.
  testing::write_file(root() / "blocked", "x");
  auto r = create_instance(root(), "blocked", "sh", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("io: ")) << r.error().message();

  // Byte 0xff is not valid UTF-8, so the record is refused for its text.
  auto bad_text = write_shell_info(shells() / "sh-9", ShellInfo::make("boss", "sh\xff"));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind, IoKind::InvalidData);
}

TEST_F(ShellInfoTest, ConcurrentCreationsMintDistinctNames) {
  constexpr int kThreads = 8;
  // Sized before the threads start and never grown, so each thread can write its own slot without
  // a lock.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = create_instance(root(), "boss", "sh", std::nullopt);
      if (r) got[i] = *r;
    });
  // The slots may be read only once every thread has been joined.
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  // A single failed creation would leave one empty string, and seven names plus that blank still
  // make eight distinct values. Counting the instances on disk catches that case.
  EXPECT_EQ(names().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace qiv::shellinfo
