#include "store/jsonfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "testutil.h"

namespace qiv::jsonfile {
namespace {

namespace fs = std::filesystem;
using qiv::storetest::mode_of;
using qiv::storetest::names_with_prefix;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;
using namespace std::chrono_literals;

struct Doc {
  std::vector<std::string> items;
  static constexpr std::string_view record_name = "Doc";
  static constexpr auto record_fields() { return std::tuple{rec::field("items", &Doc::items, rec::Default)}; }
};

TEST(JsonFileLoad, MissingLoadedAndDamagedAreTold) {
  TempDir dir;
  auto missing = load<Doc>(dir.path() / "doc.json");
  EXPECT_EQ(missing.state, State::Missing);
  EXPECT_FALSE(missing.damage());

  write_file(dir.path() / "doc.json", R"({"items": ["a"], "other": 1})");
  auto ok = load<Doc>(dir.path() / "doc.json");
  EXPECT_EQ(ok.state, State::Loaded);
  EXPECT_EQ(ok.value.items, std::vector<std::string>{"a"});
}

TEST(JsonFileLoad, DamagedFilesReadAsEmptyWithTheReason) {
  struct Case {
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"not json", "expected ident at line 1 column 2"},
      {R"({"items": ["a"], "items": []})", "duplicate field `items` at line 1 column 24"},
      {R"({"items": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 13"},
      {R"({"items": null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"{\"items\": [\"\xff\"]}", "stream did not contain valid UTF-8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir.path() / "doc.json", c.text);
    auto r = load<Doc>(dir.path() / "doc.json");
    EXPECT_EQ(r.state, State::Damaged) << c.text;
    EXPECT_TRUE(r.value.items.empty()) << c.text;
    EXPECT_EQ(r.error, c.why) << c.text;
  }
}

TEST(JsonFileLoad, ADirectoryUnderTheNameIsDamagedNotMissing) {
  TempDir dir;
  fs::create_directory(dir.path() / "doc.json");
  EXPECT_EQ(load<Doc>(dir.path() / "doc.json").state, State::Damaged);
  // A file where a parent directory belongs: the store cannot exist there either way,
  // but a reader must not take it for an empty store it may open gates on.
  write_file(dir.path() / "identity", "x");
  EXPECT_EQ(load<Doc>(dir.path() / "identity" / "doc.json").state, State::Damaged);
}

// Sets a file's modification time `ago` into the past (its change time stays now).
void age(const fs::path& p, std::chrono::seconds ago) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec t[2] = {{now.tv_sec - ago.count(), 0}, {now.tv_sec - ago.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

TEST(JsonFileLoad, OnlyASettledFileHasAStamp) {
  TempDir dir;
  const auto p = dir.path() / "doc.json";
  EXPECT_FALSE(settled_stamp(p));
  write_file(p, R"({"items": ["a"]})");
  EXPECT_FALSE(settled_stamp(p)) << "just written";
  age(p, 10s);
  auto s = settled_stamp(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(settled_stamp(p), s);
  EXPECT_FALSE(settled_stamp(dir.path())) << "a directory";
}

TEST(JsonFileLoad, ARememberedFileIsReadAgainOnceItChanges) {
  TempDir dir;
  const auto p = dir.path() / "doc.json";
  write_file(p, R"({"items": ["a"]})");
  age(p, 10s);
  EXPECT_EQ(load<Doc>(p).value.items, std::vector<std::string>{"a"});
  EXPECT_EQ(load<Doc>(p).value.items, std::vector<std::string>{"a"});

  // Rewritten in place to the same size, its modification time even set back to what
  // it was: the change time still tells.
  const auto before = settled_stamp(p);
  write_file(p, R"({"items": ["b"]})");
  const timespec t[2] = {{before->mtime_ns / 1'000'000'000, before->mtime_ns % 1'000'000'000},
                         {before->mtime_ns / 1'000'000'000, before->mtime_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  EXPECT_EQ(load<Doc>(p).value.items, std::vector<std::string>{"b"});

  // Replaced by a save (a new file renamed over it), then settled.
  ASSERT_TRUE(save(p, Doc{{"c"}}));
  EXPECT_EQ(load<Doc>(p).value.items, std::vector<std::string>{"c"});
  age(p, 10s);
  EXPECT_EQ(load<Doc>(p).value.items, std::vector<std::string>{"c"});
  ASSERT_TRUE(save(p, Doc{{"d"}}));
  age(p, 10s);
  EXPECT_EQ(load<Doc>(p).value.items, std::vector<std::string>{"d"});

  // Gone, then damaged: never the remembered record.
  fs::remove(p);
  EXPECT_EQ(load<Doc>(p).state, State::Missing);
  write_file(p, "not json");
  age(p, 10s);
  EXPECT_EQ(load<Doc>(p).state, State::Damaged);
}

TEST(JsonFileSave, PrettyWithoutFinalNewlineAndPrivateDirectories) {
  TempDir dir;
  fs::path p = dir.path() / "identity" / "trust" / "doc.json";
  ASSERT_TRUE(save(p, Doc{{"a", "b"}}));
  EXPECT_EQ(read_file(p), "{\n  \"items\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(mode_of(dir.path() / "identity"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "identity" / "trust"), 0700u);
  ASSERT_TRUE(save(p, Doc{}));
  EXPECT_EQ(read_file(p), "{\n  \"items\": []\n}");
}

TEST(JsonFileSave, SecretFilesAre0600) {
  TempDir dir;
  fs::path p = dir.path() / "secret.json";
  write_file(p, R"({"items": []})");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(save(p, Doc{{"s"}}, Secrecy::Secret));
  EXPECT_EQ(mode_of(p), 0600u);
}

TEST(JsonFileSave, DamagedFileIsMovedAsideWithADiagnostic) {
  TempDir dir;
  fs::path p = dir.path() / "doc.json";
  write_file(p, "{\"items\": [\"precious\"");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save(p, Doc{{"new"}}));
  std::string err = ::testing::internal::GetCapturedStderr();

  auto aside = names_with_prefix(dir.path(), "doc.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].size(), std::string("doc.json.corrupt-20261216T161745Z").size()) << aside[0];
  EXPECT_EQ(read_file(dir.path() / aside[0]), "{\"items\": [\"precious\"");
  EXPECT_EQ(read_file(p), "{\n  \"items\": [\n    \"new\"\n  ]\n}");
  EXPECT_EQ(err, "CORRUPT_STORE:" + p.string() + ": EOF while parsing a list at line 1 column 21 \u2014 moved aside to " +
                     aside[0] + "\n");

  // A well-formed file is simply replaced: nothing more is moved aside.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save(p, Doc{}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names_with_prefix(dir.path(), "doc.json.corrupt-").size(), 1u);
}

// A store moved aside leaves its line for the next reader, which takes it once; the
// process that moved it aside and printed the line does not print it again.
TEST(JsonFileSave, AMoveAsideIsToldToTheNextReaderOnce) {
  TempDir dir;
  fs::path p = dir.path() / "doc.json";
  write_file(p, "[");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save(p, Doc{{"new"}}));
  std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(told.starts_with("CORRUPT_STORE:" + p.string() + ": ")) << told;
  EXPECT_TRUE(fs::exists(p.string() + std::string(kSetAsideNote)));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(report_set_aside(p));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // printed here already
  EXPECT_FALSE(fs::exists(p.string() + std::string(kSetAsideNote)));
  EXPECT_FALSE(report_set_aside(p));

  // Another process's line (the daemon's, say) is printed by the reader that takes it.
  write_file(p.string() + std::string(kSetAsideNote), "CORRUPT_STORE:x: y \u2014 moved aside to z\n");
  EXPECT_EQ(take_set_aside(p), std::vector<std::string>{"CORRUPT_STORE:x: y \u2014 moved aside to z"});
  EXPECT_TRUE(take_set_aside(p).empty());
}

TEST(JsonFileSave, EarlierAsideFilesAreNeverOverwritten) {
  TempDir dir;
  fs::path p = dir.path() / "doc.json";
  for (int i = 0; i < 3; ++i) {
    write_file(p, "broken " + std::to_string(i));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save(p, Doc{}));
    ::testing::internal::GetCapturedStderr();
  }
  auto aside = names_with_prefix(dir.path(), "doc.json.corrupt-");
  ASSERT_EQ(aside.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& n : aside) contents.push_back(read_file(dir.path() / n));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"broken 0", "broken 1", "broken 2"}));
}

TEST(JsonFileSave, SecretAsideFileIsNarrowedTo0600) {
  TempDir dir;
  fs::path p = dir.path() / "subnet.json";
  write_file(p, "seeds, badly edited");
  ::chmod(p.c_str(), 0644);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save(p, Doc{}, Secrecy::Secret));
  ::testing::internal::GetCapturedStderr();
  auto aside = names_with_prefix(dir.path(), "subnet.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(mode_of(dir.path() / aside[0]), 0600u);
}

TEST(JsonFileSave, IoFailuresLeaveWhatIsThere) {
  TempDir dir;
  // A file where the parent directory belongs.
  write_file(dir.path() / "identity", "not a directory");
  auto r = save(dir.path() / "identity" / "doc.json", Doc{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_EQ(read_file(dir.path() / "identity"), "not a directory");

  // A non-empty directory under the file's name is not moved and not replaced.
  fs::create_directories(dir.path() / "doc.json" / "inner");
  auto r2 = save(dir.path() / "doc.json", Doc{});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(fs::is_directory(dir.path() / "doc.json" / "inner"));
  EXPECT_TRUE(names_with_prefix(dir.path(), "doc.json.corrupt-").empty());
}

TEST(JsonFile, EnsurePrivateDirNarrowsAnOpenDirectory) {
  TempDir dir;
  fs::path d = dir.path() / "identity";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(d));
  EXPECT_EQ(mode_of(d), 0700u);
}

// A lock whose directory is not there yet is no lock and no failure (the first save
// makes both); a lock path that is a symbolic link to nowhere fails the change.
TEST(JsonFile, AChangeLockOfNoDirectoryYetGoesOnAndOneOfALinkToNowhereFails) {
  TempDir dir;
  auto none = change_lock(dir.path() / "identity" / "roster.lock");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  const fs::path link = dir.path() / "roster.lock";
  fs::create_symlink(dir.path() / "gone" / "roster.lock", link);
  auto dangling = change_lock(link);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().starts_with("cannot lock " + link.string() + ": ")) << dangling.error();
}

TEST(JsonFile, AsideName) {
  EXPECT_EQ(aside_name("roster.json", 0), "roster.json.corrupt-19700101T000000Z");
  EXPECT_EQ(aside_name("subnet.json", 1765900000), "subnet.json.corrupt-20251216T154640Z");
}

}  // namespace
}  // namespace qiv::jsonfile
