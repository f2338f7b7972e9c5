// Adapter registry records: the record.toml format, reading one record and listing them.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/registry_record.h"
#include "testutil.h"

namespace qiv::registry {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::read_file;
using qiv::testing::write_file;

// A complete valid record in pointer mode. Each test overrides just the fields it is about, so the
// other fields cannot cause its failure.
AdapterRecord sample(std::string name) {
  AdapterRecord r;
  r.name = std::move(name);
  r.kind = manifest::AdapterKind::Shell;
  r.mode = RecordMode::Pointer;
  r.source_dir = "/opt/adapters/src";
  r.registered_at_ms = 1765000000123;
  r.active = true;
  return r;
}

// Stores raw text without going through write_record, so a test can place a record that the writer
// would not produce.
void put_record(const fs::path& root, const std::string& dir, const std::string& text) {
  fs::create_directories(root / dir);
  write_file(root / dir / "record.toml", text);
}

TEST(RegistryRecord, WritesTheSixKeysInOrderAndReadsThemBack) {
  TempDir root;
  AdapterRecord r = sample("bash");
  // write_record does not create the adapter's directory, so it has to exist before the call.
  fs::create_directories(root.path() / "bash");
  ASSERT_TRUE(write_record(root.path(), r));
  // Comparing the whole text fixes the key order, the quoting and the final newline, which
  // comparing parsed values would miss.
  EXPECT_EQ(read_file(record_path(root.path(), "bash")),
            "name = \"bash\"\nkind = \"shell\"\nmode = \"pointer\"\nsource_dir = \"/opt/adapters/src\"\n"
            "registered_at_ms = 1765000000123\nactive = true\n");
  auto back = read_record(root.path(), "bash");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, r);
}

TEST(RegistryRecord, AwkwardTextsReadBackUnchanged) {
  AdapterRecord r = sample("x");
  // Holds what a TOML string must escape (backslash, quote, newline, tab, the control byte 0x01)
  // and a two-byte UTF-8 letter that must pass through unharmed.
  r.source_dir = "C:\\Users\\a \"b\"\n\ttab\x01 \xc3\xa9";
  auto text = record_text(r);
  ASSERT_TRUE(text);
  auto back = parse_record(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(RegistryRecord, WriteNeedsTheDirectoryAndARepresentableTime) {
  TempDir root;
  AdapterRecord r = sample("a");
  auto missing = write_record(root.path(), r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RegistryError::Kind::Io);
  fs::create_directories(root.path() / "a");
  // This is 18446744073709551615, while a TOML integer is a signed 64-bit value that ends at
  // 9223372036854775807. The write is refused, and the last check shows that no record file is
  // left by it.
  r.registered_at_ms = ~uint64_t{0};
  auto big = write_record(root.path(), r);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "corrupt adapter record: a: u64 value was too large");
  EXPECT_FALSE(fs::exists(record_path(root.path(), "a")));
}

TEST(RegistryRecord, UnreadableRecordsAreCorruptWithTheNameOnly) {
  const std::string good =
      "name = \"a\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = 5\nactive = true\n";
  // Each case spoils the good text in one way: a key left out, an unknown mode, a table or number
  // where a string belongs, a negative time, a string for a bool, a repeated key, a name that
  // differs from its directory, and text that is not TOML.
  const char* cases[] = {
      "name = \"a\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = 5\n",
      "name = \"a\"\nkind = \"harness\"\nmode = \"link\"\nsource_dir = \".\"\nregistered_at_ms = 5\nactive = true\n",
      "name = \"a\"\nkind = \"harness\"\nmode = { copy = {} }\nsource_dir = \".\"\nregistered_at_ms = 5\nactive = true\n",
      "name = \"a\"\nkind = 1\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = 5\nactive = true\n",
      "name = \"a\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = -5\nactive = true\n",
      "name = \"a\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = 5\nactive = \"yes\"\n",
      "name = \"a\"\nname = \"a\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = 5\n"
      "active = true\n",
      "name = \"b\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = 5\nactive = true\n",
      "not toml at all [",
  };
  for (const char* text : cases) {
    // A fresh root for each case leaves the damaged record alone in it, so the empty listing below
    // shows that read_records drops it instead of failing.
    TempDir root;
    put_record(root.path(), "a", text);
    auto r = read_record(root.path(), "a");
    ASSERT_FALSE(r) << text;
    // The reader gives the name without the cause, unlike the refused write above, which appends
    // one.
    EXPECT_EQ(r.error().display(), "corrupt adapter record: a") << text;
    EXPECT_TRUE(read_records(root.path()).empty()) << text;
  }
  TempDir root;
  // A key the format does not know is ignored, whatever its type.
  put_record(root.path(), "a", "extra = [1, 2]\n" + good);
  auto r = read_record(root.path(), "a");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->registered_at_ms, 5u);
}

TEST(RegistryRecord, NamesThatAreNoDirectoryNameAreNotRegistered) {
  TempDir root;
  // A record one level up must stay unreachable through "..".
  write_file(root.path() / "record.toml",
             "name = \"..\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\nregistered_at_ms = 1\n"
             "active = true\n");
  // The registry root is the inner directory, so joining ".." to it would reach the record written
  // above. That record is valid and even names itself "..", so the name has to be refused before
  // the file is read.
  fs::path inner = root.path() / "inner";
  fs::create_directories(inner / "plain");
  write_file(inner / "active-profiles.toml", "");
  // Besides malformed names, the list has a directory without a record, a plain file in the root
  // and a name that does not exist. The length 3 keeps the NUL byte, where the literal alone would
  // end after "a".
  for (std::string name : std::vector<std::string>{"..", ".", "", "a/b", "a\\b", "a:b", "plain", "active-profiles.toml", "missing",
                           std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = read_record(inner, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "adapter not registered: " + name);
  }
  EXPECT_TRUE(read_records(inner).empty());
}

TEST(RegistryRecord, ListsInByteOrderWithInactiveOnes) {
  TempDir root;
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(read_records(root.path() / "missing").empty());
  // Written as b, a, C but listed as C, a, b, because 'C' (0x43) sorts before 'a' (0x61). The
  // inactive "a" is listed too.
  for (const char* n : {"b", "a", "C"}) {
    AdapterRecord r = sample(n);
    r.active = std::string(n) != "a";
    fs::create_directories(root.path() / n);
    ASSERT_TRUE(write_record(root.path(), r));
  }
  std::vector<std::string> names;
  for (const auto& r : read_records(root.path())) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
}

TEST(RegistryRecord, PathsFollowTheMode) {
  fs::path root = "/r";
  AdapterRecord r = sample("x");
  EXPECT_EQ(adapter_tree(root, r), fs::path("/opt/adapters/src"));
  EXPECT_EQ(strings_dir(root, r), fs::path("/opt/adapters/src/strings"));
  // In copy mode the tree lies under the root by adapter name, and the source_dir still set in the
  // record plays no part.
  r.mode = RecordMode::Copy;
  EXPECT_EQ(adapter_tree(root, r), fs::path("/r/x"));
  EXPECT_EQ(strings_dir(root, r), fs::path("/r/x/strings"));
  EXPECT_EQ(manifest_path(root, "x"), fs::path("/r/x/manifest.toml"));
  TempDir d;
  EXPECT_EQ(source_manifest_path(d.path()), d.path() / "manifest.toml");
  // A directory gets manifest.toml appended, while this path, which is no directory, comes back
  // unchanged.
  EXPECT_EQ(source_manifest_path(d.path() / "m.toml"), d.path() / "m.toml");
}

}  // namespace
}  // namespace qiv::registry
